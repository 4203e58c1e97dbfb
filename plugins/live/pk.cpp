/*
 * Keeps PK battles as a small state machine: an invitation starts Pending, then becomes InProgress
 * on acceptance or Cancelled, and a running battle becomes Ended with a result. One map holds the
 * sessions by id, the other points each room at its latest session, and both change only under the
 * one mutex. Finished sessions stay in the map, so they can still be read by id. Callers get
 * copies, which do not follow later changes.
 */
#include "live/pk.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace plugin_live {
namespace {
const ostrivel::Logger pk_log{"plugin_live::pk"};
}

std::string_view pk_status_name(PkStatus s) {
  switch (s) {
    case PkStatus::Pending: return "Pending";
    case PkStatus::Accepted: return "Accepted";
    case PkStatus::InProgress: return "InProgress";
    case PkStatus::Ended: return "Ended";
    case PkStatus::Cancelled: return "Cancelled";
  }
  return "Pending";
}

std::string_view pk_result_name(PkResult r) {
  switch (r) {
    case PkResult::Win: return "Win";
    case PkResult::Lose: return "Lose";
    case PkResult::Draw: return "Draw";
    case PkResult::Undecided: return "Undecided";
  }
  return "Undecided";
}

// The match is exact and case-sensitive; no text, "gift" or an unknown word all count as Gift.
ScoreReason score_reason_from(const std::optional<std::string>& t) {
  if (!t) return ScoreReason::Gift;
  if (*t == "vote") return ScoreReason::Vote;
  if (*t == "penalty") return ScoreReason::Penalty;
  if (*t == "admin") return ScoreReason::Admin;
  return ScoreReason::Gift;
}

std::string PkError::debug_text() const {
  switch (kind) {
    case PkErrorKind::AlreadyInPK: return "AlreadyInPK";
    case PkErrorKind::InvalidStatus: return fmt::format("InvalidStatus({})", pk_status_name(status));
    case PkErrorKind::NotAuthorized: return "NotAuthorized";
    case PkErrorKind::NotFound: return "NotFound";
    case PkErrorKind::InvalidRoomStatus: return "InvalidRoomStatus";
    // Quotes and backslashes are escaped so the quoted text stays unambiguous: a"b is shown as
    // "a\"b".
    case PkErrorKind::InvalidParams: {
      std::string q;
      for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return fmt::format("InvalidParams(\"{}\")", q);
    }
  }
  return "NotFound";
}

// The caller must hold mu_, which is not recursive: calling is_room_in_pk from inside another
// locked method would deadlock. An Ended or Cancelled session does not count, so its room can be
// invited again at once.
bool PkManager::busy_locked(const std::string& room_id) const {
  auto r = room_sessions_.find(room_id);
  if (r == room_sessions_.end()) return false;
  auto s = sessions_.find(r->second);
  if (s == sessions_.end()) return false;
  return s->second.status == PkStatus::Pending || s->second.status == PkStatus::InProgress;
}

// The pointer leads into sessions_, so it may be used only while the caller still holds mu_.
PkSession* PkManager::room_session_locked(const std::string& room_id) {
  auto r = room_sessions_.find(room_id);
  if (r == room_sessions_.end()) return nullptr;
  auto s = sessions_.find(r->second);
  return s == sessions_.end() ? nullptr : &s->second;
}

ostrivel::Result<PkSession, PkError> PkManager::create_pk_invite(PkParticipant initiator, PkParticipant opponent,
                                                                 std::uint64_t duration_secs) {
  std::lock_guard l(mu_);
  // Both rooms are checked before anything is written, so a refused invitation leaves the maps
  // unchanged. This check also comes before the one for equal rooms: a busy room that invites
  // itself gets AlreadyInPK.
  if (busy_locked(initiator.room_id) || busy_locked(opponent.room_id)) return ostrivel::Err(PkError{PkErrorKind::AlreadyInPK});
  if (initiator.room_id == opponent.room_id)
    return ostrivel::Err(PkError{PkErrorKind::InvalidParams, PkStatus::Pending, "Cannot invite self"});
  PkSession s;
  s.id = "pk_" + new_uuid();
  s.initiator = std::move(initiator);
  s.opponent = std::move(opponent);
  // Scores passed in by the caller are dropped, so both sides start level.
  s.initiator.score = 0;
  s.opponent.score = 0;
  s.duration_secs = duration_secs;
  s.created_at = s.updated_at = now_utc();
  sessions_[s.id] = s;
  // These entries replace the rooms' links to an earlier finished battle; that battle is then
  // found only by its id or in the full list.
  room_sessions_[s.initiator.room_id] = s.id;
  room_sessions_[s.opponent.room_id] = s.id;
  pk_log.info("PK invite created pk_id={} initiator={} opponent={}", s.id, s.initiator.room_id, s.opponent.room_id);
  return s;
}

// Passing a room id here means the check against the invited room is always made. No lock is
// taken, since accept takes it itself.
ostrivel::Result<PkSession, PkError> PkManager::accept_pk_invite(const std::string& pk_id, const std::string& room_id) {
  return accept(pk_id, room_id);
}

ostrivel::Result<PkSession, PkError> PkManager::accept(const std::string& pk_id, const std::optional<std::string>& room_id) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(pk_id);
  if (it == sessions_.end()) return ostrivel::Err(PkError{PkErrorKind::NotFound});
  PkSession& s = it->second;
  // The status is tested before the room, so a second answer gets InvalidStatus with the current
  // state, whoever sends it.
  if (s.status != PkStatus::Pending) return ostrivel::Err(PkError{PkErrorKind::InvalidStatus, s.status});
  // Only the invited room may accept; the initiator cannot answer its own invitation. Without a
  // room id the check is skipped, so such callers must have settled the right to answer
  // themselves.
  if (room_id && *room_id != s.opponent.room_id) return ostrivel::Err(PkError{PkErrorKind::NotAuthorized});
  // Acceptance starts the battle right away: the status goes straight to InProgress, the only one
  // in which scores count.
  s.status = PkStatus::InProgress;
  s.started_at = now_utc();
  s.updated_at = now_utc();
  pk_log.info("PK accepted and started pk_id={}", pk_id);
  return s;
}

ostrivel::Result<PkSession, PkError> PkManager::reject(const std::string& pk_id, const std::optional<std::string>& room_id,
                                                       std::optional<std::string> reason) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(pk_id);
  if (it == sessions_.end()) return ostrivel::Err(PkError{PkErrorKind::NotFound});
  PkSession& s = it->second;
  if (s.status != PkStatus::Pending) return ostrivel::Err(PkError{PkErrorKind::InvalidStatus, s.status});
  if (room_id && *room_id != s.opponent.room_id) return ostrivel::Err(PkError{PkErrorKind::NotAuthorized});
  // Cancelled frees both rooms for new invitations, because busy_locked looks at the status and
  // not at the room links.
  s.status = PkStatus::Cancelled;
  s.reject_reason = std::move(reason);
  pk_log.info("PK rejected pk_id={}", pk_id);
  return s;
}

// The caller must hold mu_. A null `room_id` skips the membership check; otherwise the room must
// be one of the two sides, and that is tested before the status, so an outsider gets NotAuthorized
// even for a finished battle.
ostrivel::Result<PkSession, PkError> PkManager::end_locked(const std::string& pk_id, const std::string* room_id) {
  auto it = sessions_.find(pk_id);
  if (it == sessions_.end()) return ostrivel::Err(PkError{PkErrorKind::NotFound});
  PkSession& s = it->second;
  if (room_id && *room_id != s.initiator.room_id && *room_id != s.opponent.room_id)
    return ostrivel::Err(PkError{PkErrorKind::NotAuthorized});
  if (s.status != PkStatus::InProgress) return ostrivel::Err(PkError{PkErrorKind::InvalidStatus, s.status});
  // The result is seen from the initiator's side: 120 to 80 is Win, 80 to 120 is Lose, and equal
  // scores, 0 to 0 included, are Draw.
  s.result = s.initiator.score > s.opponent.score   ? PkResult::Win
             : s.initiator.score < s.opponent.score ? PkResult::Lose
                                                    : PkResult::Draw;
  s.status = PkStatus::Ended;
  s.ended_at = now_utc();
  pk_log.info("PK ended pk_id={} result={}", pk_id, pk_result_name(s.result));
  return s;
}

ostrivel::Result<PkSession, PkError> PkManager::end_pk_session(const std::string& pk_id) {
  std::lock_guard l(mu_);
  return end_locked(pk_id, nullptr);
}

ostrivel::Result<PkSession, PkError> PkManager::end_pk_session_of(const std::string& pk_id, const std::string& room_id) {
  std::lock_guard l(mu_);
  return end_locked(pk_id, &room_id);
}

// The outcome of end_locked is dropped on purpose: a session that is still Pending or already over
// is simply left as it is. An open invitation needs cancel_pending_of instead.
void PkManager::end_room_pk_session(const std::string& room_id) {
  std::lock_guard l(mu_);
  auto r = room_sessions_.find(room_id);
  if (r == room_sessions_.end()) return;
  (void)end_locked(r->second, nullptr);
}

// Touches only an unanswered invitation; a running battle of the room goes on until one of the end
// methods is called.
void PkManager::cancel_pending_of(const std::string& room_id) {
  std::lock_guard l(mu_);
  PkSession* s = room_session_locked(room_id);
  if (!s || s->status != PkStatus::Pending) return;
  s->status = PkStatus::Cancelled;
  s->updated_at = now_utc();
  pk_log.info("PK invite cancelled, its room is gone pk_id={} room={}", s->id, room_id);
}

void PkManager::update_score(const std::string& room_id, std::int64_t delta) {
  std::lock_guard l(mu_);
  auto r = room_sessions_.find(room_id);
  if (r == room_sessions_.end()) {
    pk_log.info("update_score: room {} not found in room_sessions", room_id);
    return;
  }
  auto it = sessions_.find(r->second);
  if (it == sessions_.end()) {
    pk_log.info("update_score: session {} not found in sessions", r->second);
    return;
  }
  PkSession& s = it->second;
  if (s.status != PkStatus::InProgress) {
    pk_log.info("update_score: session status is {}, not InProgress", pk_status_name(s.status));
    return;
  }
  // sat_add stops at the 64-bit limits instead of wrapping, so a huge gift total cannot flip to a
  // negative score. A negative delta lowers the score and may take it below zero.
  if (room_id == s.initiator.room_id) s.initiator.score = sat_add(s.initiator.score, delta);
  else if (room_id == s.opponent.room_id) s.opponent.score = sat_add(s.opponent.score, delta);
  s.updated_at = now_utc();
}

// The score and its event change under the same lock, so the returned copy shows both. None means
// the room has no battle in progress, and nothing was recorded.
std::optional<PkSession> PkManager::add_score_event(const std::string& room_id, std::int64_t delta, ScoreReason reason,
                                                    std::optional<std::string> gift_id, std::optional<std::string> user_id) {
  std::lock_guard l(mu_);
  PkSession* s = room_session_locked(room_id);
  if (!s || s->status != PkStatus::InProgress) return std::nullopt;
  auto t = now_utc();
  if (room_id == s->initiator.room_id) s->initiator.score = sat_add(s->initiator.score, delta);
  else if (room_id == s->opponent.room_id) s->opponent.score = sat_add(s->opponent.score, delta);
  s->score_events.push_back({room_id, std::move(gift_id), std::move(user_id), delta, t, reason});
  s->updated_at = now_utc();
  return *s;
}

bool PkManager::is_room_in_pk(const std::string& room_id) const {
  std::lock_guard l(mu_);
  return busy_locked(room_id);
}

std::optional<PkSession> PkManager::get_pk_session(const std::string& pk_id) const {
  std::lock_guard l(mu_);
  auto it = sessions_.find(pk_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<PkSession> PkManager::get_room_pk_session(const std::string& room_id) const {
  std::lock_guard l(mu_);
  auto r = room_sessions_.find(room_id);
  if (r == room_sessions_.end()) return std::nullopt;
  auto it = sessions_.find(r->second);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// The order is that of the id text, as the map sorts it; ids are random, so it says nothing about
// age.
std::vector<PkSession> PkManager::list_pk_sessions() const {
  std::lock_guard l(mu_);
  std::vector<PkSession> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

}  // namespace plugin_live
