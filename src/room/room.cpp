/*
 * Keeps a room's members, lobby, bans and chat mutes, and tells others about changes. Joins and
 * departures edit the member map under the room's mutex, then drop the cached snapshot, and only
 * then publish events, so a listener that asks for a snapshot does not get the earlier one.
 * Messages reach a member through a bounded queue that is never waited on. Room and RoomUser each
 * have their own mutex: member pointers are copied out under the room's lock and used after it is
 * released, so the two are not held together. The snapshot cache has a third mutex and a
 * generation counter.
 */
#include "room/room.hpp"

#include <cctype>

#include "base/log.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};

// Whole seconds elapsed, rounded down: 1999 ms gives 1. A start later than now gives 0, since a
// negative count cast to unsigned would become a huge number.
std::uint64_t whole_secs(Clock::time_point from, Clock::time_point now) {
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}
}  // namespace

std::string_view room_type_text(RoomType t) {
  switch (t) {
    case RoomType::Live: return "live";
    case RoomType::Meeting: return "meeting";
    case RoomType::Chat: return "chat";
    case RoomType::CustomerService: return "customer_service";
    default: return "basic";
  }
}

// Differs from room_type_text in spelling only. These forms are not read back: room_type_from_text
// knows just the lower-case ones.
std::string_view room_type_name(RoomType t) {
  switch (t) {
    case RoomType::Live: return "Live";
    case RoomType::Meeting: return "Meeting";
    case RoomType::Chat: return "Chat";
    case RoomType::CustomerService: return "CustomerService";
    default: return "Basic";
  }
}

// The inverse of room_type_text, matched exactly. Unknown text, including "Live" with a capital,
// silently becomes Basic, so a caller cannot tell a typo from a basic room.
RoomType room_type_from_text(std::string_view s) {
  if (s == "live") return RoomType::Live;
  if (s == "meeting") return RoomType::Meeting;
  if (s == "chat") return RoomType::Chat;
  if (s == "customer_service") return RoomType::CustomerService;
  return RoomType::Basic;
}

std::string_view role_json(RoomRole r) {
  switch (r) {
    case RoomRole::Host: return "host";
    case RoomRole::CoHost: return "co_host";
    case RoomRole::Audience: return "audience";
    case RoomRole::Admin: return "admin";
    default: return "participant";
  }
}

std::string_view role_log(RoomRole r) {
  switch (r) {
    case RoomRole::Host: return "Host";
    case RoomRole::CoHost: return "CoHost";
    case RoomRole::Audience: return "Audience";
    case RoomRole::Admin: return "Admin";
    default: return "Participant";
  }
}

// Only the co-host is spelled differently here, "cohost" instead of "co_host". role_from_text
// accepts both, so the output of role_json, role_log and role_wire can all be read back.
std::string_view role_wire(RoomRole r) { return r == RoomRole::CoHost ? "cohost" : role_json(r); }

std::optional<RoomRole> role_from_text(std::string_view text) {
  // Roles are matched without regard to case ("Host", "CO_HOST"); blanks are not trimmed.
  std::string s(text);
  // tolower is undefined for negative values other than EOF, and a plain char may be negative for
  // non-ASCII bytes, hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "host") return RoomRole::Host;
  if (s == "cohost" || s == "co_host") return RoomRole::CoHost;
  if (s == "participant") return RoomRole::Participant;
  if (s == "audience") return RoomRole::Audience;
  if (s == "admin") return RoomRole::Admin;
  // Unlike the room type, an unknown role is reported to the caller and not replaced by a default.
  return std::nullopt;
}

// ---- RoomUser

RoomUser::RoomUser(std::string id, std::string name, std::string room_id, std::string token, RoomRole role,
                   std::shared_ptr<MemberQueue> queue)
    : id_(std::move(id)),
      name_(std::move(name)),
      room_id_(std::move(room_id)),
      token_(std::move(token)),
      joined_at_(Clock::now()),
      queue_(std::move(queue)),
      role_(role),
      last_activity_(joined_at_) {}

// A member who was already disconnected gets no second close message, because disconnect() acts
// only once.
RoomUser::~RoomUser() {
  disconnect();
  log.debug("User {} dropped from room {}", id_, room_id_);
}

// The user's mutex guards role, stream paths, media state and last activity. The getters return
// copies, so nothing refers to guarded data after the lock is gone.
RoomRole RoomUser::role() const {
  std::lock_guard l(mu_);
  return role_;
}
void RoomUser::set_role(RoomRole r) {
  std::lock_guard l(mu_);
  role_ = r;
}
std::optional<std::string> RoomUser::stream_path() const {
  std::lock_guard l(mu_);
  return stream_path_;
}
void RoomUser::set_stream_path(std::optional<std::string> p) {
  std::lock_guard l(mu_);
  stream_path_ = std::move(p);
}
std::optional<std::string> RoomUser::aux_stream_path() const {
  std::lock_guard l(mu_);
  return aux_stream_path_;
}
void RoomUser::set_aux_stream_path(std::optional<std::string> p) {
  std::lock_guard l(mu_);
  aux_stream_path_ = std::move(p);
}
MediaState RoomUser::media() const {
  std::lock_guard l(mu_);
  return media_;
}
// Replaces the whole state, audio_muted included. A caller that reads media(), edits the copy and
// writes it back can undo a set_audio_muted() that came in between.
void RoomUser::set_media(const MediaState& m) {
  std::lock_guard l(mu_);
  media_ = m;
}
void RoomUser::set_audio_muted(bool muted) {
  std::lock_guard l(mu_);
  media_.audio_muted = muted;
}
void RoomUser::touch(Clock::time_point now) {
  std::lock_guard l(mu_);
  last_activity_ = now;
}
Clock::time_point RoomUser::last_activity() const {
  std::lock_guard l(mu_);
  return last_activity_;
}

// The guarded fields are copied under one lock and so belong together. The connected and
// raised-hand flags are atomics read afterwards and may be a moment newer. Times are given as
// seconds before now.
RoomUserInfo RoomUser::info(Clock::time_point now) const {
  RoomUserInfo i;
  i.id = id_;
  i.user_name = name_;
  i.room_id = room_id_;
  {
    std::lock_guard l(mu_);
    i.role = role_;
    i.stream_path = stream_path_;
    i.aux_stream_path = aux_stream_path_;
    i.media_state = media_;
    i.last_activity_secs = whole_secs(last_activity_, now);
  }
  i.connected = connected_.load();
  i.raise_hand = raise_hand_.load();
  i.join_time_secs = whole_secs(joined_at_, now);
  return i;
}

// Never blocks: false means there is no queue or it did not take the message, for example because
// it is full. The message is then lost, since nothing here retries.
bool RoomUser::push(sdk::http::WsMessage msg) {
  return queue_ && queue_->try_send(boost::system::error_code{}, std::move(msg));
}

// The exchange lets exactly one of several concurrent callers through. True means that this call
// ended the connection, not that the close message found room in the queue.
bool RoomUser::disconnect() {
  if (!connected_.exchange(false)) return false;
  push(sdk::http::WsMessage::close());
  return true;
}

// ---- Room

Room::Room(std::string id, RoomType type, std::uint64_t max_users, boost::asio::any_io_executor ex,
           Clock::time_point now, RoomLinks links)
    : id_(std::move(id)),
      type_(type),
      max_users_(max_users),
      created_at_(now),
      ex_(std::move(ex)),
      links_(std::move(links)) {}

namespace {
RoomEvent member_event(RoomEvent::Kind kind, const std::string& user_id) {
  RoomEvent e;
  e.kind = kind;
  e.user_id = user_id;
  return e;
}
RoomEvent lobby_event(LobbyStatus status, const std::string& user_id) {
  RoomEvent e = member_event(RoomEvent::Kind::LobbyUpdate, user_id);
  e.status = status;
  return e;
}
}  // namespace

// Tells the room's own listeners first, then the service-wide channel, then the counters; the last
// two are optional links. add_user and remove_user call it after releasing mu_, so the service
// channel and the metrics are not touched under the room's lock.
void Room::publish_member(bool joined, const std::string& user_id) {
  events_.send(member_event(joined ? RoomEvent::Kind::UserJoined : RoomEvent::Kind::UserLeft, user_id));
  if (links_.service_events)
    links_.service_events->send(RoomServiceEvent{
        joined ? RoomServiceEvent::Kind::UserJoined : RoomServiceEvent::Kind::UserLeft, id_, user_id, {}});
  if (links_.metrics) ++(joined ? links_.metrics->users_joined : links_.metrics->users_left);
}

Room::~Room() {
  close();
  log.debug("Room {} dropped", id_);
}

// open_ is cleared before mu_ is taken, and add_user tests it while holding mu_. A concurrent join
// therefore either sees the room closed or has finished inserting before the swap, and is
// disconnected here with the rest. No UserLeft events are sent for these members.
void Room::close() {
  if (!open_.exchange(false)) return;
  std::map<std::string, std::shared_ptr<RoomUser>> gone;
  {
    std::lock_guard l(mu_);
    // Swapping the map out lets the disconnects, and any member destructors, run without the
    // room's lock.
    gone.swap(users_);
    user_count_ = 0;
  }
  invalidate_caches();
  for (auto& [_, u] : gone) u->disconnect();
  log.info("Room {} closed", id_);
}

// Checks run in a fixed order and the first refusal is reported: a user already inside a full room
// gets Full, not AlreadyIn. A limit of 0 means no limit. Bans and the lobby are not consulted, so
// the caller must check them first. why may be null.
std::optional<Added> Room::add_user(const std::string& id, const std::string& name, const std::string& token,
                                    RoleChoice choice, JoinRefusal* why) {
  Added added;
  RoomRole role;
  auto refuse = [why](JoinRefusal r) -> std::optional<Added> {
    if (why) *why = r;
    return std::nullopt;
  };
  {
    std::lock_guard l(mu_);
    if (!open_.load()) return refuse(JoinRefusal::Closed);
    if (max_users_ != 0 && users_.size() >= max_users_) return refuse(JoinRefusal::Full);
    if (locked_.load()) return refuse(JoinRefusal::Locked);
    if (users_.count(id)) return refuse(JoinRefusal::AlreadyIn);
    // Without a fixed role, whoever enters an empty room becomes host and later ones become
    // participants. The test is on the current member count, so the first to join after everybody
    // left is host again.
    role = choice.fixed ? *choice.fixed : (users_.empty() ? RoomRole::Host : RoomRole::Participant);
    // The queue is shared: the RoomUser writes to it, and the caller gets the same one through
    // Added to read from.
    added.queue = std::make_shared<MemberQueue>(ex_, kMemberQueueCapacity);
    added.user = std::make_shared<RoomUser>(id, name, id_, token, role, added.queue);
    // Inserted under the same lock as the checks, so two simultaneous joins cannot both take the
    // last place or the same id.
    users_.emplace(id, added.user);
    ++user_count_;
    // A fixed Host role takes over host_id_ even if another host is present; that member's own
    // role is not changed here.
    if (role == RoomRole::Host) host_id_ = id;
  }
  invalidate_caches();
  publish_member(true, id);
  log.info("User {} ({}) joined room {} as {}", id, name, id_, role_log(role));
  return added;
}

// Returns the removed member, or null if the id is not in the room, in which case nothing is
// published. host_id_ is left alone, so passing the role on is up to the caller.
std::shared_ptr<RoomUser> Room::remove_user(const std::string& id) {
  std::shared_ptr<RoomUser> u;
  {
    std::lock_guard l(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return nullptr;
    // Taking the pointer before the erase keeps the member alive for the disconnect and for the
    // caller.
    u = std::move(it->second);
    users_.erase(it);
    --user_count_;
  }
  invalidate_caches();
  u->disconnect();
  publish_member(false, id);
  // The departure itself is logged once by whoever handles it (RoomService::depart).
  log.debug("User {} removed from room {}", id, id_);
  return u;
}

std::shared_ptr<RoomUser> Room::get_user(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : it->second;
}

// Copies the pointers under the room's lock and calls info() after it, as info() locks each user
// in turn. The list follows the map's order, sorted by user id.
std::vector<RoomUserInfo> Room::user_list(Clock::time_point now) const {
  std::vector<std::shared_ptr<RoomUser>> members;
  {
    std::lock_guard l(mu_);
    members.reserve(users_.size());
    for (const auto& [_, u] : users_) members.push_back(u);
  }
  std::vector<RoomUserInfo> out;
  out.reserve(members.size());
  for (const auto& u : members) out.push_back(u->info(now));
  return out;
}

// Sends text to the connected members except exclude; without one, everybody gets it. Recipients
// are fixed when the lock is taken, so someone joining during the send does not get this message.
// A member whose queue refuses it misses it.
void Room::broadcast_except(const std::optional<std::string>& exclude, const std::string& text) {
  const sdk::Bytes shared(text);
  std::vector<std::shared_ptr<RoomUser>> members;
  {
    std::lock_guard l(mu_);
    members.reserve(users_.size());
    for (const auto& [id, u] : users_)
      if (!exclude || id != *exclude) members.push_back(u);
  }
  RoomEvent ev;
  ev.kind = RoomEvent::Kind::Broadcast;
  ev.exclude_user_id = exclude;
  ev.text = shared;
  events_.send(std::move(ev));
  for (const auto& u : members)
    if (u->connected()) u->push(sdk::http::WsMessage{sdk::http::WsMessage::Kind::Text, shared});
  // The excluded user doubles as the sender in the service event, so a broadcast without one is
  // not reported there.
  if (exclude && links_.service_events)
    links_.service_events->send(RoomServiceEvent{RoomServiceEvent::Kind::Broadcast, id_, *exclude, shared});
  if (links_.metrics) {
    ++links_.metrics->broadcasts;
    links_.metrics->deliveries += user_count_.load();
  }
}

// Serves a snapshot less than a second old, otherwise builds a new one. cache_mu_ is not held
// while building, as that takes the room's and the users' locks. The elapsed seconds inside a
// cached snapshot are those of its build time.
RoomInfo Room::info_snapshot(Clock::time_point now) const {
  std::uint64_t generation = 0;
  {
    std::lock_guard l(cache_mu_);
    // A stamp later than `now` (a caller's older reading of the clock) counts as fresh.
    if (info_cache_ && (now <= info_cache_->built_at || now - info_cache_->built_at < std::chrono::seconds(1)))
      return info_cache_->info;
    // Suppose 7 is read here and a join raises the counter to 8 during the build: the caller still
    // gets the result, but it is not cached, so the next call builds afresh.
    generation = cache_generation_;
  }
  RoomInfo built = build_info(now);
  {
    std::lock_guard l(cache_mu_);
    // A change that cleared the cache while this one was being built wins over it.
    if (generation == cache_generation_) info_cache_ = CachedInfo{built, now};
  }
  return built;
}

// Call it after the change is in place. If it ran before, a snapshot built in between would be
// cached with the old state under the new generation.
void Room::invalidate_caches() {
  std::lock_guard l(cache_mu_);
  info_cache_.reset();
  ++cache_generation_;
}

// Not a single atomic view: flags, guarded fields and members are read one after another, so
// user_count may differ from the length of users if somebody joins meanwhile.
RoomInfo Room::build_info(Clock::time_point now) const {
  RoomInfo i;
  i.id = id_;
  i.room_type = type_;
  i.max_users = max_users_;
  i.locked = locked_.load();
  i.recording = recording_.load();
  i.lobby_enabled = lobby_enabled_.load();
  i.open = open_.load();
  i.mute_all = mute_all_.load();
  i.created_secs = whole_secs(created_at_, now);
  {
    std::lock_guard l(mu_);
    i.stream_path = stream_path_;
    i.host_id = host_id_;
    i.moderation = moderation_;
    // Admitted and rejected entries stay in the map until remove_from_lobby, so they have to be
    // left out of the count.
    for (const auto& [_, e] : lobby_)
      if (e.status == LobbyStatus::Waiting) ++i.lobby_count;
  }
  // Called outside the block above because user_list locks mu_ itself.
  i.users = user_list(now);
  i.user_count = user_count_.load();
  return i;
}

std::optional<std::string> Room::host_id() const {
  std::lock_guard l(mu_);
  return host_id_;
}
// Changes only the recorded id; the roles of the old and the new host must be set on the users
// themselves.
void Room::set_host_id(std::optional<std::string> id) {
  {
    std::lock_guard l(mu_);
    host_id_ = std::move(id);
  }
  invalidate_caches();
}
// The exchange returns the previous value, so false means the room was already in that state, and
// neither a log line nor a rebuilt snapshot is needed. Locking stops new joins but leaves present
// members in place.
bool Room::set_locked(bool v) {
  if (locked_.exchange(v) == v) return false;
  if (v) log.info("Room {} is now locked", id_);
  else log.info("Room {} is now unlocked", id_);
  invalidate_caches();
  return true;
}
bool Room::set_recording(bool v) {
  if (recording_.exchange(v) == v) return false;
  if (v) log.info("Recording started for room {}", id_);
  else log.info("Recording stopped for room {}", id_);
  invalidate_caches();
  return true;
}
// Muting also sets the flag on each present member. Turning it off only changes the room's flags:
// members muted here stay muted until their own state is changed.
void Room::set_mute_all(bool mute, bool allow) {
  mute_all_ = mute;
  allow_unmute_self_ = allow;
  if (mute)
    for (const auto& u : [this] {
           // The lambda gives up mu_ as it returns the copied pointers, so set_audio_muted takes
           // each user's lock without the room's.
           std::lock_guard l(mu_);
           std::vector<std::shared_ptr<RoomUser>> v;
           for (const auto& [_, m] : users_) v.push_back(m);
           return v;
         }())
      u->set_audio_muted(true);
  // The cached snapshot is left to age out (a second at most) instead of being dropped here.
  log.info("Mute all for room {}: muted={}, allow_unmute_self={}", id_, mute, allow);
}
ModerationSettings Room::moderation() const {
  std::lock_guard l(mu_);
  return moderation_;
}
void Room::set_moderation(const ModerationSettings& m) {
  std::lock_guard l(mu_);
  moderation_ = m;
}
void Room::set_lobby_enabled(bool on) {
  lobby_enabled_ = on;
  log.info("Room {} lobby {}", id_, on ? "enabled" : "disabled");
  invalidate_caches();
}
// Marks the entry and announces it, but does not add the user to the room; the entry stays until
// remove_from_lobby. The event is sent under mu_, so events follow the order of the status
// changes. The earlier status is not checked, so a rejected user can still be admitted.
bool Room::admit_user(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = lobby_.find(id);
  if (it == lobby_.end()) return false;
  it->second.status = LobbyStatus::Admitted;
  events_.send(lobby_event(LobbyStatus::Admitted, id));
  log.info("User {} admitted to room {}", id, id_);
  return true;
}
bool Room::reject_user(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = lobby_.find(id);
  if (it == lobby_.end()) return false;
  it->second.status = LobbyStatus::Rejected;
  events_.send(lobby_event(LobbyStatus::Rejected, id));
  log.info("User {} rejected from room {}", id, id_);
  return true;
}
std::optional<LobbyStatus> Room::lobby_status(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = lobby_.find(id);
  if (it == lobby_.end()) return std::nullopt;
  return it->second.status;
}
// The id is copied first because entry is moved from below. Entering again replaces both the entry
// and the sender. The event says Waiting whatever the entry holds, so the entry should be passed
// in with that status.
void Room::enter_lobby(LobbyEntry entry, std::shared_ptr<sdk::http::WsSender> sender) {
  const std::string id = entry.user_id;
  {
    std::lock_guard l(mu_);
    lobby_[id] = std::move(entry);
    lobby_senders_[id] = std::move(sender);
  }
  events_.send(lobby_event(LobbyStatus::Waiting, id));
  log.info("User {} added to lobby for room {}", id, id_);
}
// The sender is dropped even if there is no entry; the result tells only whether an entry existed.
bool Room::remove_from_lobby(const std::string& id) {
  {
    std::lock_guard l(mu_);
    lobby_senders_.erase(id);
    if (!lobby_.erase(id)) return false;
  }
  log.info("User {} removed from lobby for room {}", id, id_);
  return true;
}
std::vector<LobbyEntry> Room::lobby_users() const {
  std::lock_guard l(mu_);
  std::vector<LobbyEntry> out;
  for (const auto& [_, e] : lobby_)
    if (e.status == LobbyStatus::Waiting) out.push_back(e);
  return out;
}
// Returns entries of every status, whereas lobby_users() gives only those still waiting.
std::vector<LobbyEntry> Room::lobby_entries() const {
  std::lock_guard l(mu_);
  std::vector<LobbyEntry> out;
  for (const auto& [_, e] : lobby_) out.push_back(e);
  return out;
}
std::shared_ptr<sdk::http::WsSender> Room::lobby_sender(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = lobby_senders_.find(id);
  return it == lobby_senders_.end() ? nullptr : it->second;
}
// True only if the id was not banned yet. A ban does not remove a present member, so the caller
// has to do that separately.
bool Room::ban(const std::string& id) {
  std::lock_guard l(mu_);
  return bans_.insert(id).second;
}
bool Room::unban(const std::string& id) {
  std::lock_guard l(mu_);
  return bans_.erase(id) != 0;
}
bool Room::is_banned(const std::string& id) const {
  std::lock_guard l(mu_);
  return bans_.count(id) != 0;
}
// No end time means muted until chat_unmute. A new mute replaces the old one, so a shorter one can
// cut a longer one short.
bool Room::chat_mute(const std::string& id, std::optional<Clock::time_point> until) {
  std::lock_guard l(mu_);
  chat_mutes_[id] = until;
  return true;
}
bool Room::chat_unmute(const std::string& id) {
  std::lock_guard l(mu_);
  return chat_mutes_.erase(id) != 0;
}
// The end time itself is no longer muted: with until at 10:00:00, a message at exactly 10:00:00
// passes. drop_expired_mutes uses the same boundary.
bool Room::is_chat_muted(const std::string& id, Clock::time_point now) const {
  std::lock_guard l(mu_);
  auto it = chat_mutes_.find(id);
  if (it == chat_mutes_.end()) return false;
  return !it->second || now < *it->second;
}

// The outer optional tells whether there is an entry, the inner one whether it has an end. An
// entry past its end is returned too, as long as it has not been dropped.
std::optional<std::optional<Clock::time_point>> Room::chat_mute_entry(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = chat_mutes_.find(id);
  if (it == chat_mutes_.end()) return std::nullopt;
  return it->second;
}

// Tells whether the room can go without losing anything. Lobby entries of any status keep it. Bans
// and chat mutes keep it only while they are not stored elsewhere, and an expired mute counts
// until drop_expired_mutes has removed it.
bool Room::is_idle(bool moderation_stored) const {
  if (connections_.load() > 0 || locked_.load()) return false;
  std::lock_guard l(mu_);
  if (!users_.empty() || !lobby_.empty()) return false;
  return moderation_stored || (bans_.empty() && chat_mutes_.empty());
}

void Room::drop_expired_mutes(Clock::time_point now) {
  std::lock_guard l(mu_);
  // Mutes without an end time have no value here and are kept.
  std::erase_if(chat_mutes_, [now](const auto& m) { return m.second && *m.second <= now; });
}

}  // namespace ostrivel::room
