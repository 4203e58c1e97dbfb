#pragma once
// The seven built-in meeting features. Each keeps its per-room state behind a lock of its own,
// held only for the map operation; none waits while holding it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meeting/feature.hpp"

namespace ostrivel::sdk::http {
struct BodyShape;
}

namespace plugin_meeting {

struct TranscriptSegment {
  std::string id;
  std::string user_id;
  std::optional<std::string> user_name;
  std::string text;
  std::uint64_t timestamp_secs = 0;
  float confidence = 0;
  std::string language;
};
// A segment from an object (members by name) or an array of its seven values.
std::optional<TranscriptSegment> read_segment(const nlohmann::json& v);
// The room message of a type whose data carries segments, for the one check a parsed value can
// no longer make: a segment giving one of its own members twice is no segment. None for the
// other types.
const ostrivel::sdk::http::BodyShape* segment_message_shape(std::string_view type);
// A list of segments; none when the value is not an array or one element is not a segment.
std::optional<std::vector<TranscriptSegment>> read_segments(const nlohmann::json& v);

// ---- agenda
enum class AgendaStatus : std::uint8_t { Pending, InProgress, Completed, Skipped };
struct AgendaItem {
  std::string id;
  std::string title;
  std::uint32_t duration_mins = 0;
  std::optional<std::string> description;
  std::optional<std::string> presenter;
  AgendaStatus status = AgendaStatus::Pending;
  std::string notes;
};
std::optional<AgendaItem> read_agenda_item(const nlohmann::json& v);

class AgendaFeature final : public MeetingFeature {
 public:
  AgendaFeature();
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<std::size_t> agenda_size(const std::string& room) const;
  std::optional<std::uint64_t> position(const std::string& room) const;

 private:
  mutable std::mutex agendas_mu_;
  std::unordered_map<std::string, std::vector<AgendaItem>> agendas_;
  mutable std::mutex index_mu_;
  std::unordered_map<std::string, std::uint64_t> current_index_;
};

// ---- timer
class TimerFeature final : public MeetingFeature {
 public:
  struct RoomTimer {
    std::optional<std::string> agenda_item_id;
    std::chrono::seconds duration{0};
    std::chrono::steady_clock::duration elapsed{0};
    std::optional<std::chrono::steady_clock::time_point> started_at;
    bool running = false;
  };
  TimerFeature();
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<RoomTimer> timer(const std::string& room) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomTimer> rooms_;
};

// ---- transcript
class TranscriptFeature final : public MeetingFeature {
 public:
  // Segments kept per room; the oldest go first, so a long meeting cannot grow without end.
  static constexpr std::size_t kMaxSegments = 10000;
  enum class State : std::uint8_t { Idle, Active, Stopped };
  struct RoomTranscript {
    std::optional<std::uint64_t> started_at;
    std::vector<TranscriptSegment> segments;
    std::string language = "zh-CN";
    State status = State::Idle;
  };
  TranscriptFeature();
  boost::asio::awaitable<Done> initialize(FeatureConfig config) override;
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<RoomTranscript> transcript(const std::string& room) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomTranscript> rooms_;
  bool use_cli_tool_ = false;
};

// ---- summary
class SummaryFeature final : public MeetingFeature {
 public:
  SummaryFeature();
  boost::asio::awaitable<Done> initialize(FeatureConfig config) override;
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<std::size_t> transcript_size(const std::string& room) const;

 private:
  struct RoomSummary {
    std::optional<std::string> summary;
    std::vector<TranscriptSegment> transcript;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomSummary> rooms_;
  bool auto_generate_ = true;
};

// ---- task extraction
enum class TaskStatus : std::uint8_t { Open, InProgress, Completed, Cancelled };
struct ExtractedTask {
  std::string id;
  std::string description;
  TaskStatus status = TaskStatus::Open;
};
class TaskExtractionFeature final : public MeetingFeature {
 public:
  TaskExtractionFeature();
  boost::asio::awaitable<Done> initialize(FeatureConfig config) override;
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<std::size_t> transcript_size(const std::string& room) const;

 private:
  struct RoomTasks {
    std::vector<ExtractedTask> tasks;
    std::vector<TranscriptSegment> transcript;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomTasks> rooms_;
  bool auto_extract_ = true;
};

// ---- recording
class RecordingFeature final : public MeetingFeature {
 public:
  enum class State : std::uint8_t { Recording, Paused, Stopped };
  struct RoomRecording {
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> paused_at;
    std::string file_path;
    std::uint64_t paused_secs = 0;
    State state = State::Recording;
  };
  RecordingFeature();
  boost::asio::awaitable<Done> initialize(FeatureConfig config) override;
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<RoomRecording> recording(const std::string& room) const;

 private:
  void start_recording(const std::string& room);
  std::string output_dir_ = "/tmp/recordings";
  bool auto_start_ = false;
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomRecording> rooms_;
};

// ---- lobby
class LobbyFeature final : public MeetingFeature {
 public:
  enum class EntryStatus : std::uint8_t { Waiting, Admitted, Rejected };
  struct RoomLobby {
    std::unordered_map<std::string, EntryStatus> waiting;
    bool enabled = false;
    bool auto_admit = false;
  };
  LobbyFeature();
  boost::asio::awaitable<Handled> handle_message(std::string room, std::string user, std::string type,
                                                 nlohmann::json payload) override;
  boost::asio::awaitable<Done> on_room_create(std::string room) override;
  boost::asio::awaitable<Done> on_room_destroy(std::string room) override;
  std::vector<FeatureRoute> routes() const override;
  std::optional<RoomLobby> lobby(const std::string& room) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, RoomLobby> rooms_;
};

// Unix seconds now; 0 before 1970.
std::uint64_t unix_secs_now();

}  // namespace plugin_meeting
