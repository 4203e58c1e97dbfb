#pragma once
// The meeting features of the plugin: which feature takes which room message type, and the room
// notifications every feature hears. Entries are shared, so a feature replaced while a call runs
// lives until that call ends.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "meeting/feature.hpp"

namespace plugin_meeting {

class FeatureRegistry {
 public:
  void register_feature(std::shared_ptr<MeetingFeature> feature);
  boost::asio::awaitable<Handled> dispatch(std::string room_id, std::string user_id, std::string msg_type,
                                           nlohmann::json payload);
  boost::asio::awaitable<void> notify_room_created(std::string room_id);
  boost::asio::awaitable<void> notify_room_destroyed(std::string room_id);
  std::vector<std::string> feature_ids() const;
  std::shared_ptr<MeetingFeature> find(const std::string& id) const;
  // The id of the feature a message type goes to, if any.
  std::optional<std::string> feature_for(const std::string& msg_type) const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<MeetingFeature>>> snapshot() const;

  mutable std::shared_mutex features_mu_;
  std::unordered_map<std::string, std::shared_ptr<MeetingFeature>> features_;
  mutable std::shared_mutex handlers_mu_;
  std::unordered_map<std::string, std::string> message_handlers_;
};

// The task a feature message runs in: dispatch, then one log line for a handled or failed message.
boost::asio::awaitable<void> dispatch_feature_message(std::shared_ptr<FeatureRegistry> registry, std::string room_id,
                                                      std::string user_id, std::string msg_type,
                                                      nlohmann::json payload);

}  // namespace plugin_meeting
