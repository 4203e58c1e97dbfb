#pragma once
// A meeting feature: an optional function of meeting rooms (lobby, timer, agenda, ...) that keeps
// its own per-room state, answers the room messages of its own types and hears of rooms being
// created and destroyed. State lives in memory only.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/http/method.hpp"

namespace plugin_meeting {

struct FeatureMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> dependencies;  // kept for the descriptions only
  std::vector<std::string> message_types;
  bool enabled = true;
};

enum class FeatureStatus : std::uint8_t { Created = 0, Initialized = 1, Running = 2, Stopped = 3 };

struct FeatureError {
  enum class Kind : std::uint8_t {
    InitializationFailed,
    InvalidConfiguration,
    InvalidState,
    OperationFailed,
    DependencyMissing
  };
  Kind kind = Kind::OperationFailed;
  std::string detail;

  static FeatureError invalid_configuration(std::string d) { return {Kind::InvalidConfiguration, std::move(d)}; }
  static FeatureError invalid_state(std::string d) { return {Kind::InvalidState, std::move(d)}; }
  static FeatureError operation_failed(std::string d) { return {Kind::OperationFailed, std::move(d)}; }
  // "Operation failed: <detail>" and the like.
  std::string text() const;
};

// A route a feature describes; nothing serves these.
struct FeatureRoute {
  std::string path;
  std::string handler;
  ostrivel::sdk::http::HttpMethod method = ostrivel::sdk::http::HttpMethod::Get;
};

// Whether the message was the feature's to handle, or why it failed.
using Handled = ostrivel::Result<bool, FeatureError>;
using Done = ostrivel::Result<void, FeatureError>;
using FeatureConfig = std::map<std::string, nlohmann::json>;

class MeetingFeature {
 public:
  explicit MeetingFeature(FeatureMetadata m) : metadata_(std::move(m)) {}
  virtual ~MeetingFeature() = default;

  const FeatureMetadata& metadata() const { return metadata_; }
  const std::string& id() const { return metadata_.id; }
  virtual boost::asio::awaitable<Done> initialize(FeatureConfig config);
  boost::asio::awaitable<Done> start();
  boost::asio::awaitable<Done> stop();
  FeatureStatus status() const { return status_; }

  virtual boost::asio::awaitable<Handled> handle_message(std::string room_id, std::string user_id,
                                                         std::string msg_type, nlohmann::json payload) = 0;
  virtual boost::asio::awaitable<Done> on_room_create(std::string room_id);
  virtual boost::asio::awaitable<Done> on_room_destroy(std::string room_id) = 0;
  virtual std::vector<FeatureRoute> routes() const = 0;
  boost::asio::awaitable<Handled> hook();

 protected:
  FeatureStatus status_ = FeatureStatus::Created;

 private:
  FeatureMetadata metadata_;
};

}  // namespace plugin_meeting
