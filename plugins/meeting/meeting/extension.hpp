#pragma once
// The one state object of the meeting plugin: its configuration copy, the meeting rooms with
// their users, hosts and flags, the feature registry, the templates and reservations, and the
// room service and database handles. The room callbacks and the HTTP routes share it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "meeting/records.hpp"
#include "meeting/registry.hpp"
#include "sdk/services/room_api.hpp"
#include "sdk/services/sql.hpp"

namespace plugin_meeting {

struct MeetingConfig {
  std::uint64_t max_participants = 100;
  bool lobby_enabled = false;
  bool auto_record = false;
  std::string recording_dir = "/tmp/recordings";
  bool enable_ai_features = false;
  std::string cli_tool = "ai-cli";
  std::uint64_t cli_timeout_secs = 60;
};
// All seven keys required (other keys ignored), or an array of the seven values; else none.
std::optional<MeetingConfig> read_meeting_config(const nlohmann::json& section);

enum class MeetingRole : std::uint8_t { Host = 0, CoHost = 1, Participant = 2, Audience = 3 };
std::string_view role_name(MeetingRole r);

// ---- meeting events
enum class EventType : std::uint8_t {
  MuteUser, KickUser, SetRole, LockRoom, StartRecording, StopRecording, RaiseHand, MuteAll, ToggleLobby,
  AdmitUser, RejectUser, AdmitAll, RejectAll, ChatMuteUser, ChatUnmuteUser, BanUser, UnbanUser
};
struct MeetingEvent {
  EventType type = EventType::AdmitAll;
  std::string user_id;
  std::string text;  // reason, or the role text of set_role
  bool flag = false;  // muted, locked, raised, enabled
  bool flag2 = false;  // allow_unmute_self
  std::uint32_t duration_secs = 0;
};
std::optional<MeetingEvent> parse_meeting_event(std::string_view text);

struct MeetingRoomRecord {
  std::string room_id;
  std::unordered_set<std::string> user_ids;
  std::uint64_t created_at = 0;
};
struct MeetingRoomState {
  std::optional<std::string> host_id;
  bool is_locked = false;
  bool is_recording = false;
};
struct ParticipantEntry {
  MeetingRole role = MeetingRole::Participant;
};

// A store failure: the database's text, or the record vanished meanwhile.
struct StoreError {
  bool not_found = false;
  std::string text;
};

class MeetingExtension : public std::enable_shared_from_this<MeetingExtension> {
 public:
  explicit MeetingExtension(MeetingConfig config);

  const MeetingConfig& config() const { return config_; }
  const std::shared_ptr<FeatureRegistry>& feature_registry() const { return registry_; }
  void set_room_api(std::shared_ptr<ostrivel::sdk::RoomApi> api) { room_api_ = std::move(api); }
  const std::shared_ptr<ostrivel::sdk::RoomApi>& room_api() const { return room_api_; }
  void set_db_pool(std::shared_ptr<ostrivel::sdk::SqlDatabase> db);
  std::shared_ptr<ostrivel::sdk::SqlDatabase> db_pool() const;

  // ---- room callbacks
  boost::asio::awaitable<void> on_room_created(std::string room_id);
  boost::asio::awaitable<void> on_room_destroyed(std::string room_id);
  boost::asio::awaitable<void> on_user_joined(std::string room_id, std::string user_id);
  boost::asio::awaitable<void> on_user_left(std::string room_id, std::string user_id);
  boost::asio::awaitable<void> handle_room_message(ostrivel::sdk::RoomSnapshot room,
                                                   ostrivel::sdk::RoomMemberInfo sender, std::string text);

  // ---- meeting rooms (HTTP side)
  std::vector<MeetingRoomRecord> room_records() const;
  std::optional<MeetingRoomRecord> room_record(const std::string& id) const;
  std::optional<MeetingRoomState> room_state(const std::string& id) const;
  std::optional<MeetingRole> user_role(const std::string& room_id, const std::string& user_id) const;
  // Keeps an existing state and user map, replaces the record.
  void create_room(const std::string& id);
  void delete_room(const std::string& id);
  void set_room_locked(const std::string& id, bool locked);

  // ---- templates
  std::vector<MeetingTemplate> templates() const;
  void add_template(MeetingTemplate t);
  std::optional<MeetingTemplate> patch_template(const std::string& id, const MeetingTemplatePatch& p,
                                                const std::string& now_text);
  bool delete_template(const std::string& id);

  // ---- reservations
  boost::asio::awaitable<void> init_reservation_store();
  boost::asio::awaitable<void> remove_expired_reservations();
  std::vector<MeetingReservation> list_reservations() const;
  std::optional<MeetingReservation> find_reservation(const std::string& id) const;
  boost::asio::awaitable<ostrivel::Result<void, StoreError>> save_reservation(MeetingReservation r);
  boost::asio::awaitable<ostrivel::Result<void, StoreError>> update_reservation(MeetingReservation r);
  boost::asio::awaitable<ostrivel::Result<void, StoreError>> delete_reservation(std::string id);

  // "resv-{ms}" / "tpl-{ms}" of the current millisecond, or the next one no earlier id of that
  // prefix has taken: two creations in one millisecond never share an id.
  std::string next_id(std::string_view prefix);
  // Marks the millisecond of an id handed out earlier ("resv-1714552200000") as taken.
  void note_id(const std::string& id);

 private:
  MeetingConfig config_;
  std::shared_ptr<FeatureRegistry> registry_ = std::make_shared<FeatureRegistry>();
  std::shared_ptr<ostrivel::sdk::RoomApi> room_api_;

  // Lock order: users_mu_ before states_mu_, rooms_mu_ last.
  mutable std::mutex users_mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, ParticipantEntry>> room_users_;
  mutable std::mutex states_mu_;
  std::unordered_map<std::string, MeetingRoomState> room_states_;
  mutable std::mutex rooms_mu_;
  std::unordered_map<std::string, MeetingRoomRecord> rooms_;

  mutable std::mutex templates_mu_;
  std::vector<MeetingTemplate> templates_;
  mutable std::mutex reservations_mu_;
  std::vector<MeetingReservation> reservations_;
  mutable std::shared_mutex db_mu_;
  std::shared_ptr<ostrivel::sdk::SqlDatabase> db_;

  std::mutex ids_mu_;
  std::unordered_map<std::string, std::int64_t> last_id_ms_;
};

// The whole minutes from `start` to the clock's last instant, counted without passing the
// clock's range whichever end `start` lies near.
std::int64_t minutes_left_on_clock(std::chrono::system_clock::time_point start);
bool reservation_in_progress(const MeetingReservation& r, std::chrono::system_clock::time_point now);
bool reservation_expired(const MeetingReservation& r, std::chrono::system_clock::time_point now);
std::string participants_json(const std::vector<std::string>& participants);

// The record the room service is given for meeting rooms.
std::shared_ptr<ostrivel::sdk::RoomCallbacks> make_meeting_callbacks(std::shared_ptr<MeetingExtension> ext);

}  // namespace plugin_meeting
