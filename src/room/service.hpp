#pragma once
// The room service: the rooms of the process by id, which room each user is registered in, the
// open reporting session of each room, the per-type extension callbacks, the join verifier and
// private-room passwords, and one heartbeat checker per room.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/room.hpp"
#include "room/reporting/api_session.hpp"
#include "room/reporting/mod.hpp"
#include "room/handler/chat_limiter.hpp"
#include "room/handler/kv_stats.hpp"
#include "room/room.hpp"

namespace ostrivel::db {
class DbPool;
}
namespace ostrivel::http_client {
class HttpClient;
}
namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::room {

struct VerifierSettings {
  std::string method = "POST";
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds connect_timeout{3000};
};

struct RoomSettings {
  std::uint64_t max_users_per_room = 0;
  std::chrono::seconds ping_interval{30};
  std::chrono::seconds ping_timeout{60};
  std::string ping = "ping";
  std::string pong = "pong";
  std::map<std::string, std::string> private_rooms;
  VerifierSettings verifier;
};

// From the loaded "room" section; a ping_interval of 0 becomes 30 (one WARN).
RoomSettings settings_from_config(const config::RoomConfig& c);
// Equal texts, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

struct VerifyResult {
  bool valid = false;
  std::optional<std::string> user_name;
  std::optional<RoomRole> role;
  std::optional<std::string> error;
};
// Error texts: "NetworkError(...)", "HttpError(500)", "ParseError(...)", "Timeout".
using VerifyOutcome = Result<VerifyResult, std::string>;
// A 2xx reply of the verification service: an object with a boolean "valid"; "user_name", "role"
// and "error" texts or null; a member named twice or of another kind refuses it (the reason).
Result<VerifyResult, std::string> read_verify_reply(std::string_view body);

// Writes room sessions to `report_room_sessions` (the given pool, else the process-wide one);
// without a database to the in-memory report store.
class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<db::DbPool> pool,
                        std::shared_ptr<reporting::ReportStore> reports = std::make_shared<reporting::ReportStore>())
      : pool_(std::move(pool)), reports_(std::move(reports)) {}
  virtual ~SessionStore() = default;
  // `stay` gives the stay's figures, and its end when it is over, as the row is written (see
  // reporting::start_room_session); a store that never asks leaves the peak and the end to later
  // writes.
  virtual boost::asio::awaitable<void> start(std::string session_id, std::string room_id, std::string type,
                                             std::int64_t started_ms, reporting::StayProbe stay);
  virtual boost::asio::awaitable<void> update_peak(std::string session_id, std::uint32_t peak, std::uint32_t total);
  // Ends the session at `ended_ms`: when the stay ended, not when the write gets through.
  virtual boost::asio::awaitable<void> end(std::string session_id, std::uint64_t ended_ms);
  // The sessions of the room still open that started at or before `started_by_ms`.
  virtual boost::asio::awaitable<std::vector<std::string>> open_sessions(std::string room_id,
                                                                         std::uint64_t started_by_ms);
  // Ends the session at `ended_ms` without waiting for the runtime (server shutdown).
  virtual void end_now(const std::string& session_id, std::uint64_t ended_ms);
  const std::shared_ptr<reporting::ReportStore>& reports() const { return reports_; }
  std::shared_ptr<db::DbPool> pool() const;

 private:
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<reporting::ReportStore> reports_;
};

class ExtensionRegistry {
 public:
  // `max_participants`: the member cap of the type's rooms (0: none of its own).
  void set(RoomType t, std::shared_ptr<sdk::RoomCallbacks> cb, std::uint64_t max_participants = 0);
  void remove(RoomType t);
  std::shared_ptr<sdk::RoomCallbacks> get(RoomType t) const;
  std::uint64_t max_participants(RoomType t) const;

 private:
  struct Entry {
    std::shared_ptr<sdk::RoomCallbacks> callbacks;
    std::uint64_t max_participants = 0;
  };
  mutable std::mutex mu_;
  std::map<RoomType, Entry> sets_;
};

// A ban or chat mute given inside a room, or its lifting, for the stored rows.
struct StoredModeration {
  enum class Kind { Ban, Unban, Mute, Unmute };
  Kind kind = Kind::Ban;
  std::string room_id, user_id, user_name, reason, by;
  std::uint32_t duration_secs = 0;  // mutes: 0 until lifted
};

// How a member left; every way goes through `RoomService::depart`.
enum class Departure { Left, TimedOut, Kicked, Banned, RoomClosed };

class RoomService : public std::enable_shared_from_this<RoomService> {
 public:
  using Now = std::function<Clock::time_point()>;
  using WallNow = std::function<std::chrono::system_clock::time_point()>;

  static std::shared_ptr<RoomService> create(boost::asio::any_io_executor ex, RoomSettings settings,
                                             std::shared_ptr<SessionStore> store,
                                             std::shared_ptr<http_client::HttpClient> http = nullptr);
  ~RoomService();

  const RoomSettings& settings() const { return settings_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  ExtensionRegistry& extensions() { return extensions_; }
  ChatRateLimiter& chat_limiter() { return chat_limiter_; }
  // Service-wide events (rooms created, joins, departures, broadcasts that leave one user out) from
  // now on, and the counters of the rooms.
  EventReceiver<RoomServiceEvent> subscribe() const { return service_events_.subscribe(); }
  const RoomMetrics& metrics() const { return *metrics_; }
  // The protocol counters of every room; their reports go to the sink the reporter sets.
  SharedKvStats& kv_stats() { return kv_stats_; }

  // The database of stored bans and chat mutes. With one, a room takes its active rows in before
  // its first join is decided (`load_moderation`); without one, rooms start with none.
  void set_moderation_pool(std::shared_ptr<db::DbPool> pool) { moderation_pool_ = std::move(pool); }
  const std::shared_ptr<db::DbPool>& moderation_pool() const { return moderation_pool_; }
  boost::asio::awaitable<void> load_moderation(std::shared_ptr<Room> room);
  // Writes the change to the stored rows on a task of its own; nothing without a database.
  void store_moderation(StoredModeration change);

  // One step per id: the caller that creates the room fires room-created and starts its checker.
  // With `attach`, the room counts one more connection that holds it (see `Room::is_idle`).
  std::shared_ptr<Room> get_or_create_room(const std::string& id, RoomType type, bool attach);
  std::shared_ptr<Room> find_room(const std::string& id) const;
  std::size_t room_count() const;

  std::optional<std::string> user_room(const std::string& user_id) const;
  void set_user_room(const std::string& user_id, const std::string& room_id);
  // Removes the entry only when it names `room_id`.
  void clear_user_room(const std::string& user_id, const std::string& room_id);

  // Sessions. A join opens or joins its room's stay; false once the stop's sweep has ended the
  // stays (the join is then refused: nothing would end or store a stay opened after it).
  [[nodiscard]] bool on_user_join_session(const std::string& room_id, const std::string& user_id,
                                          std::uint64_t user_count);
  void on_user_leave_session(const std::string& room_id, const std::string& user_id, std::uint64_t user_count);
  void force_end_session(const std::string& room_id);
  std::optional<std::string> session_id(const std::string& room_id) const;
  // Ends every open session on tasks (end_all_sessions) or at once (shutdown, after the runtime stops).
  void end_all_sessions();
  // At the stop: every stay ends now, and later joins are refused. Returns once the session writes
  // already under way (a start, a peak) have been handed to the database, or at `until`.
  void end_all_sessions_now(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                          std::chrono::seconds(5));

  // Verification of a join; none when no verifier is configured.
  boost::asio::awaitable<VerifyOutcome> verify(std::string user_id, std::string token, std::string room_id,
                                               std::optional<std::string> password);
  // Private rooms: none when the room is not private, else whether the password matches.
  std::optional<bool> check_private_password(const std::string& room_id, const std::optional<std::string>& pw) const;

  // The one departure of a member: removed from the room, the user-left callbacks, the user's
  // room entry, the session and the room told ("leave", or "user_timeout" for a time-out), one
  // "User {} left room {}" line. Only the caller that removed the member does this; false when
  // the user was no longer a member (another way got there first).
  bool depart(const std::shared_ptr<Room>& room, const std::string& user_id, Departure why);

  // Extension callbacks, each on a task of its own. A set hears only of rooms of its own type
  // (`t` must be the room's); the first join of a room runs the room-created callback first.
  void notify_user_joined(RoomType t, RoomInfo room, RoomUserInfo user);
  void notify_user_left(RoomType t, RoomInfo room, RoomUserInfo user);
  void notify_message(RoomType t, RoomInfo room, RoomUserInfo user, std::string raw);

  // Reporting: the reporter queue, the protocol counters, the stream registry the pings read.
  const std::shared_ptr<reporting::Reporter>& reporter() const { return reporter_; }
  // Under the KV mutex: counts and distributes the codes, then queues what the drain gives.
  void flush_kv(const std::string& room_id, std::uint32_t count_code, std::uint32_t distribution_code);
  void set_stream_manager(std::shared_ptr<manager::stream::StreamManager> m);
  // The heartbeat of a joined member's ping, with the server's and the client's figures.
  void report_ping(const std::shared_ptr<Room>& room, const std::string& user_id, const reporting::ClientJoinInfo& info,
                   const nlohmann::json* payload);
  // Clock hooks for tests.
  void set_clock(Now now, WallNow wall) {
    now_ = std::move(now);
    wall_ = std::move(wall);
  }
  Clock::time_point now() const { return now_(); }
  // One pass of a room's heartbeat checker; false once the room has left the service.
  boost::asio::awaitable<bool> heartbeat_pass(std::shared_ptr<Room> room, Clock::time_point& idle_since);

 private:
  RoomService(boost::asio::any_io_executor ex, RoomSettings settings, std::shared_ptr<SessionStore> store,
              std::shared_ptr<http_client::HttpClient> http);
  boost::asio::awaitable<void> run_heartbeat(std::shared_ptr<Room> room);
  boost::asio::awaitable<void> start_session(std::string room_id, std::string user_id, std::string type,
                                             std::uint64_t user_count, std::uint64_t stay);
  boost::asio::awaitable<void> end_last_session(std::string room_id, std::optional<std::string> session,
                                                std::uint64_t departed_ms);
  std::uint64_t wall_ms() const;
  void spawn(boost::asio::awaitable<void> task, const char* what);
  // A session write on a task of its own, counted until it is done: the stop's sweep waits for
  // those under way, so that none is handed to a database already closed.
  void spawn_write(boost::asio::awaitable<void> task, const char* what);
  // Runs an extension callback of the room, or holds it until the room's room-created callback
  // has finished: an extension never hears of a user before it heard of the room.
  void spawn_for_room(const std::string& room_id, boost::asio::awaitable<void> task, const char* what);
  void open_callbacks(const std::string& room_id);
  // The room-created callback, once per room, when its first member joined.
  void announce(const std::string& room_id);
  // A room that left the service: the room-destroyed callback once, when it was announced.
  void retire(const std::shared_ptr<Room>& room);

  struct Session {
    std::string session_id;  // empty while the start is still being written
    std::set<std::string> users;
    // Which stay of the room this is: a start or a sweep of an earlier stay leaves it alone.
    std::uint64_t stay = 0;
    std::string starting_id;  // the id the start is writing, before it is stored
    std::size_t peak = 0;     // most members seen together, joins in the starting state included
  };
  // A stay that ended while its start was still being written: its start ends the row with
  // these figures once it is stored.
  struct EndedStart {
    std::string session_id;  // the id being written (empty until the start has chosen it)
    std::size_t peak = 0;
    std::size_t total = 0;
    std::uint64_t departed_ms = 0;
  };
  // The stays of `all` (taken out of the sessions) whose start is still being written end at
  // `ended_ms`: their start stores the row ended. Under sessions_mu_.
  void end_stays_still_starting_locked(const std::map<std::string, Session>& all, std::uint64_t ended_ms);

  boost::asio::any_io_executor ex_;
  RoomSettings settings_;
  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<http_client::HttpClient> http_;
  ExtensionRegistry extensions_;
  ServiceEvents service_events_;
  std::shared_ptr<RoomMetrics> metrics_ = std::make_shared<RoomMetrics>();
  ChatRateLimiter chat_limiter_;
  SharedKvStats kv_stats_;
  std::shared_ptr<db::DbPool> moderation_pool_;
  Now now_ = [] { return Clock::now(); };
  WallNow wall_ = [] { return std::chrono::system_clock::now(); };

  mutable std::mutex rooms_mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  mutable std::mutex users_mu_;
  std::map<std::string, std::string> user_rooms_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, Session> sessions_;
  std::map<std::uint64_t, EndedStart> ended_starts_;  // by stay; only while their start is in flight
  std::uint64_t next_stay_ = 0;
  bool swept_ = false;                   // the stop's sweep has ended every stay
  std::size_t writes_in_flight_ = 0;     // session writes spawned and not yet done
  std::condition_variable writes_done_;  // with sessions_mu_

  std::shared_ptr<reporting::Reporter> reporter_;
  mutable std::mutex streams_mu_;
  std::shared_ptr<manager::stream::StreamManager> streams_;
  // Callbacks waiting for their room's room-created callback to finish, in the order they came.
  std::mutex held_mu_;
  std::map<std::string, std::vector<std::pair<boost::asio::awaitable<void>, const char*>>> held_;
};

}  // namespace ostrivel::room
