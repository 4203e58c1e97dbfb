/*
 * Keeps platforms and their channel lists in two maps, each behind its own shared mutex, so that
 * readers run side by side and a writer runs alone. A platform has to be added before a channel
 * can be. Its channel list comes into being with the first channel and stays, empty, once the last
 * one is removed. Listings are copies, so callers hold nothing of the maps after the locks are
 * gone.
 */
#include "platform/platform_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "gb28181/time.hpp"

namespace plugin_gb28181 {
namespace {
const ostrivel::Logger kLog{"plugin_gb28181::platform"};
}

nlohmann::json PlatformChannel::to_json() const {
  return nlohmann::json{{"platform_id", platform_id},
                        {"channel_id", channel_id},
                        {"channel_name", channel_name},
                        {"device_id", device_id},
                        {"is_shared", is_shared},
                        {"shared_at", shared_at ? nlohmann::json(*shared_at) : nlohmann::json()}};
}

std::string PlatformManager::add_platform(Platform p, std::int64_t unix_seconds) {
  std::unique_lock lock(platforms_mu_);
  std::string base = fmt::format("platform_{}", unix_seconds);
  std::string id = base;
  // Probed under the exclusive lock, so two adds in one second cannot pick the same id: after
  // platform_1700000000 comes platform_1700000000_2, then _3.
  for (int n = 2; platforms_.count(id); ++n) id = fmt::format("{}_{}", base, n);
  p.id = id;
  // Logged before the move below takes the name out of p.
  kLog.info("Platform added: {} ({})", id, p.name);
  platforms_.emplace(id, std::move(p));
  return id;
}

std::vector<PlatformWithChannels> PlatformManager::list_platforms() {
  std::shared_lock a(platforms_mu_);
  std::shared_lock b(channels_mu_);
  std::vector<PlatformWithChannels> out;
  for (const auto& [id, p] : platforms_) {
    auto it = channels_.find(p.id);
    out.push_back({p, it == channels_.end() ? std::vector<PlatformChannel>{} : it->second});
  }
  return out;
}

// Nothing for an id that never had a channel, an empty list for one whose channels were all
// removed.
std::optional<std::vector<PlatformChannel>> PlatformManager::get_channels(const std::string& platform_id) {
  std::shared_lock lock(channels_mu_);
  auto it = channels_.find(platform_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

Result<void, Gb28181Error> PlatformManager::add_channel(PlatformChannel c) {
  {
    // Released before channels_mu_ is taken. The answer still holds then, because platforms are
    // added here but not erased.
    std::shared_lock lock(platforms_mu_);
    if (!platforms_.count(c.platform_id)) return Err(Gb28181Error::platform_not_found(c.platform_id));
  }
  // Copied for the log line, since c is moved into the list before it.
  auto platform_id = c.platform_id, channel_id = c.channel_id;
  {
    std::unique_lock lock(channels_mu_);
    // Creates the list on first use; a new list has no duplicate, so the channel always goes in.
    auto& list = channels_[c.platform_id];
    if (std::any_of(list.begin(), list.end(), [&](const PlatformChannel& x) { return x.channel_id == c.channel_id; }))
      return Err(Gb28181Error::already_exists(fmt::format("Channel {} in platform {}", c.channel_id, c.platform_id)));
    list.push_back(std::move(c));
  }
  kLog.info("Channel added to platform {}: {}", platform_id, channel_id);
  return {};
}

Result<void, Gb28181Error> PlatformManager::remove_channel(const std::string& platform_id, const std::string& channel_id) {
  {
    std::unique_lock lock(channels_mu_);
    auto it = channels_.find(platform_id);
    if (it == channels_.end()) return Err(Gb28181Error::platform_not_found(platform_id));
    auto n = std::erase_if(it->second, [&](const PlatformChannel& x) { return x.channel_id == channel_id; });
    if (n == 0) return Err(Gb28181Error::channel_not_found(channel_id, "platform " + platform_id));
  }
  kLog.info("Channel {} removed from platform {}", channel_id, platform_id);
  return {};
}

Result<void, Gb28181Error> PlatformManager::set_channel_shared(const std::string& platform_id,
                                                               const std::string& channel_id, bool shared) {
  std::unique_lock lock(channels_mu_);
  auto it = channels_.find(platform_id);
  if (it == channels_.end()) return Err(Gb28181Error::platform_not_found(platform_id));
  auto c = std::find_if(it->second.begin(), it->second.end(),
                        [&](const PlatformChannel& x) { return x.channel_id == channel_id; });
  if (c == it->second.end()) return Err(Gb28181Error::channel_not_found(channel_id, "platform " + platform_id));
  c->is_shared = shared;
  // Sharing a channel again renews the time; unsharing clears it, which to_json shows as null.
  if (shared) c->shared_at = now_rfc3339();
  else c->shared_at.reset();
  kLog.info("Channel {} shared status changed to {} for platform {}", channel_id, shared ? "true" : "false", platform_id);
  return {};
}

}  // namespace plugin_gb28181
