#pragma once
// One ONVIF camera: its address and login, and what the SOAP exchanges told of it (profiles and
// the RTSP URL of the first profile).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"

namespace ostrivel::http_client {
class HttpClient;
}

namespace plugin_onvif {

// The WS-Security UsernameToken header of a request: PasswordDigest =
// Base64(SHA-1(nonce + created + password)), with the nonce sent Base64-encoded.
std::string password_digest(std::string_view nonce, std::string_view created, std::string_view password);
std::string security_header(std::string_view username, std::string_view password, std::string_view nonce,
                            std::string_view created);
// A SOAP 1.2 envelope around `body`, with the security header when a user name is given.
std::string soap_envelope(std::string_view body, const std::optional<std::string>& username,
                          const std::optional<std::string>& password);

// The SOAP fault's reason, or none for a reply that is not a fault.
std::optional<std::string> soap_fault(std::string_view reply);
std::optional<std::string> parse_media_xaddr(std::string_view capabilities_reply);
std::vector<std::string> parse_profile_tokens(std::string_view profiles_reply);
std::optional<std::string> parse_stream_uri(std::string_view stream_uri_reply);

// Whether two hosts of URLs are one: addresses by their value ("::1" and "[0::1]"), names without
// regard to case.
bool same_host(std::string_view a, std::string_view b);

// The stream a camera's GetStreamUri names, to be pulled with the camera's login: only from the
// camera's own host. A URI on another host (an address the camera has behind NAT, a name, or a
// host of someone else) is pulled from the camera's own host with the port and path it named, so
// that nothing is sent to the other host. None for a URI that is not rtsp:// with a host.
struct CameraStreamUri {
  std::string uri;                          // what is pulled
  std::optional<std::string> foreign_host;  // the host the camera named, when not its own
};
std::optional<CameraStreamUri> stream_uri_on_own_host(std::string_view uri, std::string_view camera_host);

class OnvifDevice {
 public:
  OnvifDevice(std::string ip, std::uint16_t port, std::optional<std::string> username,
              std::optional<std::string> password);

  // Asks the camera for its capabilities, profiles and stream URI; when an exchange fails the
  // RTSP URL falls back to port 554 of the camera. Each exchange is bounded by `timeout`. Every
  // request, and the RTSP URL, go to the camera's own host only.
  boost::asio::awaitable<ostrivel::Result<void, std::string>> connect(ostrivel::http_client::HttpClient& http,
                                                                     std::chrono::milliseconds timeout,
                                                                     ostrivel::async::CancellationToken cancel);

  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  std::optional<std::string> media_url() const;
  bool connected() const;
  std::string service_url() const;

 private:
  boost::asio::awaitable<ostrivel::Result<std::string, std::string>> exchange(ostrivel::http_client::HttpClient& http,
                                                                            std::string url, std::string body,
                                                                            std::chrono::milliseconds timeout,
                                                                            ostrivel::async::CancellationToken cancel);
  boost::asio::awaitable<ostrivel::Result<std::string, std::string>> ask_stream_uri(
      ostrivel::http_client::HttpClient& http, std::chrono::milliseconds timeout, ostrivel::async::CancellationToken cancel);

  std::string ip_;
  std::uint16_t port_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  mutable std::mutex mu_;
  std::optional<std::string> media_url_;
  std::vector<std::string> profiles_;
  bool connected_ = false;
};

}  // namespace plugin_onvif
