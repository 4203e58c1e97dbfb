// The live state's records and maps: rooms, members, event histories and the bound room service.
// Link mics, room callbacks and room messages have files of their own.
#include "live/extension.hpp"

#include <algorithm>

namespace plugin_live {
namespace {

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// ---- records

std::string_view room_status_name(LiveRoomStatus s) {
  // With no default case, a compiler can warn when a new status has no name here; the return after
  // the switch covers values outside the enum.
  switch (s) {
    case LiveRoomStatus::Preparing: return "Preparing";
    case LiveRoomStatus::Living: return "Living";
    case LiveRoomStatus::Paused: return "Paused";
    case LiveRoomStatus::Ended: return "Ended";
  }
  return "Preparing";
}

// Reverses room_status_name by exact, case-sensitive match. Anything else, "living" included,
// becomes Preparing, so callers can't tell unknown text from a real "Preparing".
LiveRoomStatus room_status_from(std::string_view t) {
  if (t == "Living") return LiveRoomStatus::Living;
  if (t == "Paused") return LiveRoomStatus::Paused;
  if (t == "Ended") return LiveRoomStatus::Ended;
  return LiveRoomStatus::Preparing;
}

std::string generate_stream_key(const std::string& room_id) {
  std::string u = new_uuid();
  // Hyphens go first so that the 16 characters kept are all UUID digits: room "r1" with a UUID
  // starting 12345678-1234-4abc gives "r1_1234567812344abc".
  std::erase(u, '-');
  return room_id + "_" + u.substr(0, 16);
}

LiveRoomState LiveRoomState::create(const std::string& room_id) {
  LiveRoomState r;
  r.room_id = room_id;
  r.stream_key = generate_stream_key(room_id);
  r.stream_id = "live/" + room_id;
  r.created_at = now_utc();
  return r;
}

// Unset optionals are written as null, not left out, so the key set is the same for every room.
// stream_key is null as well unless with_key is set, which leaves it to the caller to decide who
// receives the key.
json room_json(const LiveRoomState& r, bool with_key) {
  return json{{"room_id", r.room_id},
              {"status", room_status_name(r.status)},
              {"host_id", opt(r.host_id)},
              {"host_name", opt(r.host_name)},
              {"title", opt(r.title)},
              {"description", opt(r.description)},
              {"cover_url", opt(r.cover_url)},
              {"stream_key", with_key ? json(r.stream_key) : json(nullptr)},
              {"stream_id", r.stream_id},
              {"total_viewers", r.total_viewers},
              {"like_count", r.like_count},
              {"gift_value", r.gift_value},
              {"max_link_mic", r.max_link_mic},
              {"created_at", time_z(r.created_at)},
              {"started_at", opt_time_z(r.started_at)},
              {"ended_at", opt_time_z(r.ended_at)}};
}

std::string_view live_role_name(LiveRole r) {
  switch (r) {
    case LiveRole::Host: return "Host";
    case LiveRole::CoHost: return "CoHost";
    case LiveRole::Audience: return "Audience";
    case LiveRole::Admin: return "Admin";
  }
  return "Audience";
}

// Lowercase counterpart of live_role_name; the room user list sends this form, so the two
// spellings are not interchangeable.
std::string_view live_role_text(LiveRole r) {
  switch (r) {
    case LiveRole::Host: return "host";
    case LiveRole::CoHost: return "cohost";
    case LiveRole::Audience: return "audience";
    case LiveRole::Admin: return "admin";
  }
  return "audience";
}

std::string_view link_mic_status_name(LinkMicStatus s) {
  switch (s) {
    case LinkMicStatus::Pending: return "Pending";
    case LinkMicStatus::Accepted: return "Accepted";
    case LinkMicStatus::Rejected: return "Rejected";
    case LinkMicStatus::Ended: return "Ended";
  }
  return "Pending";
}

// Sets only the identity, message and request time; status, stream_id and accepted_at keep their
// member defaults.
LinkMicRequest LinkMicRequest::create(std::string user_id, std::string user_name, std::string message) {
  LinkMicRequest r;
  r.id = new_uuid();
  r.user_id = std::move(user_id);
  r.user_name = std::move(user_name);
  r.message = std::move(message);
  r.requested_at = now_utc();
  return r;
}

ordered_json link_mic_json(const LinkMicRequest& r) {
  ordered_json o;
  o["id"] = r.id;
  o["user_id"] = r.user_id;
  o["user_name"] = r.user_name;
  o["status"] = link_mic_status_name(r.status);
  o["stream_id"] = r.stream_id ? ordered_json(*r.stream_id) : ordered_json(nullptr);
  o["message"] = r.message;
  o["requested_at"] = time_z(r.requested_at);
  o["accepted_at"] = r.accepted_at ? ordered_json(time_z(*r.accepted_at)) : ordered_json(nullptr);
  return o;
}

// ---- the extension

LiveExtension::LiveExtension(LiveConfig c)
    : config(std::move(c)), gift_manager(std::make_shared<GiftManager>(catalogue_of(config))) {}

// Returns true only when this call added the room. try_emplace leaves an existing entry alone, so
// its stream key and host survive, although a candidate state is built either way.
bool LiveExtension::get_or_create_live_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  return rooms_.try_emplace(room_id, LiveRoomState::create(room_id)).second;
}

// The lookup and the insertion share one lock, so two callers cannot both add the room. A room
// that already exists is not marked from_room_service; the flag is set only on one created here,
// before it becomes visible to others.
bool LiveExtension::get_or_create_service_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  if (rooms_.contains(room_id)) return false;
  auto r = LiveRoomState::create(room_id);
  r.from_room_service = true;
  rooms_.emplace(room_id, std::move(r));
  return true;
}

// Both host fields change under one lock, so a reader never sees a new id with the old name. An
// unknown room is ignored without a result, so create the room first.
void LiveExtension::set_room_entry_strings(const std::string& room_id, const std::string& host_id,
                                           const std::string& host_name) {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  it->second.host_id = host_id;
  it->second.host_name = host_name;
}

// Hands out a copy, so the caller reads it without the lock and edits to it do not reach the map;
// use update_room or put_room to change the stored room.
std::optional<LiveRoomState> LiveExtension::get_live_room(const std::string& room_id) const {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

std::vector<LiveRoomState> LiveExtension::all_rooms() const {
  std::lock_guard l(rooms_mu_);
  std::vector<LiveRoomState> out;
  out.reserve(rooms_.size());
  for (const auto& [id, r] : rooms_) out.push_back(r);
  return out;
}

// Runs the callback on the stored room while rooms_mu_ is held, which makes a read-and-change
// atomic. Keep the callback short, and don't call another room method from it, since that would
// lock rooms_mu_ again on the same thread. False means the room is unknown and the callback did
// not run.
bool LiveExtension::update_room(const std::string& room_id, const std::function<void(LiveRoomState&)>& change) {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return false;
  change(it->second);
  return true;
}

void LiveExtension::put_room(LiveRoomState r) {
  std::lock_guard l(rooms_mu_);
  // The key is copied out first because r, room_id included, is moved from in the next call.
  std::string id = r.room_id;
  rooms_.insert_or_assign(id, std::move(r));
}

// Touches rooms_ alone; members and event history sit in separate maps under their own locks.
bool LiveExtension::remove_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  return rooms_.erase(room_id) != 0;
}

// Counts all rooms under one lock, sparing list callers a lock per room. A room without an entry
// in room_users_ is absent from the result, and the caller has to read that as 0.
std::map<std::string, std::size_t> LiveExtension::audience_counts() const {
  std::lock_guard l(users_mu_);
  std::map<std::string, std::size_t> out;
  for (const auto& [id, users] : room_users_) out[id] = users.size();
  return out;
}

std::size_t LiveExtension::audience_count(const std::string& room_id) const {
  std::lock_guard l(users_mu_);
  auto it = room_users_.find(room_id);
  return it == room_users_.end() ? 0 : it->second.size();
}

std::vector<std::pair<std::string, LiveUser>> LiveExtension::room_members(const std::string& room_id) const {
  std::lock_guard l(users_mu_);
  auto it = room_users_.find(room_id);
  if (it == room_users_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void LiveExtension::append_event(const std::string& room_id, LiveEventRecord rec) {
  // One lock for the lookup and the insertion: two first records of a room both stay.
  std::lock_guard l(history_mu_);
  // operator[] creates the history on a room's first event; the room need not exist in rooms_.
  auto& q = history_[room_id];
  // Appending comes before trimming, so the newest record stays and the oldest leave from the
  // front once the size passes kMaxEventRecords.
  q.push_back(std::move(rec));
  while (q.size() > kMaxEventRecords) q.pop_front();
}

void LiveExtension::record_gift_event(const std::string& room_id, const std::string& user_id,
                                      const std::string& user_name, const std::string& gift_id, std::uint32_t count,
                                      std::int64_t value) {
  // The details are stored as JSON text inside the record's content string, so a reader of the
  // event has to parse that string again.
  ordered_json content;
  content["count"] = count;
  content["gift_id"] = gift_id;
  content["value"] = value;
  append_event(room_id, {new_uuid(), "gift", user_id, user_name, dump_text(content), now_utc()});
}

std::vector<LiveEventRecord> LiveExtension::events(const std::string& room_id) const {
  std::lock_guard l(history_mu_);
  auto it = history_.find(room_id);
  if (it == history_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Returns its own shared_ptr, so the service stays alive during the caller's use even if
// set_room_api replaces it meanwhile, and calls into it run without api_mu_ held.
std::shared_ptr<ostrivel::sdk::RoomApi> LiveExtension::room_api() const {
  std::lock_guard l(api_mu_);
  return room_api_;
}

void LiveExtension::set_room_api(std::shared_ptr<ostrivel::sdk::RoomApi> api) {
  std::lock_guard l(api_mu_);
  room_api_ = std::move(api);
}

void LiveExtension::broadcast(const std::string& room_id, const json& message) const {
  // With no room service bound, the message is dropped without an error.
  if (auto api = room_api()) api->broadcast(room_id, std::nullopt, dump_text(message));
}

}  // namespace plugin_live
