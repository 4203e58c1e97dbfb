#pragma once
// PK battles between two live rooms: invitation, acceptance or rejection, scoring and the end
// with its result. One lock covers the whole registry, so the busy checks of an invitation and
// its registration are one step.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "live/util.hpp"

namespace plugin_live {

enum class PkStatus : std::uint8_t { Pending = 0, Accepted = 1, InProgress = 2, Ended = 3, Cancelled = 4 };
enum class PkResult : std::uint8_t { Win = 0, Lose = 1, Draw = 2, Undecided = 3 };
enum class ScoreReason : std::uint8_t { Gift = 0, Vote = 1, Penalty = 2, Admin = 3 };

std::string_view pk_status_name(PkStatus s);
std::string_view pk_result_name(PkResult r);
ScoreReason score_reason_from(const std::optional<std::string>& text);

struct PkParticipant {
  std::string room_id;
  std::string host_id;
  std::string host_name;
  std::int64_t score = 0;
};

struct ScoreEvent {
  std::string room_id;
  std::optional<std::string> gift_id;
  std::optional<std::string> user_id;
  std::int64_t delta = 0;
  SysNanos timestamp;
  ScoreReason reason = ScoreReason::Gift;
};

struct PkSession {
  std::string id;
  PkParticipant initiator;
  PkParticipant opponent;
  std::vector<ScoreEvent> score_events;
  std::optional<std::string> reject_reason;
  std::uint64_t duration_secs = 300;
  std::int64_t invite_timeout_secs = 300;
  SysNanos created_at;
  SysNanos updated_at;
  std::optional<SysNanos> started_at;
  std::optional<SysNanos> ended_at;
  PkResult result = PkResult::Undecided;
  PkStatus status = PkStatus::Pending;
};

enum class PkErrorKind { AlreadyInPK, InvalidStatus, NotAuthorized, NotFound, InvalidRoomStatus, InvalidParams };
struct PkError {
  PkErrorKind kind;
  PkStatus status = PkStatus::Pending;  // InvalidStatus
  std::string text;                     // InvalidParams
  std::string debug_text() const;
};

class PkManager {
 public:
  ostrivel::Result<PkSession, PkError> create_pk_invite(PkParticipant initiator, PkParticipant opponent,
                                                        std::uint64_t duration_secs);
  ostrivel::Result<PkSession, PkError> accept_pk_invite(const std::string& pk_id, const std::string& room_id);
  // `room_id` none: on behalf of the invited room, whoever asks (the HTTP routes).
  ostrivel::Result<PkSession, PkError> accept(const std::string& pk_id, const std::optional<std::string>& room_id);
  ostrivel::Result<PkSession, PkError> reject(const std::string& pk_id, const std::optional<std::string>& room_id,
                                              std::optional<std::string> reason);
  ostrivel::Result<PkSession, PkError> end_pk_session(const std::string& pk_id);
  // Ends the session only when `room_id` takes part in it.
  ostrivel::Result<PkSession, PkError> end_pk_session_of(const std::string& pk_id, const std::string& room_id);
  void end_room_pk_session(const std::string& room_id);
  // Cancels the room's invitation still waiting for an answer, sent or received.
  void cancel_pending_of(const std::string& room_id);
  // Adds `delta` to the side of `room_id` in its running battle; logs and does nothing otherwise.
  void update_score(const std::string& room_id, std::int64_t delta);
  // The same with a kept score event; the session after the change, or none.
  std::optional<PkSession> add_score_event(const std::string& room_id, std::int64_t delta, ScoreReason reason,
                                           std::optional<std::string> gift_id, std::optional<std::string> user_id);
  bool is_room_in_pk(const std::string& room_id) const;
  std::optional<PkSession> get_pk_session(const std::string& pk_id) const;
  std::optional<PkSession> get_room_pk_session(const std::string& room_id) const;
  std::vector<PkSession> list_pk_sessions() const;

 private:
  bool busy_locked(const std::string& room_id) const;
  PkSession* room_session_locked(const std::string& room_id);
  ostrivel::Result<PkSession, PkError> end_locked(const std::string& pk_id, const std::string* room_id);

  mutable std::mutex mu_;
  std::map<std::string, PkSession> sessions_;
  std::map<std::string, std::string> room_sessions_;
};

}  // namespace plugin_live
