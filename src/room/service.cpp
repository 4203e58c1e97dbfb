/*
 * Turns the loaded configuration into service settings, wires a new service to its reporter, and
 * keeps two maps: rooms by id and the room each user is registered in. Each map has its own mutex,
 * and no function here holds both. Creating a room is the one longer path: lookup, cap and
 * insertion happen under the rooms mutex, then the heartbeat task, the event and the metrics
 * follow after it is released.
 */
#include "room/service.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "http_client/client.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
}  // namespace

RoomSettings settings_from_config(const config::RoomConfig& c) {
  RoomSettings s;
  s.max_users_per_room = c.max_users_per_room;
  if (c.ping_interval == 0) {
    log.warn("room ping_interval 0 cannot drive the heartbeat checker, using 30 seconds");
    s.ping_interval = std::chrono::seconds(30);
  } else {
    s.ping_interval = std::chrono::seconds(c.ping_interval);
  }
  // Unlike the interval, the timeout is taken as configured, zero included.
  s.ping_timeout = std::chrono::seconds(c.ping_timeout);
  s.ping = c.ping;
  s.pong = c.pong;
  s.private_rooms = c.private_rooms;
  s.verifier.method = c.verify_method;
  // An empty URL counts as none, so `create` builds no HTTP client for it. The verifier's two
  // timeouts are not set here and keep their defaults of 5000 and 3000 ms.
  if (c.verify_url && !c.verify_url->empty()) s.verifier.url = c.verify_url;
  s.verifier.headers = c.verify_headers;
  return s;
}

// ---- RoomService

RoomService::RoomService(asio::any_io_executor ex, RoomSettings settings, std::shared_ptr<SessionStore> store,
                         std::shared_ptr<http_client::HttpClient> http)
    : ex_(std::move(ex)), settings_(std::move(settings)), store_(std::move(store)), http_(std::move(http)) {
  // Must come first, as the lines below dereference store_. The substitute has no pool of its own
  // and gets a new in-memory report store.
  if (!store_) store_ = std::make_shared<SessionStore>(nullptr);
  auto reports = store_->reports() ? store_->reports() : std::make_shared<reporting::ReportStore>();
  // The callback owns the store and not the service, so it stays valid on its own, and the pool is
  // looked up each time it is called.
  auto st = store_;
  reporter_ = reporting::Reporter::start(ex_, std::move(reports), [st] { return st->pool(); },
                                         reporting::Reporter::kServiceCapacity);
  // Drained counters become KV reports of the reporter.
  kv_stats_.set_sink([reporter = std::weak_ptr<reporting::Reporter>(reporter_)](std::string room_id, KvReport r) {
    // The weak pointer keeps the sink from prolonging the reporter's life; counters drained after
    // the reporter is gone are dropped.
    auto rep = reporter.lock();
    if (!rep) return;
    reporting::KvReport k;
    k.room_id = std::move(room_id);
    k.counts = std::move(r.counts);
    k.distributions = std::move(r.distributions);
    rep->offer(std::move(k));
  });
}

std::shared_ptr<RoomService> RoomService::create(asio::any_io_executor ex, RoomSettings settings,
                                                 std::shared_ptr<SessionStore> store,
                                                 std::shared_ptr<http_client::HttpClient> http) {
  if (!http && settings.verifier.url) http = std::make_shared<http_client::HttpClient>(2);
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<RoomService>(new RoomService(std::move(ex), std::move(settings), std::move(store), std::move(http)));
}

RoomService::~RoomService() = default;

void RoomService::spawn(asio::awaitable<void> task, const char* what) {
  asio::co_spawn(ex_, std::move(task), async::report_faults(what));
}

std::shared_ptr<Room> RoomService::get_or_create_room(const std::string& id, RoomType type, bool attach) {
  std::shared_ptr<Room> room;
  std::size_t count = 0;
  {
    std::lock_guard l(rooms_mu_);
    auto it = rooms_.find(id);
    if (it != rooms_.end()) {
      // Counted while rooms_mu_ is held, so nobody else holding that mutex can see the room
      // between the lookup and the count. An existing room keeps its own type; `type` is ignored
      // for it.
      if (attach) it->second->attach();
      return it->second;
    }
    // The tighter of the server-wide limit and the room type's own cap (0 is no limit).
    std::uint64_t cap = settings_.max_users_per_room;
    // With a server limit of 100 and an own cap of 50 the result is 50; with 30 and 50 it is 30;
    // with 0 and 50 it is 50. The room stores the result as a constant, so later changes to the
    // registry do not reach it.
    if (auto own = extensions_.max_participants(type); own != 0 && (cap == 0 || own < cap)) cap = own;
    room = std::make_shared<Room>(id, type, cap, ex_, now_(), RoomLinks{service_events_, metrics_});
    if (attach) room->attach();
    rooms_.emplace(id, room);
    count = rooms_.size();
  }
  // Only the creator gets here: one checker per room. The plugins hear of the room at its first
  // join (`announce`), so a connection that never joins leaves nothing behind in them.
  spawn(run_heartbeat(room), "room heartbeat checker");
  service_events_.send(RoomServiceEvent{RoomServiceEvent::Kind::RoomCreated, id, {}, {}});
  ++metrics_->rooms_created;
  // room_count locks rooms_mu_ itself, and the mutex is not recursive, so this call has to stay
  // outside the block above.
  count = room_count();
  metrics_->record_active_rooms(count, now_());
  log.debug("Active rooms: {}", count);
  log.info("Created room: {} (type: {})", id, room_type_name(type));
  return room;
}

std::shared_ptr<Room> RoomService::find_room(const std::string& id) const {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(id);
  // The caller shares ownership, so the room stays alive for it even if it leaves the map
  // meanwhile.
  return it == rooms_.end() ? nullptr : it->second;
}

std::size_t RoomService::room_count() const {
  std::lock_guard l(rooms_mu_);
  return rooms_.size();
}

std::optional<std::string> RoomService::user_room(const std::string& user_id) const {
  std::lock_guard l(users_mu_);
  auto it = user_rooms_.find(user_id);
  if (it == user_rooms_.end()) return std::nullopt;
  return it->second;
}
void RoomService::set_user_room(const std::string& user_id, const std::string& room_id) {
  std::lock_guard l(users_mu_);
  // Overwrites an earlier entry: a user is registered in one room at a time, the latest.
  user_rooms_[user_id] = room_id;
}
void RoomService::clear_user_room(const std::string& user_id, const std::string& room_id) {
  std::lock_guard l(users_mu_);
  auto it = user_rooms_.find(user_id);
  // If a user moved from room A to room B, a late departure from A finds B here and leaves the
  // newer entry alone.
  if (it != user_rooms_.end() && it->second == room_id) user_rooms_.erase(it);
}

}  // namespace ostrivel::room
