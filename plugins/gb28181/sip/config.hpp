#pragma once
// One SIP identity of the GB28181 plugin, as the server runs it.
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace plugin_gb28181::sip {

enum class SipNetwork : std::uint8_t { Udp, Tcp };
enum class MediaTransport : std::uint8_t { Udp = 0, TcpPassive = 1, TcpActive = 2 };
std::string_view transport_name(MediaTransport t);  // "Udp", "TcpPassive", "TcpActive"

struct SipServerSettings {
  std::string domain = "3402000000";
  std::string domain_id = "34020000002000000001";
  std::optional<std::string> username;
  std::optional<std::string> password;
  boost::asio::ip::address_v4 lan_ip = boost::asio::ip::address_v4::loopback();
  boost::asio::ip::address_v4 wan_ip;  // 0.0.0.0: none
  std::uint16_t port = 5060;
  SipNetwork network = SipNetwork::Udp;
  std::uint16_t rtp_port_min = 10000;
  std::uint16_t rtp_port_max = 20000;
  MediaTransport media_transport = MediaTransport::Udp;
  std::uint8_t digest_retry_limit = 2;
  std::uint8_t digest_stale_retry_limit = 2;
  // How long a nonce this server hands out in a REGISTER challenge stays good.
  std::uint32_t nonce_lifetime_secs = 300;
  // Without a password: new device ids one source address may register per second (0: no
  // bound), and the devices the registry may hold before a new id is refused.
  std::uint32_t max_new_devices_per_ip = 10;
  std::size_t max_devices_without_password = 10000;
  // The share of those one source address may hold (unset: a tenth of them, at least one), so
  // that anonymous addresses cannot take every place from a camera at another.
  std::optional<std::size_t> max_devices_per_ip;
  std::size_t device_share_per_ip() const {
    return max_devices_per_ip ? *max_devices_per_ip : std::max<std::size_t>(1, max_devices_without_password / 10);
  }
  // Channels the devices may hold in all while no password is set (0: no bound), and a tenth of
  // it per source address.
  std::size_t max_channels_without_password = 100000;
  std::size_t channel_share_per_ip() const { return max_channels_without_password / 10; }
  // Media sessions that INVITEs from devices may hold at once, per device and per source address
  // (0: no bound); past either an INVITE gets 486 and the port stays free for the others.
  std::uint32_t max_sessions_per_device = 4;
  std::uint32_t max_sessions_per_ip = 16;
  // Channels one device's catalog may hold, and the SumNum it may announce (0: no bound).
  std::uint32_t max_channels_per_device = 5000;

  bool tcp() const { return network == SipNetwork::Tcp; }
  std::string_view transport_word() const { return tcp() ? "TCP" : "UDP"; }
};

}  // namespace plugin_gb28181::sip
