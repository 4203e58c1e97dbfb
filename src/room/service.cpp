#include "room/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "db/async.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/repos/room_moderation.hpp"
#include "http_client/client.hpp"
#include "room/reporting/api_session.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
using json = nlohmann::json;

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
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
  s.ping_timeout = std::chrono::seconds(c.ping_timeout);
  s.ping = c.ping;
  s.pong = c.pong;
  s.private_rooms = c.private_rooms;
  s.verifier.method = c.verify_method;
  if (c.verify_url && !c.verify_url->empty()) s.verifier.url = c.verify_url;
  s.verifier.headers = c.verify_headers;
  return s;
}

std::string url_without_userinfo(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = auth.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + auth.substr(at + 1) + (end == std::string::npos ? "" : url.substr(end));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret worth hiding; the content is compared without an early exit.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// ---- SessionStore

std::shared_ptr<db::DbPool> SessionStore::pool() const { return pool_ ? pool_ : db::global_db_pool(); }

asio::awaitable<void> SessionStore::start(std::string session_id, std::string room_id, std::string type,
                                          std::int64_t started_ms) {
  auto op = reporting::start_room_session(pool(), reports_, std::move(session_id), std::move(room_id),
                                          std::move(type), started_ms > 0 ? static_cast<std::uint64_t>(started_ms) : 0);
  co_await std::move(op);
}

asio::awaitable<void> SessionStore::update_peak(std::string session_id, std::uint32_t peak, std::uint32_t total) {
  auto op = reporting::update_session_peak(pool(), reports_, std::move(session_id), peak, total);
  co_await std::move(op);
}

asio::awaitable<void> SessionStore::end(std::string session_id) {
  auto op = reporting::end_room_session(pool(), reports_, std::move(session_id));
  co_await std::move(op);
}

asio::awaitable<std::vector<std::string>> SessionStore::open_sessions(std::string room_id) {
  auto op = reporting::open_room_sessions(pool(), reports_, std::move(room_id));
  co_return co_await std::move(op);
}

void SessionStore::end_now(const std::string& session_id) {
  reporting::end_room_session_sync(pool(), *reports_, session_id);
}

// ---- ExtensionRegistry

void ExtensionRegistry::set(RoomType t, std::shared_ptr<sdk::RoomCallbacks> cb, std::uint64_t max_participants) {
  std::lock_guard l(mu_);
  sets_[t] = Entry{std::move(cb), max_participants};
}
void ExtensionRegistry::remove(RoomType t) {
  std::lock_guard l(mu_);
  sets_.erase(t);
}
std::shared_ptr<sdk::RoomCallbacks> ExtensionRegistry::get(RoomType t) const {
  std::lock_guard l(mu_);
  auto it = sets_.find(t);
  return it == sets_.end() ? nullptr : it->second.callbacks;
}
std::uint64_t ExtensionRegistry::max_participants(RoomType t) const {
  std::lock_guard l(mu_);
  auto it = sets_.find(t);
  return it == sets_.end() ? 0 : it->second.max_participants;
}

// ---- RoomService

RoomService::RoomService(asio::any_io_executor ex, RoomSettings settings, std::shared_ptr<SessionStore> store,
                         std::shared_ptr<http_client::HttpClient> http)
    : ex_(std::move(ex)), settings_(std::move(settings)), store_(std::move(store)), http_(std::move(http)) {
  if (!store_) store_ = std::make_shared<SessionStore>(nullptr);
  auto reports = store_->reports() ? store_->reports() : std::make_shared<reporting::ReportStore>();
  auto st = store_;
  reporter_ = reporting::Reporter::start(ex_, std::move(reports), [st] { return st->pool(); });
  // Drained counters become KV reports of the reporter.
  kv_stats_.set_sink([reporter = std::weak_ptr<reporting::Reporter>(reporter_)](std::string room_id, KvReport r) {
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
  return std::shared_ptr<RoomService>(new RoomService(std::move(ex), std::move(settings), std::move(store), std::move(http)));
}

RoomService::~RoomService() = default;

void RoomService::spawn(asio::awaitable<void> task, const char* what) {
  asio::co_spawn(ex_, std::move(task), async::report_faults(what));
}

std::shared_ptr<Room> RoomService::get_or_create_room(const std::string& id, RoomType type, bool attach) {
  std::shared_ptr<Room> room;
  std::shared_ptr<sdk::RoomCallbacks> cb;
  std::size_t count = 0;
  {
    std::lock_guard l(rooms_mu_);
    auto it = rooms_.find(id);
    if (it != rooms_.end()) {
      if (attach) it->second->attach();
      return it->second;
    }
    // The tighter of the server-wide limit and the room type's own cap (0 is no limit).
    std::uint64_t cap = settings_.max_users_per_room;
    if (auto own = extensions_.max_participants(type); own != 0 && (cap == 0 || own < cap)) cap = own;
    room = std::make_shared<Room>(id, type, cap, ex_, now_(), RoomLinks{service_events_, metrics_});
    if (attach) room->attach();
    rooms_.emplace(id, room);
    count = rooms_.size();
    // Held from before anyone else can find the room, so no join overtakes its creation.
    cb = extensions_.get(type);
    if (cb) {
      std::lock_guard h(held_mu_);
      held_[id];
    }
  }
  // Only the creator gets here: one room-created callback and one checker per room.
  if (cb) {
    auto info = room->info_snapshot(now_());
    spawn([](std::shared_ptr<RoomService> self, std::shared_ptr<sdk::RoomCallbacks> cb,
             RoomInfo info) -> asio::awaitable<void> {
      const std::string room_id = info.id;
      try {
        co_await cb->on_room_created(std::move(info));
      } catch (...) {
        self->open_callbacks(room_id);
        throw;
      }
      self->open_callbacks(room_id);
    }(shared_from_this(), cb, std::move(info)), "room created callback");
  }
  spawn(run_heartbeat(room), "room heartbeat checker");
  service_events_.send(RoomServiceEvent{RoomServiceEvent::Kind::RoomCreated, id, {}, {}});
  ++metrics_->rooms_created;
  count = room_count();
  metrics_->record_active_rooms(count, now_());
  log.debug("Active rooms: {}", count);
  log.info("Created room: {} (type: {})", id, room_type_name(type));
  return room;
}

std::shared_ptr<Room> RoomService::find_room(const std::string& id) const {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(id);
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
  user_rooms_[user_id] = room_id;
}
void RoomService::clear_user_room(const std::string& user_id, const std::string& room_id) {
  std::lock_guard l(users_mu_);
  auto it = user_rooms_.find(user_id);
  if (it != user_rooms_.end() && it->second == room_id) user_rooms_.erase(it);
}

// ---- heartbeat

asio::awaitable<bool> RoomService::heartbeat_pass(std::shared_ptr<Room> room, Clock::time_point& idle_since) {
  const auto now = now_();
  const auto limit = static_cast<std::uint64_t>(settings_.ping_timeout.count());
  std::vector<std::string> timed_out;
  for (const auto& u : room->user_list(now))
    if (u.last_activity_secs > limit) timed_out.push_back(u.id);
  if (!timed_out.empty()) log.info("Found {} timed out users in room {}", timed_out.size(), room->id());
  for (const auto& uid : timed_out) {
    if (auto member = room->get_user(uid)) notify_user_left(room->type(), room->info_snapshot(now), member->info(now));
    room->remove_user(uid);
    clear_user_room(uid, room->id());
    const std::uint64_t count = room->user_count();
    if (count != 0) {
      std::optional<std::pair<std::string, std::size_t>> upd;
      {
        std::lock_guard l(sessions_mu_);
        if (auto it = sessions_.find(room->id()); it != sessions_.end()) {
          it->second.users.erase(uid);
          upd.emplace(it->second.session_id, it->second.users.size());
        }
      }
      if (upd) co_await store_->update_peak(upd->first, low32(count), low32(upd->second));
    } else {
      std::optional<std::string> ended;
      {
        std::lock_guard l(sessions_mu_);
        if (auto it = sessions_.find(room->id()); it != sessions_.end()) {
          ended = it->second.session_id;
          sessions_.erase(it);
        }
      }
      if (ended) co_await store_->end(*ended);
    }
    room->broadcast_except(std::nullopt, fmt::format(R"({{"room_id":{},"type":"user_timeout","user_id":{}}})",
                                                     json(room->id()).dump(), json(uid).dump()));
    log.info("User {} timed out and removed from room {}", uid, room->id());
  }

  // A room that holds nobody and nothing for anybody leaves the service once it has stayed so for
  // longer than the time-out; a client naming it later gets a fresh room.
  if (!room->is_idle()) {
    idle_since = now;
    co_return true;
  }
  if (now - idle_since <= settings_.ping_timeout) co_return true;
  {
    std::lock_guard l(rooms_mu_);
    if (!room->is_idle()) {
      idle_since = now;
      co_return true;
    }
    auto it = rooms_.find(room->id());
    if (it != rooms_.end() && it->second == room) rooms_.erase(it);
    room->close();
    // Rooms also leave the service, so the active count is kept on the way out too.
    metrics_->record_active_rooms(rooms_.size(), now);
  }
  co_return false;
}

asio::awaitable<void> RoomService::run_heartbeat(std::shared_ptr<Room> room) {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  auto next = Clock::now();
  Clock::time_point idle_since = now_();
  while (true) {
    if (!room->open()) break;
    bool go_on = co_await heartbeat_pass(room, idle_since);
    if (!go_on) break;
    next += settings_.ping_interval;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  log.debug("Heartbeat checker stopping for closed room {}", room->id());
}

// ---- sessions

void RoomService::on_user_join_session(const std::string& room_id, const std::string& user_id,
                                       std::uint64_t user_count) {
  auto room = find_room(room_id);
  if (!room) return;
  std::string type(room_type_text(room->type()));
  std::optional<std::pair<std::string, std::size_t>> update;
  bool start = false, delayed = false;
  {
    std::lock_guard l(sessions_mu_);
    auto it = sessions_.find(room_id);
    if (it == sessions_.end()) {
      sessions_.emplace(room_id, Session{"", {user_id}});
      start = true;
    } else {
      it->second.users.insert(user_id);
      if (it->second.session_id.empty()) delayed = true;
      else update.emplace(it->second.session_id, std::max<std::size_t>(it->second.users.size(), user_count));
    }
  }
  auto self = shared_from_this();
  if (start) {
    spawn(start_session(room_id, user_id, std::move(type), user_count), "room session start");
  } else if (update) {
    spawn(store_->update_peak(update->first, low32(user_count), low32(update->second)), "room session update");
  } else if (delayed) {
    spawn([](std::shared_ptr<RoomService> self, std::string room_id) -> asio::awaitable<void> {
      asio::steady_timer t(self->ex_, std::chrono::milliseconds(120));
      co_await t.async_wait(asio::use_awaitable);
      std::optional<std::pair<std::string, std::size_t>> upd;
      {
        std::lock_guard l(self->sessions_mu_);
        auto it = self->sessions_.find(room_id);
        if (it == self->sessions_.end() || it->second.session_id.empty()) co_return;
        upd.emplace(it->second.session_id, it->second.users.size());
      }
      co_await self->store_->update_peak(upd->first, low32(upd->second), low32(upd->second));
    }(self, room_id), "room session update");
  }
}

asio::awaitable<void> RoomService::start_session(std::string room_id, std::string user_id, std::string type,
                                                 std::uint64_t user_count) {
  auto self = shared_from_this();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
  if (ms < 0) ms = 0;
  // Unique per room even for two starts within one millisecond; started_at keeps the real time.
  std::string sid = store_->reports() ? store_->reports()->next_session_id(room_id, static_cast<std::uint64_t>(ms))
                                      : fmt::format("{}-{}", room_id, ms);
  co_await store_->start(sid, room_id, type, ms);
  std::optional<std::size_t> total;
  {
    std::lock_guard l(sessions_mu_);
    auto it = sessions_.find(room_id);
    if (it == sessions_.end()) co_return;
    it->second.session_id = sid;
    it->second.users.insert(user_id);
    total = std::max<std::size_t>(it->second.users.size(), user_count);
  }
  co_await store_->update_peak(sid, low32(user_count), low32(*total));
}

void RoomService::on_user_leave_session(const std::string& room_id, const std::string& user_id,
                                        std::uint64_t user_count) {
  const bool room_exists = find_room(room_id) != nullptr;
  log.info("on_user_leave_session: room={}, user={}, room_exists={}, current_user_count={}, session_in_map={}",
           room_id, user_id, room_exists, user_count,
           [&] {
             auto s = session_id(room_id);
             return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
           }());
  if (user_count != 0) {
    std::optional<std::pair<std::string, std::size_t>> upd;
    bool found = false;
    {
      std::lock_guard l(sessions_mu_);
      if (auto it = sessions_.find(room_id); it != sessions_.end()) {
        found = true;
        it->second.users.erase(user_id);
        if (!it->second.session_id.empty()) upd.emplace(it->second.session_id, it->second.users.size());
      }
    }
    if (upd) spawn(store_->update_peak(upd->first, low32(user_count), low32(upd->second)), "room session update");
    else if (!found && room_exists)
      log.warn("User left but no active session: room={}, user={}, user_count={}", room_id, user_id, user_count);
    if (!room_exists) log.warn("on_user_leave_session: room not found in rooms map: room={}", room_id);
    return;
  }
  std::optional<std::string> ended;
  {
    std::lock_guard l(sessions_mu_);
    if (auto it = sessions_.find(room_id); it != sessions_.end()) {
      ended = it->second.session_id;
      sessions_.erase(it);
    }
  }
  if (!ended) log.warn("No active session found to end: room={}", room_id);
  else log.info("Ending room session: room={}, session={}", room_id, *ended);
  spawn(end_last_session(room_id, ended), "room session end");
}

asio::awaitable<void> RoomService::end_last_session(std::string room_id, std::optional<std::string> session) {
  auto self = shared_from_this();
  if (session && !session->empty()) co_await store_->end(*session);
  if (room_id.empty()) co_return;
  // A start still in flight when the room emptied leaves its row open: close every such row.
  auto open = co_await store_->open_sessions(room_id);
  for (auto& sid : open) co_await store_->end(sid);
}

void RoomService::force_end_session(const std::string& room_id) {
  std::optional<Session> removed;
  {
    std::lock_guard l(sessions_mu_);
    auto it = sessions_.find(room_id);
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  log.info("force_end_session: room={}, session_in_map={}", room_id,
           removed ? fmt::format("Some((\"{}\", {}))", removed->session_id, removed->users.size())
                   : std::string("None"));
  if (!removed) {
    log.warn("force_end_session: no active session for room={}", room_id);
    return;
  }
  spawn([](std::shared_ptr<RoomService> self, std::string room_id, std::string sid) -> asio::awaitable<void> {
    log.info("Force-ending room session: room={}, session={}", room_id, sid);
    co_await self->store_->end(sid);
  }(shared_from_this(), room_id, removed->session_id), "room session force end");
}

std::optional<std::string> RoomService::session_id(const std::string& room_id) const {
  std::lock_guard l(sessions_mu_);
  auto it = sessions_.find(room_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session_id;
}

void RoomService::end_all_sessions() {
  std::map<std::string, Session> all;
  {
    std::lock_guard l(sessions_mu_);
    all.swap(sessions_);
  }
  for (auto& [room_id, s] : all)
    if (!s.session_id.empty()) spawn(store_->end(s.session_id), "room session end");
}

void RoomService::end_all_sessions_now() {
  // What is still queued is stored before the sessions end.
  if (reporter_) reporter_->shutdown();
  std::map<std::string, Session> all;
  {
    std::lock_guard l(sessions_mu_);
    all.swap(sessions_);
  }
  for (auto& [room_id, s] : all) {
    log.info("Ending room session at shutdown: room={}, session={}", room_id, s.session_id);
    store_->end_now(s.session_id);
  }
}

// ---- stored moderation

asio::awaitable<void> RoomService::load_moderation(std::shared_ptr<Room> room) {
  if (!moderation_pool_ || room->moderation_loaded()) co_return;
  auto self = shared_from_this();
  db::RoomModerationRepo repo(moderation_pool_);
  const auto utc = db::utc_now();
  auto op = repo.active_for_room(room->id(), utc);
  auto r = co_await std::move(op);
  if (!r) {
    // Left unloaded: the next join tries again.
    log.warn("Failed to load stored bans and mutes of room {}: {}", room->id(), r.error());
    co_return;
  }
  if (room->moderation_loaded()) co_return;
  const auto steady = now_();
  for (const auto& id : r.value().banned) room->ban(id);
  for (const auto& [id, end] : r.value().muted) {
    std::optional<Clock::time_point> until;
    if (end) until = steady + std::chrono::duration_cast<Clock::duration>(*end - utc);
    room->chat_mute(id, until);
  }
  room->set_moderation_loaded();
  if (!r.value().banned.empty() || !r.value().muted.empty())
    log.info("Room {} took in {} stored bans and {} chat mutes", room->id(), r.value().banned.size(),
             r.value().muted.size());
}

// ---- verification

asio::awaitable<VerifyOutcome> RoomService::verify(std::string user_id, std::string token, std::string room_id,
                                                   std::optional<std::string> password) {
  const auto& v = settings_.verifier;
  if (!v.url || !http_) co_return VerifyResult{true, std::nullopt, std::nullopt, std::nullopt};
  log.info("Verifying user {} for room {} via {}", user_id, room_id, url_without_userinfo(*v.url));
  http_client::OutgoingRequest req;
  std::string method = v.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  req.method = method == "GET" ? "GET" : "POST";
  for (const auto& [k, val] : v.headers) req.headers.emplace_back(k, val);
  if (req.method == "GET") {
    // The token stays out of the URL: URLs end up in access logs.
    req.url = *v.url + (v.url->find('?') == std::string::npos ? "?" : "&") + "user_id=" + form_encode(user_id) +
              "&room_id=" + form_encode(room_id);
  } else {
    req.url = *v.url;
    json body = json::object();
    std::string text = "{\"user_id\":" + json(user_id).dump() + ",\"token\":" + json(token).dump() +
                       ",\"room_id\":" + json(room_id).dump();
    if (password) text += ",\"password\":" + json(*password).dump();
    text += "}";
    req.body = std::move(text);
    req.has_body = true;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.options.timeout = v.timeout;
  req.options.connect_timeout = v.connect_timeout;
  req.options.max_body_bytes = 64 * 1024;
  auto op = http_->send(std::move(req), async::CancellationToken{});
  auto r = co_await std::move(op);
  if (!r) {
    const auto& e = r.error();
    if (e.find("Timeout") != std::string::npos || e.find("timed out") != std::string::npos)
      co_return Err(std::string("Timeout"));
    co_return Err(fmt::format("NetworkError({})", e));
  }
  const auto& res = r.value();
  if (res.status < 200 || res.status > 299) co_return Err(fmt::format("HttpError({})", res.status));
  json j = json::parse(res.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("valid") || !j["valid"].is_boolean())
    co_return Err(std::string("ParseError(invalid verification reply)"));
  VerifyResult out;
  out.valid = j["valid"].get<bool>();
  if (auto it = j.find("user_name"); it != j.end() && it->is_string()) out.user_name = it->get<std::string>();
  if (auto it = j.find("role"); it != j.end() && it->is_string()) out.role = role_from_text(it->get<std::string>());
  if (auto it = j.find("error"); it != j.end() && it->is_string()) out.error = it->get<std::string>();
  if (out.valid) log.info("User {} verified for room {}", user_id, room_id);
  else log.warn("User {} failed verification for room {}", user_id, room_id);
  co_return out;
}

std::optional<bool> RoomService::check_private_password(const std::string& room_id,
                                                        const std::optional<std::string>& pw) const {
  auto it = settings_.private_rooms.find(room_id);
  if (it == settings_.private_rooms.end()) return std::nullopt;
  return pw && constant_time_equal(*pw, it->second);
}

// ---- extension callbacks

void RoomService::spawn_for_room(const std::string& room_id, asio::awaitable<void> task, const char* what) {
  {
    std::lock_guard l(held_mu_);
    if (auto it = held_.find(room_id); it != held_.end()) {
      it->second.emplace_back(std::move(task), what);
      return;
    }
  }
  spawn(std::move(task), what);
}

void RoomService::open_callbacks(const std::string& room_id) {
  std::vector<std::pair<asio::awaitable<void>, const char*>> tasks;
  {
    std::lock_guard l(held_mu_);
    auto it = held_.find(room_id);
    if (it == held_.end()) return;
    tasks = std::move(it->second);
    held_.erase(it);
  }
  for (auto& [task, what] : tasks) spawn(std::move(task), what);
}

void RoomService::notify_user_joined(RoomType t, RoomInfo room, RoomUserInfo user) {
  auto cb = extensions_.get(t);
  if (!cb) return;
  const std::string id = room.id;
  spawn_for_room(id, [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u) -> asio::awaitable<void> {
    co_await cb->on_user_joined(std::move(r), std::move(u));
  }(cb, std::move(room), std::move(user)), "room user joined callback");
}
void RoomService::notify_user_left(RoomType t, RoomInfo room, RoomUserInfo user) {
  auto cb = extensions_.get(t);
  if (!cb) return;
  const std::string id = room.id;
  spawn_for_room(id, [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u) -> asio::awaitable<void> {
    co_await cb->on_user_left(std::move(r), std::move(u));
  }(cb, std::move(room), std::move(user)), "room user left callback");
}
void RoomService::notify_message(RoomType t, RoomInfo room, RoomUserInfo user, std::string raw) {
  auto cb = extensions_.get(t);
  if (!cb) return;
  const std::string id = room.id;
  spawn_for_room(id,
                 [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u, std::string raw)
                     -> asio::awaitable<void> { co_await cb->on_room_message(std::move(r), std::move(u), std::move(raw)); }(
                     cb, std::move(room), std::move(user), std::move(raw)),
                 "room message callback");
}

}  // namespace ostrivel::room
