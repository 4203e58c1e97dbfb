#include "meeting/registry.hpp"

#include <mutex>

#include "base/log.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::registry"};
const ostrivel::Logger ext_log{"plugin_meeting::extension"};
}  // namespace

void FeatureRegistry::register_feature(std::shared_ptr<MeetingFeature> feature) {
  const FeatureMetadata meta = feature->metadata();
  {
    std::unique_lock l(handlers_mu_);
    for (const auto& t : meta.message_types) message_handlers_[t] = meta.id;
  }
  {
    std::unique_lock l(features_mu_);
    features_[meta.id] = std::move(feature);
  }
  log.info("Meeting feature registered feature={}", meta.id);
}

std::optional<std::string> FeatureRegistry::feature_for(const std::string& msg_type) const {
  std::shared_lock l(handlers_mu_);
  auto it = message_handlers_.find(msg_type);
  if (it == message_handlers_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<MeetingFeature> FeatureRegistry::find(const std::string& id) const {
  std::shared_lock l(features_mu_);
  auto it = features_.find(id);
  return it == features_.end() ? nullptr : it->second;
}

boost::asio::awaitable<Handled> FeatureRegistry::dispatch(std::string room_id, std::string user_id,
                                                          std::string msg_type, nlohmann::json payload) {
  std::string id;
  {
    std::shared_lock l(handlers_mu_);
    auto it = message_handlers_.find(msg_type);
    if (it == message_handlers_.end()) co_return Handled{false};
    id = it->second;
  }
  auto feature = find(id);
  if (!feature) co_return Handled{false};
  co_return co_await feature->handle_message(std::move(room_id), std::move(user_id), std::move(msg_type),
                                             std::move(payload));
}

std::vector<std::pair<std::string, std::shared_ptr<MeetingFeature>>> FeatureRegistry::snapshot() const {
  std::shared_lock l(features_mu_);
  return {features_.begin(), features_.end()};
}

boost::asio::awaitable<void> FeatureRegistry::notify_room_created(std::string room_id) {
  for (auto& [id, f] : snapshot()) {
    auto r = co_await f->on_room_create(room_id);
    if (!r) log.warn("Feature on_room_create failed feature={} room={} error={}", id, room_id, r.error().text());
  }
}

boost::asio::awaitable<void> FeatureRegistry::notify_room_destroyed(std::string room_id) {
  for (auto& [id, f] : snapshot()) {
    auto r = co_await f->on_room_destroy(room_id);
    if (!r) log.warn("Feature on_room_destroy failed feature={} room={} error={}", id, room_id, r.error().text());
  }
}

std::vector<std::string> FeatureRegistry::feature_ids() const {
  std::shared_lock l(features_mu_);
  std::vector<std::string> out;
  out.reserve(features_.size());
  for (const auto& [id, f] : features_) out.push_back(id);
  return out;
}

boost::asio::awaitable<void> dispatch_feature_message(std::shared_ptr<FeatureRegistry> registry, std::string room_id,
                                                      std::string user_id, std::string msg_type,
                                                      nlohmann::json payload) {
  auto r = co_await registry->dispatch(room_id, std::move(user_id), msg_type, std::move(payload));
  if (!r) {
    ext_log.warn("Feature message handling failed room={} error={}", room_id, r.error().text());
  } else if (r.value()) {
    ext_log.info("Feature handled message room={} msg_type={}", room_id, msg_type);
  }
}

}  // namespace plugin_meeting
