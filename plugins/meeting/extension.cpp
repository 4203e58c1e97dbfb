/*
 * Tracks meeting rooms in three maps keyed by room id: one for state such as host and lock, one
 * for the members' roles, one for the room's record. Each map has its own mutex. Room service
 * events enter through MeetingCallbacks, which drops rooms of other types and forwards the rest to
 * MeetingExtension, whose handlers update the maps; create_room and delete_room change them
 * directly. Code that nests these mutexes takes users_mu_, then states_mu_ or rooms_mu_, and must
 * keep that order to avoid deadlock. Lookups hand out copies, so callers hold nothing that a lock
 * guards.
 */
#include "meeting/extension.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/time/bounds.hpp"
#include "sdk/config/json_record.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::extension"};
using json = nlohmann::json;
}  // namespace

std::optional<MeetingConfig> read_meeting_config(const json& section) {
  // The keys stand in the same order as the fields passed below, so the list, the count 7 and the
  // arguments have to change together.
  static constexpr const char* kKeys[] = {"max_participants",   "lobby_enabled", "auto_record",     "recording_dir",
                                          "enable_ai_features", "cli_tool",      "cli_timeout_secs"};
  MeetingConfig c;
  if (!ostrivel::sdk::config::read_all_fields(section, kKeys, 7, c.max_participants, c.lobby_enabled, c.auto_record,
                                              c.recording_dir, c.enable_ai_features, c.cli_tool, c.cli_timeout_secs))
    return std::nullopt;
  // A timeout above the limit voids the whole section instead of being clamped; one equal to it
  // passes.
  if (c.cli_timeout_secs > ostrivel::base::kMaxDurationSecs) return std::nullopt;
  return c;
}

std::string_view role_name(MeetingRole r) {
  switch (r) {
    case MeetingRole::Host: return "Host";
    case MeetingRole::CoHost: return "CoHost";
    case MeetingRole::Participant: return "Participant";
    case MeetingRole::Audience: return "Audience";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "Participant";
}

MeetingExtension::MeetingExtension(MeetingConfig config) : config_(std::move(config)) {}

void MeetingExtension::set_db_pool(std::shared_ptr<ostrivel::sdk::SqlDatabase> db) {
  // Exclusive, since replacing a shared_ptr while db_pool copies it would be a data race.
  std::unique_lock l(db_mu_);
  db_ = std::move(db);
}
std::shared_ptr<ostrivel::sdk::SqlDatabase> MeetingExtension::db_pool() const {
  // Readers share the lock and leave with their own reference, so a database replaced through
  // set_db_pool lives until the last of them lets go.
  std::shared_lock l(db_mu_);
  return db_;
}

namespace {
// Clamps a clock set before 1970 to 0; cast directly, -5 would become 18446744073709551611.
std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
}  // namespace

// Overwrites all three entries, so an id that comes back starts with default state and no members.
// Each lock is dropped before the next is taken and before the co_await: a resumed coroutine may
// run on another thread, and a std::mutex must be unlocked by the thread that locked it.
boost::asio::awaitable<void> MeetingExtension::on_room_created(std::string room_id) {
  {
    std::lock_guard l(states_mu_);
    room_states_[room_id] = MeetingRoomState{};
  }
  {
    std::lock_guard l(users_mu_);
    room_users_[room_id] = {};
  }
  {
    std::lock_guard l(rooms_mu_);
    rooms_[room_id] = MeetingRoomRecord{room_id, {}, now_secs()};
  }
  // Runs once the maps are filled, so the code it notifies can already look the room up.
  co_await registry_->notify_room_created(room_id);
  log.info("Meeting room created room={}", room_id);
}

boost::asio::awaitable<void> MeetingExtension::on_room_destroyed(std::string room_id) {
  // Comes before the erasures, so state, roles and record can still be queried while the notified
  // code runs.
  co_await registry_->notify_room_destroyed(room_id);
  {
    std::lock_guard l(states_mu_);
    room_states_.erase(room_id);
  }
  {
    std::lock_guard l(users_mu_);
    room_users_.erase(room_id);
  }
  {
    std::lock_guard l(rooms_mu_);
    rooms_.erase(room_id);
  }
  log.info("Meeting room destroyed room={}", room_id);
}

// The first user into an empty room becomes Host and is stored as host_id; later ones enter as
// Participant. If a joins and then b, a is Host and b Participant. users_mu_ is held to the end,
// so two simultaneous joins cannot both find the room empty.
boost::asio::awaitable<void> MeetingExtension::on_user_joined(std::string room_id, std::string user_id) {
  std::lock_guard users(users_mu_);
  // Creates the member map for a room not seen before, whereas the state and the record are
  // updated only if they exist.
  auto& map = room_users_[room_id];
  MeetingRole role = MeetingRole::Participant;
  if (map.empty()) {
    role = MeetingRole::Host;
    std::lock_guard states(states_mu_);
    if (auto it = room_states_.find(room_id); it != room_states_.end()) it->second.host_id = user_id;
  }
  map[user_id] = ParticipantEntry{role};
  {
    std::lock_guard l(rooms_mu_);
    if (auto it = rooms_.find(room_id); it != rooms_.end()) it->second.user_ids.insert(user_id);
  }
  log.info("User joined meeting room={} user={} role={}", room_id, user_id, role_name(role));
  co_return;
}

// Removes the member and, if that was the host, promotes a remaining one. Role and host_id change
// under the same two locks, so they stay in step: when host a leaves b behind, b gets the Host
// role and host_id becomes b.
boost::asio::awaitable<void> MeetingExtension::on_user_left(std::string room_id, std::string user_id) {
  std::lock_guard users(users_mu_);
  auto map = room_users_.find(room_id);
  if (map != room_users_.end()) map->second.erase(user_id);
  std::lock_guard states(states_mu_);
  auto st = room_states_.find(room_id);
  // The leaver is already erased, so begin() cannot pick them again. If nobody is left, host_id
  // keeps its value until the next join, which finds the map empty and overwrites it.
  if (st != room_states_.end() && st->second.host_id == user_id && map != room_users_.end() && !map->second.empty()) {
    auto next = map->second.begin();
    st->second.host_id = next->first;
    next->second.role = MeetingRole::Host;
    log.info("New host assigned room={} new_host={}", room_id, next->first);
  }
  {
    std::lock_guard l(rooms_mu_);
    if (auto it = rooms_.find(room_id); it != rooms_.end()) it->second.user_ids.erase(user_id);
  }
  log.info("User left meeting room={} user={}", room_id, user_id);
  co_return;
}

// The list is a snapshot: joins and leaves after the return do not show in it.
std::vector<MeetingRoomRecord> MeetingExtension::room_records() const {
  std::lock_guard l(rooms_mu_);
  std::vector<MeetingRoomRecord> out;
  out.reserve(rooms_.size());
  for (const auto& [id, r] : rooms_) out.push_back(r);
  return out;
}
std::optional<MeetingRoomRecord> MeetingExtension::room_record(const std::string& id) const {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}
std::optional<MeetingRoomState> MeetingExtension::room_state(const std::string& id) const {
  std::lock_guard l(states_mu_);
  auto it = room_states_.find(id);
  if (it == room_states_.end()) return std::nullopt;
  return it->second;
}
// An unknown room and a user who is not in the room give the same empty result.
std::optional<MeetingRole> MeetingExtension::user_role(const std::string& room_id, const std::string& user_id) const {
  std::lock_guard l(users_mu_);
  auto m = room_users_.find(room_id);
  if (m == room_users_.end()) return std::nullopt;
  auto u = m->second.find(user_id);
  if (u == m->second.end()) return std::nullopt;
  return u->second.role;
}

// Does not notify the registry, unlike on_room_created, and try_emplace keeps a state or member
// map that is already there.
void MeetingExtension::create_room(const std::string& id) {
  {
    std::lock_guard l(states_mu_);
    room_states_.try_emplace(id);
  }
  {
    std::lock_guard l(users_mu_);
    room_users_.try_emplace(id);
  }
  std::lock_guard l(rooms_mu_);
  rooms_[id] = MeetingRoomRecord{id, {}, now_secs()};
}

void MeetingExtension::delete_room(const std::string& id) {
  {
    std::lock_guard l(states_mu_);
    room_states_.erase(id);
  }
  {
    std::lock_guard l(users_mu_);
    room_users_.erase(id);
  }
  {
    std::lock_guard l(rooms_mu_);
    rooms_.erase(id);
  }
  // Called with no lock held, after the maps are cleared. If room_api_ is not set, only the local
  // data goes.
  if (room_api_) room_api_->force_end_session(id);
}

// An unknown id is ignored, not created, and the caller gets no sign of it.
void MeetingExtension::set_room_locked(const std::string& id, bool locked) {
  std::lock_guard l(states_mu_);
  if (auto it = room_states_.find(id); it != room_states_.end()) it->second.is_locked = locked;
}

std::vector<MeetingTemplate> MeetingExtension::templates() const {
  std::lock_guard l(templates_mu_);
  return templates_;
}
void MeetingExtension::add_template(MeetingTemplate t) {
  std::lock_guard l(templates_mu_);
  templates_.push_back(std::move(t));
}

// Fields absent from the patch keep their value. An empty description or default_password clears
// the stored one, while an empty name is stored as it is. The result is a copy of the changed
// template, or nothing if the id is unknown.
std::optional<MeetingTemplate> MeetingExtension::patch_template(const std::string& id, const MeetingTemplatePatch& p,
                                                                const std::string& now_text) {
  std::lock_guard l(templates_mu_);
  auto it = std::find_if(templates_.begin(), templates_.end(), [&](const MeetingTemplate& t) { return t.id == id; });
  if (it == templates_.end()) return std::nullopt;
  auto none_if_empty = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  if (p.name) it->name = *p.name;
  if (p.description) it->description = none_if_empty(*p.description);
  // The masked text a client read back is no new password.
  if (p.default_password && *p.default_password != kPasswordMask)
    it->default_password = none_if_empty(*p.default_password);
  if (p.max_participants) it->max_participants = *p.max_participants;
  if (p.auto_record) it->auto_record = *p.auto_record;
  if (p.auto_lock) it->auto_lock = *p.auto_lock;
  if (p.enabled) it->enabled = *p.enabled;
  if (p.sort_order) it->sort_order = *p.sort_order;
  // Stamped even when the patch sets no field.
  it->updated_at = now_text;
  return *it;
}

bool MeetingExtension::delete_template(const std::string& id) {
  std::lock_guard l(templates_mu_);
  auto n = std::erase_if(templates_, [&](const MeetingTemplate& t) { return t.id == id; });
  return n > 0;
}

// Appends the time in milliseconds to the prefix, pushed up where needed so that the numbers under
// one prefix strictly rise. If the last was 1000 and the clock reads 1000, or 990 after being set
// back, the new id ends in 1001. Prefixes count separately, so two of them may share a number.
std::string MeetingExtension::next_id(std::string_view prefix) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard l(ids_mu_);
  auto& last = last_id_ms_[std::string(prefix)];
  const auto ms = std::max<std::int64_t>(now, last + 1);
  last = ms;
  return std::string(prefix) + std::to_string(ms);
}

// ---- the record given to the room service

namespace {
// Rooms of other types have their own plugin; their members and messages change nothing here.
bool meeting_room(const ostrivel::sdk::RoomSnapshot& room) {
  return room.room_type == ostrivel::sdk::RoomKind::Meeting;
}

class MeetingCallbacks final : public ostrivel::sdk::RoomCallbacks {
 public:
  explicit MeetingCallbacks(std::shared_ptr<MeetingExtension> ext) : ext_(std::move(ext)) {}
  boost::asio::awaitable<void> on_room_created(ostrivel::sdk::RoomSnapshot room) override {
    if (!meeting_room(room)) co_return;
    // This copy lives in the coroutine frame and keeps the extension alive across the co_await,
    // even if the callbacks object is destroyed meanwhile. The other callbacks do the same.
    auto ext = ext_;
    co_await ext->on_room_created(std::move(room.id));
  }
  boost::asio::awaitable<void> on_room_destroyed(ostrivel::sdk::RoomSnapshot room) override {
    if (!meeting_room(room)) co_return;
    auto ext = ext_;
    co_await ext->on_room_destroyed(std::move(room.id));
  }
  boost::asio::awaitable<void> on_user_joined(ostrivel::sdk::RoomSnapshot room,
                                              ostrivel::sdk::RoomMemberInfo user) override {
    if (!meeting_room(room)) co_return;
    auto ext = ext_;
    co_await ext->on_user_joined(std::move(room.id), std::move(user.id));
  }
  boost::asio::awaitable<void> on_user_left(ostrivel::sdk::RoomSnapshot room,
                                            ostrivel::sdk::RoomMemberInfo user) override {
    if (!meeting_room(room)) co_return;
    auto ext = ext_;
    co_await ext->on_user_left(std::move(room.id), std::move(user.id));
  }
  boost::asio::awaitable<void> on_room_message(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user,
                                               std::string raw) override {
    if (!meeting_room(room)) co_return;
    auto ext = ext_;
    co_await ext->handle_room_message(std::move(room), std::move(user), std::move(raw));
  }

 private:
  std::shared_ptr<MeetingExtension> ext_;
};
}  // namespace

// The class is local to this file, so callers get it only through the interface.
std::shared_ptr<ostrivel::sdk::RoomCallbacks> make_meeting_callbacks(std::shared_ptr<MeetingExtension> ext) {
  return std::make_shared<MeetingCallbacks>(std::move(ext));
}

}  // namespace plugin_meeting
