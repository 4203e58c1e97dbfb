/*
 * Translates between registry devices, DeviceRecord rows and the tables gb28181_devices and
 * gb28181_channels, and runs the SQL for both. A save goes from GbDevice through DeviceRecord to
 * bound parameters; a load goes from SqlRow through from_row to a record, which into_device turns
 * back into a GbDevice. Channels live in rows keyed by device and position, but a list still
 * present in a device row's channels_json takes precedence until migrate_channel_lists moves it.
 * ensure_table_exists therefore comes first, then the migration, then the rest. No state is kept
 * between calls, and database errors come back as MediaError.
 */
#include "device/repository.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace plugin_gb28181 {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::SqlNull;
using ostrivel::sdk::SqlRow;
using ostrivel::sdk::SqlValue;
using sip::ChannelInfo;
using sip::DeviceStatus;

namespace {

// The order is a contract with DeviceRecord::from_row, which reads by index from 0 (id) to 15
// (updated_at). A column put in the middle shifts the indexes after it: port is read at 7 because
// seven names stand before it.
constexpr const char* kColumns =
    "id, device_id, name, manufacturer, model, firmware, ip, port, call_id, status, registered_at, last_heartbeat, "
    "channels_json, media_transport, created_at, updated_at";

// Only channels_json and media_transport may be NULL: the first then means that the list is in
// gb28181_channels, the second that no preference is stored. UNIQUE on device_id is what lets the
// lookups below expect one row at most.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS gb28181_devices (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL UNIQUE, "
    "name TEXT NOT NULL DEFAULT '', manufacturer TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', "
    "firmware TEXT NOT NULL DEFAULT '', ip TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 5060, "
    "call_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'registering', registered_at TEXT NOT NULL, "
    "last_heartbeat TEXT NOT NULL, channels_json TEXT, media_transport TEXT, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

// One row per channel, clustered by device and kept in list order: a change of one channel
// rewrites its own row only, and the device's row never holds the list.
constexpr const char* kCreateChannels =
    "CREATE TABLE IF NOT EXISTS gb28181_channels (device_id TEXT NOT NULL, position INTEGER NOT NULL, "
    "channel_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', channel_type TEXT NOT NULL DEFAULT 'Camera', "
    "status TEXT NOT NULL DEFAULT 'Offline', ptz_type INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (device_id, position)) "
    "WITHOUT ROWID";

// The SELECT list in migrate_channel_lists and the parameters bound in write_channels follow this
// order, so a change here needs the same change in both.
constexpr const char* kChannelColumns = "device_id, position, channel_id, name, channel_type, status, ptz_type";
// Rows per INSERT: seven parameters each stay under the oldest SQLite's bound of 999.
constexpr std::size_t kChannelsPerInsert = 128;

// A list stored in a device's row moves only when it reads as a list (as channels_from_json
// takes it); any other text reads as no channels, and so moves as none.
constexpr const char* kListReads =
    "json_valid(d.channels_json) AND json_type(d.channels_json) = 'array' AND NOT EXISTS (SELECT 1 FROM "
    "json_each(d.channels_json) e WHERE e.type IS NOT 'object' OR json_type(e.value, '$.channel_id') IS NOT 'text' "
    "OR json_type(e.value, '$.name') IS NOT 'text' OR json_type(e.value, '$.channel_type') IS NOT 'text' "
    "OR json_type(e.value, '$.status') IS NOT 'text' OR json_extract(e.value, '$.status') NOT IN "
    "('Online', 'Offline', 'Registering', 'RegisterFailed') OR json_type(e.value, '$.ptz_type') IS NOT 'integer' "
    "OR json_extract(e.value, '$.ptz_type') NOT BETWEEN 0 AND 255)";

// An absent value must become NULL and not empty text, since the queries for stored lists and
// preferences test IS NOT NULL.
SqlValue opt(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(SqlNull{}); }

// A short row or a value of another type becomes an error text. The index alone picks the value;
// the name only goes into the message.
Result<std::int64_t, std::string> int_col(const SqlRow& row, std::size_t i, const char* name) {
  if (i >= row.size()) return Err(fmt::format("no column named {}", name));
  if (auto* v = std::get_if<std::int64_t>(&row[i])) return *v;
  return Err(fmt::format("column {} is not an integer", name));
}
Result<std::string, std::string> text_col(const SqlRow& row, std::size_t i, const char* name) {
  if (i >= row.size()) return Err(fmt::format("no column named {}", name));
  // A row an older build wrote may hold a device's bytes as they came (a GB18030 name): read
  // as the server now stores them, lossy UTF-8.
  if (auto* v = std::get_if<std::string>(&row[i])) return ostrivel::base::utf8_lossy(*v);
  // NULL ends up here too, so a nullable column has to be read with opt_text_col.
  return Err(fmt::format("column {} is not a text", name));
}
// Only SQL NULL gives the absent value. Empty text stays a present value, and a missing column or
// an integer is still an error through text_col.
Result<std::optional<std::string>, std::string> opt_text_col(const SqlRow& row, std::size_t i, const char* name) {
  if (i < row.size() && std::holds_alternative<SqlNull>(row[i])) return std::optional<std::string>{};
  auto t = text_col(row, i, name);
  if (!t) return Err(t.error());
  return std::optional<std::string>(*t);
}

// Reads the spelling of status_view_text, matching case exactly: the "online" of a device row
// gives nullopt. Callers treat that differently: channels_from_json gives up the whole list,
// channel_from_row takes Offline.
std::optional<DeviceStatus> status_from_name(std::string_view s) {
  if (s == "Online") return DeviceStatus::Online;
  if (s == "Offline") return DeviceStatus::Offline;
  if (s == "Registering") return DeviceStatus::Registering;
  if (s == "RegisterFailed") return DeviceStatus::RegisterFailed;
  return std::nullopt;
}
}  // namespace

// These words are stored, in channel rows and in JSON lists. status_from_name and the list in
// kListReads hold the same four, so a new or renamed one must be added in all three places.
std::string_view status_view_text(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::Online: return "Online";
    case DeviceStatus::Offline: return "Offline";
    case DeviceStatus::Registering: return "Registering";
    case DeviceStatus::RegisterFailed: return "RegisterFailed";
  }
  return "Offline";
}

namespace {

// Gives twelve values, from name to media_transport. insert_device puts device_id before them and
// two times after, making its 15 placeholders; update_device appends updated_at as ?13 and the row
// id as ?14. A value added here moves both.
std::vector<SqlValue> bind_common(const DeviceRecord& r) {
  return {r.name, r.manufacturer, r.model, r.firmware, r.ip, static_cast<std::int64_t>(r.port), r.call_id, r.status,
          rfc3339_utc(r.registered_at), rfc3339_utc(r.last_heartbeat), opt(r.channels_json), opt(r.media_transport)};
}

}  // namespace

// The spelling for the status column of gb28181_devices, which into_device reads back. It differs
// from the channel spelling: RegisterFailed is "register_failed" here and "RegisterFailed" there.
std::string_view status_db_text(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::Online: return "online";
    case DeviceStatus::Offline: return "offline";
    case DeviceStatus::Registering: return "registering";
    case DeviceStatus::RegisterFailed: return "register_failed";
  }
  return "offline";
}

std::string channels_to_json(const std::vector<ChannelInfo>& channels) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& c : channels) {
    nlohmann::ordered_json o;
    o["channel_id"] = c.channel_id;
    o["name"] = c.name;
    o["channel_type"] = c.channel_type;
    o["status"] = status_view_text(c.status);
    o["ptz_type"] = c.ptz_type;
    arr.push_back(std::move(o));
  }
  // Compact output. With the replace handler, bytes that are not UTF-8 come out as the replacement
  // character; the default handler would throw on them.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one element that does not fit empties the result, so nine good channels and a
// tenth with ptz_type 300 give no channels at all. Extra keys in an element are ignored.
std::vector<ChannelInfo> channels_from_json(std::string_view text) {
  // With exceptions switched off, broken text comes back as a discarded value, which the next line
  // tests together with valid JSON that is not an array.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<ChannelInfo> out;
  for (const auto& e : j) {
    if (!e.is_object()) return {};
    for (const char* k : {"channel_id", "name", "channel_type", "status", "ptz_type"})
      if (!e.contains(k)) return {};
    if (!e["channel_id"].is_string() || !e["name"].is_string() || !e["channel_type"].is_string() ||
        !e["status"].is_string() || !e["ptz_type"].is_number_unsigned())
      return {};
    auto status = status_from_name(e["status"].get<std::string>());
    // Checked at full width before it is narrowed to a byte; a cast made first would turn 256 into
    // 0 and let it pass.
    auto ptz = e["ptz_type"].get<std::uint64_t>();
    if (!status || ptz > 255) return {};
    out.push_back(ChannelInfo{e["channel_id"].get<std::string>(), e["name"].get<std::string>(),
                              e["channel_type"].get<std::string>(), *status, static_cast<std::uint8_t>(ptz)});
  }
  return out;
}

DeviceRecord DeviceRecord::make_default() {
  DeviceRecord r;
  // The clock is read once, so the four times of a fresh record are equal.
  auto now = std::chrono::system_clock::now();
  r.registered_at = r.last_heartbeat = r.created_at = r.updated_at = now;
  return r;
}

// The row must come from a SELECT of kColumns. The first column that does not read ends the
// conversion with its message, so a partly filled record is never returned.
Result<DeviceRecord, std::string> DeviceRecord::from_row(const SqlRow& row) {
  DeviceRecord r;
// The return inside the macro leaves from_row itself, and expr is evaluated once through v. The
// braces give each use its own v.
#define GB_COL(expr, target)       \
  {                                \
    auto v = expr;                 \
    if (!v) return Err(v.error()); \
    target = *v;                   \
  }
  GB_COL(int_col(row, 0, "id"), r.id)
  GB_COL(text_col(row, 1, "device_id"), r.device_id)
  GB_COL(text_col(row, 2, "name"), r.name)
  GB_COL(text_col(row, 3, "manufacturer"), r.manufacturer)
  GB_COL(text_col(row, 4, "model"), r.model)
  GB_COL(text_col(row, 5, "firmware"), r.firmware)
  GB_COL(text_col(row, 6, "ip"), r.ip)
  std::int64_t port = 0;
  GB_COL(int_col(row, 7, "port"), port)
  r.port = static_cast<std::uint16_t>(port);
  GB_COL(text_col(row, 8, "call_id"), r.call_id)
  GB_COL(text_col(row, 9, "status"), r.status)
  std::string t;
  // t is reused for the four times, so each must be parsed before the next column overwrites it.
  GB_COL(text_col(row, 10, "registered_at"), t)
  r.registered_at = parse_db_time(t);
  GB_COL(text_col(row, 11, "last_heartbeat"), t)
  r.last_heartbeat = parse_db_time(t);
  // A NULL list stays absent instead of becoming an empty one; find_by_device_id and find_all take
  // the absence as the sign to use the channel rows.
  GB_COL(opt_text_col(row, 12, "channels_json"), r.channels_json)
  GB_COL(opt_text_col(row, 13, "media_transport"), r.media_transport)
  GB_COL(text_col(row, 14, "created_at"), t)
  r.created_at = parse_db_time(t);
  GB_COL(text_col(row, 15, "updated_at"), t)
  r.updated_at = parse_db_time(t);
#undef GB_COL
  return r;
}

namespace {
// Covers every stored field apart from the key. A field added to the table but not compared here
// would not be written when it alone changes.
bool same_channel(const ChannelInfo& a, const ChannelInfo& b) {
  return a.channel_id == b.channel_id && a.name == b.name && a.channel_type == b.channel_type && a.status == b.status &&
         a.ptz_type == b.ptz_type;
}

// `at` is the index of channel_id, with the other four columns right behind it. The callers select
// one column in front, device_id or position, and pass 1.
Result<ChannelInfo, std::string> channel_from_row(const SqlRow& row, std::size_t at) {
  ChannelInfo c;
  auto id = text_col(row, at, "channel_id");
  auto name = text_col(row, at + 1, "name");
  auto type = text_col(row, at + 2, "channel_type");
  auto status = text_col(row, at + 3, "status");
  auto ptz = int_col(row, at + 4, "ptz_type");
  if (!id) return Err(id.error());
  if (!name) return Err(name.error());
  if (!type) return Err(type.error());
  if (!status) return Err(status.error());
  if (!ptz) return Err(ptz.error());
  c.channel_id = std::move(*id);
  c.name = std::move(*name);
  c.channel_type = std::move(*type);
  // More lenient than the JSON reader: an unknown status becomes Offline, and a ptz_type of 300 is
  // clamped to 255, or -1 to 0, so the channel is kept.
  c.status = status_from_name(*status).value_or(DeviceStatus::Offline);
  c.ptz_type = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*ptz, 0, 255));
  return c;
}

// The rows of every device at once, by device id, in list order.
asio::awaitable<Result<std::map<std::string, std::vector<ChannelInfo>>, MediaError>> find_all_channels(const Db& db) {
  // One query for the whole table spares find_all a query per device. Sorting by position lets the
  // push_back below rebuild each list in order.
  auto rows = co_await db->query(
      "SELECT device_id, channel_id, name, channel_type, status, ptz_type FROM gb28181_channels ORDER BY device_id, "
      "position",
      std::vector<SqlValue>());
  if (!rows) co_return Err(MediaError::config("Failed to find all devices: " + rows.error()));
  std::map<std::string, std::vector<ChannelInfo>> out;
  for (const auto& row : *rows) {
    auto id = text_col(row, 0, "device_id");
    auto c = channel_from_row(row, 1);
    // A row that does not read is skipped and the rest are kept, unlike in find_channels, where it
    // fails the call.
    if (!id || !c) continue;
    out[*id].push_back(std::move(*c));
  }
  co_return out;
}
}  // namespace

// Gives nullopt when the stored ip does not parse as an IP address, a host name for instance, so
// callers must expect some records to yield no device.
std::optional<sip::GbDevice> DeviceRecord::into_device() const {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  sip::GbDevice d;
  d.sip_addr = sip::Endpoint(addr, port);
  // The JSON list wins when present, even if it reads as no channels; there is no fallback to the
  // rows then.
  if (channels_json) d.channels = channels_from_json(*channels_json);
  else if (channel_rows) d.channels = *channel_rows;
  d.device_id = device_id;
  d.name = name;
  d.manufacturer = manufacturer;
  d.model = model;
  d.firmware = firmware;
  d.call_id = call_id;
  d.media_transport = media_transport;
  // Reads the words of status_db_text; any other text counts as Offline.
  if (status == "online") d.status = DeviceStatus::Online;
  else if (status == "registering") d.status = DeviceStatus::Registering;
  else if (status == "register_failed") d.status = DeviceStatus::RegisterFailed;
  else d.status = DeviceStatus::Offline;
  d.registered_at = registered_at;
  // The stored last_heartbeat is wall-clock time and cannot be turned into a steady_clock point,
  // so the time since the last heartbeat counts from the load.
  d.heartbeat = std::chrono::steady_clock::now();
  return d;
}

namespace repository {

// Can run at every start, since tables and indexes are made with IF NOT EXISTS. Only the two
// CREATE TABLE statements decide the result.
asio::awaitable<Result<void, MediaError>> ensure_table_exists(const Db& db) {
  auto r = co_await db->execute(kCreate, std::vector<SqlValue>());
  if (!r) co_return Err(MediaError::config("Failed to create gb28181_devices table: " + r.error()));
  // The column is missing only from tables made before it existed; elsewhere this fails, harmlessly.
  co_await db->execute("ALTER TABLE gb28181_devices ADD COLUMN media_transport TEXT", std::vector<SqlValue>());
  // The results of the three index statements are dropped: the queries give the same rows without
  // an index, only more slowly.
  co_await db->execute("CREATE INDEX IF NOT EXISTS idx_gb28181_devices_device_id ON gb28181_devices(device_id)", std::vector<SqlValue>());
  co_await db->execute("CREATE INDEX IF NOT EXISTS idx_gb28181_devices_status ON gb28181_devices(status)", std::vector<SqlValue>());
  co_await db->execute("CREATE INDEX IF NOT EXISTS idx_gb28181_devices_ip ON gb28181_devices(ip)", std::vector<SqlValue>());
  auto c = co_await db->execute(kCreateChannels, std::vector<SqlValue>());
  if (!c) co_return Err(MediaError::config("Failed to create gb28181_channels table: " + c.error()));
  co_return Result<void, MediaError>{};
}

// Returns the number of device rows that held a list, not the number of channels: two devices with
// five channels each give 2. A second run finds no list and returns 0.
asio::awaitable<Result<std::size_t, MediaError>> migrate_channel_lists(const Db& db) {
  auto n = co_await db->query("SELECT count(*) FROM gb28181_devices WHERE channels_json IS NOT NULL", std::vector<SqlValue>());
  if (!n) co_return Err(MediaError::config("Failed to move channel lists: " + n.error()));
  std::int64_t count = 0;
  if (!n->empty() && !n->front().empty())
    if (auto* v = std::get_if<std::int64_t>(&n->front().front())) count = *v;
  if (count == 0) co_return std::size_t{0};
  // In SQL, so that a table of any size moves without being held in memory here.
  std::vector<ostrivel::sdk::SqlStatement> move;
  // Must precede the INSERT, which is a plain one: a row left at the same device and position
  // would break the primary key.
  move.push_back({"DELETE FROM gb28181_channels WHERE device_id IN (SELECT device_id FROM gb28181_devices WHERE "
                  "channels_json IS NOT NULL)",
                  {}});
  // json_each gives an array element's index as its key, and that becomes the position, so the
  // third channel of a list lands at position 2. A list that fails kListReads adds no rows here.
  move.push_back({fmt::format("INSERT INTO gb28181_channels ({}) SELECT d.device_id, CAST(e.key AS INTEGER), "
                              "json_extract(e.value, '$.channel_id'), json_extract(e.value, '$.name'), "
                              "json_extract(e.value, '$.channel_type'), json_extract(e.value, '$.status'), "
                              "json_extract(e.value, '$.ptz_type') FROM gb28181_devices d, json_each(d.channels_json) e "
                              "WHERE d.channels_json IS NOT NULL AND {}",
                              kChannelColumns, kListReads),
                  {}});
  // Must come last, because the two statements above choose their devices by channels_json IS NOT
  // NULL and would match none once it is cleared.
  move.push_back({"UPDATE gb28181_devices SET channels_json = NULL WHERE channels_json IS NOT NULL", {}});
  auto r = co_await db->write_all(std::move(move));
  if (!r) co_return Err(MediaError::config("Failed to move channel lists: " + r.error()));
  co_return static_cast<std::size_t>(count);
}

// The ids are returned as stored, without the lossy UTF-8 reading of text_col. A value that is not
// text is passed over.
asio::awaitable<Result<std::vector<std::string>, MediaError>> ids_with_media_transport(const Db& db) {
  auto rows = co_await db->query("SELECT device_id FROM gb28181_devices WHERE media_transport IS NOT NULL",
                                 std::vector<SqlValue>());
  if (!rows) co_return Err(MediaError::config("Failed to find devices: " + rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows)
    if (!row.empty())
      if (auto* s = std::get_if<std::string>(&row.front())) out.push_back(*s);
  co_return out;
}

// An unknown device, a NULL preference and a value that is not text all give an absent result;
// only a failed query is an error. Callers cannot tell the first two apart.
asio::awaitable<Result<std::optional<std::string>, MediaError>> find_media_transport(const Db& db, std::string id) {
  std::vector<SqlValue> params{SqlValue(std::move(id))};
  auto rows = co_await db->query("SELECT media_transport FROM gb28181_devices WHERE device_id = ?", std::move(params));
  if (!rows) co_return Err(MediaError::config("Failed to find device by id: " + rows.error()));
  if (rows->empty() || rows->front().empty()) co_return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(&rows->front().front())) co_return std::optional<std::string>(*s);
  co_return std::optional<std::string>{};
}

// An unknown id gives an empty list, not an error. Gaps between positions close up, as the vector
// keeps only the order. One unreadable row fails the call, so no shortened list is returned.
asio::awaitable<Result<std::vector<ChannelInfo>, MediaError>> find_channels(const Db& db, std::string id) {
  std::vector<SqlValue> params{SqlValue(std::move(id))};
  auto rows = co_await db->query(
      "SELECT position, channel_id, name, channel_type, status, ptz_type FROM gb28181_channels WHERE device_id = ? "
      "ORDER BY position",
      std::move(params));
  if (!rows) co_return Err(MediaError::config("Failed to find channels: " + rows.error()));
  std::vector<ChannelInfo> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto c = channel_from_row(row, 1);
    if (!c) co_return Err(MediaError::config("Failed to find channels: " + c.error()));
    out.push_back(std::move(*c));
  }
  co_return out;
}

// Compares the new list with the stored rows position by position and writes only the differences,
// returning how many rows were deleted or written. With A, B, C stored and A, X given, position 2
// is deleted and position 1 is written, so the result is 2. Putting a channel in front shifts the
// rest, so those rows are written again as well.
asio::awaitable<Result<std::size_t, MediaError>> write_channels(const Db& db, std::string id,
                                                               std::vector<ChannelInfo> channels) {
  std::vector<SqlValue> params{SqlValue(id)};
  auto rows = co_await db->query(
      "SELECT position, channel_id, name, channel_type, status, ptz_type FROM gb28181_channels WHERE device_id = ?",
      std::move(params));
  if (!rows) co_return Err(MediaError::config("Failed to write channels: " + rows.error()));
  std::map<std::int64_t, ChannelInfo> stored;
  bool past_end = false;
  for (const auto& row : *rows) {
    auto pos = int_col(row, 0, "position");
    if (!pos) continue;
    auto c = channel_from_row(row, 1);
    if (*pos < 0 || static_cast<std::uint64_t>(*pos) >= channels.size()) past_end = true;
    // A row that does not read is written again.
    if (c) stored.emplace(*pos, std::move(*c));
  }
  std::vector<ostrivel::sdk::SqlStatement> writes;
  std::size_t changed = 0;
  // One statement removes every row outside the new list. For an empty list the bound is 0, so all
  // of the device's rows go.
  if (past_end) {
    writes.push_back({"DELETE FROM gb28181_channels WHERE device_id = ? AND (position >= ? OR position < 0)",
                      {SqlValue(id), SqlValue(static_cast<std::int64_t>(channels.size()))}});
    // Counts among the rows read above, by the same test that set past_end.
    changed += static_cast<std::size_t>(std::count_if(rows->begin(), rows->end(), [&](const SqlRow& row) {
      auto pos = int_col(row, 0, "position");
      return pos && (*pos < 0 || static_cast<std::uint64_t>(*pos) >= channels.size());
    }));
  }
  ostrivel::sdk::SqlStatement insert;
  std::size_t in_insert = 0;
  // Moves the statement under construction into writes and starts an empty one. It does nothing
  // when no row is pending, so the last call adds no empty statement when the changes fill whole
  // batches: 300 changed rows give 128, 128 and 44.
  auto flush = [&] {
    if (in_insert == 0) return;
    writes.push_back(std::move(insert));
    insert = {};
    in_insert = 0;
  };
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto at = stored.find(static_cast<std::int64_t>(i));
    if (at != stored.end() && same_channel(at->second, channels[i])) continue;
    // OR REPLACE because the position may already hold another channel: the key is device and
    // position, so the new row takes the old one's place without a separate UPDATE.
    if (in_insert == 0) insert.sql = fmt::format("INSERT OR REPLACE INTO gb28181_channels ({}) VALUES ", kChannelColumns);
    else insert.sql += ", ";
    insert.sql += "(?, ?, ?, ?, ?, ?, ?)";
    const auto& c = channels[i];
    // Seven values per row, matching the seven placeholders. The status goes in as
    // status_view_text spells it, since channel_from_row reads it back through status_from_name.
    insert.params.insert(insert.params.end(),
                         {SqlValue(id), SqlValue(static_cast<std::int64_t>(i)), SqlValue(c.channel_id), SqlValue(c.name),
                          SqlValue(c.channel_type), SqlValue(std::string(status_view_text(c.status))),
                          SqlValue(static_cast<std::int64_t>(c.ptz_type))});
    ++changed;
    // A full statement binds 128 x 7 = 896 parameters.
    if (++in_insert == kChannelsPerInsert) flush();
  }
  flush();
  // An unchanged list costs one query and no write.
  if (writes.empty()) co_return std::size_t{0};
  auto r = co_await db->write_all(std::move(writes));
  if (!r) co_return Err(MediaError::config("Failed to write channels: " + r.error()));
  co_return changed;
}

// An unknown id is a success with an absent value; an error means that a query failed or that a
// row did not read.
asio::awaitable<Result<std::optional<DeviceRecord>, MediaError>> find_by_device_id(const Db& db, std::string id) {
  std::vector<SqlValue> params{SqlValue(std::move(id))};
  auto sql = fmt::format("SELECT {} FROM gb28181_devices WHERE device_id = ?", kColumns);
  auto rows = co_await db->query(std::move(sql), std::move(params));
  if (!rows) co_return Err(MediaError::config("Failed to find device by id: " + rows.error()));
  if (rows->empty()) co_return std::optional<DeviceRecord>{};
  auto r = DeviceRecord::from_row(rows->front());
  if (!r) co_return Err(MediaError::config("Failed to find device by id: " + r.error()));
  // The channel rows are fetched only when the row holds no list, so a record carries its channels
  // from one source.
  if (!r->channels_json) {
    auto channels = co_await find_channels(db, r->device_id);
    if (!channels) co_return Err(MediaError::config("Failed to find device by id: " + channels.error().to_string()));
    r->channel_rows = std::move(*channels);
  }
  co_return std::optional<DeviceRecord>(std::move(*r));
}

// Newest first, with created_at compared as text. One device row that does not read fails the
// whole call, whereas an unreadable channel row is merely left out by find_all_channels.
asio::awaitable<Result<std::vector<DeviceRecord>, MediaError>> find_all(const Db& db) {
  auto sql = fmt::format("SELECT {} FROM gb28181_devices ORDER BY created_at DESC", kColumns);
  auto rows = co_await db->query(std::move(sql), std::vector<SqlValue>());
  if (!rows) co_return Err(MediaError::config("Failed to find all devices: " + rows.error()));
  auto channels = co_await find_all_channels(db);
  if (!channels) co_return Err(channels.error());
  std::vector<DeviceRecord> out;
  for (const auto& row : *rows) {
    auto r = DeviceRecord::from_row(row);
    if (!r) co_return Err(MediaError::config("Failed to find all devices: " + r.error()));
    if (!r->channels_json) {
      auto it = channels->find(r->device_id);
      // A device without channel rows gets an empty list, not an absent one. The list is moved out
      // of the map because device_id is unique in the table.
      r->channel_rows = it == channels->end() ? std::vector<ChannelInfo>{} : std::move(it->second);
    }
    out.push_back(std::move(*r));
  }
  co_return out;
}

// Writes the device row alone: the id in the record is ignored, as the table assigns one, and
// channel_rows must be stored with write_channels. A device_id already stored makes the insert
// fail.
asio::awaitable<Result<void, MediaError>> insert_device(const Db& db, DeviceRecord r) {
  std::vector<SqlValue> p{r.device_id};
  for (auto& v : bind_common(r)) p.push_back(std::move(v));
  p.push_back(rfc3339_utc(r.created_at));
  p.push_back(rfc3339_utc(r.updated_at));
  auto res = co_await db->write(
      "INSERT INTO gb28181_devices (device_id, name, manufacturer, model, firmware, ip, port, call_id, status, "
      "registered_at, last_heartbeat, channels_json, media_transport, created_at, updated_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::move(p));
  if (!res) co_return Err(MediaError::config("Failed to insert device: " + res.error()));
  co_return Result<void, MediaError>{};
}

// Finds the row by the record's id, so the caller must have set it; save takes it from the stored
// row. The bound columns are all replaced, so an absent media_transport clears the stored one.
// updated_at is the current time, whatever the record holds, and created_at is left alone.
asio::awaitable<Result<void, MediaError>> update_device(const Db& db, DeviceRecord r) {
  auto p = bind_common(r);
  p.push_back(now_rfc3339());
  p.push_back(r.id);
  auto res = co_await db->write(
      "UPDATE gb28181_devices SET name = ?1, manufacturer = ?2, model = ?3, firmware = ?4, ip = ?5, port = ?6, "
      "call_id = ?7, status = ?8, registered_at = ?9, last_heartbeat = ?10, channels_json = ?11, "
      "media_transport = ?12, updated_at = ?13 WHERE id = ?14",
      std::move(p));
  if (!res) co_return Err(MediaError::config("Failed to update device: " + res.error()));
  co_return Result<void, MediaError>{};
}

asio::awaitable<Result<void, MediaError>> delete_by_device_id(const Db& db, std::string id) {
  std::vector<ostrivel::sdk::SqlStatement> both;
  both.push_back({"DELETE FROM gb28181_channels WHERE device_id = ?", {SqlValue(id)}});
  // The id is moved here, so this statement has to be built after the one that copies it.
  both.push_back({"DELETE FROM gb28181_devices WHERE device_id = ?", {SqlValue(std::move(id))}});
  auto res = co_await db->write_all(std::move(both));
  if (!res) co_return Err(MediaError::config("Failed to delete device: " + res.error()));
  co_return Result<void, MediaError>{};
}

// A failed lookup is returned as an error and not taken as "no row". Lookup and write are separate
// awaits, so saves of one device must run one after another: two at once could both find no row,
// and the second insert would break the unique device_id.
asio::awaitable<Result<void, MediaError>> save(const Db& db, DeviceRecord r) {
  auto found = co_await find_by_device_id(db, r.device_id);
  if (!found) co_return Err(found.error());
  if (*found) {
    r.id = (*found)->id;
    co_return co_await update_device(db, std::move(r));
  }
  co_return co_await insert_device(db, std::move(r));
}

}  // namespace repository

// Returns false when no row has this device_id; nothing is written then, so the caller knows that
// the whole row is needed. Placeholders are matched by order, so each value must be added in the
// order its column joins the SET list. Presence alone gives "status = ?, last_heartbeat = ?", with
// device_id as the third parameter.
asio::awaitable<Result<bool, MediaError>> update_device_columns(const Db& db, const sip::GbDevice& device,
                                                                DeviceColumns columns) {
  // The columns are bit flags, so a combined value such as All switches on several blocks below.
  const auto has = [&](DeviceColumns c) {
    return (static_cast<std::uint8_t>(columns) & static_cast<std::uint8_t>(c)) != 0;
  };
  std::string sets;
  std::vector<SqlValue> p;
  if (has(DeviceColumns::Presence)) {
    sets += "status = ?, last_heartbeat = ?, ";
    p.emplace_back(std::string(status_db_text(device.status)));
    p.emplace_back(now_rfc3339());
  }
  if (has(DeviceColumns::Info)) {
    sets += "name = ?, manufacturer = ?, model = ?, firmware = ?, ";
    p.emplace_back(device.name);
    p.emplace_back(device.manufacturer);
    p.emplace_back(device.model);
    p.emplace_back(device.firmware);
  }
  // A keepalive stamps its heartbeat only; information and channels stamp the update.
  if (has(DeviceColumns::Info) || has(DeviceColumns::Channels)) {
    sets += "updated_at = ?, ";
    p.emplace_back(now_rfc3339());
  }
  // Without any column there is nothing to write, and true is returned without checking that the
  // row exists.
  if (sets.empty()) co_return true;
  // Cuts the comma and space that each block leaves at the end, which would make the SQL invalid.
  sets.resize(sets.size() - 2);
  p.emplace_back(device.device_id);
  auto res = co_await db->write(fmt::format("UPDATE gb28181_devices SET {} WHERE device_id = ?", sets), std::move(p));
  if (!res) co_return Err(MediaError::config("Failed to update device: " + res.error()));
  // Checked before the channels are written; otherwise a device whose row is gone would leave
  // channel rows behind without an owner.
  if (*res == 0) co_return false;
  if (has(DeviceColumns::Channels)) {
    auto w = co_await repository::write_channels(db, device.device_id, device.channels);
    if (!w) co_return Err(w.error());
  }
  co_return true;
}

// Saves the whole row and then the channels. The result is the stored preference that was carried
// over because the device had none, so the caller can learn of it; it is absent when nothing was
// carried over.
asio::awaitable<Result<std::optional<std::string>, MediaError>> persist_device(const Db& db, sip::GbDevice device,
                                                                               PreferenceWrite pref) {
  auto now = std::chrono::system_clock::now();
  DeviceRecord r;
  r.device_id = device.device_id;
  r.name = device.name;
  r.manufacturer = device.manufacturer;
  r.model = device.model;
  r.firmware = device.firmware;
  r.call_id = device.call_id;
  r.ip = device.sip_addr.address().to_string();
  r.port = device.sip_addr.port();
  r.status = std::string(status_db_text(device.status));
  r.registered_at = device.registered_at;
  r.last_heartbeat = now;
  // The list lives in rows of its own; the row holds none (nor one an older server left there).
  r.channels_json = std::nullopt;
  r.media_transport = device.media_transport;
  // Matters only for a device stored for the first time, since update_device does not write
  // created_at.
  r.created_at = device.registered_at;
  r.updated_at = std::chrono::system_clock::now();
  std::optional<std::string> kept;
  auto found = co_await repository::find_by_device_id(db, device.device_id);
  if (found && *found) {
    r.id = (*found)->id;
    r.created_at = (*found)->created_at;
    // update_device replaces the preference column, so without this copy a device that holds none
    // would clear the stored one. With any other mode the absence is meant and NULL is written. A
    // preference on the device itself always wins.
    if (!r.media_transport && pref == PreferenceWrite::KeepStored) {
      r.media_transport = (*found)->media_transport;
      kept = r.media_transport;
    }
  }
  auto saved = co_await repository::save(db, std::move(r));
  if (!saved) co_return Err(saved.error());
  // Comes after the save, so channel rows are written only for a device whose row is stored. The
  // list is moved out of device here, after its other fields have been used.
  auto channels = co_await repository::write_channels(db, device.device_id, std::move(device.channels));
  if (!channels) co_return Err(channels.error());
  co_return kept;
}

}  // namespace plugin_gb28181
