/*
 * Stores live documents as JSON text in one SQL table and converts robots and rooms to and from
 * such documents. SqlLiveStore does not look at their content: it files each under a collection
 * and a key, and load, save and remove first make sure that the table exists. The converters stand
 * apart from it: stored_robot_json() makes a document, read_stored_robot() and read_stored_room()
 * read one back. Robots are read strictly, while a room needs only its id. A secret that masking
 * finds in a robot's URL goes into the document sealed or not at all.
 */
#include "live/store.hpp"

#include <atomic>
#include <limits>

#include "base/log.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_live {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::SqlValue;
const ostrivel::Logger log{"plugin_live::store"};

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS live_documents ("
    "collection TEXT NOT NULL, "
    "doc_key TEXT NOT NULL, "
    "value TEXT NOT NULL, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (collection, doc_key))";
// An update keeps the row (and so its place in the load order).
constexpr const char* kUpsert =
    "INSERT INTO live_documents (collection, doc_key, value) VALUES (?, ?, ?) "
    "ON CONFLICT(collection, doc_key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";
constexpr const char* kSelect = "SELECT value FROM live_documents WHERE collection = ? ORDER BY rowid LIMIT ?";
constexpr const char* kDelete = "DELETE FROM live_documents WHERE collection = ? AND doc_key = ?";

class SqlLiveStore final : public ostrivel::sdk::LiveRoomStore {
 public:
  explicit SqlLiveStore(std::shared_ptr<ostrivel::sdk::SqlDatabase> db) : db_(std::move(db)) {}

  // The limit counts rows in the query, before unreadable ones are dropped below, so fewer
  // documents than the limit can come back even when the table holds more.
  asio::awaitable<Result<std::vector<json>, std::string>> load(std::string collection, std::uint32_t limit) override {
    if (auto e = co_await ensure_table()) co_return Err(std::move(*e));
    std::vector<SqlValue> params{SqlValue(std::move(collection)), SqlValue(std::int64_t{limit})};
    auto rows = co_await db_->query(std::string(kSelect), std::move(params));
    if (!rows) co_return Err(rows.error());
    std::vector<json> out;
    for (const auto& row : rows.value()) {
      const auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
      if (!text) continue;
      // With exceptions turned off, malformed text gives a discarded value, which the next line
      // skips: one damaged row does not cost the caller the others.
      auto v = json::parse(*text, nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    co_return out;
  }

  asio::awaitable<Result<void, std::string>> save(std::string collection, std::string key, json value) override {
    if (auto e = co_await ensure_table()) co_return Err(std::move(*e));
    std::vector<SqlValue> params{SqlValue(std::move(collection)), SqlValue(std::move(key)), SqlValue(dump_text(value))};
    auto r = co_await db_->execute(std::string(kUpsert), std::move(params));
    if (!r) co_return Err(r.error());
    co_return Result<void, std::string>{};
  }

  // A key without a row is no error: the DELETE matches nothing and succeeds.
  asio::awaitable<Result<void, std::string>> remove(std::string collection, std::string key) override {
    if (auto e = co_await ensure_table()) co_return Err(std::move(*e));
    std::vector<SqlValue> params{SqlValue(std::move(collection)), SqlValue(std::move(key))};
    auto r = co_await db_->execute(std::string(kDelete), std::move(params));
    if (!r) co_return Err(r.error());
    co_return Result<void, std::string>{};
  }

 private:
  // The table once; a failure is tried again by the next call.
  asio::awaitable<std::optional<std::string>> ensure_table() {
    // Calls that overlap before the flag is set may each send the statement; IF NOT EXISTS makes
    // the repeats harmless.
    if (ready_.load()) co_return std::nullopt;
    auto r = co_await db_->execute(std::string(kCreateTable), {});
    if (!r) {
      log.warn("Failed to create live_documents table: {}", r.error());
      co_return r.error();
    }
    ready_.store(true);
    co_return std::nullopt;
  }

  std::shared_ptr<ostrivel::sdk::SqlDatabase> db_;
  std::atomic<bool> ready_{false};
};

// The pointer leads into v and is good only while v lives unchanged. A v that is not an object
// gives null.
const json* member(const json& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// On failure out keeps its old value; bool_of() and time_of() follow the same rule.
bool text_of(const json& v, const char* key, std::string& out) {
  const json* m = member(v, key);
  if (!m || !m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}
bool bool_of(const json& v, const char* key, bool& out) {
  const json* m = member(v, key);
  if (!m || !m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}
bool time_of(const json& v, const char* key, SysNanos& out) {
  std::string text;
  if (!text_of(v, key, text)) return false;
  auto t = ostrivel::base::parse_rfc3339_time(text);
  if (!t) return false;
  out = *t;
  return true;
}
// Takes two forms, "Error" and {"Error":null}. Letter case counts, so "running" gives nullopt, and
// so does an object whose value is not null.
std::optional<RobotStatus> status_of(const json& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  for (auto s : {RobotStatus::Running, RobotStatus::Stopped, RobotStatus::Error})
    if (robot_status_name(s) == name) return s;
  return std::nullopt;
}

}  // namespace

// Without a database there is no store: the caller gets null and has to check for it.
std::shared_ptr<ostrivel::sdk::LiveRoomStore> make_sql_live_store(std::shared_ptr<ostrivel::sdk::SqlDatabase> db) {
  if (!db) return nullptr;
  return std::make_shared<SqlLiveStore>(std::move(db));
}

json stored_robot_json(const Robot& r, const ostrivel::sdk::SecretSealer* sealer) {
  json o = json::parse(dump_text(robot_json(r)));  // remote_url already masked there
  // A URL that masking changes is one that holds a secret.
  if (ostrivel::sdk::mask_url_secrets(r.remote_url) != r.remote_url) {
    std::optional<std::string> sealed = sealer ? sealer->seal(r.remote_url) : std::nullopt;
    if (sealed) {
      // The masked remote_url stays beside the sealed one: read_stored_robot() requires that field
      // and falls back on it when the sealed text cannot be opened.
      o["remote_url_sealed"] = *sealed;
    } else {
      log.warn("Robot {} is stored without the password of its remote URL: no sealing key", r.id);
    }
  } else {
    o["remote_url"] = r.remote_url;  // nothing secret in it
  }
  return o;
}

// A required field that is absent or of the wrong type refuses the whole document, so a
// half-filled Robot does not reach the caller.
std::optional<Robot> read_stored_robot(const json& v, const ostrivel::sdk::SecretSealer* sealer) {
  if (!v.is_object()) return std::nullopt;
  Robot r;
  if (!text_of(v, "id", r.id) || !text_of(v, "name", r.name) || !text_of(v, "room_id", r.room_id) ||
      !text_of(v, "remote_url", r.remote_url) || !text_of(v, "proxy_type", r.proxy_type) ||
      !bool_of(v, "pull_on_start", r.pull_on_start) || !bool_of(v, "audio_enabled", r.audio_enabled) ||
      !bool_of(v, "stop_on_idle", r.stop_on_idle) || !text_of(v, "description", r.description) ||
      !time_of(v, "created_at", r.created_at) || !time_of(v, "updated_at", r.updated_at))
    return std::nullopt;
  // An absent title and a null one both mean no title.
  if (const json* t = member(v, "room_title"); t && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    r.room_title = t->get<std::string>();
  }
  const json* status = member(v, "status");
  if (!status) return std::nullopt;
  auto s = status_of(*status);
  if (!s) return std::nullopt;
  r.status = *s;
  if (const json* p = member(v, "proxy_id"); p && !p->is_null()) {
    // is_number_integer() holds for unsigned numbers too, so these are handled first.
    // 18446744073709551615 is refused here; the cast alone would turn it into -1.
    if (p->is_number_unsigned()) {
      if (p->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      r.proxy_id = static_cast<std::int64_t>(p->get<std::uint64_t>());
    } else if (p->is_number_integer()) {
      r.proxy_id = p->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  // If there is no sealer or the text does not open, the robot is still returned, with the masked
  // URL.
  if (const json* sealed = member(v, "remote_url_sealed"); sealed && sealed->is_string() && sealer)
    if (auto url = sealer->open(sealed->get_ref<const std::string&>())) r.remote_url = std::move(*url);
  return r;
}

// A field of the wrong type is left at its default instead of refusing the room:
// {"id":"s1","title":7} still gives room s1. Only an absent, non-text or empty id refuses it.
std::optional<StoredLiveRoom> read_stored_room(const json& v) {
  if (!v.is_object()) return std::nullopt;
  StoredLiveRoom r;
  auto text = [&](const char* key, std::string& out) {
    if (const json* m = member(v, key); m && m->is_string()) out = m->get<std::string>();
  };
  text("id", r.id);
  text("title", r.title);
  text("host_id", r.host_id);
  text("host_name", r.host_name);
  text("status", r.status);
  if (r.id.empty()) return std::nullopt;
  return r;
}

}  // namespace plugin_live
