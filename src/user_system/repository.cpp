/*
 * Stores and reads app users and their room history, builds their JSON views and edits the role
 * list kept in a user's metadata text. Database work goes to the pool as a closure that owns
 * copies of its arguments, and a failure comes back as a MediaError naming the operation. Rows
 * arrive as loosely typed values, and the small readers below turn a NULL or an unexpected type
 * into a default instead of failing. The reads of app users leave out rows whose deleted_at is
 * set. The query readers at the end work on text alone.
 */
#include "user_system/repository.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "db/async.hpp"

namespace ostrivel::user_system {
namespace {

const Logger log{"ostrivel::user_system::repository"};

// The order is a contract with AppUser::from_row, which reads by position: id is 0, metadata 10
// and deleted_at 15. A column added or moved here must be added or moved there too.
constexpr std::string_view kColumns =
    "id, user_id, username, nickname, avatar, email, phone, password_hash, external_id, external_type, metadata, "
    "status, last_login, created_at, updated_at, deleted_at";

std::string text_or(const db::Value& v, std::string fallback) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

std::optional<std::string> opt_text(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::int64_t int_or_zero(const db::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return 0;
}

// A stored time: RFC 3339 or SQLite's "YYYY-MM-DD HH:MM:SS" (UTC); anything else reads as now.
UtcTime time_or_now(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto t = db::parse_timestamp(*s)) return t.value();
  }
  return db::utc_now();
}

// NULL gives none, but text that cannot be parsed gives the current time. A deleted_at or left_at
// with unreadable text therefore still counts as set.
std::optional<UtcTime> opt_time(const db::Value& v) {
  if (!std::holds_alternative<std::string>(v)) return std::nullopt;
  return time_or_now(v);
}

// A column of the row; a missing one reads as NULL.
const db::Value& column(const db::Row& row, std::size_t i) {
  // Static, because the function returns a reference that must outlive the call.
  static const db::Value null = db::Null{};
  return i < row.size() ? row[i] : null;
}

// An absent optional is stored as SQL NULL, while an empty string stays an empty string.
db::Value bind(const std::optional<std::string>& s) { return s ? db::Value(*s) : db::Value(db::Null{}); }

OrderedJson opt_json(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// `what` is itself a format string with one "{}" for the database message, such as "Failed to
// count users: {}". fmt::runtime is needed because it is not a compile-time constant here.
MediaError failure(std::string_view what, const db::DbError& e) {
  return MediaError::config(fmt::format(fmt::runtime(std::string(what)), e.message));
}

// Runs `f(Connection&) -> Result<T, DbError>` on the pool; a failure carries the operation's text.
template <typename T, typename F>
Op<T> run(const std::shared_ptr<db::DbPool>& pool, std::string_view what, F f) {
  auto op = db::async_run(pool, std::move(f));
  auto r = co_await std::move(op);
  if (!r) co_return Err{failure(what, r.error())};
  // A void result has no value to move out, so it needs its own branch to compile.
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, MediaError>{};
  } else {
    co_return std::move(r).value();
  }
}

std::vector<AppUser> users_of(const std::vector<db::Row>& rows) {
  std::vector<AppUser> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(AppUser::from_row(r));
  return out;
}

}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

std::string format_time(UtcTime t) { return db::format_timestamp(t); }

// Expects the columns in the order of kColumns. No input makes it fail: a short row reads as NULL
// at the end, a missing id becomes 0 and a missing status becomes "active".
AppUser AppUser::from_row(const db::Row& row) {
  auto at = [&row](std::size_t i) -> const db::Value& { return column(row, i); };
  AppUser u;
  u.id = int_or_zero(at(0));
  u.user_id = text_or(at(1), "");
  u.username = text_or(at(2), "");
  u.nickname = opt_text(at(3));
  u.avatar = opt_text(at(4));
  u.email = opt_text(at(5));
  u.phone = opt_text(at(6));
  u.password_hash = opt_text(at(7));
  u.external_id = opt_text(at(8));
  u.external_type = opt_text(at(9));
  u.metadata = opt_text(at(10));
  u.status = text_or(at(11), "active");
  u.last_login = opt_time(at(12));
  u.created_at = time_or_now(at(13));
  u.updated_at = time_or_now(at(14));
  u.deleted_at = opt_time(at(15));
  return u;
}

// The shape sent to clients. password_hash must stay out of it; username and deleted_at are not
// included either. Absent optional fields are written as null, so the keys are the same for all
// users.
OrderedJson app_user_view(const AppUser& u) {
  OrderedJson v = OrderedJson::object();
  v["id"] = u.id;
  v["user_id"] = u.user_id;
  v["nickname"] = opt_json(u.nickname);
  v["avatar"] = opt_json(u.avatar);
  v["email"] = opt_json(u.email);
  v["phone"] = opt_json(u.phone);
  v["external_id"] = opt_json(u.external_id);
  v["external_type"] = opt_json(u.external_type);
  v["metadata"] = opt_json(u.metadata);
  v["status"] = u.status;
  v["last_login"] = u.last_login ? OrderedJson(format_time(*u.last_login)) : OrderedJson(nullptr);
  v["created_at"] = format_time(u.created_at);
  v["updated_at"] = format_time(u.updated_at);
  return v;
}

// Positions follow the SELECT list in room_history, from id at 0 to duration_seconds at 8.
UserRoomHistoryRecord UserRoomHistoryRecord::from_row(const db::Row& row) {
  auto at = [&row](std::size_t i) -> const db::Value& { return column(row, i); };
  UserRoomHistoryRecord r;
  r.id = int_or_zero(at(0));
  r.user_id = text_or(at(1), "");
  r.room_id = text_or(at(2), "");
  r.room_type = text_or(at(3), "");
  r.room_title = opt_text(at(4));
  r.role = text_or(at(5), "");
  r.joined_at = time_or_now(at(6));
  r.left_at = opt_time(at(7));
  // Left empty unless the column holds an integer, so an unknown duration shows as null in the
  // view and not as 0 seconds.
  if (const auto* i = std::get_if<std::int64_t>(&at(8))) r.duration_seconds = *i;
  return r;
}

OrderedJson history_view(const UserRoomHistoryRecord& r) {
  // Room history writes UTC with "Z": a time ending in "05+00:00" becomes one ending in "05Z". The
  // user view keeps the offset form, so the two are not interchangeable.
  auto z = [](UtcTime t) {
    std::string s = format_time(t);
    if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
    return s;
  };
  OrderedJson v = OrderedJson::object();
  v["id"] = r.id;
  v["user_id"] = r.user_id;
  v["room_id"] = r.room_id;
  v["room_type"] = r.room_type;
  v["room_title"] = opt_json(r.room_title);
  v["role"] = r.role;
  v["joined_at"] = z(r.joined_at);
  v["left_at"] = r.left_at ? OrderedJson(z(*r.left_at)) : OrderedJson(nullptr);
  v["duration_seconds"] = r.duration_seconds ? OrderedJson(*r.duration_seconds) : OrderedJson(nullptr);
  return v;
}

// ---------------------------------------------------------------- repository

Op<std::int64_t> AppUserRepository::count(std::optional<std::string> status) {
  auto op = run<std::int64_t>(pool_, "Failed to count users: {}", [status](db::Connection& c) {
    if (status) return c.query_int("SELECT COUNT(*) as cnt FROM app_users WHERE deleted_at IS NULL AND status = ?", {*status});
    return c.query_int("SELECT COUNT(*) as cnt FROM app_users WHERE deleted_at IS NULL");
  });
  co_return co_await std::move(op);
}

// Returns one page, newest first, with the number of all matching users. The count runs first as a
// separate query, and its failure ends the call before rows are read. Both queries must filter
// alike, or the total would not fit the pages.
Op<UserPage> AppUserRepository::list(std::optional<std::string> status, std::uint32_t limit, std::uint32_t offset) {
  auto counted = count(status);
  auto total = co_await std::move(counted);
  if (!total) co_return Err{total.error()};
  auto op = run<std::vector<db::Row>>(pool_, "Failed to query users: {}", [status, limit, offset](db::Connection& c) {
    const std::string where = status ? "deleted_at IS NULL AND status = ?" : "deleted_at IS NULL";
    // Values are bound by position, so they are added in the order of the question marks: status
    // if given, then limit, then offset.
    std::vector<db::Value> params;
    if (status) params.emplace_back(*status);
    params.emplace_back(static_cast<std::int64_t>(limit));
    params.emplace_back(static_cast<std::int64_t>(offset));
    return c.query(fmt::format("SELECT {} FROM app_users WHERE {} ORDER BY created_at DESC LIMIT ? OFFSET ?", kColumns,
                               where),
                   params);
  });
  auto rows = co_await std::move(op);
  if (!rows) co_return Err{rows.error()};
  co_return UserPage{users_of(rows.value()), total.value()};
}

// The filter and order match the SELECT in grant_role_to_oldest_active. The seeding decides from
// this list whether a grant is needed, so the two must keep choosing the same users.
Op<std::vector<AppUser>> AppUserRepository::list_oldest_active(std::uint32_t limit) {
  auto op = run<std::vector<db::Row>>(pool_, "Failed to query app users: {}", [limit](db::Connection& c) {
    // Rows stamped in the same second keep their insertion order.
    return c.query(fmt::format("SELECT {} FROM app_users WHERE deleted_at IS NULL AND status = 'active' "
                               "ORDER BY created_at ASC, id ASC LIMIT ?",
                               kColumns),
                   {static_cast<std::int64_t>(limit)});
  });
  auto rows = co_await std::move(op);
  if (!rows) co_return Err{rows.error()};
  co_return users_of(rows.value());
}

// Sets both times itself, replacing whatever the caller put there, and returns the user with its
// new row id. last_login and deleted_at are not inserted, so values for them in the argument are
// not stored.
Op<AppUser> AppUserRepository::create(AppUser user) {
  const UtcTime now = db::utc_now();
  user.created_at = now;
  user.updated_at = now;
  struct Inserted {
    std::int64_t id = 0;
  };
  auto op = run<Inserted>(pool_, "Failed to create app user: {}", [user](db::Connection& c) -> Result<Inserted, db::DbError> {
    const std::string stamp = format_time(user.created_at);
    auto r = c.execute(
        "INSERT INTO app_users (user_id, username, nickname, avatar, email, phone, password_hash, external_id, "
        "external_type, metadata, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {user.user_id, user.username, bind(user.nickname), bind(user.avatar), bind(user.email), bind(user.phone),
         bind(user.password_hash), bind(user.external_id), bind(user.external_type), bind(user.metadata), user.status,
         stamp, stamp});
    if (!r) return Err{r.error()};
    // The row id belongs to the connection that did the insert, so it is read in the same closure
    // before the connection goes back to the pool.
    return Inserted{c.last_insert_rowid()};
  });
  auto r = co_await std::move(op);
  if (!r) co_return Err{r.error()};
  user.id = r.value().id;
  log.info("Created app user: {} (id={}, user_id={})", user.username, user.id, user.user_id);
  co_return user;
}

// Writes all the listed columns from `u`, with absent optionals as NULL. Pass a user loaded in
// full and then changed, since a partly filled one would clear the rest. The row is found by id;
// user_id, created_at, last_login and deleted_at stay as they are.
Op<void> AppUserRepository::update(AppUser u) {
  auto op = run<void>(pool_, "Failed to update app user: {}", [u](db::Connection& c) -> Result<void, db::DbError> {
    auto r = c.execute(
        "UPDATE app_users SET username = ?, nickname = ?, avatar = ?, email = ?, phone = ?, password_hash = ?, "
        "external_id = ?, external_type = ?, metadata = ?, status = ?, updated_at = ? WHERE id = ?",
        {u.username, bind(u.nickname), bind(u.avatar), bind(u.email), bind(u.phone), bind(u.password_hash),
         bind(u.external_id), bind(u.external_type), bind(u.metadata), u.status, format_time(db::utc_now()), u.id});
    if (!r) return Err{r.error()};
    return {};
  });
  auto r = co_await std::move(op);
  if (r) log.debug("Updated app user: {} (id={})", u.username, u.id);
  co_return r;
}

// Touches just the metadata and updated_at, so it cannot overwrite other columns with older values
// as a full update could. Passing none clears the metadata to NULL.
Op<void> AppUserRepository::update_metadata(std::int64_t id, std::optional<std::string> metadata) {
  auto op = run<void>(pool_, "Failed to update app user: {}", [id, metadata](db::Connection& c) -> Result<void, db::DbError> {
    auto r = c.execute("UPDATE app_users SET metadata = ?, updated_at = ? WHERE id = ?",
                       {bind(metadata), format_time(db::utc_now()), id});
    if (!r) return Err{r.error()};
    return {};
  });
  co_return co_await std::move(op);
}

// Returns how many users gained the role, not how many were looked at. With a limit of 3 and one
// of those three already holding it, two rows are written and the result is 2. A repeated call
// finds them all holding it and returns 0.
Op<std::uint32_t> AppUserRepository::grant_role_to_oldest_active(std::string role, std::uint32_t limit) {
  auto grant = [role, limit](db::Connection& c) -> Result<std::uint32_t, db::DbError> {
    // Read inside the write's transaction: what is granted is judged on the rows as they are now.
    auto rows = c.query(fmt::format("SELECT {} FROM app_users WHERE deleted_at IS NULL AND status = 'active' "
                                    "ORDER BY created_at ASC, id ASC LIMIT ?",
                                    kColumns),
                        {static_cast<std::int64_t>(limit)});
    if (!rows) return Err{rows.error()};
    const std::string stamp = format_time(db::utc_now());
    std::uint32_t granted = 0;
    for (const auto& u : users_of(rows.value())) {
      // Holders are skipped before the write, which also leaves their updated_at alone.
      if (metadata_has_role(u.metadata, role)) continue;
      // Only the role list is written: a change of the other columns made meanwhile stays.
      auto r = c.execute("UPDATE app_users SET metadata = ?, updated_at = ? WHERE id = ?",
                         {add_role_to_metadata(u.metadata, role), stamp, u.id});
      if (!r) return Err{r.error()};
      ++granted;
    }
    return granted;
  };
  // Uses async_write and not run, because the read and the updates have to share one write
  // transaction. The error is therefore wrapped by hand below.
  auto op = db::async_write(pool_, fmt::format("scoped role seeding: role={}", role), std::move(grant));
  auto r = co_await std::move(op);
  if (!r) co_return Err{failure("Failed to update app user: {}", r.error())};
  co_return r.value();
}

// column_name becomes part of the SQL text, as a column cannot be bound, so it must be a fixed
// name from the code; both callers pass a literal. The value is bound as a parameter.
Op<std::optional<AppUser>> AppUserRepository::find_live_by(std::string_view column_name, std::string value) {
  const std::string sql =
      fmt::format("SELECT {} FROM app_users WHERE {} = ? AND deleted_at IS NULL LIMIT 1", kColumns, column_name);
  auto op = run<std::vector<db::Row>>(pool_, "Failed to find user: {}",
                                      [sql, value](db::Connection& c) { return c.query(sql, {value}); });
  auto rows = co_await std::move(op);
  if (!rows) co_return Err{rows.error()};
  // No match is a success holding an empty optional, which lets callers tell an unknown user from
  // a database error.
  if (rows.value().empty()) co_return std::optional<AppUser>();
  co_return std::optional<AppUser>(AppUser::from_row(rows.value().front()));
}

Op<std::optional<AppUser>> AppUserRepository::find_by_user_id(std::string user_id) {
  auto op = find_live_by("user_id", std::move(user_id));
  co_return co_await std::move(op);
}

Op<std::optional<AppUser>> AppUserRepository::find_by_external_id(std::string external_id) {
  auto op = find_live_by("external_id", std::move(external_id));
  co_return co_await std::move(op);
}

// Takes the public user_id, not the row id used by update. One stamp serves both columns, so
// last_login and updated_at are equal after a login.
Op<void> AppUserRepository::update_last_login(std::string user_id) {
  auto op = run<void>(pool_, "Failed to update last login: {}", [user_id](db::Connection& c) -> Result<void, db::DbError> {
    const std::string now = format_time(db::utc_now());
    auto r = c.execute("UPDATE app_users SET last_login = ?, updated_at = ? WHERE user_id = ?", {now, now, user_id});
    if (!r) return Err{r.error()};
    return {};
  });
  co_return co_await std::move(op);
}

// Matches the keyword anywhere in user_id, username or nickname: "an" is searched as "%an%". The
// newest 20 matches are returned, with no total and no further pages.
Op<std::vector<AppUser>> AppUserRepository::search(std::string keyword) {
  auto op = run<std::vector<db::Row>>(pool_, "Failed to search users: {}", [keyword](db::Connection& c) {
    const std::string pattern = "%" + keyword + "%";
    return c.query(fmt::format("SELECT {} FROM app_users WHERE deleted_at IS NULL AND (user_id LIKE ? OR username LIKE ? "
                               "OR nickname LIKE ?) ORDER BY created_at DESC LIMIT ?",
                               kColumns),
                   {pattern, pattern, pattern, std::int64_t{20}});
  });
  auto rows = co_await std::move(op);
  if (!rows) co_return Err{rows.error()};
  co_return users_of(rows.value());
}

// The row stays in the table with deleted_at set, which hides it from the reads here. Success
// means the statement ran; it does not tell whether a row had this user_id.
Op<void> AppUserRepository::soft_delete(std::string user_id) {
  auto op = run<void>(pool_, "Failed to delete app user: {}", [user_id](db::Connection& c) -> Result<void, db::DbError> {
    const std::string now = format_time(db::utc_now());
    auto r = c.execute("UPDATE app_users SET deleted_at = ?, updated_at = ? WHERE user_id = ?", {now, now, user_id});
    if (!r) return Err{r.error()};
    return {};
  });
  auto r = co_await std::move(op);
  if (r) log.info("Deleted app user: {}", user_id);
  co_return r;
}

// Pages count from 0: page 2 with a page_size of 20 skips 40 rows. The total covers all the pages
// and respects room_type when given, so both queries apply the same conditions.
Op<HistoryPage> AppUserRepository::room_history(std::string user_id, std::optional<std::string> room_type,
                                                std::int64_t page, std::int64_t page_size) {
  auto count_op = run<std::int64_t>(pool_, "Failed to count history: {}", [user_id, room_type](db::Connection& c) {
    if (room_type)
      return c.query_int("SELECT COUNT(*) as cnt FROM user_room_history WHERE user_id = ? AND room_type = ?",
                         {user_id, *room_type});
    return c.query_int("SELECT COUNT(*) as cnt FROM user_room_history WHERE user_id = ?", {user_id});
  });
  auto total = co_await std::move(count_op);
  if (!total) co_return Err{total.error()};
  // A page past what 64 bits can address is empty rather than wrapped round to another page.
  std::int64_t offset = 0;
  // The total is still reported for such a page, so a client can see how much history there is.
  if (__builtin_mul_overflow(page, page_size, &offset)) co_return HistoryPage{{}, total.value()};
  auto rows_op = run<std::vector<db::Row>>(
      pool_, "Failed to query user room history: {}", [user_id, room_type, page_size, offset](db::Connection& c) {
        std::vector<db::Value> params{user_id};
        std::string where = "user_id = ?";
        if (room_type) {
          where += " AND room_type = ?";
          params.emplace_back(*room_type);
        }
        params.emplace_back(page_size);
        params.emplace_back(offset);
        return c.query(fmt::format("SELECT id, user_id, room_id, room_type, room_title, role, joined_at, left_at, "
                                   "duration_seconds FROM user_room_history WHERE {} ORDER BY joined_at DESC LIMIT ? "
                                   "OFFSET ?",
                                   where),
                       params);
      });
  auto rows = co_await std::move(rows_op);
  if (!rows) co_return Err{rows.error()};
  HistoryPage out{{}, total.value()};
  for (const auto& r : rows.value()) out.rooms.push_back(UserRoomHistoryRecord::from_row(r));
  co_return out;
}

// ---------------------------------------------------------------- metadata roles

bool metadata_has_role(const std::optional<std::string>& metadata, std::string_view role) {
  // Missing, blank, malformed or non-object metadata means no role, as does a "roles" member that
  // is no array. The comparison is exact and case-sensitive.
  if (!metadata) return false;
  const std::string text = trim_unicode(*metadata);
  if (text.empty()) return false;
  // With exceptions turned off, malformed text gives a discarded value, which must be checked
  // before use.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto it = v.find("roles");
  if (it == v.end() || !it->is_array()) return false;
  for (const auto& r : *it)
    if (r.is_string() && r.get_ref<const std::string&>() == role) return true;
  return false;
}

// Keeps the other members of the object and rebuilds the role list. Adding "customer_agent" to
// {"vip":1,"roles":["live_host"]} gives {"roles":["live_host","customer_agent"],"vip":1}. Text
// that is no JSON object is replaced by a new object holding just the role.
std::string add_role_to_metadata(const std::optional<std::string>& metadata, std::string_view role) {
  // nlohmann::json keeps object members sorted by name, the written order asked for.
  nlohmann::json obj = nlohmann::json::object();
  if (metadata) {
    const std::string text = trim_unicode(*metadata);
    if (!text.empty()) {
      auto v = nlohmann::json::parse(text, nullptr, false);
      if (!v.is_discarded() && v.is_object()) obj = std::move(v);
    }
  }
  nlohmann::json roles = nlohmann::json::array();
  bool present = false;
  if (auto it = obj.find("roles"); it != obj.end() && it->is_array()) {
    for (const auto& r : *it) {
      // Entries that are not strings are left out of the rebuilt list.
      if (!r.is_string()) continue;
      present = present || r.get_ref<const std::string&>() == role;
      roles.push_back(r);
    }
  }
  // A role already listed is not added again, so calling this twice gives the same text as calling
  // it once.
  if (!present) roles.push_back(std::string(role));
  obj["roles"] = std::move(roles);
  // Compact output on one line. The replace handler substitutes invalid UTF-8, where the default
  // would throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------- query readers

std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  // Gives the first piece with this name and exactly one "=", as written, without
  // percent-decoding. In "a=1=2&a=3" the first piece is passed over and "a" reads as "3". "a="
  // gives an empty string, which differs from none.
  if (!query) return std::nullopt;
  std::string_view q = *query;
  for (std::size_t i = 0; i <= q.size();) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    const std::string_view piece = q.substr(i, j - i);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos &&
        piece.substr(0, eq) == name)
      return std::string(piece.substr(eq + 1));
    // Steps past the "&". At the last piece j equals q.size(), so i ends one beyond it and the
    // loop stops.
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<std::int64_t> query_param_i64(const std::optional<std::string>& query, std::string_view name) {
  auto v = query_param(query, name);
  if (!v || v->empty()) return std::nullopt;
  std::string_view t = *v;
  // from_chars does not accept a leading plus, so one is removed by hand: "+5" reads as 5, while
  // "++5" is refused below.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  const std::string_view digits = t.front() == '-' ? t.substr(1) : t;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A number too large for 64 bits gives none rather than a clipped value, so callers see it like
  // a missing parameter.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

// Looser than query_param about a second "=": the value is cut there instead of the piece being
// skipped, so "keyword=a=b" gives "a". The first piece named "keyword" decides, even when its
// value is empty.
std::optional<std::string> keyword_param(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  for (std::size_t i = 0; i <= q.size();) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    const std::string_view piece = q.substr(i, j - i);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (piece.substr(0, eq) == "keyword") {
        std::string_view value = piece.substr(eq + 1);
        if (auto second = value.find('='); second != std::string_view::npos) value = value.substr(0, second);
        return std::string(value);
      }
    }
    i = j + 1;
  }
  return std::nullopt;
}

// Blank text becomes none, so callers need to test for just one kind of absence.
std::optional<std::string> trim_optional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace ostrivel::user_system
