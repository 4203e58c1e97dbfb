#pragma once
// The stored room bans and chat mutes (tables room_bans and room_mutes). A row is active while its
// revoked_at is empty; at most one active row per room and user. Recording revokes the previous
// active row and inserts the new one in one transaction, so a failed insert never leaves the pair
// without its earlier active row, and two recordings of one pair simply follow each other.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/timestamp.hpp"

namespace ostrivel::db {

class DbPool;

struct RoomBan {
  std::int64_t id = 0;
  std::string room_id, user_id, user_name, reason, banned_by;
  UtcTime created_at;
  std::optional<UtcTime> revoked_at;
};

struct RoomMute {
  std::int64_t id = 0;
  std::string room_id, user_id, user_name, reason, muted_by;
  std::int64_t duration_secs = 0;
  std::optional<UtcTime> expires_at;
  UtcTime created_at;
  std::optional<UtcTime> revoked_at;
};

template <typename Row>
struct ModerationPage {
  std::vector<Row> rows;
  std::int64_t total = 0;
};

// What a room takes in when it is created: its active bans and its active, unexpired mutes.
struct ActiveModeration {
  std::vector<std::string> banned;
  std::vector<std::pair<std::string, std::optional<UtcTime>>> muted;  // user id, end (none: until lifted)
};

// Error texts: "configuration error: " and the step's message with the database's text.
class RoomModerationRepo {
 public:
  explicit RoomModerationRepo(std::shared_ptr<DbPool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<Result<void, std::string>> ban_user(std::string room_id, std::string user_id,
                                                             std::string user_name, std::string reason,
                                                             std::string banned_by);
  boost::asio::awaitable<Result<bool, std::string>> unban_user(std::string room_id, std::string user_id);
  // A negative limit or offset is the caller's to refuse; the page is read as given.
  boost::asio::awaitable<Result<ModerationPage<RoomBan>, std::string>> list_bans(std::optional<std::string> room_id,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset);
  boost::asio::awaitable<Result<void, std::string>> mute_user(std::string room_id, std::string user_id,
                                                              std::string user_name, std::string reason,
                                                              std::string muted_by, std::uint32_t duration_secs,
                                                              std::optional<UtcTime> expires_at);
  boost::asio::awaitable<Result<bool, std::string>> unmute_user(std::string room_id, std::string user_id);
  boost::asio::awaitable<Result<ModerationPage<RoomMute>, std::string>> list_mutes(std::optional<std::string> room_id,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset);
  // Mutes whose end lies before `now` are left out.
  boost::asio::awaitable<Result<ActiveModeration, std::string>> active_for_room(std::string room_id, UtcTime now);

 private:
  std::shared_ptr<DbPool> pool_;
};

// A stored time as the lists show it: RFC 3339 in UTC with "Z".
std::string timestamp_z(UtcTime t);

}  // namespace ostrivel::db
