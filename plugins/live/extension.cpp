#include "live/extension.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>

#include "base/log.hpp"

namespace plugin_live {
namespace {

using ostrivel::sdk::RoomMemberRole;
const ostrivel::Logger ext_log{"plugin_live::extension"};
const ostrivel::Logger robot_log{"plugin_live::robot"};
const ostrivel::Logger pk_log{"plugin_live::pk"};

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

bool may_moderate(RoomMemberRole r) {
  return r == RoomMemberRole::Host || r == RoomMemberRole::CoHost || r == RoomMemberRole::Admin;
}

}  // namespace

// ---- records

std::string_view room_status_name(LiveRoomStatus s) {
  switch (s) {
    case LiveRoomStatus::Preparing: return "Preparing";
    case LiveRoomStatus::Living: return "Living";
    case LiveRoomStatus::Paused: return "Paused";
    case LiveRoomStatus::Ended: return "Ended";
  }
  return "Preparing";
}

LiveRoomStatus room_status_from(std::string_view t) {
  if (t == "Living") return LiveRoomStatus::Living;
  if (t == "Paused") return LiveRoomStatus::Paused;
  if (t == "Ended") return LiveRoomStatus::Ended;
  return LiveRoomStatus::Preparing;
}

std::string generate_stream_key(const std::string& room_id) {
  std::string u = new_uuid();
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

bool LiveExtension::get_or_create_live_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  return rooms_.try_emplace(room_id, LiveRoomState::create(room_id)).second;
}

bool LiveExtension::get_or_create_service_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  if (rooms_.contains(room_id)) return false;
  auto r = LiveRoomState::create(room_id);
  r.from_room_service = true;
  rooms_.emplace(room_id, std::move(r));
  return true;
}

void LiveExtension::set_room_entry_strings(const std::string& room_id, const std::string& host_id,
                                           const std::string& host_name) {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  it->second.host_id = host_id;
  it->second.host_name = host_name;
}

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

bool LiveExtension::update_room(const std::string& room_id, const std::function<void(LiveRoomState&)>& change) {
  std::lock_guard l(rooms_mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return false;
  change(it->second);
  return true;
}

void LiveExtension::put_room(LiveRoomState r) {
  std::lock_guard l(rooms_mu_);
  std::string id = r.room_id;
  rooms_.insert_or_assign(id, std::move(r));
}

bool LiveExtension::remove_room(const std::string& room_id) {
  std::lock_guard l(rooms_mu_);
  return rooms_.erase(room_id) != 0;
}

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
  auto& q = history_[room_id];
  q.push_back(std::move(rec));
  while (q.size() > kMaxEventRecords) q.pop_front();
}

void LiveExtension::record_gift_event(const std::string& room_id, const std::string& user_id,
                                      const std::string& user_name, const std::string& gift_id, std::uint32_t count,
                                      std::int64_t value) {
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

LiveExtension::LinkMicOutcome LiveExtension::create_link_mic(const std::string& room_id, const std::string& user_id,
                                                             const std::string& user_name, const std::string& message) {
  LinkMicOutcome out;
  std::lock_guard l(link_mics_mu_);
  auto& room = link_mics_[room_id];
  for (const auto& [id, r] : room)
    if (r.user_id == user_id && (r.status == LinkMicStatus::Pending || r.status == LinkMicStatus::Accepted)) {
      out.kind = LinkMicOutcome::Kind::Duplicate;
      return out;
    }
  for (const auto& [id, r] : room)
    if (r.status == LinkMicStatus::Accepted) ++out.active;
  if (out.active >= config.max_link_mic) {
    out.kind = LinkMicOutcome::Kind::Full;
    return out;
  }
  auto req = LinkMicRequest::create(user_id, user_name, message);
  room.emplace(req.id, req);
  // Announced while the table is held, so the room hears of requests in the order they were made.
  broadcast(room_id, json{{"link_mic_id", req.id}, {"type", "link_mic_request"}, {"user_id", user_id}, {"user_name", user_name}});
  out.request = std::move(req);
  return out;
}

std::vector<LinkMicRequest> LiveExtension::link_mics_of(const std::string& room_id) const {
  std::lock_guard l(link_mics_mu_);
  std::vector<LinkMicRequest> out;
  if (auto it = link_mics_.find(room_id); it != link_mics_.end())
    for (const auto& [id, r] : it->second) out.push_back(r);
  return out;
}

std::optional<LinkMicRequest> LiveExtension::link_mic(const std::string& room_id, const std::string& id) const {
  std::lock_guard l(link_mics_mu_);
  auto it = link_mics_.find(room_id);
  if (it == link_mics_.end()) return std::nullopt;
  auto r = it->second.find(id);
  if (r == it->second.end()) return std::nullopt;
  return r->second;
}

LiveExtension::AcceptOutcome LiveExtension::accept_link_mic(const std::string& room_id, const std::string& id,
                                                            LinkMicRequest& out, std::size_t& active) {
  std::lock_guard l(link_mics_mu_);
  auto it = link_mics_.find(room_id);
  if (it == link_mics_.end()) return AcceptOutcome::NotPending;
  auto r = it->second.find(id);
  if (r == it->second.end() || r->second.status != LinkMicStatus::Pending) return AcceptOutcome::NotPending;
  active = 0;
  for (const auto& [rid, q] : it->second)
    if (q.status == LinkMicStatus::Accepted) ++active;
  // The limit holds for accepted guests, whichever road they come by.
  if (active >= config.max_link_mic) return AcceptOutcome::Full;
  LinkMicRequest& q = r->second;
  q.status = LinkMicStatus::Accepted;
  q.accepted_at = now_utc();
  q.stream_id = "live/" + room_id + "/linkmic/" + q.user_id;
  {
    std::lock_guard u(users_mu_);
    if (auto ru = room_users_.find(room_id); ru != room_users_.end())
      if (auto m = ru->second.find(q.user_id); m != ru->second.end()) {
        m->second.role = LiveRole::CoHost;
        m->second.link_mic_id = q.id;
      }
  }
  ext_log.info("Link mic accepted via API room={} link_mic_id={}", room_id, id);
  out = q;
  return AcceptOutcome::Accepted;
}

std::optional<LinkMicRequest> LiveExtension::reject_link_mic(const std::string& room_id, const std::string& id) {
  std::lock_guard l(link_mics_mu_);
  auto it = link_mics_.find(room_id);
  if (it == link_mics_.end()) return std::nullopt;
  auto r = it->second.find(id);
  if (r == it->second.end() || r->second.status != LinkMicStatus::Pending) return std::nullopt;
  r->second.status = LinkMicStatus::Rejected;
  ext_log.info("Link mic rejected via API room={} link_mic_id={}", room_id, id);
  return r->second;
}

bool LiveExtension::end_link_mic(const std::string& room_id, const std::string& user_id) {
  std::lock_guard l(link_mics_mu_);
  auto it = link_mics_.find(room_id);
  if (it == link_mics_.end()) return false;
  for (auto& [id, r] : it->second) {
    if (r.user_id != user_id || r.status != LinkMicStatus::Accepted) continue;
    r.status = LinkMicStatus::Ended;
    std::lock_guard u(users_mu_);
    if (auto ru = room_users_.find(room_id); ru != room_users_.end())
      if (auto m = ru->second.find(user_id); m != ru->second.end()) {
        m->second.role = LiveRole::Audience;
        m->second.link_mic_id.reset();
      }
    ext_log.info("Link mic ended via API room={} user_id={}", room_id, user_id);
    return true;
  }
  return false;
}

std::shared_ptr<ostrivel::sdk::RoomApi> LiveExtension::room_api() const {
  std::lock_guard l(api_mu_);
  return room_api_;
}

void LiveExtension::set_room_api(std::shared_ptr<ostrivel::sdk::RoomApi> api) {
  std::lock_guard l(api_mu_);
  room_api_ = std::move(api);
}

void LiveExtension::broadcast(const std::string& room_id, const json& message) const {
  if (auto api = room_api()) api->broadcast(room_id, std::nullopt, dump_text(message));
}

// ---- callbacks

void LiveExtension::on_room_created(const std::string& room_id) {
  {
    std::lock_guard l(link_mics_mu_);
    link_mics_[room_id].clear();
  }
  {
    std::lock_guard l(history_mu_);
    history_[room_id].clear();
  }
  {
    // Joins that ran before this callback have already listed their users, the first as the host:
    // the member map stays, and a live state made here learns its host and counts the viewers
    // those joins could not count without a state.
    std::lock_guard l(users_mu_);
    auto& users = room_users_[room_id];
    const bool created = get_or_create_service_room(room_id);
    std::uint32_t viewers = 0;
    const std::pair<const std::string, LiveUser>* host = nullptr;
    for (const auto& entry : users) {
      if (entry.second.role == LiveRole::Host && !host) host = &entry;
      if (entry.second.role == LiveRole::Audience) viewers = sat_add_u32(viewers, 1);
    }
    update_room(room_id, [&](LiveRoomState& r) {
      if (host && !r.host_id) {
        r.host_id = host->first;
        r.host_name = host->second.name;
      }
      if (created) r.total_viewers = sat_add_u32(r.total_viewers, viewers);
    });
  }
  ext_log.info("Live room created room={}", room_id);
}

void LiveExtension::on_user_joined(const std::string& room_id, const std::string& user_id, const std::string& user_name) {
  std::lock_guard l(users_mu_);
  auto& users = room_users_[room_id];
  LiveRole role;
  if (users.empty()) {
    set_room_entry_strings(room_id, user_id, user_name);
    role = LiveRole::Host;
  } else {
    update_room(room_id, [](LiveRoomState& r) { r.total_viewers = sat_add_u32(r.total_viewers, 1); });
    role = LiveRole::Audience;
  }
  users.insert_or_assign(user_id, LiveUser{user_name, std::nullopt, now_utc(), false, role});
  ext_log.info("User joined live room room={} user={} role={}", room_id, user_id, live_role_name(role));
}

void LiveExtension::on_user_left(const std::string& room_id, const std::string& user_id) {
  {
    std::lock_guard l(link_mics_mu_);
    if (auto it = link_mics_.find(room_id); it != link_mics_.end())
      for (auto& [id, r] : it->second)
        if (r.user_id == user_id && r.status == LinkMicStatus::Accepted) {
          r.status = LinkMicStatus::Ended;
          break;
        }
    std::lock_guard u(users_mu_);
    if (auto ru = room_users_.find(room_id); ru != room_users_.end())
      if (auto m = ru->second.find(user_id); m != ru->second.end()) {
        m->second.role = LiveRole::Audience;
        m->second.link_mic_id.reset();
      }
    ext_log.info("Link mic ended room={} user_id={}", room_id, user_id);
  }
  std::lock_guard u(users_mu_);
  auto ru = room_users_.find(room_id);
  bool ended = true;
  if (ru != room_users_.end()) {
    ru->second.erase(user_id);
    ended = ru->second.empty();
  }
  if (ended) {
    update_room(room_id, [](LiveRoomState& r) {
      r.status = LiveRoomStatus::Ended;
      r.ended_at = now_utc();
    });
    if (auto api = room_api()) api->force_end_session(room_id);
    ext_log.info("All users left, live session ended room={}", room_id);
  }
  ext_log.info("User left live room room={} user={}", room_id, user_id);
}

void LiveExtension::on_room_destroyed(const std::string& room_id) {
  if (auto api = room_api()) api->force_end_session(room_id);
  {
    std::lock_guard l(users_mu_);
    room_users_.erase(room_id);
  }
  {
    std::lock_guard l(link_mics_mu_);
    link_mics_.erase(room_id);
  }
  {
    std::lock_guard l(history_mu_);
    history_.erase(room_id);
  }
  pk_manager->end_room_pk_session(room_id);
  // An invitation of a room that is gone can never be answered; left pending it would keep the
  // other room out of every battle.
  pk_manager->cancel_pending_of(room_id);
  if (robot_manager->remove_room(room_id)) robot_log.info("All robots removed room={}", room_id);
  // A registered room keeps its state (stream key, counters) for its next show.
  {
    std::lock_guard l(rooms_mu_);
    if (auto it = rooms_.find(room_id); it != rooms_.end() && it->second.from_room_service) rooms_.erase(it);
  }
  ext_log.info("Live room destroyed room={}", room_id);
}

// ---- messages

void LiveExtension::handle_room_message(const std::string& room_id, const std::string& user_id,
                                        const std::string& user_name, RoomMemberRole role, const std::string& text) {
  if (auto e = decode_live_event(text)) {
    dispatch(room_id, user_id, user_name, role, *e);
    return;
  }
  auto signal = decode_signal(text);
  if (!signal) return;
  if (signal->type == "chat" && signal->payload && signal->payload->is_object()) {
    const json& p = *signal->payload;
    const json* found = nullptr;
    if (auto c = p.find("content"); c != p.end()) found = &*c;
    else if (auto m = p.find("message"); m != p.end()) found = &*m;
    if (found && found->is_string() && !found->get_ref<const std::string&>().empty())
      append_event(room_id, {new_uuid(), "chat", user_id, user_name, found->get<std::string>(), now_utc()});
  }
  if (auto adapted = adapt_live_signal(*signal)) {
    if (auto e = decode_live_event(*adapted)) {
      dispatch(room_id, user_id, user_name, role, *e);
      return;
    }
  }
  json fallback;
  if (!signal->payload) {
    fallback = json{{"type", signal->type}};
  } else if (signal->payload->is_object()) {
    fallback = *signal->payload;
    fallback["type"] = signal->type;
  } else {
    fallback = *signal->payload;
  }
  if (auto e = decode_live_event(dump_text(fallback))) dispatch(room_id, user_id, user_name, role, *e);
}

SendGiftResult LiveExtension::send_gift_to_room(const std::string& room_id, const std::string& gift_id,
                                                const std::string& sender_id, const std::string& sender_name,
                                                std::uint32_t count) {
  auto res = gift_manager->send_gift(room_id, gift_id, sender_id, sender_name, count);
  if (!res.success || !res.gift) return res;
  const std::int64_t price = res.gift->price;
  const std::int64_t amount = sat_mul(static_cast<std::int64_t>(count), price);
  update_room(room_id, [amount](LiveRoomState& r) { r.gift_value = sat_add(r.gift_value, amount); });
  record_gift_event(room_id, sender_id, sender_name, gift_id, count, price);
  pk_manager->update_score(room_id, amount);
  broadcast(room_id, json{{"type", "gift"},
                          {"gift_id", gift_id},
                          {"gift_name", res.gift->name},
                          {"gift_icon", res.gift->icon},
                          {"count", count},
                          {"value", price},
                          {"sender_id", sender_id},
                          {"sender_name", sender_name}});
  return res;
}

void LiveExtension::dispatch(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                             RoomMemberRole role, const LiveEvent& e) {
  using K = LiveEventKind;
  switch (e.kind) {
    case K::StartLive: case K::PauseLive: case K::ResumeLive: case K::EndLive: case K::MuteUser: case K::KickUser:
    case K::ChatMuteUser: case K::ChatUnmuteUser: case K::BanUser: case K::UnbanUser: case K::PkInvite:
    case K::PkAccept: case K::PkReject: case K::PkCancel: case K::PkEnd:
      if (!may_moderate(role)) {
        ext_log.debug("Live event {} from {} ignored: not a host of room {}", event_tag(e.kind), user_id, room_id);
        return;
      }
      break;
    default: break;
  }
  auto api = room_api();
  switch (e.kind) {
    case K::StartLive:
      update_room(room_id, [](LiveRoomState& r) {
        r.status = LiveRoomStatus::Living;
        r.started_at = now_utc();
      });
      ext_log.info("Live started room={}", room_id);
      break;
    case K::PauseLive:
      update_room(room_id, [](LiveRoomState& r) { r.status = LiveRoomStatus::Paused; });
      ext_log.info("Live paused room={}", room_id);
      break;
    case K::ResumeLive:
      update_room(room_id, [](LiveRoomState& r) { r.status = LiveRoomStatus::Living; });
      ext_log.info("Live resumed room={}", room_id);
      break;
    case K::EndLive:
      update_room(room_id, [](LiveRoomState& r) {
        r.status = LiveRoomStatus::Ended;
        r.ended_at = now_utc();
      });
      if (api) {
        api->force_end_session(room_id);
        ext_log.info("Live ended, session ended via RoomApi room={}", room_id);
      }
      break;
    case K::RequestLinkMic: {
      auto out = create_link_mic(room_id, user_id, user_name, e.message);
      if (out.kind == LinkMicOutcome::Kind::Duplicate)
        ext_log.info("Duplicate link mic request ignored room={} user_id={}", room_id, user_id);
      else if (out.kind == LinkMicOutcome::Kind::Full)
        ext_log.info("Link mic limit reached, request rejected room={}", room_id);
      else
        ext_log.info("Link mic request created (via signal) room={} user_id={} link_mic_id={}", room_id, user_id,
                     out.request->id);
      break;
    }
    case K::AcceptLinkMic: case K::RejectLinkMic:
      // Requests are decided over the HTTP API; these messages change nothing.
      break;
    case K::EndLinkMic:
      ext_log.info("Link mic end requested room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::SendGift: {
      auto res = send_gift_to_room(room_id, e.gift_id, user_id, user_name, e.count);
      if (res.success)
        ext_log.info("Gift received room={} user={} gift_id={} count={} value={}", room_id, user_id, e.gift_id, e.count,
                     res.gift->price);
      break;
    }
    case K::SendDanmaku:
      append_event(room_id, {new_uuid(), "danmaku", user_id, user_name, e.content, now_utc()});
      broadcast(room_id, json{{"type", "danmaku"}, {"content", e.content}, {"sender_id", user_id}, {"sender_name", user_name}});
      ext_log.info("Danmaku sent room={} user={} content={}", room_id, user_id, e.content);
      break;
    case K::Like: {
      const std::uint32_t c = e.count == 0 ? 1 : e.count;
      std::uint32_t total = 0;
      update_room(room_id, [&](LiveRoomState& r) {
        r.like_count = sat_add_u32(r.like_count, c);
        total = r.like_count;
      });
      append_event(room_id, {new_uuid(), "like", user_id, user_name, std::to_string(c), now_utc()});
      broadcast(room_id, json{{"type", "like"}, {"count", c}, {"total", total}, {"sender_id", user_id}, {"sender_name", user_name}});
      ext_log.info("Like received room={} user={} count={} total={}", room_id, user_id, c, total);
      break;
    }
    case K::MuteUser: case K::ChatMuteUser: {
      std::optional<std::uint64_t> d;
      if (e.duration > 0) d = e.duration;
      if (api) api->chat_mute(room_id, e.user_id, d);
      ext_log.info("{} room={} target_user_id={} duration={}", e.kind == K::MuteUser ? "User muted" : "Chat muted", room_id,
                   e.user_id, e.duration);
      break;
    }
    case K::KickUser:
      if (api) api->remove_user(room_id, e.user_id);
      ext_log.info("User kicked room={} target_user_id={} reason={}", room_id, e.user_id, e.reason);
      break;
    case K::ChatUnmuteUser:
      if (api) api->chat_unmute(room_id, e.user_id);
      ext_log.info("Chat unmuted room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::BanUser:
      if (api) {
        api->ban_user(room_id, e.user_id);
        api->remove_user(room_id, e.user_id);
      }
      ext_log.info("User banned room={} target_user_id={} reason={}", room_id, e.user_id, e.reason);
      break;
    case K::UnbanUser:
      if (api) api->unban_user(room_id, e.user_id);
      ext_log.info("User unbanned room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::PkInvite: {
      // An invitation marks both rooms busy until it is answered: only the host of a registered
      // live room on air may send one, and only to another live room on air, as over HTTP.
      auto mine = get_live_room(room_id);
      auto target = get_live_room(e.target_room_id);
      if (!mine || mine->from_room_service || mine->host_id != user_id || mine->status != LiveRoomStatus::Living ||
          !target || target->status != LiveRoomStatus::Living) {
        ext_log.debug("PK invite from {} in room {} ignored: not the host of a live room on air, or no such target",
                      user_id, room_id);
        break;
      }
      auto s = pk_manager->create_pk_invite({room_id, user_id, user_name, 0},
                                            {e.target_room_id, target->host_id.value_or(""), target->host_name.value_or(""), 0},
                                            e.duration_secs);
      if (s)
        ext_log.info("PK invite sent room={} target_room_id={} pk_id={} duration_secs={}", room_id, e.target_room_id,
                     s.value().id, e.duration_secs);
      break;
    }
    case K::PkAccept: {
      // Only the invited room may accept its invitation.
      auto s = pk_manager->accept(e.pk_id, room_id);
      if (s) {
        pk_log.info("PK session started (legacy) session={}", e.pk_id);
        ext_log.info("PK accepted and started room={} pk_id={}", room_id, e.pk_id);
      }
      break;
    }
    case K::PkReject:
      pk_manager->end_room_pk_session(room_id);
      ext_log.info("PK rejected room={} pk_id={} reason={}", room_id, e.pk_id, e.reason);
      break;
    case K::PkCancel:
      pk_manager->end_room_pk_session(room_id);
      ext_log.info("PK cancelled room={} pk_id={}", room_id, e.pk_id);
      break;
    case K::PkEnd: {
      // Only one of the two rooms may end its battle.
      auto s = pk_manager->end_pk_session_of(e.pk_id, room_id);
      if (s) ext_log.info("PK ended room={} pk_id={} result={}", room_id, e.pk_id, pk_result_name(s.value().result));
      break;
    }
  }
}

// ---- the callback set

namespace {

// A meeting's chat mute or kick follows the meeting's own rules (durations, a required reason);
// taken here as well it would apply a second, different rule to the same member.
bool live_room(const ostrivel::sdk::RoomSnapshot& room) { return room.room_type == ostrivel::sdk::RoomKind::Live; }

class LiveCallbacks final : public ostrivel::sdk::RoomCallbacks {
 public:
  explicit LiveCallbacks(std::shared_ptr<LiveExtension> ext) : ext_(std::move(ext)) {}
  boost::asio::awaitable<void> on_room_created(ostrivel::sdk::RoomSnapshot room) override {
    if (live_room(room)) ext_->on_room_created(room.id);
    co_return;
  }
  boost::asio::awaitable<void> on_room_destroyed(ostrivel::sdk::RoomSnapshot room) override {
    if (live_room(room)) ext_->on_room_destroyed(room.id);
    co_return;
  }
  boost::asio::awaitable<void> on_user_joined(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override {
    if (live_room(room)) ext_->on_user_joined(room.id, user.id, user.user_name);
    co_return;
  }
  boost::asio::awaitable<void> on_user_left(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override {
    if (live_room(room)) ext_->on_user_left(room.id, user.id);
    co_return;
  }
  boost::asio::awaitable<void> on_room_message(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user,
                                               std::string raw) override {
    if (live_room(room)) ext_->handle_room_message(room.id, user.id, user.user_name, user.role, raw);
    co_return;
  }

 private:
  std::shared_ptr<LiveExtension> ext_;
};

}  // namespace

std::shared_ptr<ostrivel::sdk::RoomCallbacks> make_live_callbacks(std::shared_ptr<LiveExtension> ext) {
  return std::make_shared<LiveCallbacks>(std::move(ext));
}

}  // namespace plugin_live
