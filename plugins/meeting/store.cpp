// Reservations: the list in memory, written through to the meeting_reservations table.
#include <algorithm>

#include "base/log.hpp"
#include "meeting/extension.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::extension"};
using ostrivel::sdk::SqlRow;
using ostrivel::sdk::SqlValue;
using json = nlohmann::json;

// The yes/no columns are integers: columns() writes 0 or 1, and from_row takes anything but 0 as
// yes. participants holds the JSON array text made by participants_json. An existing table is left
// as it stands, so a column added here does not reach a database that already has the table.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS meeting_reservations ("
    "id TEXT PRIMARY KEY, "
    "room_id TEXT NOT NULL, "
    "room_name TEXT NOT NULL, "
    "host_user_id TEXT NOT NULL, "
    "host_user_name TEXT NOT NULL, "
    "start_time TEXT NOT NULL, "
    "duration_minutes INTEGER NOT NULL DEFAULT 30, "
    "timezone TEXT NOT NULL DEFAULT 'UTC+08:00', "
    "participants TEXT NOT NULL DEFAULT '[]', "
    "has_password INTEGER NOT NULL DEFAULT 0, "
    "mute_all INTEGER NOT NULL DEFAULT 0, "
    "mute_video_all INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";
// from_row reads by position, from id at 0 to created_at at 12, so a column moved here has to move
// there too.
constexpr const char* kSelect =
    "SELECT id, room_id, room_name, host_user_id, host_user_name, start_time, duration_minutes, timezone, "
    "participants, has_password, mute_all, mute_video_all, created_at FROM meeting_reservations ORDER BY start_time "
    "ASC";
// The placeholders are bound as id, the eleven values of columns(), then created_at.
constexpr const char* kInsert =
    "INSERT INTO meeting_reservations (id, room_id, room_name, host_user_id, host_user_name, start_time, "
    "duration_minutes, timezone, participants, has_password, mute_all, mute_video_all, created_at) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Here the id is bound last, after the values of columns(); created_at is not among the columns
// written.
constexpr const char* kUpdate =
    "UPDATE meeting_reservations SET room_id = ?, room_name = ?, host_user_id = ?, host_user_name = ?, start_time = "
    "?, duration_minutes = ?, timezone = ?, participants = ?, has_password = ?, mute_all = ?, mute_video_all = ? "
    "WHERE id = ?";
constexpr const char* kIndexStart =
    "CREATE INDEX IF NOT EXISTS idx_meeting_reservations_start_time ON meeting_reservations(start_time)";
constexpr const char* kIndexRoom =
    "CREATE INDEX IF NOT EXISTS idx_meeting_reservations_room_id ON meeting_reservations(room_id)";
constexpr const char* kDelete = "DELETE FROM meeting_reservations WHERE id = ?";

// A short row, a NULL or a value of another type gives the fallback, so one odd cell does not cost
// the whole row.
std::string text_at(const SqlRow& row, std::size_t i, std::string fallback) {
  if (i < row.size())
    if (auto s = std::get_if<std::string>(&row[i])) return *s;
  return fallback;
}
std::optional<std::int64_t> int_at(const SqlRow& row, std::size_t i) {
  if (i < row.size())
    if (auto v = std::get_if<std::int64_t>(&row[i])) return *v;
  return std::nullopt;
}
std::vector<std::string> participants_from(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the check below
  // turns into an empty list.
  auto j = json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (j.is_discarded() || !j.is_array()) return {};
  for (const auto& e : j) {
    // One entry that is not a string empties the whole list: ["a",1] gives no participants, not
    // just "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}
MeetingReservation from_row(const SqlRow& row) {
  MeetingReservation r;
  r.id = text_at(row, 0, "");
  r.room_id = text_at(row, 1, "");
  r.room_name = text_at(row, 2, "");
  r.host_user_id = text_at(row, 3, "");
  r.host_user_name = text_at(row, 4, "");
  r.start_time = text_at(row, 5, "");
  auto d = int_at(row, 6);
  // The range is checked before the cast, which would otherwise change the value: 2147483648 does
  // not fit and becomes 30, as do a NULL and a text.
  r.duration_minutes = d && *d >= INT32_MIN && *d <= INT32_MAX ? static_cast<std::int32_t>(*d) : 30;
  r.timezone = text_at(row, 7, "UTC+08:00");
  r.participants = participants_from(text_at(row, 8, "[]"));
  r.has_password = int_at(row, 9).value_or(0) != 0;
  r.mute_all = int_at(row, 10).value_or(0) != 0;
  r.mute_video_all = int_at(row, 11).value_or(0) != 0;
  r.created_at = text_at(row, 12, "");
  return r;
}
// The order is shared by kInsert and kUpdate; the callers add the id at the front for the one and
// at the back for the other.
std::vector<SqlValue> columns(const MeetingReservation& r) {
  return {r.room_id,
          r.room_name,
          r.host_user_id,
          r.host_user_name,
          r.start_time,
          std::int64_t{r.duration_minutes},
          r.timezone,
          participants_json(r.participants),
          std::int64_t{r.has_password ? 1 : 0},
          std::int64_t{r.mute_all ? 1 : 0},
          std::int64_t{r.mute_video_all ? 1 : 0}};
}
// A stored duration of 0 or less counts as one minute, so the end always lies after the start.
std::chrono::system_clock::duration length_of(const MeetingReservation& r) {
  return std::chrono::minutes(std::max<std::int32_t>(r.duration_minutes, 1));
}
// The end of a reservation, held at the clock's last instant where the sum would pass it (a row
// stored before its end was checked).
std::optional<std::chrono::system_clock::time_point> reservation_end(const MeetingReservation& r) {
  auto start = parse_rfc3339(r.start_time);
  if (!start) return std::nullopt;
  using Clock = std::chrono::system_clock;
  // Compared before adding, since the sum itself is what would overflow. With 10 minutes left on
  // the clock, a duration of 10 is still added, while 30 gives the clock's last instant.
  if (std::max<std::int32_t>(r.duration_minutes, 1) > minutes_left_on_clock(*start)) return Clock::time_point::max();
  return *start + length_of(r);
}
}  // namespace

std::string participants_json(const std::vector<std::string>& participants) {
  try {
    // dump() throws on a string that is not valid UTF-8; the list is then written as an empty
    // array.
    return json(participants).dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::int64_t minutes_left_on_clock(std::chrono::system_clock::time_point start) {
  using std::chrono::system_clock;
  // The difference lies in [0, 2^64): as unsigned it is exact where the signed one overflows for
  // any instant before 1970.
  const auto last = static_cast<std::uint64_t>(system_clock::time_point::max().time_since_epoch().count());
  // A start one tick before 1970 counts -1 and becomes 2^64 - 1; the subtraction below wraps back
  // to last + 1, the true distance.
  const auto from = static_cast<std::uint64_t>(start.time_since_epoch().count());
  using ticks_per_minute = std::ratio_divide<std::ratio<60>, system_clock::period>;
  // A minute must be a whole number of clock ticks, because the division below uses the numerator
  // alone.
  static_assert(ticks_per_minute::den == 1);
  return static_cast<std::int64_t>((last - from) / static_cast<std::uint64_t>(ticks_per_minute::num));
}

// Both the start and the end instant count as in progress, and expiry begins only after the end,
// so no instant is both. A start_time that does not parse is neither.
bool reservation_in_progress(const MeetingReservation& r, std::chrono::system_clock::time_point now) {
  auto start = parse_rfc3339(r.start_time);
  auto end = reservation_end(r);
  return start && end && *start <= now && now <= *end;
}
bool reservation_expired(const MeetingReservation& r, std::chrono::system_clock::time_point now) {
  auto end = reservation_end(r);
  return end && now > *end;
}

// Keeps the highest number seen for each prefix, the dash included: "resv-5" raises the mark of
// "resv-" to 5. An id with no dash, or with anything but digits after the first one, is ignored.
void MeetingExtension::note_id(const std::string& id) {
  const auto dash = id.find('-');
  if (dash == std::string::npos) return;
  std::int64_t ms = 0;
  for (std::size_t i = dash + 1; i < id.size(); ++i) {
    // Checked before multiplying, so the next step cannot overflow; a number too long for 64 bits
    // leaves the mark alone.
    if (id[i] < '0' || id[i] > '9' || ms > INT64_MAX / 10 - 9) return;
    ms = ms * 10 + (id[i] - '0');
  }
  std::lock_guard l(ids_mu_);
  auto& last = last_id_ms_[id.substr(0, dash + 1)];
  last = std::max(last, ms);
}

boost::asio::awaitable<void> MeetingExtension::init_reservation_store() {
  auto db = db_pool();
  // Without a database the reservations live in memory only.
  if (!db) co_return;
  auto created = co_await db->execute(kCreateTable, {});
  if (!created) {
    log.warn("Failed to create meeting_reservations table: {}", created.error());
    co_return;
  }
  // An index that cannot be made costs speed only.
  (void)co_await db->execute(std::string(kIndexStart), {});
  (void)co_await db->execute(std::string(kIndexRoom), {});
  // The pool is asked for again after the awaits; if it is gone by now, the list in memory stays
  // untouched.
  db = db_pool();
  if (!db) co_return;
  auto rows = co_await db->query(kSelect, {});
  if (!rows) {
    log.warn("Failed to load meeting reservations from database: {}", rows.error());
    co_return;
  }
  // Built apart from the shared list, so the lock is held only for the final swap. That swap
  // replaces the list and does not merge, so the load belongs before the first save.
  std::vector<MeetingReservation> list;
  for (const auto& row : rows.value()) list.push_back(from_row(row));
  // A stored id's millisecond stays taken after a restart.
  for (const auto& r : list) note_id(r.id);
  std::lock_guard l(reservations_mu_);
  reservations_ = std::move(list);
}

boost::asio::awaitable<void> MeetingExtension::remove_expired_reservations() {
  // One instant for the whole pass, so all reservations are judged by the same time.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> ids;
  {
    // The ids are copied out so that the lock is released before the first co_await; the coroutine
    // may resume on another thread.
    std::lock_guard l(reservations_mu_);
    for (const auto& r : reservations_)
      if (reservation_expired(r, now)) ids.push_back(r.id);
  }
  if (ids.empty()) co_return;
  if (auto db = db_pool()) {
    for (const auto& id : ids) {
      std::vector<SqlValue> params{SqlValue(id)};
      auto r = co_await db->execute(kDelete, std::move(params));
      if (!r) log.warn("Failed to delete expired reservation from database id={} error={}", id, r.error());
    }
  }
  std::lock_guard l(reservations_mu_);
  // Erased by the collected ids, since positions may have shifted while the lock was free.
  std::erase_if(reservations_,
                [&](const MeetingReservation& r) { return std::find(ids.begin(), ids.end(), r.id) != ids.end(); });
}

std::vector<MeetingReservation> MeetingExtension::list_reservations() const {
  std::lock_guard l(reservations_mu_);
  return reservations_;
}
std::optional<MeetingReservation> MeetingExtension::find_reservation(const std::string& id) const {
  std::lock_guard l(reservations_mu_);
  for (const auto& r : reservations_)
    if (r.id == id) return r;
  return std::nullopt;
}

// The table is written first: if the insert fails, the list in memory is unchanged and the caller
// gets the database's text with not_found false.
boost::asio::awaitable<ostrivel::Result<void, StoreError>> MeetingExtension::save_reservation(MeetingReservation r) {
  if (auto db = db_pool()) {
    auto params = columns(r);
    params.insert(params.begin(), r.id);
    params.push_back(r.created_at);
    auto done = co_await db->execute(kInsert, std::move(params));
    if (!done) co_return ostrivel::Err{StoreError{false, done.error()}};
  }
  std::lock_guard l(reservations_mu_);
  reservations_.push_back(std::move(r));
  co_return ostrivel::Result<void, StoreError>{};
}

// The list in memory decides whether the reservation exists: an UPDATE that matches no row is no
// error, and an id missing from the list ends in not_found.
boost::asio::awaitable<ostrivel::Result<void, StoreError>> MeetingExtension::update_reservation(MeetingReservation r) {
  if (auto db = db_pool()) {
    auto params = columns(r);
    params.push_back(r.id);
    auto done = co_await db->execute(kUpdate, std::move(params));
    if (!done) co_return ostrivel::Err{StoreError{false, done.error()}};
  }
  std::lock_guard l(reservations_mu_);
  for (auto& x : reservations_)
    if (x.id == r.id) {
      // The entry in memory takes all of r, created_at included, while the table keeps its own
      // created_at; the caller has to carry the old value over for the two to agree.
      x = std::move(r);
      co_return ostrivel::Result<void, StoreError>{};
    }
  co_return ostrivel::Err{StoreError{true, {}}};
}

// An unknown id succeeds as well, so a repeated delete is harmless. The id is taken by value
// because it is needed again after the await.
boost::asio::awaitable<ostrivel::Result<void, StoreError>> MeetingExtension::delete_reservation(std::string id) {
  if (auto db = db_pool()) {
    std::vector<SqlValue> params{SqlValue(id)};
    auto done = co_await db->execute(kDelete, std::move(params));
    if (!done) co_return ostrivel::Err{StoreError{false, done.error()}};
  }
  std::lock_guard l(reservations_mu_);
  std::erase_if(reservations_, [&](const MeetingReservation& x) { return x.id == id; });
  co_return ostrivel::Result<void, StoreError>{};
}

}  // namespace plugin_meeting
