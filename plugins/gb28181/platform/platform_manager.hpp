#pragma once
// Upper platforms and the device channels shared with each of them, in memory only.
// Nothing registers with a platform or sends it media; the registry only holds the data.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "gb28181/error.hpp"

namespace plugin_gb28181 {

using ostrivel::Err;
using ostrivel::Result;

struct Platform {
  std::string id;
  std::string name;
  std::string server_id, server_domain, server_ip;
  std::uint16_t server_port = 5060;
  std::string local_id;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> username;
  std::optional<std::string> password;  // never shown in listings or logs
  std::string protocol = "UDP";
  bool auto_register = true;
  std::uint32_t register_interval = 3600;
  std::uint32_t heartbeat_interval = 60;
  std::string status = "created";
  std::string created_at;
};

struct PlatformChannel {
  std::string platform_id, channel_id, channel_name, device_id;
  bool is_shared = true;
  std::optional<std::string> shared_at;
  nlohmann::json to_json() const;
};

struct PlatformWithChannels {
  Platform platform;
  std::vector<PlatformChannel> channels;
};

class PlatformManager {
 public:
  explicit PlatformManager(std::chrono::seconds heartbeat_timeout) : heartbeat_timeout_(heartbeat_timeout) {}

  // Stores the platform under "platform_{unix seconds}", made unique with a suffix when that
  // id is taken already; answers the id.
  std::string add_platform(Platform p, std::int64_t unix_seconds);
  std::vector<PlatformWithChannels> list_platforms();
  std::optional<std::vector<PlatformChannel>> get_channels(const std::string& platform_id);
  Result<void, Gb28181Error> add_channel(PlatformChannel c);
  Result<void, Gb28181Error> remove_channel(const std::string& platform_id, const std::string& channel_id);
  Result<void, Gb28181Error> set_channel_shared(const std::string& platform_id, const std::string& channel_id,
                                                bool shared);

 private:
  std::chrono::seconds heartbeat_timeout_;
  std::shared_mutex platforms_mu_;  // taken before channels_mu_ whenever both are held
  std::map<std::string, Platform> platforms_;
  std::shared_mutex channels_mu_;
  std::map<std::string, std::vector<PlatformChannel>> channels_;
};

}  // namespace plugin_gb28181
