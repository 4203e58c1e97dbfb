#include "onvif/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <vector>

#include "base/async/select.hpp"
#include "base/log.hpp"

namespace plugin_onvif {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_onvif::server"};

asio::awaitable<void> announce_loop(std::vector<std::pair<std::string, OnvifAnnouncement>> snapshot, HelloTarget target,
                                    std::uint32_t interval, ostrivel::async::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto bind_ip = asio::ip::make_address_v4(target.bind_address, ec);
  if (ec) {
    log.error("WS-Discovery error: Failed to bind WS-Discovery socket: {}", ec.message());
    co_return;
  }
  const auto group = asio::ip::make_address_v4(target.group, ec);
  if (ec) {
    log.error("WS-Discovery error: Failed to join multicast: {}", ec.message());
    co_return;
  }
  asio::ip::udp::socket sock(ex);
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.bind({bind_ip, target.bind_port}, ec);
  if (ec) {
    log.error("WS-Discovery error: Failed to bind WS-Discovery socket: {}", ec.message());
    co_return;
  }
  const auto local = sock.local_endpoint(ec);
  log.info("WS-Discovery listening on {}:{}", local.address().to_string(), local.port());
  const bool multicast = group.is_multicast();
  if (multicast) {
    sock.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4::any()), ec);
    if (ec) {
      log.error("WS-Discovery error: Failed to join multicast: {}", ec.message());
      co_return;
    }
  }
  const asio::ip::udp::endpoint dest{group, target.port};
  while (!stop.is_cancelled()) {
    for (const auto& [key, a] : snapshot) {
      const std::string hello = build_hello(a, random_uuid());
      boost::system::error_code sec;
      co_await sock.async_send_to(asio::buffer(hello), dest, asio::redirect_error(asio::use_awaitable, sec));
      if (!sec) log.debug("Broadcasted WS-Discovery Hello for {}", key);
    }
    auto nap = ostrivel::async::sleep_for(std::chrono::seconds(interval == 0 ? 1 : interval));
    auto cancelled = stop.cancelled();
    co_await ostrivel::async::first_of(std::move(nap), std::move(cancelled));
  }
  // Stopped: the group is left at once rather than when the socket happens to be released.
  if (multicast) sock.set_option(asio::ip::multicast::leave_group(group, asio::ip::address_v4::any()), ec);
}

}  // namespace

std::string build_hello(const OnvifAnnouncement& a, std::string_view message_uuid) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      "               xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
      "               xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
      "               xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\n"
      "  <soap:Header>\n"
      "    <wsa:MessageID>urn:uuid:{0}</wsa:MessageID>\n"
      "    <wsa:RelatesTo>urn:uuid:{1}</wsa:RelatesTo>\n"
      "    <wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>\n"
      "    <wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello</wsa:Action>\n"
      "    <d:AppSequence InstanceId=\"1\" MessageNumber=\"1\"/>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n"
      "    <d:Hello>\n"
      "      <wsa:EndpointReference>\n"
      "        <wsa:Address>urn:uuid:{1}</wsa:Address>\n"
      "      </wsa:EndpointReference>\n"
      "      <d:Types>tds:Device</d:Types>\n"
      "      <d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/location/country/china "
      "onvif://www.onvif.org/name/{2}</d:Scopes>\n"
      "      <d:XAddrs>http://{3}:{4}/onvif/device_service</d:XAddrs>\n"
      "      <d:MetadataVersion>1</d:MetadataVersion>\n"
      "    </d:Hello>\n"
      "  </soap:Body>\n"
      "</soap:Envelope>",
      message_uuid, a.endpoint, a.name, a.ip, a.port);
}

OnvifServer::OnvifServer(ServerSettings settings, HelloTarget target)
    : settings_(settings), target_(std::move(target)) {}

void OnvifServer::announce(std::string key, OnvifAnnouncement a) {
  std::lock_guard lock(mu_);
  table_[std::move(key)] = std::move(a);
}

asio::awaitable<void> OnvifServer::start(ostrivel::async::CancellationToken token) {
  if (running_.exchange(true)) co_return;
  log.info("Starting ONVIF Server");
  if (settings_.discovery_enabled) {
    std::vector<std::pair<std::string, OnvifAnnouncement>> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot.assign(table_.begin(), table_.end());
      loop_ = token.child();
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, ostrivel::async::on_strand(announce_loop(std::move(snapshot), target_, settings_.discovery_interval, loop_)),
                   asio::detached);
  }
  log.info("ONVIF Server started on port {}", settings_.service_port);
}

void OnvifServer::stop() {
  running_ = false;
  {
    std::lock_guard lock(mu_);
    loop_.cancel();
  }
  log.info("WS-Discovery stopped");
  log.info("ONVIF Server stopped");
}

}  // namespace plugin_onvif
