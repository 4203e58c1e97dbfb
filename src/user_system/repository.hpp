#pragma once
// App users (table `app_users`): the record, its JSON view, the SQL operations the API and the
// start-up seeding share, the role list kept in `metadata`, and the raw query-string readers.
// Rows are never removed: a deletion stamps `deleted_at`, and every read skips stamped rows.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/timestamp.hpp"

namespace ostrivel::user_system {

using codec::MediaError;
using db::UtcTime;
// Replies keep their members in the documented order.
using OrderedJson = nlohmann::ordered_json;

struct AppUser {
  std::int64_t id = 0;
  std::string user_id;
  std::string username;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> external_id;
  std::optional<std::string> external_type;
  std::optional<std::string> metadata;
  std::optional<std::string> password_hash;
  std::string status = "active";
  std::optional<UtcTime> last_login;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<UtcTime> deleted_at;

  // Never fails: an unreadable column takes its fallback (empty text, absent, "active", now).
  static AppUser from_row(const db::Row& row);
};

// The JSON view: no user name, no password hash, no deletion time.
OrderedJson app_user_view(const AppUser& user);

struct UserRoomHistoryRecord {
  std::int64_t id = 0;
  std::string user_id;
  std::string room_id;
  std::string room_type;
  std::optional<std::string> room_title;
  std::string role;
  UtcTime joined_at{};
  std::optional<UtcTime> left_at;
  std::optional<std::int64_t> duration_seconds;

  static UserRoomHistoryRecord from_row(const db::Row& row);
};
// Times with the suffix "Z", unlike the user view's "+00:00".
OrderedJson history_view(const UserRoomHistoryRecord& r);

struct UserPage {
  std::vector<AppUser> users;
  std::int64_t total = 0;
};

struct HistoryPage {
  std::vector<UserRoomHistoryRecord> rooms;
  std::int64_t total = 0;
};

template <typename T>
using Op = boost::asio::awaitable<Result<T, MediaError>>;

// Every operation is one parameterised statement (two for the counted lists) on the pool; a
// database failure is MediaError::Config with the operation's own text.
class AppUserRepository {
 public:
  explicit AppUserRepository(std::shared_ptr<db::DbPool> pool) : pool_(std::move(pool)) {}

  Op<std::int64_t> count(std::optional<std::string> status);
  Op<UserPage> list(std::optional<std::string> status, std::uint32_t limit, std::uint32_t offset);
  Op<std::vector<AppUser>> list_oldest_active(std::uint32_t limit);
  // Stamps created_at and updated_at with one current time and fills in the new id.
  Op<AppUser> create(AppUser user);
  // Writes the changed members of the row by id.
  Op<void> update(AppUser user);
  // Writes only `metadata` and `updated_at`, so a concurrent change of the other columns stays.
  Op<void> update_metadata(std::int64_t id, std::optional<std::string> metadata);
  // Gives the role to each of the `limit` oldest active users that lacks it, in one transaction
  // through the pool's writer (a busy database is waited out, a cut leaves no user half-done);
  // answers how many were given it.
  Op<std::uint32_t> grant_role_to_oldest_active(std::string role, std::uint32_t limit);
  Op<std::optional<AppUser>> find_by_user_id(std::string user_id);
  Op<std::optional<AppUser>> find_by_external_id(std::string external_id);
  Op<void> update_last_login(std::string user_id);
  Op<std::vector<AppUser>> search(std::string keyword);
  Op<void> soft_delete(std::string user_id);
  Op<HistoryPage> room_history(std::string user_id, std::optional<std::string> room_type, std::int64_t page,
                               std::int64_t page_size);

 private:
  // The live row whose column (a fixed name of ours, never input) holds the value.
  Op<std::optional<AppUser>> find_live_by(std::string_view column_name, std::string value);
  std::shared_ptr<db::DbPool> pool_;
};

// Role list in `metadata` ({"roles": [...]}).
bool metadata_has_role(const std::optional<std::string>& metadata, std::string_view role);
// The metadata object with the role appended (once), as compact JSON with sorted members.
std::string add_role_to_metadata(const std::optional<std::string>& metadata, std::string_view role);

// Raw query-string readers: no percent-decoding, the first "name=value" piece decides.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name);
std::optional<std::int64_t> query_param_i64(const std::optional<std::string>& query, std::string_view name);
// The search keyword: the text between the first and second "=" of the first `keyword` piece.
std::optional<std::string> keyword_param(const std::optional<std::string>& query);
// Surrounding Unicode white space removed.
std::string trim_unicode(std::string_view text);
// Surrounding white space removed; absent when nothing remains.
std::optional<std::string> trim_optional(const std::optional<std::string>& value);

// RFC 3339 with "+00:00", the form the user system stores and shows.
std::string format_time(UtcTime t);

}  // namespace ostrivel::user_system
