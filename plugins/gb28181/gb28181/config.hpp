#pragma once
// The plugin's configuration record: the switch, the SIP identities, the RTP range, the device
// time-outs, the download settings and the default media transport.
#include "sdk/config/key_table.hpp"
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sdk/config/schema.hpp"
#include "sip/config.hpp"

namespace plugin_gb28181 {

using ostrivel::Err;
using ostrivel::Result;
using sip::MediaTransport;
using sip::SipNetwork;

struct SipConfig {
  std::string domain = "3402000000";
  std::string domain_id = "34020000002000000001";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint8_t digest_retry_limit = 2;
  std::uint8_t digest_stale_retry_limit = 2;
  std::string lan_ip = "127.0.0.1";
  std::string wan_ip = "127.0.0.1";
  std::uint16_t port = 5060;
  SipNetwork network = SipNetwork::Udp;

  friend bool operator==(const SipConfig&, const SipConfig&) = default;
  // Decodes the value of the `sip` key: an array of objects or positional arrays.
  static Result<std::vector<SipConfig>, std::string> deserialize(const nlohmann::json& j);
  static nlohmann::ordered_json serialize(const std::vector<SipConfig>& list);
};

struct Gb28181Config {
  bool enable = true;
  std::vector<SipConfig> sip{SipConfig{}};
  std::uint16_t rtp_port_min = 10000;
  std::uint16_t rtp_port_max = 20000;
  std::uint64_t heartbeat_timeout = 60;
  std::uint64_t register_timeout = 300;
  std::optional<std::string> download_storage_path = std::string("./downloads");
  std::int64_t download_retention_days = 7;
  MediaTransport media_transport = MediaTransport::Udp;
  // New device ids one source address may register in a second while no SIP password is set
  // (0: no bound); past it a REGISTER gets 503.
  std::uint32_t max_new_devices_per_ip = 10;
  // Media sessions the INVITEs of one device, and of the devices at one address, may hold at once
  // (0: no bound); past either an INVITE gets 486.
  std::uint32_t max_sessions_per_device = 4;
  std::uint32_t max_sessions_per_ip = 16;
  // Channels one device's catalog may hold (and announce in SumNum); past it items are refused.
  static constexpr std::uint32_t kMaxChannelsBound = 100000;
  std::uint32_t max_channels_per_device = 5000;
  // What the media sessions devices open with their own INVITEs may hold at once while they
  // reassemble access units, in bytes, and of it the sessions of one address (0: a tenth); an
  // access unit past either is dropped whole. 0 for the total: no bound but each session's.
  static constexpr std::uint64_t kMaxDeviceMediaBytes = 1ull << 40;
  std::uint64_t max_device_media_bytes = 256ull * 1024 * 1024;
  std::uint64_t max_device_media_bytes_per_ip = 0;

  friend bool operator==(const Gb28181Config&, const Gb28181Config&) = default;
  // Any error fails the whole record; the caller keeps the defaults then.
  static Result<Gb28181Config, std::string> deserialize(const nlohmann::json& j);
  // What the start refuses of a configuration that reads (a save refuses the same): an RTP port
  // range that holds no port.
  Result<void, std::string> check() const;
  // The keys deserialize reads under, those of the `sip` entries included.
  static const ostrivel::sdk::config::KeyTable& keys();
  nlohmann::ordered_json serialize() const;
};

std::string_view media_transport_text(MediaTransport t);  // "udp", "tcp_passive", "tcp_active"

// The fifteen settings with their defaults, for the configuration centre.
ostrivel::sdk::config::PluginSchemaRecord gb28181_config_schema();

}  // namespace plugin_gb28181
