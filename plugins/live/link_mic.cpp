// Link-mic requests of a room: creation with the per-user and per-room limits, and the decisions.
#include "base/log.hpp"
#include "live/extension.hpp"

namespace plugin_live {
namespace {

const ostrivel::Logger ext_log{"plugin_live::extension"};

}  // namespace

LiveExtension::LinkMicOutcome LiveExtension::create_link_mic(const std::string& room_id, const std::string& user_id,
                                                             const std::string& user_name, const std::string& message) {
  LinkMicOutcome out;
  // Held until return, so two simultaneous calls cannot both pass the checks below before either
  // has inserted its request.
  std::lock_guard l(link_mics_mu_);
  // Indexing creates an empty table for a room that has none yet, so the first request needs no
  // separate setup.
  auto& room = link_mics_[room_id];
  for (const auto& [id, r] : room)
    if (r.user_id == user_id && (r.status == LinkMicStatus::Pending || r.status == LinkMicStatus::Accepted)) {
      // Rejected and ended requests do not block a new one. On this path `active` is still 0,
      // since the count comes later.
      out.kind = LinkMicOutcome::Kind::Duplicate;
      return out;
    }
  for (const auto& [id, r] : room)
    if (r.status == LinkMicStatus::Accepted) ++out.active;
  // Pending requests take no place: with a limit of 8 and 7 accepted, several users may still be
  // waiting, which is why accept_link_mic counts again.
  if (out.active >= config.max_link_mic) {
    out.kind = LinkMicOutcome::Kind::Full;
    return out;
  }
  auto req = LinkMicRequest::create(user_id, user_name, message);
  room.emplace(req.id, req);
  // Announced while the table is held, so the room hears of requests in the order they were made.
  broadcast(room_id, json{{"link_mic_id", req.id}, {"type", "link_mic_request"}, {"user_id", user_id}, {"user_name", user_name}});
  // Moved last, because the announcement above still reads the id; the table holds its own copy.
  out.request = std::move(req);
  return out;
}

std::vector<LinkMicRequest> LiveExtension::link_mics_of(const std::string& room_id) const {
  std::lock_guard l(link_mics_mu_);
  std::vector<LinkMicRequest> out;
  // Copies leave in order of request id, not of time, and stay usable after the lock is released.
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
  // A second accept of the same request ends here, with `out` and `active` left untouched.
  if (r == it->second.end() || r->second.status != LinkMicStatus::Pending) return AcceptOutcome::NotPending;
  // Counts the guests accepted before this one: with 3 already in, a successful call reports 3,
  // not 4.
  active = 0;
  for (const auto& [rid, q] : it->second)
    if (q.status == LinkMicStatus::Accepted) ++active;
  // The limit holds for accepted guests, whichever road they come by.
  if (active >= config.max_link_mic) return AcceptOutcome::Full;
  LinkMicRequest& q = r->second;
  q.status = LinkMicStatus::Accepted;
  q.accepted_at = now_utc();
  // Room "r1" and user "u7" give "live/r1/linkmic/u7"; the request id plays no part, so a later
  // request by that user gets the same stream id.
  q.stream_id = "live/" + room_id + "/linkmic/" + q.user_id;
  {
    // Taken second, in the order link_mics before room_users. A user who is not among the members
    // is still accepted; only the member update is skipped.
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
  // An accepted guest cannot be rejected, only ended through end_link_mic.
  if (r == it->second.end() || r->second.status != LinkMicStatus::Pending) return std::nullopt;
  // No member entry needs undoing, as a pending request has not changed one.
  r->second.status = LinkMicStatus::Rejected;
  ext_log.info("Link mic rejected via API room={} link_mic_id={}", room_id, id);
  return r->second;
}

bool LiveExtension::end_link_mic(const std::string& room_id, const std::string& user_id) {
  std::lock_guard l(link_mics_mu_);
  auto it = link_mics_.find(room_id);
  if (it == link_mics_.end()) return false;
  // Creation refuses a user with an open request, so at most one accepted entry can match and the
  // first hit ends the search.
  for (auto& [id, r] : it->second) {
    if (r.user_id != user_id || r.status != LinkMicStatus::Accepted) continue;
    // The entry stays in the table as Ended, so link_mics_of still lists it while the user may ask
    // again.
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

}  // namespace plugin_live
