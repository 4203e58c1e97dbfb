#include "onvif/device.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include <ctime>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/strings.hpp"
#include "http_client/client.hpp"
#include "onvif/discovery.hpp"
#include "onvif/xml.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_onvif {
namespace {

const ostrivel::Logger log{"plugin_onvif::device"};

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<pugi::xml_node> body_of(pugi::xml_document& doc, std::string_view reply) {
  if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  auto env = doc.document_element();
  if (!xml::is(env, xml::kSoapEnv, "Envelope")) return std::nullopt;
  auto body = xml::child(env, xml::kSoapEnv, "Body");
  if (!body) return std::nullopt;
  return body;
}

// A camera that keeps naming another host is told of once, not on every retry or pull.
ostrivel::RepeatLog::Keyed& foreign_stream_hosts() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::minutes(10));
  return lines;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string password_digest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string input;
  input.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return base64(md, sizeof md);
}

std::string security_header(std::string_view username, std::string_view password, std::string_view nonce,
                            std::string_view created) {
  const std::string nonce64 = base64(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  return fmt::format(
      "<wsse:Security s:mustUnderstand=\"1\" "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "<wsse:UsernameToken><wsse:Username>{}</wsse:Username>"
      "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">{}</wsse:Password>"
      "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">{}</wsse:Nonce>"
      "<wsu:Created>{}</wsu:Created></wsse:UsernameToken></wsse:Security>",
      xml::escape(username), password_digest(nonce, created, password), nonce64, created);
}

std::string soap_envelope(std::string_view body, const std::optional<std::string>& username,
                          const std::optional<std::string>& password) {
  std::string header;
  if (username) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
    header = security_header(*username, password.value_or(""),
                             std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce), created);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>{}</s:Header>"
      "<s:Body>{}</s:Body></s:Envelope>",
      header, body);
}

std::optional<std::string> soap_fault(std::string_view reply) {
  pugi::xml_document doc;
  auto body = body_of(doc, reply);
  if (!body) return std::nullopt;
  auto fault = xml::child(*body, xml::kSoapEnv, "Fault");
  if (!fault) return std::nullopt;
  auto text = xml::descendant(xml::child(fault, xml::kSoapEnv, "Reason"), xml::kSoapEnv, "Text");
  std::string reason = trim(xml::text_of(text));
  return reason.empty() ? std::string("SOAP fault") : reason;
}

std::optional<std::string> parse_media_xaddr(std::string_view reply) {
  pugi::xml_document doc;
  auto body = body_of(doc, reply);
  if (!body) return std::nullopt;
  auto media = xml::descendant(*body, xml::kSchema, "Media");
  auto addr = trim(xml::text_of(xml::child(media, xml::kSchema, "XAddr")));
  if (addr.empty()) return std::nullopt;
  return addr;
}

std::vector<std::string> parse_profile_tokens(std::string_view reply) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  auto body = body_of(doc, reply);
  if (!body) return out;
  auto resp = xml::child(*body, xml::kMedia, "GetProfilesResponse");
  for (auto p : resp.children())
    if (xml::is(p, xml::kMedia, "Profiles") && *p.attribute("token").value()) out.emplace_back(p.attribute("token").value());
  return out;
}

std::optional<std::string> parse_stream_uri(std::string_view reply) {
  pugi::xml_document doc;
  auto body = body_of(doc, reply);
  if (!body) return std::nullopt;
  auto resp = xml::child(*body, xml::kMedia, "GetStreamUriResponse");
  auto uri = trim(xml::text_of(xml::child(xml::child(resp, xml::kMedia, "MediaUri"), xml::kSchema, "Uri")));
  if (uri.empty()) return std::nullopt;
  return uri;
}

bool same_host(std::string_view a, std::string_view b) {
  a = unbracketed(a);
  b = unbracketed(b);
  boost::system::error_code ea, eb;
  const auto x = boost::asio::ip::make_address(std::string(a), ea);
  const auto y = boost::asio::ip::make_address(std::string(b), eb);
  if (!ea && !eb) return x == y;
  if (!ea || !eb) return false;
  return ostrivel::base::ascii_iequals(a, b);
}

std::optional<CameraStreamUri> stream_uri_on_own_host(std::string_view uri, std::string_view camera_host) {
  if (uri.rfind("rtsp://", 0) != 0) return std::nullopt;
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  // As the puller will read it: the encoded text, so that "c%61m" is not taken for "cam".
  const std::string named = parsed->host_type() == boost::urls::host_type::ipv6
                                ? std::string(parsed->encoded_host_address())
                                : std::string(parsed->encoded_host());
  if (same_host(named, camera_host)) return CameraStreamUri{std::string(uri), std::nullopt};
  boost::urls::url own(*parsed);
  own.set_host_address(unbracketed(camera_host));
  return CameraStreamUri{std::string(own.buffer()), named};
}

OnvifDevice::OnvifDevice(std::string ip, std::uint16_t port, std::optional<std::string> username,
                         std::optional<std::string> password)
    : ip_(std::move(ip)), port_(port), username_(std::move(username)), password_(std::move(password)) {}

std::optional<std::string> OnvifDevice::media_url() const {
  std::lock_guard lock(mu_);
  return media_url_;
}

bool OnvifDevice::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string OnvifDevice::service_url() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}/onvif/device_service", ip_, port_)
            : fmt::format("http://{}:{}/onvif/device_service", ip_, port_);
}

boost::asio::awaitable<ostrivel::Result<std::string, std::string>> OnvifDevice::exchange(
    ostrivel::http_client::HttpClient& http, std::string url, std::string body, std::chrono::milliseconds timeout,
    ostrivel::async::CancellationToken cancel) {
  ostrivel::http_client::OutgoingRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
  request.body = soap_envelope(body, username_, password_);
  request.has_body = true;
  request.options.timeout = timeout;
  request.options.connect_timeout = timeout;
  request.options.max_body_bytes = 1024 * 1024;
  // The body holds the camera's login: it goes to the camera's own service, never where a
  // redirect points.
  request.options.follow_redirects = false;
  auto r = co_await http.send(std::move(request), std::move(cancel));
  if (!r) co_return ostrivel::Err{std::move(r).error()};
  auto reply = std::move(r).value();
  if (auto fault = soap_fault(reply.body)) co_return ostrivel::Err{fmt::format("SOAP fault: {}", *fault)};
  if (reply.status != 200) co_return ostrivel::Err{fmt::format("HTTP status {}", reply.status)};
  co_return std::move(reply.body);
}

boost::asio::awaitable<ostrivel::Result<std::string, std::string>> OnvifDevice::ask_stream_uri(
    ostrivel::http_client::HttpClient& http, std::chrono::milliseconds timeout, ostrivel::async::CancellationToken cancel) {
  auto caps = co_await exchange(http, service_url(),
                                "<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
                                "<tds:Category>All</tds:Category></tds:GetCapabilities>",
                                timeout, cancel);
  if (!caps) co_return ostrivel::Err{"GetCapabilities: " + caps.error()};
  // The media service is asked where the camera says it is, on the camera's own host only.
  std::string media = service_url();
  if (auto x = parse_media_xaddr(caps.value())) {
    auto hp = url_host_port(*x);
    if (hp && same_host(hp->host, ip_) && x->rfind("http", 0) == 0) media = *x;
  }
  auto profiles = co_await exchange(http, media, "<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>",
                                    timeout, cancel);
  if (!profiles) co_return ostrivel::Err{"GetProfiles: " + profiles.error()};
  auto tokens = parse_profile_tokens(profiles.value());
  if (tokens.empty()) co_return ostrivel::Err{std::string("GetProfiles: no media profile")};
  {
    std::lock_guard lock(mu_);
    profiles_ = tokens;
  }
  auto uri = co_await exchange(
      http, media,
      fmt::format("<trt:GetStreamUri xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                  "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:StreamSetup>"
                  "<tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>"
                  "</trt:StreamSetup><trt:ProfileToken>{}</trt:ProfileToken></trt:GetStreamUri>",
                  xml::escape(tokens.front())),
      timeout, cancel);
  if (!uri) co_return ostrivel::Err{"GetStreamUri: " + uri.error()};
  auto u = parse_stream_uri(uri.value());
  auto own = u ? stream_uri_on_own_host(*u, ip_) : std::nullopt;
  if (!own) co_return ostrivel::Err{std::string("GetStreamUri: no RTSP URI in the reply")};
  if (own->foreign_host) {
    const std::string where = fmt::format("{}:{}", ip_, port_);
    // The camera wrote the host: no longer in the log than a host name can be.
    const std::string named = own->foreign_host->substr(0, 253);
    if (foreign_stream_hosts().first(where, "stream URI on another host"))
      log.warn("ONVIF device {} named a stream URI on another host ({}), not used; pulling from the device's own host: {}",
               where, named, ostrivel::sdk::mask_url_secrets(own->uri));
  }
  co_return std::move(own->uri);
}

boost::asio::awaitable<ostrivel::Result<void, std::string>> OnvifDevice::connect(ostrivel::http_client::HttpClient& http,
                                                                                std::chrono::milliseconds timeout,
                                                                                ostrivel::async::CancellationToken cancel) {
  const std::string where = fmt::format("{}:{}", ip_, port_);
  log.info("Connecting to ONVIF device: {}", where);
  auto uri = co_await ask_stream_uri(http, timeout, std::move(cancel));
  std::lock_guard lock(mu_);
  if (uri) {
    media_url_ = std::move(uri).value();
    connected_ = true;
    log.info("Connected to ONVIF device: {}", where);
    co_return ostrivel::Result<void, std::string>{};
  }
  log.warn("ONVIF request to {} failed: {}", where, uri.error());
  const bool v6 = ip_.find(':') != std::string::npos;
  media_url_ = v6 ? fmt::format("rtsp://[{}]:554/stream1", ip_) : fmt::format("rtsp://{}:554/stream1", ip_);
  connected_ = true;
  log.info("Connected to ONVIF device (fallback mode): {}", where);
  co_return ostrivel::Result<void, std::string>{};
}

}  // namespace plugin_onvif
