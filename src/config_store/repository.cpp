/*
 * Reads and writes the configuration-store tables through SQL. The functions in repo_sql are
 * synchronous and take a connection; they bind values from the records, run the statement and
 * decode rows by column position. The SqlConfigRepository methods at the end are thin coroutines:
 * each moves its arguments into a lambda and hands it to run, which executes it on a connection
 * from the pool and merges database and store errors into one result. Writes that need a history
 * go through in_transaction, so the item, its version row and its audit row are stored together or
 * not at all.
 */
#include "config_store/repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "db/async.hpp"
#include "db/pool.hpp"

namespace ostrivel::config_store {

// An unset size means 20.
std::uint32_t clamp_page_size(std::optional<std::uint32_t> size) {
  std::uint32_t s = size.value_or(20);
  return std::clamp<std::uint32_t>(s, 1, 100);
}

std::uint32_t effective_page(std::optional<std::uint32_t> page) { return page && *page != 0 ? *page : 1; }

// The division is done in double and rounded up: 41 rows at 20 a page give 2.05, so 3 pages.
// page_size must not be 0, which the searches ensure by passing a clamped size. The upper bound
// keeps the cast within the range of uint32, and an empty result still counts as one page.
std::uint32_t total_pages(std::uint64_t total, std::uint32_t page_size) {
  double p = std::ceil(static_cast<double>(total) / static_cast<double>(page_size));
  p = std::clamp(p, 0.0, 4294967295.0);
  return p < 1.0 ? 1u : static_cast<std::uint32_t>(p);
}

namespace repo_sql {
namespace {

using db::Connection;
using db::Row;
using db::Value;

// The order here is the order of ItemCol, by which decode_item picks its cells. A column added or
// moved in one must be added or moved in the other.
constexpr std::string_view kItemColumns =
    "id, config_key, config_name, category, app_module, environment, value_type, config_value, default_value, "
    "description, is_encrypted, is_sensitive, require_approval, tags, status, version, created_by, created_at, "
    "updated_by, updated_at, deleted_at";
// kItemColumnCount has to stay last: it equals the number of columns before it, and decode_item
// compares the row's width with it.
enum ItemCol {
  kId, kKey, kName, kCategory, kModule, kEnv, kType, kValue, kDefault, kDescription, kEncrypted, kSensitive,
  kApproval, kTags, kStatus, kVersion, kCreatedBy, kCreatedAt, kUpdatedBy, kUpdatedAt, kDeletedAt, kItemColumnCount
};
// decode_version reads these by position, 0 to 8, so their order is fixed by its indexes.
constexpr std::string_view kVersionColumns =
    "id, config_id, version, config_value, change_reason, change_type, created_by, created_at, client_ip";
// decode_audit relies on this order and on there being 13 columns.
constexpr std::string_view kAuditColumns =
    "id, config_id, config_key, operation, old_value, new_value, operator, operation_time, client_ip, user_agent, "
    "result, error_msg, request_id";
// decode_node relies on this order and on there being 9 columns.
constexpr std::string_view kNodeColumns =
    "id, config_id, node_id, node_name, version, status, applied_at, error_msg, updated_at";

// Sort columns a search may name; any other text sorts by updated_at.
constexpr std::array<std::string_view, 21> kSortable = {
    "id", "config_key", "config_name", "category", "app_module", "environment", "value_type", "config_value",
    "default_value", "description", "is_encrypted", "is_sensitive", "require_approval", "tags", "status", "version",
    "created_by", "created_at", "updated_by", "updated_at", "deleted_at"};

// The prefix says which step failed; the driver's message follows it.
ConfigStoreError db_error(std::string_view prefix, const db::DbError& e) {
  return ConfigStoreError::database(fmt::format("{}: {}", prefix, e.message));
}

// An empty optional is stored as NULL, while an empty string stays an empty string, so the two can
// be told apart when read back.
Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(db::Null{}); }
Value opt_time(const std::optional<UtcTime>& t) { return t ? Value(db::format_timestamp(*t)) : Value(db::Null{}); }
Value flag(bool b) { return Value(std::int64_t{b ? 1 : 0}); }

// NULL and a cell of another type both come back as empty; this is for columns whose absence must
// not fail the row.
std::optional<std::string> read_opt_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// For columns a record cannot do without. The message tells a NULL from a cell of the wrong type,
// which helps to find the bad row's cause.
StoreResult<std::string> read_text(const Value& v, std::string_view column) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return Err(ConfigStoreError::database(
      fmt::format("failed to read {}: {}", column, db::is_null(v) ? "unexpected NULL" : "column is not text")));
}

StoreResult<std::int64_t> read_int(const Value& v, std::string_view column) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return Err(ConfigStoreError::database(
      fmt::format("failed to read {}: {}", column, db::is_null(v) ? "unexpected NULL" : "column is not an integer")));
}

// Lenient on purpose of use: NULL or a non-integer cell counts as false, and any integer but 0 as
// true. The status column does not go through here; it is held to 0 or 1 by decode_item.
bool read_flag(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  return false;
}

// Bad time text is reported as a parse error, not a database error, since the query itself
// succeeded.
StoreResult<UtcTime> read_time(const std::string& text, std::string_view column) {
  auto t = db::parse_timestamp(text);
  if (!t) return Err(ConfigStoreError::parse(fmt::format("failed to parse {}: {}", column, t.error())));
  return t.value();
}

std::string tags_text(const std::vector<std::string>& tags) { return nlohmann::json(tags).dump(); }

// Tags never fail a row. Text that is not JSON, JSON that is not an array, and an array with even
// one non-string member all give an empty list: ["a", 1] yields no tags, not just "a".
std::vector<std::string> parse_tags(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Rows that do not decode are skipped, so that one damaged row does not hide the rest of a list.
// The result therefore always holds a value, which is why the searches call value() on it
// unchecked, and it can be shorter than the row list.
template <typename T>
StoreResult<std::vector<T>> decode_all(const std::vector<Row>& rows, StoreResult<T> (*decode)(const Row&)) {
  std::vector<T> out;
  for (const auto& r : rows) {
    auto d = decode(r);
    if (d) out.push_back(std::move(d).value());
  }
  return out;
}

StoreResult<ConfigAuditLog> decode_audit(const Row& r) {
  // Checked before any cell is touched, because everything below indexes the row directly.
  if (r.size() != 13) return Err(ConfigStoreError::internal("unexpected column count"));
  ConfigAuditLog a;
  auto id = read_int(r[0], "id");
  if (!id) return Err(id.error());
  a.id = id.value();
  // A NULL config_id is allowed and leaves the field empty.
  if (auto* i = std::get_if<std::int64_t>(&r[1])) a.config_id = *i;
  a.config_key = read_opt_text(r[2]);
  auto op = read_text(r[3], "operation");
  if (!op) return Err(op.error());
  auto parsed = audit_operation_from_text(op.value());
  if (!parsed) return Err(ConfigStoreError::validation("invalid operation"));
  a.operation = *parsed;
  a.old_value = read_opt_text(r[4]);
  a.new_value = read_opt_text(r[5]);
  auto who = read_text(r[6], "operator");
  if (!who) return Err(who.error());
  a.operator_name = who.value();
  auto when = read_text(r[7], "operation_time");
  if (!when) return Err(when.error());
  auto t = read_time(when.value(), "operation_time");
  if (!t) return Err(t.error());
  a.operation_time = t.value();
  auto ip = read_text(r[8], "client_ip");
  if (!ip) return Err(ip.error());
  a.client_ip = ip.value();
  a.user_agent = read_opt_text(r[9]);
  auto res = read_int(r[10], "result");
  // A missing, non-integer or out-of-range result rejects the row; an audit entry is not shown as
  // a success or failure it does not state.
  if (!res || (res.value() != 0 && res.value() != 1)) return Err(ConfigStoreError::validation("invalid result"));
  a.result = res.value() == 1;
  a.error_msg = read_opt_text(r[11]);
  auto rid = read_text(r[12], "request_id");
  if (!rid) return Err(rid.error());
  a.request_id = rid.value();
  return a;
}

StoreResult<ConfigNodeStatus> decode_node(const Row& r) {
  if (r.size() != 9) return Err(ConfigStoreError::internal("unexpected column count"));
  ConfigNodeStatus n;
  auto id = read_int(r[0], "id");
  auto cid = read_int(r[1], "config_id");
  auto node = read_text(r[2], "node_id");
  auto ver = read_int(r[4], "version");
  auto st = read_text(r[5], "status");
  auto upd = read_text(r[8], "updated_at");
  // All required cells are read first and checked together, so one message covers them all and
  // does not name the column at fault.
  if (!id || !cid || !node || !ver || !st || !upd) return Err(ConfigStoreError::database("unreadable node row"));
  n.id = id.value();
  n.config_id = cid.value();
  n.node_id = node.value();
  n.node_name = read_opt_text(r[3]);
  n.version = static_cast<std::int32_t>(ver.value());
  auto s = node_status_from_text(st.value());
  if (!s) return Err(ConfigStoreError::validation("invalid node status"));
  n.status = *s;
  // An applied_at that is NULL or does not parse just stays empty, whereas a bad updated_at below
  // rejects the row.
  if (auto applied = read_opt_text(r[6])) {
    if (auto t = db::parse_timestamp(*applied)) n.applied_at = t.value();
  }
  n.error_msg = read_opt_text(r[7]);
  auto t = read_time(upd.value(), "updated_at");
  if (!t) return Err(t.error());
  n.updated_at = t.value();
  return n;
}

// The 19 values must keep the order of the column list in insert, since they are bound by
// position. id and deleted_at are not among them: the id is read back after the insert, and
// deleted_at is written only by soft_delete.
std::vector<Value> item_insert_params(const ConfigItem& it) {
  return {it.config_key,
          it.config_name,
          std::string(to_text(it.category)),
          opt_text(it.app_module),
          it.environment,
          std::string(to_text(it.value_type)),
          it.config_value.to_text(),
          it.default_value ? Value(it.default_value->to_text()) : Value(db::Null{}),
          opt_text(it.description),
          flag(it.is_encrypted),
          flag(it.is_sensitive),
          flag(it.require_approval),
          tags_text(it.tags),
          flag(it.enabled),
          std::int64_t{it.version},
          opt_text(it.created_by),
          db::format_timestamp(it.created_at),
          opt_text(it.updated_by),
          db::format_timestamp(it.updated_at)};
}

// Runs f inside BEGIN IMMEDIATE ... COMMIT; any failure rolls everything back.
template <typename T, typename F>
StoreResult<T> in_transaction(Connection& c, F f) {
  // IMMEDIATE makes SQLite take the write lock at once, so a competing writer shows up here,
  // before f has done any work. SQLite does not nest BEGIN, so the connection must not be inside a
  // transaction already.
  if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return Err(db_error("failed to begin transaction", b.error()));
  auto r = f();
  // The caller gets f's own error, such as a version conflict; the outcome of the rollback is
  // ignored so as not to cover it.
  if (!r) {
    (void)c.execute("ROLLBACK");
    return r;
  }
  // A failed COMMIT can leave the transaction open, so it is rolled back before the connection is
  // used for anything else.
  if (auto cm = c.execute("COMMIT"); !cm) {
    (void)c.execute("ROLLBACK");
    return Err(db_error("failed to commit transaction", cm.error()));
  }
  return r;
}

}  // namespace

// Cells that an item needs fail the whole row when unreadable; optional ones, the default value,
// the tags and the flags fall back to empty or false instead. The single-item lookups pass such a
// failure on, while the lists drop the row.
StoreResult<ConfigItem> decode_item(const Row& r) {
  if (r.size() != kItemColumnCount) return Err(ConfigStoreError::internal("unexpected column count"));
  ConfigItem it;
  auto vt = read_text(r[kType], "value_type");
  if (!vt) return Err(vt.error());
  // The type has to be known before the value and the default can be parsed, so it is decoded
  // first.
  auto type = value_type_from_text(vt.value());
  if (!type) return Err(type.error());
  it.value_type = type.value();
  auto vtext = read_text(r[kValue], "config_value");
  if (!vtext) return Err(vtext.error());
  auto value = parse_config_value(vtext.value(), it.value_type);
  if (!value) return Err(value.error());
  it.config_value = std::move(value).value();
  if (auto d = read_opt_text(r[kDefault])) {
    // A default that does not fit the type is dropped; the item stays usable through its actual
    // value.
    if (auto dv = parse_config_value(*d, it.value_type)) it.default_value = std::move(dv).value();
  }
  auto cat = read_text(r[kCategory], "category");
  if (!cat) return Err(cat.error());
  auto category = category_from_text(cat.value());
  if (!category) return Err(category.error());
  it.category = category.value();
  auto status = read_int(r[kStatus], "status");
  if (!status) return Err(status.error());
  // Only 0 and 1 are accepted, so an unexpected status is never taken for enabled or disabled.
  if (status.value() != 0 && status.value() != 1)
    return Err(ConfigStoreError::validation(fmt::format("invalid config status value: {}", status.value())));
  it.enabled = status.value() == 1;
  auto tags = read_text(r[kTags], "tags");
  if (!tags) return Err(tags.error());
  it.tags = parse_tags(tags.value());
  auto created = read_text(r[kCreatedAt], "created_at");
  if (!created) return Err(created.error());
  auto updated = read_text(r[kUpdatedAt], "updated_at");
  if (!updated) return Err(updated.error());
  auto deleted = read_opt_text(r[kDeletedAt]);
  it.is_encrypted = read_flag(r[kEncrypted]);
  it.is_sensitive = read_flag(r[kSensitive]);
  it.require_approval = read_flag(r[kApproval]);
  auto id = read_int(r[kId], "id");
  if (!id) return Err(id.error());
  it.id = id.value();
  auto key = read_text(r[kKey], "config_key");
  if (!key) return Err(key.error());
  it.config_key = key.value();
  auto name = read_text(r[kName], "config_name");
  if (!name) return Err(name.error());
  it.config_name = name.value();
  it.app_module = read_opt_text(r[kModule]);
  auto env = read_text(r[kEnv], "environment");
  if (!env) return Err(env.error());
  it.environment = env.value();
  it.description = read_opt_text(r[kDescription]);
  auto ver = read_int(r[kVersion], "version");
  if (!ver) return Err(ver.error());
  it.version = static_cast<std::int32_t>(ver.value());
  it.created_by = read_opt_text(r[kCreatedBy]);
  auto ct = read_time(created.value(), "created_at");
  if (!ct) return Err(ct.error());
  it.created_at = ct.value();
  it.updated_by = read_opt_text(r[kUpdatedBy]);
  auto ut = read_time(updated.value(), "updated_at");
  if (!ut) return Err(ut.error());
  it.updated_at = ut.value();
  if (deleted) {
    // Deletion time that does not parse is left empty and does not reject the row.
    if (auto dt = db::parse_timestamp(*deleted)) it.deleted_at = dt.value();
  }
  return it;
}

// The value is kept as stored text, because the row does not say which type to parse it as. Apart
// from that, the change type, ids, version and creation time are required, and the reason, author
// and client address may be missing.
StoreResult<ConfigVersion> decode_version(const Row& r) {
  if (r.size() != 9) return Err(ConfigStoreError::internal("unexpected column count"));
  ConfigVersion v;
  auto value = read_text(r[3], "config_value");
  if (!value) return Err(value.error());
  v.config_value = value.value();
  auto ct = read_text(r[5], "change_type");
  if (!ct) return Err(ct.error());
  auto type = change_type_from_text(ct.value());
  if (!type) return Err(type.error());
  v.change_type = type.value();
  auto created = read_text(r[7], "created_at");
  if (!created) return Err(created.error());
  auto id = read_int(r[0], "id");
  if (!id) return Err(id.error());
  v.id = id.value();
  auto cid = read_int(r[1], "config_id");
  if (!cid) return Err(cid.error());
  v.config_id = cid.value();
  auto ver = read_int(r[2], "version");
  if (!ver) return Err(ver.error());
  v.version = static_cast<std::int32_t>(ver.value());
  v.change_reason = read_opt_text(r[4]);
  v.created_by = read_opt_text(r[6]);
  auto t = read_time(created.value(), "created_at");
  if (!t) return Err(t.error());
  v.created_at = t.value();
  v.client_ip = read_opt_text(r[8]);
  return v;
}

// Returns the id of the new row, found by a second query on key and environment. A caller that
// needs both statements to stand or fall together has to open the transaction itself, as
// create_with_history does.
StoreResult<std::int64_t> insert(Connection& c, const ConfigItem& it) {
  auto r = c.execute(
      "INSERT INTO config_items (config_key, config_name, category, app_module, environment, value_type, "
      "config_value, default_value, description, is_encrypted, is_sensitive, require_approval, tags, status, "
      "version, created_by, created_at, updated_by, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?)",
      item_insert_params(it));
  if (!r) return Err(db_error("failed to insert config", r.error()));
  // The lookup has no condition on deleted_at, so the pair must match exactly one row among all
  // rows, deleted ones included.
  auto id = c.query("SELECT id FROM config_items WHERE config_key = ? AND environment = ?", {it.config_key, it.environment});
  if (!id) return Err(db_error("failed to get the inserted id", id.error()));
  // The width and type of the cell are checked too, so that the std::get below cannot throw.
  if (id->size() != 1 || id->front().empty() || !std::holds_alternative<std::int64_t>(id->front().front()))
    return Err(ConfigStoreError::database("failed to get the inserted id: no row"));
  return std::get<std::int64_t>(id->front().front());
}

// A missing or soft-deleted item is a success with an empty optional; an error means that the
// query failed or the row could not be decoded.
StoreResult<std::optional<ConfigItem>> get_by_id(Connection& c, std::int64_t id) {
  auto rows = c.query(fmt::format("SELECT {} FROM config_items WHERE id = ? AND deleted_at IS NULL", kItemColumns), {id});
  if (!rows) return Err(db_error("failed to query config", rows.error()));
  // No row is a normal answer, kept apart from the error cases.
  if (rows->empty()) return std::optional<ConfigItem>{};
  auto d = decode_item(rows->front());
  if (!d) return Err(d.error());
  return std::optional<ConfigItem>{std::move(d).value()};
}

// The same key may exist in several environments, so both parts are needed. As with get_by_id,
// absence is not an error, but an unreadable row is.
StoreResult<std::optional<ConfigItem>> get_by_key(Connection& c, const std::string& key, const std::string& env) {
  auto rows = c.query(
      fmt::format("SELECT {} FROM config_items WHERE config_key = ? AND environment = ? AND deleted_at IS NULL",
                  kItemColumns),
      {key, env});
  if (!rows) return Err(db_error("failed to query config", rows.error()));
  if (rows->empty()) return std::optional<ConfigItem>{};
  auto d = decode_item(rows->front());
  if (!d) return Err(d.error());
  return std::optional<ConfigItem>{std::move(d).value()};
}

// Optimistic locking: the item carries the new version, and the row is changed only if it still
// holds the one before. With version 4 stored, an item with version 5 matches; if someone else has
// saved 5 meanwhile, nothing matches. Key, environment, category, module, value type and the
// encrypted flag are not in the statement, so changes to them in the item are not saved.
StoreResult<bool> update(Connection& c, const ConfigItem& it) {
  auto r = c.execute(
      "UPDATE config_items SET config_name = ?, config_value = ?, default_value = ?, description = ?, "
      "is_sensitive = ?, require_approval = ?, tags = ?, status = ?, version = ?, updated_by = ?, updated_at = ? "
      "WHERE id = ? AND version = ?",
      {it.config_name, it.config_value.to_text(),
       it.default_value ? Value(it.default_value->to_text()) : Value(db::Null{}), opt_text(it.description),
       flag(it.is_sensitive), flag(it.require_approval), tags_text(it.tags), flag(it.enabled),
       std::int64_t{it.version}, opt_text(it.updated_by), db::format_timestamp(it.updated_at), it.id,
       std::int64_t{it.version - 1}});
  if (!r) return Err(db_error("failed to update config", r.error()));
  // An id that does not exist ends here as well, since it too matches no row. Success therefore
  // always returns true.
  if (r.value() == 0) return Err(ConfigStoreError::concurrent());
  return true;
}

// The row stays in the table with its deletion time, and its version rows are not touched. False
// means that no row has this id; deleting an item again just renews the time.
StoreResult<bool> soft_delete(Connection& c, std::int64_t id) {
  auto r = c.execute("UPDATE config_items SET deleted_at = ? WHERE id = ?", {db::format_timestamp(db::utc_now()), id});
  if (!r) return Err(db_error("failed to delete config", r.error()));
  return r.value() > 0;
}

// The count and the page share one WHERE text and one parameter list, so total always refers to
// the same filter as the items.
StoreResult<ConfigSearchResult> search(Connection& c, const ConfigSearchQuery& q) {
  // Always present, so the WHERE clause is never empty and deleted rows are neither listed nor
  // counted.
  std::vector<std::string> conds{"deleted_at IS NULL"};
  std::vector<Value> params;
  if (q.keyword) {
    // The keyword is matched as written: its wildcard characters are escaped.
    std::string pattern;
    for (char ch : *q.keyword) {
      // "50%_a" becomes "50\%\_a" and thus matches only that text. The backslash is escaped as
      // well, because the statement names it as the escape character.
      if (ch == '%' || ch == '_' || ch == '\\') pattern.push_back('\\');
      pattern.push_back(ch);
    }
    pattern = "%" + pattern + "%";
    conds.emplace_back("(config_key LIKE ? ESCAPE '\\' OR config_name LIKE ? ESCAPE '\\')");
    // Bound twice, once for each placeholder in the condition.
    params.emplace_back(pattern);
    params.emplace_back(pattern);
  }
  if (q.category) {
    conds.emplace_back("category = ?");
    params.emplace_back(std::string(to_text(*q.category)));
  }
  if (q.app_module) {
    conds.emplace_back("app_module = ?");
    params.emplace_back(*q.app_module);
  }
  if (q.environment) {
    conds.emplace_back("environment = ?");
    params.emplace_back(*q.environment);
  }
  if (q.enabled) {
    conds.emplace_back("status = ?");
    params.emplace_back(flag(*q.enabled));
  }
  std::string where;
  // Placeholders are positional, so each condition added above must push its parameters at the
  // same point; a condition without its parameter would shift all later ones.
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  auto count = c.query(fmt::format("SELECT COUNT(*) as cnt FROM config_items WHERE {}", where), params);
  if (!count) return Err(db_error("failed to count configs", count.error()));
  ConfigSearchResult out;
  out.total = count->empty() ? 0 : static_cast<std::uint64_t>(db::as_int(count->front().front()));
  std::string_view sort = "updated_at";
  // A column name cannot be bound as a parameter and goes into the SQL text, so it is used only
  // when it equals an entry of kSortable. The view then points into q, which outlives the query.
  if (q.sort_by && std::find(kSortable.begin(), kSortable.end(), *q.sort_by) != kSortable.end()) sort = *q.sort_by;
  out.page_size = clamp_page_size(q.page_size);
  out.page = effective_page(q.page);
  // Page 3 at 20 a page skips 40 rows. The widening comes before the multiplication, so a huge
  // page number does not overflow 32 bits.
  const std::int64_t offset = static_cast<std::int64_t>(out.page - 1) * out.page_size;
  // The limit and offset are added to a copy, in the order of the two last placeholders.
  auto page_params = params;
  page_params.emplace_back(std::int64_t{out.page_size});
  page_params.emplace_back(offset);
  // The id as second sort key makes the order complete: rows with equal sort values keep their
  // places from one page query to the next instead of being repeated or skipped.
  auto rows = c.query(fmt::format("SELECT {} FROM config_items WHERE {} ORDER BY {} {}, id {} LIMIT ? OFFSET ?",
                                  kItemColumns, where, sort, q.descending ? "DESC" : "ASC",
                                  q.descending ? "DESC" : "ASC"),
                      page_params);
  if (!rows) return Err(db_error("failed to list configs", rows.error()));
  // A page can hold fewer items than its size although more pages follow, because unreadable rows
  // are dropped after the limit was applied.
  out.items = decode_all<ConfigItem>(rows.value(), &decode_item).value();
  out.total_pages = total_pages(out.total, out.page_size);
  return out;
}

// The column is chosen from two fixed names and never copied from the argument into the SQL; any
// name but "app_module" means category. The value is compared as text, so an unknown category
// gives an empty list.
StoreResult<std::vector<ConfigItem>> list_by(Connection& c, std::string_view column, const std::string& value) {
  const std::string_view col = column == "app_module" ? "app_module" : "category";
  auto rows = c.query(
      fmt::format("SELECT {} FROM config_items WHERE {} = ? AND deleted_at IS NULL ORDER BY config_key", kItemColumns, col),
      {value});
  if (!rows) return Err(db_error("failed to list configs", rows.error()));
  return decode_all<ConfigItem>(rows.value(), &decode_item);
}

// Lists live items changed strictly after `since`, oldest change first; an item stamped exactly at
// that time is not included. The comparison is made on the timestamp text, so it depends on
// format_timestamp writing times in a form that sorts like the times themselves.
StoreResult<std::vector<ConfigChange>> get_changes_since(Connection& c, UtcTime since) {
  auto rows = c.query(
      "SELECT config_key, updated_at FROM config_items WHERE updated_at > ? AND deleted_at IS NULL ORDER BY updated_at ASC",
      {db::format_timestamp(since)});
  if (!rows) return Err(db_error("failed to query changes", rows.error()));
  std::vector<ConfigChange> out;
  for (const auto& r : *rows) {
    auto key = read_opt_text(r[0]);
    auto when = read_opt_text(r[1]);
    // A row without a readable key or time is skipped rather than failing the whole query.
    if (!key || !when) continue;
    auto t = db::parse_timestamp(*when);
    if (!t) continue;
    out.push_back(ConfigChange{*key, "UPDATE", t.value()});
  }
  return out;
}

// Gives the newest updated_at among the items not deleted, or empty when there are none.
StoreResult<std::optional<UtcTime>> get_last_update_time(Connection& c) {
  auto rows = c.query("SELECT MAX(updated_at) as max_updated FROM config_items WHERE deleted_at IS NULL");
  if (!rows) return Err(db_error("failed to query the last update time", rows.error()));
  if (rows->empty()) return std::optional<UtcTime>{};
  auto text = read_opt_text(rows->front().front());
  // MAX over no rows still returns one row, holding NULL; this is where an empty table is
  // recognised.
  if (!text) return std::optional<UtcTime>{};
  auto t = db::parse_timestamp(*text);
  // Unlike in get_changes_since, an unreadable time is an error here: there is no other row to go
  // on with.
  if (!t) return Err(ConfigStoreError::parse(fmt::format("failed to parse time: {}", t.error())));
  return std::optional<UtcTime>{t.value()};
}

// config_id must already name the item. The two functions that write a history set it themselves,
// so their callers need not know the id.
StoreResult<void> save_version(Connection& c, const ConfigVersion& v) {
  auto r = c.execute(
      "INSERT INTO config_versions (config_id, version, config_value, change_reason, change_type, created_by, "
      "created_at, client_ip) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {v.config_id, std::int64_t{v.version}, v.config_value, opt_text(v.change_reason),
       std::string(to_text(v.change_type)), opt_text(v.created_by), db::format_timestamp(v.created_at),
       opt_text(v.client_ip)});
  if (!r) return Err(db_error("failed to save version", r.error()));
  return {};
}

// Newest version first. Rows that do not decode are missing from the list, so gaps in the version
// numbers are possible.
StoreResult<std::vector<ConfigVersion>> get_version_history(Connection& c, std::int64_t config_id) {
  auto rows = c.query(fmt::format("SELECT {} FROM config_versions WHERE config_id = ? ORDER BY version DESC", kVersionColumns),
                      {config_id});
  if (!rows) return Err(db_error("failed to query version history", rows.error()));
  return decode_all<ConfigVersion>(rows.value(), &decode_version);
}

// Empty when the item never had this version; an unreadable row is an error here, not a gap as in
// the history list.
StoreResult<std::optional<ConfigVersion>> get_version(Connection& c, std::int64_t config_id, std::int32_t version) {
  auto rows = c.query(fmt::format("SELECT {} FROM config_versions WHERE config_id = ? AND version = ?", kVersionColumns),
                      {config_id, std::int64_t{version}});
  if (!rows) return Err(db_error("failed to query version", rows.error()));
  if (rows->empty()) return std::optional<ConfigVersion>{};
  auto d = decode_version(rows->front());
  if (!d) return Err(d.error());
  return std::optional<ConfigVersion>{std::move(d).value()};
}

// The twelve values follow the column list by position. An entry may lack a config_id or key, for
// which NULL is stored.
StoreResult<void> save_audit_log(Connection& c, const ConfigAuditLog& a) {
  auto r = c.execute(
      "INSERT INTO config_audit_logs (config_id, config_key, operation, old_value, new_value, operator, "
      "operation_time, client_ip, user_agent, result, error_msg, request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.config_id ? Value(*a.config_id) : Value(db::Null{}), opt_text(a.config_key),
       std::string(to_text(a.operation)), opt_text(a.old_value), opt_text(a.new_value), a.operator_name,
       db::format_timestamp(a.operation_time), a.client_ip, opt_text(a.user_agent), flag(a.result),
       opt_text(a.error_msg), a.request_id});
  if (!r) return Err(db_error("failed to save audit log", r.error()));
  return {};
}

// Works like search: one filter for the count and the page, and the same page limits. The order is
// fixed, newest entry first.
StoreResult<AuditLogPage> query_audit_logs(Connection& c, const AuditLogQuery& q) {
  // Keeps the WHERE clause valid when no filter is set, since this table has no standing
  // condition.
  std::vector<std::string> conds{"1=1"};
  std::vector<Value> params;
  if (q.start_time) {
    conds.emplace_back("operation_time >= ?");
    // The bounds are compared as text with the stored times, so they are written with the same
    // formatter as save_audit_log uses.
    params.emplace_back(db::format_timestamp(*q.start_time));
  }
  if (q.end_time) {
    conds.emplace_back("operation_time <= ?");
    params.emplace_back(db::format_timestamp(*q.end_time));
  }
  if (q.operator_name) {
    conds.emplace_back("operator = ?");
    params.emplace_back(*q.operator_name);
  }
  if (q.operation) {
    conds.emplace_back("operation = ?");
    params.emplace_back(*q.operation);
  }
  if (q.config_key) {
    conds.emplace_back("config_key = ?");
    params.emplace_back(*q.config_key);
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  auto count = c.query(fmt::format("SELECT COUNT(*) as cnt FROM config_audit_logs WHERE {}", where), params);
  if (!count) return Err(db_error("failed to count audit logs", count.error()));
  AuditLogPage out;
  out.total = count->empty() ? 0 : db::as_int(count->front().front());
  out.page_size = clamp_page_size(q.page_size);
  out.page = effective_page(q.page);
  auto page_params = params;
  page_params.emplace_back(std::int64_t{out.page_size});
  page_params.emplace_back(static_cast<std::int64_t>(out.page - 1) * out.page_size);
  // Entries made at the same time are ordered by id, so that paging does not repeat or lose one of
  // them.
  auto rows = c.query(fmt::format("SELECT {} FROM config_audit_logs WHERE {} ORDER BY operation_time DESC, id DESC "
                                  "LIMIT ? OFFSET ?",
                                  kAuditColumns, where),
                      page_params);
  if (!rows) return Err(db_error("failed to query audit logs", rows.error()));
  out.items = decode_all<ConfigAuditLog>(rows.value(), &decode_audit).value();
  // total is signed here; raising a negative count to 0 first keeps the cast from turning it into
  // a huge number of pages.
  out.total_pages = total_pages(static_cast<std::uint64_t>(std::max<std::int64_t>(out.total, 0)), out.page_size);
  return out;
}

// Keeps one row per item and node. The inner SELECT finds the id of the existing row, and REPLACE
// then removes that row and writes the new one under the same id; with no earlier row the id is
// NULL and the database assigns one. Since the whole row is replaced, an empty optional in `s`
// clears what was stored before.
StoreResult<void> upsert_node_status(Connection& c, const ConfigNodeStatus& s) {
  auto r = c.execute(
      "INSERT OR REPLACE INTO config_node_status (id, config_id, node_id, node_name, version, status, applied_at, "
      "error_msg, updated_at) VALUES (COALESCE((SELECT id FROM config_node_status WHERE config_id = ? AND node_id = ?), "
      "NULL), ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.config_id, s.node_id, s.config_id, s.node_id, opt_text(s.node_name), std::int64_t{s.version},
       std::string(to_text(s.status)), opt_time(s.applied_at), opt_text(s.error_msg),
       db::format_timestamp(s.updated_at)});
  if (!r) return Err(db_error("failed to update node status", r.error()));
  return {};
}

// No order is requested, so callers must not rely on the sequence of the nodes.
StoreResult<std::vector<ConfigNodeStatus>> get_node_status(Connection& c, std::int64_t config_id) {
  auto rows = c.query(fmt::format("SELECT {} FROM config_node_status WHERE config_id = ?", kNodeColumns), {config_id});
  if (!rows) return Err(db_error("failed to query node status", rows.error()));
  return decode_all<ConfigNodeStatus>(rows.value(), &decode_node);
}

// Stores a new item with its audit entry and, when given, its first version row, in one
// transaction. version and audit are taken by value because the new id is written into them before
// they are saved.
StoreResult<std::int64_t> create_with_history(Connection& c, const ConfigItem& item, std::optional<ConfigVersion> version,
                                              ConfigAuditLog audit) {
  return in_transaction<std::int64_t>(c, [&]() -> StoreResult<std::int64_t> {
    auto id = insert(c, item);
    if (!id) return id;
    if (version) {
      // The id exists only after the insert, so whatever the caller put here is overwritten.
      version->config_id = id.value();
      if (auto v = save_version(c, *version); !v) return Err(v.error());
    }
    audit.config_id = id.value();
    if (auto a = save_audit_log(c, audit); !a) return Err(a.error());
    return id;
  });
}

// Saves a changed item, its version row and its audit entry in one transaction. The version in the
// item must be the stored one plus one, as update requires.
StoreResult<void> update_with_history(Connection& c, const ConfigItem& item, ConfigVersion version, ConfigAuditLog audit) {
  return in_transaction<void>(c, [&]() -> StoreResult<void> {
    // Done first, so that a version conflict ends the transaction before any history is written
    // for a change that did not happen.
    if (auto u = update(c, item); !u) return Err(u.error());
    version.config_id = item.id;
    if (auto v = save_version(c, version); !v) return v;
    audit.config_id = item.id;
    return save_audit_log(c, audit);
  });
}

}  // namespace repo_sql

// Runs f on a pooled connection and awaits the outcome. Two kinds of failure are kept apart on the
// way: the outer DbError, when the operation itself could not be carried out, and the StoreResult
// that f returns.
template <typename T, typename F>
StoreTask<T> SqlConfigRepository::run(F f) {
  // f's result is wrapped as a success of the outer Result even when it holds an error, so a
  // version conflict reaches the caller as such and is not turned into a database error.
  auto op = db::async_run(pool_, [f = std::move(f)](db::Connection& c) -> Result<StoreResult<T>, db::DbError> {
    return f(c);
  });
  auto r = co_await std::move(op);
  // Only an outer failure is converted here; it gets no prefix, because no particular statement
  // was at fault.
  if (!r) co_return Err(ConfigStoreError::database(r.error().message));
  co_return std::move(r).value();
}

// The item is taken by value and moved into the lambda, so the work owns its data and does not
// depend on the caller's variables while the coroutine is suspended. The methods below follow the
// same pattern.
StoreTask<std::int64_t> SqlConfigRepository::insert(ConfigItem item) {
  auto op1 = run<std::int64_t>([item = std::move(item)](db::Connection& c) { return repo_sql::insert(c, item); });
  co_return co_await std::move(op1);
}
StoreTask<std::optional<ConfigItem>> SqlConfigRepository::get_by_id(std::int64_t id) {
  auto op2 = run<std::optional<ConfigItem>>([id](db::Connection& c) { return repo_sql::get_by_id(c, id); });
  co_return co_await std::move(op2);
}
StoreTask<std::optional<ConfigItem>> SqlConfigRepository::get_by_key(std::string key, std::string environment) {
  auto op3 = run<std::optional<ConfigItem>>(
      [key = std::move(key), env = std::move(environment)](db::Connection& c) { return repo_sql::get_by_key(c, key, env); });
  co_return co_await std::move(op3);
}
// A conflict arrives as an error, not as false.
StoreTask<bool> SqlConfigRepository::update(ConfigItem item) {
  auto op4 = run<bool>([item = std::move(item)](db::Connection& c) { return repo_sql::update(c, item); });
  co_return co_await std::move(op4);
}
StoreTask<bool> SqlConfigRepository::soft_delete(std::int64_t id) {
  auto op5 = run<bool>([id](db::Connection& c) { return repo_sql::soft_delete(c, id); });
  co_return co_await std::move(op5);
}
StoreTask<ConfigSearchResult> SqlConfigRepository::search(ConfigSearchQuery query) {
  auto op6 = run<ConfigSearchResult>([q = std::move(query)](db::Connection& c) { return repo_sql::search(c, q); });
  co_return co_await std::move(op6);
}
// Takes the category's stored text rather than the enumerator.
StoreTask<std::vector<ConfigItem>> SqlConfigRepository::list_by_category(std::string category) {
  auto op7 = run<std::vector<ConfigItem>>(
      [v = std::move(category)](db::Connection& c) { return repo_sql::list_by(c, "category", v); });
  co_return co_await std::move(op7);
}
StoreTask<std::vector<ConfigItem>> SqlConfigRepository::list_by_app_module(std::string module) {
  auto op8 = run<std::vector<ConfigItem>>(
      [v = std::move(module)](db::Connection& c) { return repo_sql::list_by(c, "app_module", v); });
  co_return co_await std::move(op8);
}
StoreTask<std::vector<ConfigChange>> SqlConfigRepository::get_changes_since(UtcTime since) {
  auto op9 = run<std::vector<ConfigChange>>([since](db::Connection& c) { return repo_sql::get_changes_since(c, since); });
  co_return co_await std::move(op9);
}
StoreTask<std::optional<UtcTime>> SqlConfigRepository::get_last_update_time() {
  auto op10 = run<std::optional<UtcTime>>([](db::Connection& c) { return repo_sql::get_last_update_time(c); });
  co_return co_await std::move(op10);
}
// All items are inserted on one connection, and the ids come back in the order of the input. The
// loop opens no transaction itself and stops at the first failure, in which case the caller gets
// the error and none of the ids.
StoreTask<std::vector<std::int64_t>> SqlConfigRepository::batch_insert(std::vector<ConfigItem> items) {
  auto op11 = run<std::vector<std::int64_t>>([items = std::move(items)](db::Connection& c) -> StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    for (const auto& it : items) {
      auto id = repo_sql::insert(c, it);
      if (!id) return Err(id.error());
      ids.push_back(id.value());
    }
    return ids;
  });
  co_return co_await std::move(op11);
}
// Each item must carry its stored version plus one, as for a single update, and the first conflict
// ends the batch. The same item listed twice with the same version conflicts with itself: the
// first pass has already stored that version. On success the count equals the number of items.
StoreTask<std::uint64_t> SqlConfigRepository::batch_update(std::vector<ConfigItem> items) {
  auto op12 = run<std::uint64_t>([items = std::move(items)](db::Connection& c) -> StoreResult<std::uint64_t> {
    std::uint64_t n = 0;
    for (const auto& it : items) {
      auto u = repo_sql::update(c, it);
      if (!u) return Err(u.error());
      if (u.value()) ++n;
    }
    return n;
  });
  co_return co_await std::move(op12);
}
StoreTask<void> SqlConfigRepository::save_version(ConfigVersion version) {
  auto op13 = run<void>([v = std::move(version)](db::Connection& c) { return repo_sql::save_version(c, v); });
  co_return co_await std::move(op13);
}
StoreTask<std::vector<ConfigVersion>> SqlConfigRepository::get_version_history(std::int64_t config_id) {
  auto op14 = run<std::vector<ConfigVersion>>(
      [config_id](db::Connection& c) { return repo_sql::get_version_history(c, config_id); });
  co_return co_await std::move(op14);
}
StoreTask<std::optional<ConfigVersion>> SqlConfigRepository::get_version(std::int64_t config_id, std::int32_t version) {
  auto op15 = run<std::optional<ConfigVersion>>(
      [config_id, version](db::Connection& c) { return repo_sql::get_version(c, config_id, version); });
  co_return co_await std::move(op15);
}
StoreTask<void> SqlConfigRepository::save_audit_log(ConfigAuditLog log) {
  auto op16 = run<void>([a = std::move(log)](db::Connection& c) { return repo_sql::save_audit_log(c, a); });
  co_return co_await std::move(op16);
}
StoreTask<AuditLogPage> SqlConfigRepository::query_audit_logs(AuditLogQuery query) {
  auto op17 = run<AuditLogPage>([q = std::move(query)](db::Connection& c) { return repo_sql::query_audit_logs(c, q); });
  co_return co_await std::move(op17);
}
StoreTask<void> SqlConfigRepository::upsert_node_status(ConfigNodeStatus status) {
  auto op18 = run<void>([s = std::move(status)](db::Connection& c) { return repo_sql::upsert_node_status(c, s); });
  co_return co_await std::move(op18);
}
StoreTask<std::vector<ConfigNodeStatus>> SqlConfigRepository::get_node_status(std::int64_t config_id) {
  auto op19 = run<std::vector<ConfigNodeStatus>>(
      [config_id](db::Connection& c) { return repo_sql::get_node_status(c, config_id); });
  co_return co_await std::move(op19);
}
// Everything is done in a single run, because a transaction belongs to one connection; separate
// awaited calls would each make their own trip to the pool.
StoreTask<std::int64_t> SqlConfigRepository::create_with_history(ConfigItem item, std::optional<ConfigVersion> version,
                                                                 ConfigAuditLog audit) {
  auto op20 = run<std::int64_t>(
      [item = std::move(item), version = std::move(version), audit = std::move(audit)](db::Connection& c) {
        // The captures are const inside the lambda, so version and audit are copied into the
        // by-value parameters, where the new id is filled in.
        return repo_sql::create_with_history(c, item, version, audit);
      });
  co_return co_await std::move(op20);
}
// Like create_with_history, one run for the whole transaction. When it fails with a conflict,
// neither a version row nor an audit row remains, so the caller can reload the item and try again.
StoreTask<void> SqlConfigRepository::update_with_history(ConfigItem item, ConfigVersion version, ConfigAuditLog audit) {
  auto op21 = run<void>(
      [item = std::move(item), version = std::move(version), audit = std::move(audit)](db::Connection& c) {
        return repo_sql::update_with_history(c, item, version, audit);
      });
  co_return co_await std::move(op21);
}

}  // namespace ostrivel::config_store
