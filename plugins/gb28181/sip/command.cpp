// Requests the server sends to a registered device on its own initiative.
#include <fmt/format.h>

#include "base/log.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181::sip {

namespace asio = boost::asio;
using VoidResult = Result<void, MediaError>;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::sip::command"};

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// Shorter ids are kept whole: "34020000001320000001" gives "1320000001", while "123" stays "123".
std::string last_ten(std::string_view s) { return std::string(s.size() > 10 ? s.substr(s.size() - 10) : s); }

// Describes media this server wants to receive, so setup names the server's own side: passive
// waits for the device to connect, active connects to it. The y line carries the ssrc that
// send_invite also returns to its caller.
std::string invite_sdp(MediaTransport t, const std::string& ip, std::uint16_t port, const std::string& ssrc) {
  std::string out = fmt::format("v=0\r\no=- 0 0 IN IP4 {}\r\ns=Play\r\nc=IN IP4 {}\r\nt=0 0\r\n", ip, ip);
  if (t == MediaTransport::Udp) {
    out += fmt::format("m=video {} RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny={}\r\nf=v/2/4///a///\r\n", port, ssrc);
  } else {
    out += fmt::format("m=video {} TCP/RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=setup:{}\r\na=connection:new\r\n"
                       "y={}\r\nf=v/2/4///a///\r\n",
                       port, t == MediaTransport::TcpPassive ? "passive" : "active", ssrc);
  }
  return out;
}

std::int64_t unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// One session id ties the parts together: it is the Call-ID on the wire, the key of the reserved
// RTP port and the key in invites_. Success means the INVITE was sent; the media session is
// created in invite_ok when the device's 200 arrives.
asio::awaitable<Result<InviteResult, MediaError>> SipServer::send_invite(std::string device_id,
                                                                         std::optional<std::string> channel_id,
                                                                         MediaTransport transport) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  std::string source = channel_id ? *channel_id : device_id;
  auto session_id = new_session_id(device_id);
  // Without an RTP handler the INVITE still goes out and names this fixed port.
  std::uint16_t port = 5000;
  if (services_.rtp) {
    auto a = co_await services_.rtp->allocate_port(session_id, transport);
    if (!a) co_return Err(MediaError::internal("Failed to allocate RTP port: " + a.error().to_string()));
    port = *a;
  }
  auto ssrc = "0" + last_ten(source);
  auto media_ip = co_await resolve_media_ip(dev->sip_addr);
  auto sdp = invite_sdp(transport, media_ip, port, ssrc);
  auto subject = fmt::format("{},{},0", source, settings_.domain_id);
  auto text = build_invite_request(settings_, device_id, dev->sip_addr, channel_id, session_id, sdp, subject);
  kLog.info("Sending INVITE to device {} for channel {}, RTP port: {}, transport {}, media_ip: {}, ssrc: {}", device_id,
            opt_text(channel_id), port, transport_name(transport), media_ip, ssrc);
  kLog.debug("GB28181 INVITE SDP for device {}:\n{}", device_id, sdp);
  std::string stream_path = channel_id ? fmt::format("gb28181/{}/{}", device_id, *channel_id) : fmt::format("gb28181/{}", device_id);
  {
    // The record has to be stored before sending: the 200 may be handled while send_request is
    // awaited, and invite_ok drops an answer it finds no record for. The block ends the lock
    // before the co_await, so it is not held across a suspension.
    std::lock_guard lock(mu_);
    invites_[session_id] = InviteRecord{device_id, channel_id, stream_path, false};
  }
  // Read now because the text is moved into send_request.
  auto size = text.size();
  auto r = co_await send_request(dev->sip_addr, std::move(text), session_id, "INVITE");
  if (!r) {
    {
      std::lock_guard lock(mu_);
      invites_.erase(session_id);
    }
    // The caller never learns this session id, so nobody else could give the port back.
    if (services_.rtp) co_await services_.rtp->release_session(session_id);
    // A network error gets a prefix naming the request; other kinds pass through as they are.
    co_return Err(r.error().kind() == MediaError::Kind::Network ? MediaError::network("Failed to send INVITE: " + r.error().text())
                                                                : r.error());
  }
  kLog.debug("Sent INVITE to device {}: {} bytes", device_id, size);
  co_return InviteResult{session_id, ssrc, stream_path};
}

// Picks the session to end from the registry, sends BYE under its Call-ID and cleans up through
// end_session. Without a channel, a session on any channel of the device qualifies. If sending
// fails the session stays registered, so the command can be repeated.
asio::awaitable<VoidResult> SipServer::send_bye(std::string device_id, std::optional<std::string> channel_id) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  std::shared_ptr<SessionRegistry> store = services_.sessions ? services_.sessions : local_sessions_;
  std::optional<MediaSession> chosen;
  for (auto& s : store->sessions()) {
    // Sessions in state 3 do not count as active here.
    if (s.device_id != device_id || s.state == 3) continue;
    if (channel_id && s.channel_id != channel_id) continue;
    // Keeps the most recently active match, and on equal times the later one in the list. With
    // activity at 10, 30 and 20 seconds the second is taken.
    if (!chosen || s.last_activity >= chosen->last_activity) chosen = s;
  }
  if (!chosen) {
    co_return Err(MediaError::session(
        fmt::format("No active session found for device={} channel={}", device_id, opt_text(channel_id))));
  }
  std::string target = channel_id ? *channel_id : device_id;
  auto addr = endpoint_text(dev->sip_addr);
  auto lan = settings_.lan_ip.to_string();
  // The fixed CSeq 2 follows the 1 that build_invite_request gave the INVITE of the same Call-ID.
  auto text = fmt::format(
      "BYE sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};branch=z9hG4bK{}\r\nFrom: <sip:{}@{}>;tag={}\r\nTo: <sip:{}@{}>\r\n"
      "Call-ID: {}\r\nCSeq: {} BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      target, addr, settings_.transport_word(), lan, settings_.port, random_hex(), settings_.domain_id, lan, random_hex(),
      target, addr, chosen->call_id, 2);
  kLog.info("Sending BYE to device {} for channel {}", device_id, opt_text(channel_id));
  auto size = text.size();
  auto r = co_await send_request(dev->sip_addr, std::move(text), chosen->call_id, "BYE");
  if (!r) {
    co_return Err(r.error().kind() == MediaError::Kind::Network ? MediaError::network("Failed to send BYE: " + r.error().text())
                                                                : r.error());
  }
  kLog.debug("Sent BYE to device {}: {} bytes", device_id, size);
  co_await end_session(store, *chosen, "after BYE");
  co_return VoidResult{};
}

asio::awaitable<VoidResult> SipServer::send_message(std::string device_id, std::string body) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  auto text = build_sip_message_request(settings_, device_id, dev->sip_addr, body);
  // The builder makes the Call-ID itself, so it is read back from the text, before the text is
  // moved away. send_request needs it because handle_response looks our requests up by Call-ID.
  auto call_id = SipMessage::parse(text).value().header("call-id").value_or("");
  auto size = text.size();
  auto r = co_await send_request(dev->sip_addr, std::move(text), call_id, "MESSAGE");
  if (!r) {
    co_return Err(r.error().kind() == MediaError::Kind::Network ? MediaError::network("Failed to send MESSAGE: " + r.error().text())
                                                                : r.error());
  }
  kLog.debug("Sent MESSAGE to device {}: {} bytes", device_id, size);
  co_return VoidResult{};
}

// Success says that the query was sent, not that the channels are known: the catalog comes later
// as a MESSAGE from the device and goes through handle_message.
asio::awaitable<VoidResult> SipServer::query_catalog(std::string device_id) {
  auto sn = next_sn();
  auto body = fmt::format("<?xml version=\"1.0\"?>\n<Query>\n  <CmdType>Catalog</CmdType>\n  <SN>{}</SN>\n  <DeviceID>{}</DeviceID>\n</Query>",
                          sn, device_id);
  kLog.info("Querying catalog for {}", device_id);
  co_return co_await send_message(std::move(device_id), std::move(body));
}

// Wraps an RTSP-style command in a SIP INFO under the Call-ID of a playback session. The device
// must be in the registry; whether call_id belongs to a running session is not checked here.
asio::awaitable<VoidResult> SipServer::send_playback_control(std::string device_id, std::string call_id,
                                                             PlaybackControl control) {
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return Err(MediaError::device("Device not found: " + device_id));
  // This number goes into the RTSP text and is separate from the SIP CSeq, which is fixed at 20
  // below.
  auto cseq = unix_secs();
  std::string body, name;
  switch (control.kind) {
    case PlaybackControl::Kind::Pause:
      body = fmt::format("PAUSE RTSP/1.0\r\nCSeq: {}\r\nPauseTime: now\r\n", cseq);
      name = "Pause";
      break;
    case PlaybackControl::Kind::Resume:
      body = fmt::format("PLAY RTSP/1.0\r\nCSeq: {}\r\nRange: npt=now-\r\n", cseq);
      name = "Resume";
      break;
    case PlaybackControl::Kind::Seek:
      // Resume and Seek both use PLAY and differ in Range: "now-" continues where playback stands,
      // while position 90 gives "npt=90-".
      body = fmt::format("PLAY RTSP/1.0\r\nCSeq: {}\r\nRange: npt={}-\r\n", cseq, control.position);
      name = fmt::format("Seek({})", control.position);
      break;
    case PlaybackControl::Kind::Speed:
      // The scale is sent with six decimals, so 2 becomes 2.000000, while the name for the log
      // shows one.
      body = fmt::format("PLAY RTSP/1.0\r\nCSeq: {}\r\nScale: {:.6f}\r\n", cseq, control.scale);
      name = fmt::format("Speed({:.1f})", control.scale);
      break;
  }
  auto lan = settings_.lan_ip.to_string();
  auto text = fmt::format(
      "INFO sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};branch=z9hG4bK{}\r\nFrom: <sip:{}@{}>\r\nTo: <sip:{}@{}>\r\n"
      "Call-ID: {}\r\nCSeq: {} INFO\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: {}\r\n\r\n{}",
      device_id, endpoint_text(dev->sip_addr), settings_.transport_word(), lan, settings_.port, random_hex(),
      settings_.domain_id, lan, device_id, dev->sip_addr.address().to_string(), call_id, 20, body.size(), body);
  kLog.info("Sending playback control {} to device {} session {}", name, device_id, call_id);
  co_return co_await send_request(dev->sip_addr, std::move(text), call_id, "INFO");
}

}  // namespace plugin_gb28181::sip
