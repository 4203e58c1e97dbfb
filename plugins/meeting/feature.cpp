/*
 * Supplies the texts of feature errors and the default lifecycle of MeetingFeature, whose steps
 * only record a status and succeed.
 */
#include "meeting/feature.hpp"

#include <fmt/format.h>

namespace plugin_meeting {

// An InvalidState error with detail x reads "Invalid state: x"; a kind outside the enumerators
// gives the bare detail.
std::string FeatureError::text() const {
  switch (kind) {
    case Kind::InitializationFailed: return fmt::format("Initialization failed: {}", detail);
    case Kind::InvalidConfiguration: return fmt::format("Invalid configuration: {}", detail);
    case Kind::InvalidState: return fmt::format("Invalid state: {}", detail);
    case Kind::OperationFailed: return fmt::format("Operation failed: {}", detail);
    case Kind::DependencyMissing: return fmt::format("Dependency missing: {}", detail);
  }
  return detail;
}

// The config is ignored here. An override has to set status_ itself, as RecordingFeature's does.
boost::asio::awaitable<Done> MeetingFeature::initialize(FeatureConfig) {
  status_ = FeatureStatus::Initialized;
  co_return Done{};
}
boost::asio::awaitable<Done> MeetingFeature::start() {
  status_ = FeatureStatus::Running;
  co_return Done{};
}
boost::asio::awaitable<Done> MeetingFeature::stop() {
  status_ = FeatureStatus::Stopped;
  co_return Done{};
}
boost::asio::awaitable<Done> MeetingFeature::on_room_create(std::string) { co_return Done{}; }
boost::asio::awaitable<Handled> MeetingFeature::hook() { co_return Handled{false}; }

}  // namespace plugin_meeting
