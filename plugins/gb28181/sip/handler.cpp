// Request dispatch (REGISTER, MESSAGE, INVITE, ACK, BYE), the answers to this server's own
// requests, and the queries that follow a registration.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/async/fault.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181::sip {

namespace asio = boost::asio;
using asio::use_awaitable;
using VoidResult = Result<void, MediaError>;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::sip::handler"};

// A REGISTER is sent at will by any address: its line is written once per address, then counted.
ostrivel::RepeatLog::Keyed& register_lines() {
  // Built on first use and shared by every SipServer in the process, so two servers hearing from
  // one address keep one record of it.
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

// An INVITE too: its lines (and its refusals) once per address and kind, then counted.
ostrivel::RepeatLog::Keyed& invite_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
// Counts INVITEs refused for a session bound since the process started, across servers; the 403
// refusals are not included. It is atomic because it is raised without a lock.
std::atomic<std::uint64_t> g_invites_refused{0};

// BYEs, MESSAGEs from an address that is not the device's, and SIP responses can be sent at will
// by anyone (a response needs no request of ours to arrive): their lines once per address and
// kind, then counted.
ostrivel::RepeatLog::Keyed& peer_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

// What take_device_call says of an INVITE whose Call-ID is a call of another device or address.
constexpr std::string_view kAnotherDevicesCall = "another device's call";

// A device names its own Call-ID: its media session gets an id no call of ours can have.
std::string device_call_session(std::string_view call_id) { return fmt::format("device-invite:{}", call_id); }

// Looks for a method in a CSeq value without regard to case: "1 Invite" names INVITE. The method
// argument must be upper case, since just the header text is converted. An empty CSeq names
// nothing.
bool names(std::string_view cseq, std::string_view method) {
  std::string up(cseq);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.find(method) != std::string::npos;
}

// Answers a device's INVITE: the server will receive on ip and port, and it lists the same four
// payload types whatever the device offered.
std::string invite_answer_sdp(const std::string& ip, std::uint16_t port, const std::string& ssrc) {
  return fmt::format(
      "v=0\r\no=- 0 0 IN IP4 {}\r\ns=Play\r\nc=IN IP4 {}\r\nt=0 0\r\nm=video {} RTP/AVP 96 97 98 99\r\na=recvonly\r\n"
      "a=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\na=rtpmap:99 H265/90000\r\ny={}\r\n",
      ip, ip, port, ssrc);
}

// The error code is taken and ignored, so a cancelled timer ends the wait early instead of
// throwing into the caller.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}
}  // namespace

// If the request lacks a header the answer must copy, nothing is sent and the error goes back to
// the caller. extra needs its own CRLF.
asio::awaitable<VoidResult> SipServer::reply(const SipMessage& req, std::uint16_t code, std::string_view reason, bool tag,
                                             const Endpoint& src, const ReplyPath& p, std::string_view extra) {
  auto text = build_response(req, code, reason, tag, extra);
  if (!text) co_return Err(text.error());
  co_return co_await send_response(*text, src, p);
}

// Takes its arguments by value so that they live in this coroutine's frame; the handlers hold
// references to them across their own suspensions. A message with neither a method nor a status
// code is logged and ignored.
asio::awaitable<VoidResult> SipServer::dispatch(SipMessage msg, Endpoint source, ReplyPath path) {
  if (!msg.method) {
    if (msg.status_code) co_return co_await handle_response(msg, source);
    kLog.debug("Unhandled SIP method: None");
    co_return VoidResult{};
  }
  switch (*msg.method) {
    case SipMethod::Register: co_return co_await handle_register(msg, source, path);
    case SipMethod::Message: co_return co_await handle_message(msg, source, path);
    case SipMethod::Invite: co_return co_await handle_invite(msg, source, path);
    case SipMethod::Bye: co_return co_await handle_bye(msg, source, path);
    case SipMethod::Ack:
      kLog.debug("Received ACK from {}", endpoint_text(source));
      co_return VoidResult{};
    default:
      kLog.debug("Unhandled SIP method: Some({})", method_name(*msg.method));
      co_return VoidResult{};
  }
}

// The checks run in a fixed order: digest, then whether another address holds the id, then room
// for a new device. After these the sender's own entry is touched, by removal for Expires 0 or by
// storing the new record. The follow-up queries start once the 200 has been sent.
asio::awaitable<VoidResult> SipServer::handle_register(const SipMessage& m, const Endpoint& src, const ReplyPath& p) {
  if (register_lines().first(src.address().to_string(), "register")) kLog.info("Handling REGISTER from {}", endpoint_text(src));
  auto id = m.device_id();
  if (!id) co_return Err(id.error());
  std::uint32_t expires = 3600;
  // A malformed Expires (-1, "abc", 1e300) counts as the default hour, as SIP has it.
  if (auto e = m.header("expires")) expires = parse_unsigned<std::uint32_t>(*e).value_or(3600);

  if (settings_.password) {
    auto outcome = verify_request_digest(m, "REGISTER", settings_.domain, *settings_.password, nonces_);
    // Any outcome but Ok is answered with a fresh challenge. Invalid is logged as well. Stale is
    // passed on in the challenge, which tells the device that a new nonce is enough and its
    // password was not at fault.
    if (outcome != AuthOutcome::Ok) {
      if (outcome == AuthOutcome::Invalid) {
        std::lock_guard l(refusals_mu_);
        refusals_.warn(kLog, "REGISTER from {} ({}) failed digest authentication", *id, endpoint_text(src));
      }
      auto challenge = make_challenge(settings_.domain, nonces_, outcome == AuthOutcome::Stale);
      co_return co_await reply(m, 401, "Unauthorized", true, src, p, fmt::format("WWW-Authenticate: {}\r\n", challenge));
    }
  }

  auto existing = services_.devices->get_device(*id);
  auto now = std::chrono::steady_clock::now();
  // Applies while the old registration runs: with Expires 3600, another address is refused for an
  // hour after the last REGISTER and accepted afterwards. The port is not compared, so the same
  // host may come back from another one. With a password set, the digest has already proved the
  // device and it may move at once.
  if (!settings_.password && existing && existing->sip_addr.address() != src.address() &&
      now < existing->registration_expires) {
    // Without a password the address is all that speaks for a device: a live registration is
    // not moved (nor ended) from elsewhere, or anyone could take a camera's id and its video.
    {
      std::lock_guard l(refusals_mu_);
      refusals_.warn(kLog, "REGISTER for device {} from {} refused: it is registered from {} until that registration expires",
                     *id, endpoint_text(src), endpoint_text(existing->sip_addr));
    }
    co_return co_await reply(m, 403, "Forbidden", true, src, p);
  }

  // A REGISTER with Expires 0 for an unknown id takes no place in the registry, so it skips the
  // admission check.
  if (!existing && expires != 0 && !settings_.password && !new_device_allowed(*id, src))
    co_return co_await reply(m, 503, "Service Unavailable", true, src, p, "Retry-After: 1\r\n");

  if (expires == 0) {
    const bool line = device_lines_.first(src.address().to_string(), "unregistering");
    if (line) kLog.info("Device {} unregistering", *id);
    services_.devices->remove_device(*id);
    // An empty id undoes the link between connection and device that the registration path below
    // sets.
    if (p.tcp) p.tcp->set_device({});
    auto r = co_await reply(m, 200, "OK", true, src, p);
    if (!r) co_return r;
    if (line) kLog.info("Device {} unregistered successfully", *id);
    co_return VoidResult{};
  }

  auto call_id = m.header("call-id");
  if (!call_id) co_return Err(MediaError::protocol("Missing Call-ID header"));
  GbDevice d;
  if (existing) {
    // A renewal starts from the stored record, so what was learned about the device, such as its
    // model, survives; the fields set below are replaced.
    d = *existing;
  } else {
    d.name = "Device_" + *id;
    d.manufacturer = d.model = d.firmware = "Unknown";
  }
  d.device_id = *id;
  d.call_id = *call_id;
  // An operator's choice stored for the device outlives its registrations.
  if (!d.media_transport) d.media_transport = co_await services_.devices->stored_preference(*id);
  // The source of the REGISTER becomes the address our requests go to, and handle_message,
  // handle_invite and handle_bye compare later senders with it.
  d.sip_addr = src;
  d.learned_transport = p.tcp ? "tcp_passive" : "udp";
  // now was read before the wait for the stored preference, so that wait does not lengthen the
  // registration.
  d.registration_expires = now + std::chrono::seconds(expires);
  d.status = DeviceStatus::Registering;
  // Stored before the 200 goes out, because a device may send its first MESSAGE as soon as it has
  // the answer, and handle_message refuses ids the registry does not hold.
  services_.devices->register_device(std::move(d));
  if (p.tcp) p.tcp->set_device(*id);
  auto r = co_await reply(m, 200, "OK", true, src, p);
  if (!r) co_return r;
  if (device_lines_.first(src.address().to_string(), "registered"))
    kLog.info("Device {} registered successfully (expires={}s)", *id, expires);
  if (post_register_allowed(*id)) {
    spawn_post_registration(*id, src);
  } else {
    kLog.debug("Skip post-registration queries for {} due to debounce window", *id);
  }
  co_return VoidResult{};
}

// Runs for ids not yet in the registry while no password is set. It tests the address's share,
// then its rate, then the total, and stops at the first refusal.
bool SipServer::new_device_allowed(const std::string& device_id, const Endpoint& src) {
  // Anybody may name any id from any address (a spoofed one too): a new id makes a device row and
  // brings three requests of ours to that address, so an address gets a few a second, and the
  // registry a bounded number in all. A configured password lifts both: its digest proves the
  // device.
  const auto mine = services_.devices->held_by(src.address());
  // A share of 0 turns this bound off. With the default settings it is 10000 / 10 = 1000, so an
  // address that already holds 1000 devices is refused the next one.
  if (const auto share = settings_.device_share_per_ip(); share && mine.devices >= share) {
    std::lock_guard l(refusals_mu_);
    refusals_.warn(kLog, "REGISTER for new device {} from {} refused: {} devices are registered from that address without a password",
                   device_id, endpoint_text(src), settings_.device_share_per_ip());
    return false;
  }
  if (!new_devices_.allow(src.address(), std::chrono::steady_clock::now())) {
    std::lock_guard l(refusals_mu_);
    refusals_.warn(kLog, "REGISTER for new device {} from {} refused: more than {} new devices a second from that address",
                   device_id, endpoint_text(src), settings_.max_new_devices_per_ip);
    return false;
  }
  // Last, so that no device leaves for a newcomer refused anyway. A full registry makes room from
  // the address that holds the most, never from one that holds less than the newcomer's: however
  // many addresses fill it, a camera at another one registers.
  if (services_.devices->device_count() >= settings_.max_devices_without_password &&
      !services_.devices->make_room(src.address(), HoldingKind::Devices,
                                    [this](const std::string& id) { return device_busy(id); })) {
    std::lock_guard l(refusals_mu_);
    refusals_.warn(kLog, "REGISTER for new device {} from {} refused: {} devices are registered without a password",
                   device_id, endpoint_text(src), settings_.max_devices_without_password);
    return false;
  }
  return true;
}

// Given to make_room as its test for devices with something in progress: a call they made, an
// invitation of ours or a media session in any state. mu_ is taken here and released before the
// session registry is asked.
bool SipServer::device_busy(const std::string& device_id) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [media, call] : device_calls_)
      if (call.device_id == device_id) return true;
    for (const auto& [call_id, invite] : invites_)
      if (invite.device_id == device_id) return true;
  }
  if (services_.sessions)
    for (const auto& s : services_.sessions->sessions())
      if (s.device_id == device_id) return true;
  return false;
}

// Lets the queries after a registration start at most once in three seconds per device. Allowed at
// second 0, a try at 2 is refused and one at 3 passes. A refusal leaves the stored time alone, so
// frequent REGISTERs cannot put the queries off for good.
bool SipServer::post_register_allowed(const std::string& device_id) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = post_register_debounce_.find(device_id);
  // now is read before the lock, so another thread may have stored a later time meanwhile; that
  // counts as inside the window too.
  if (it != post_register_debounce_.end() && (now < it->second || now - it->second < std::chrono::seconds(3))) return false;
  post_register_debounce_[device_id] = now;
  return true;
}

// Starts a background coroutine and returns at once. The captured shared_ptr keeps the server
// alive through the waits, and device_id and source are copies because the REGISTER handler may
// have finished by then.
void SipServer::spawn_post_registration(std::string device_id, Endpoint source) {
  if (device_lines_.first(source.address().to_string(), "lan ip"))
    kLog.info("Will use lan_ip={} for SIP messages to device {}", settings_.lan_ip.to_string(), device_id);
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), device_id, source]() -> asio::awaitable<void> {
        // The waits spread the three requests: REGISTER at about 0.5 s, DeviceInfo at 1 s and
        // Catalog at 1.5 s, plus the time the sends take.
        co_await sleep_for(std::chrono::milliseconds(500));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string call_id = fmt::format("reg_{}_{}", ms, random_hex());
        // Goes out without credentials and with CSeq 1. If the device answers 401,
        // answer_register_challenge repeats it under the same Call-ID with CSeq 2.
        auto text = build_register_request(self->settings_, self->settings_.tcp(), source, call_id, 1, std::nullopt);
        const std::string from = source.address().to_string();
        if (self->device_lines_.first(from, "sending register"))
          kLog.info("Sending REGISTER to device {} to register SIP server", device_id);
        auto size = text.size();
        auto r = co_await self->send_request(source, std::move(text), call_id, "REGISTER");
        if (!r) {
          if (self->device_lines_.first(from, "register not sent"))
            kLog.warn("Failed to send REGISTER to device {}: {}", device_id, r.error().to_string());
        } else {
          kLog.debug("Sent REGISTER to device {}: {} bytes", device_id, size);
        }
        co_await sleep_for(std::chrono::milliseconds(500));
        co_await self->send_device_query(device_id, "DeviceInfo", 1);
        co_await sleep_for(std::chrono::milliseconds(500));
        co_await self->send_device_query(device_id, "Catalog", 2);
      },
      ostrivel::async::report_faults("SIP registration of " + device_id));
}

// Asks the registry for the address at send time, so a device that moved during the waits is
// queried at its new address and one that left is skipped silently. Failures end in the log, as
// the background caller has nobody to report to.
asio::awaitable<void> SipServer::send_device_query(const std::string& device_id, std::string_view cmd_type,
                                                   std::uint32_t cseq) {
  auto sn = next_sn();
  auto tag = uuid_hex();
  auto branch = uuid_hex();
  auto body = fmt::format("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n<CmdType>{}</CmdType>\n<SN>{}</SN>\n"
                          "<DeviceID>{}</DeviceID>\n</Query>",
                          cmd_type, sn, device_id);
  auto dev = services_.devices->get_device(device_id);
  if (!dev) co_return;
  auto call_id = uuid_hex();
  auto addr = endpoint_text(dev->sip_addr);
  auto lan = settings_.lan_ip.to_string();
  auto text = fmt::format(
      "MESSAGE sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};rport;branch=z9hG4bK{}\r\nFrom: <sip:{}@{}:{}>;tag={}\r\n"
      "To: <sip:{}@{}>\r\nMax-Forwards: 70\r\nCall-ID: {}\r\nCSeq: {} MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
      "Content-Length: {}\r\n\r\n{}",
      device_id, addr, settings_.transport_word(), lan, settings_.port, branch, settings_.domain_id, lan, settings_.port,
      tag, device_id, addr, call_id, cseq, body.size(), body);
  kLog.debug("Sending {} query:\n{}", cmd_type, text);
  const auto to = dev->sip_addr;
  auto r = co_await send_request(to, std::move(text), call_id, "MESSAGE");
  // A query follows every registration: its line once per address and kind, then counted.
  if (!r) {
    if (device_lines_.first(to.address().to_string(), fmt::format("query {} not sent", cmd_type)))
      kLog.warn("Failed to send {} query to {}: {}", cmd_type, device_id, r.error().to_string());
  } else if (device_lines_.first(to.address().to_string(), fmt::format("query {} sent", cmd_type))) {
    kLog.info("Sent {} query to device {}", cmd_type, device_id);
  }
}

// The 200 comes last: if manscdp_dispatch fails, its error is returned and no SIP answer is sent
// here.
asio::awaitable<VoidResult> SipServer::handle_message(const SipMessage& m, const Endpoint& src, const ReplyPath& p) {
  auto id = m.device_id();
  if (!id) co_return Err(id.error());
  auto dev = services_.devices->get_device(*id);
  // Tested before mark_online, so that a MESSAGE from elsewhere cannot mark the device online. An
  // unknown id passes this test and gets the 404 further down.
  if (dev && dev->sip_addr.address() != src.address()) {
    // Anyone can write a device id into From; only the registered address speaks for it.
    if (peer_lines().first(src.address().to_string(), "message not registered here"))
      kLog.warn("MESSAGE for device {} from {} does not come from its registered address {}", *id, endpoint_text(src),
                endpoint_text(dev->sip_addr));
    co_return co_await reply(m, 403, "Forbidden", true, src, p);
  }
  // Only REGISTER (with the password when one is set) makes a device or moves it: a MESSAGE
  // names its sender in From, which anyone can write, so an id the registry does not hold
  // (dropped after its silence, or lost with a restart) is not taken from whoever sends it.
  const bool known = services_.devices->mark_online(*id);
  if (!known) {
    {
      std::lock_guard l(refusals_mu_);
      refusals_.warn(kLog, "MESSAGE from unregistered device {} at {} refused: the device must register", *id,
                     endpoint_text(src));
    }
    co_return co_await reply(m, 404, "Device Not Found", true, src, p);
  }
  kLog.debug("MESSAGE body from device {} (first 500 chars): {}", *id, std::string_view(m.body).substr(0, 500));
  auto r = co_await manscdp_dispatch(*id, m.body, src);
  if (!r) co_return r;
  co_return co_await reply(m, 200, "OK", false, src, p);
}

// Reserves a place for a call the device makes. nullopt means accepted, whether new or repeated;
// otherwise the text says what stood in the way. handle_invite logs that text and compares it with
// kAnotherDevicesCall to choose between 403 and 486.
std::optional<std::string_view> SipServer::take_device_call(const std::string& media_id, const std::string& device_id,
                                                             const Endpoint& src) {
  std::lock_guard lock(mu_);
  // Forgets calls whose port the RTP handler no longer holds, so that ended media does not count
  // against the bounds. The call being asked about is kept, since its record decides below whether
  // this is a repeat.
  if (services_.rtp)
    std::erase_if(device_calls_, [&](const auto& e) { return e.first != media_id && !services_.rtp->port_of(e.first); });
  if (auto it = device_calls_.find(media_id); it != device_calls_.end()) {
    // The same INVITE again keeps the port it has; another device naming that Call-ID gets
    // nothing of that call (its port, the media sent there).
    if (it->second.device_id == device_id && it->second.source == src.address()) return std::nullopt;
    return kAnotherDevicesCall;
  }
  // The comparisons add 1 or 0. With the default of 4 per device, four recorded calls make the
  // fifth INVITE fail; a limit of 0 switches that bound off.
  std::uint32_t of_device = 0, of_source = 0;
  for (const auto& [id, call] : device_calls_) {
    of_device += call.device_id == device_id;
    of_source += call.source == src.address();
  }
  if (settings_.max_sessions_per_device && of_device >= settings_.max_sessions_per_device)
    return "max_sessions_per_device";
  if (settings_.max_sessions_per_ip && of_source >= settings_.max_sessions_per_ip) return "max_sessions_per_ip";
  // However many addresses call, their INVITEs leave half of the media range to the server's own
  // sessions (live view, playback, downloads).
  if (device_calls_.size() >= device_call_share()) return "the devices' share of the media ports";
  // Stored under the same lock as the counting, so two INVITEs handled at once cannot both take
  // the last place.
  device_calls_.emplace(media_id, DeviceCall{device_id, src.address()});
  return std::nullopt;
}

// Removes the record alone. The RTP port is given back separately through release_session, which
// is awaited outside this lock.
void SipServer::drop_device_call(const std::string& media_id) {
  std::lock_guard lock(mu_);
  device_calls_.erase(media_id);
}

// Answers a call that a registered device starts: it checks the sender, takes a place and a port,
// then sends a 200 whose SDP names that port. The failure paths after that give back what was
// taken.
asio::awaitable<VoidResult> SipServer::handle_invite(const SipMessage& m, const Endpoint& src, const ReplyPath& p) {
  const std::string source = src.address().to_string();
  if (invite_lines().first(source, "invite")) kLog.info("Handling INVITE from {}", endpoint_text(src));
  auto id = m.device_id();
  if (!id) co_return Err(id.error());
  auto dev = services_.devices->get_device(*id);
  if (!dev) co_return co_await reply(m, 404, "Device Not Found", true, src, p);
  if (dev->sip_addr.address() != src.address()) {
    if (invite_lines().first(source, "not registered here"))
      kLog.warn("INVITE for device {} from {} does not come from its registered address", *id, endpoint_text(src));
    co_return co_await reply(m, 403, "Forbidden", true, src, p);
  }
  auto call_id = m.require_header("call-id");
  if (!call_id) co_return Err(call_id.error());
  // build_response needs these headers too. Checking them now makes a malformed INVITE fail before
  // a place and a port are taken for it.
  for (const char* h : {"from", "to", "via", "cseq"}) {
    auto r = m.require_header(h);
    if (!r) co_return Err(r.error());
  }
  const std::string media_id = device_call_session(*call_id);
  std::uint16_t port = settings_.rtp_port_min;
  if (services_.rtp) {
    if (auto bound = take_device_call(media_id, *id, src)) {
      if (*bound == kAnotherDevicesCall) {
        if (invite_lines().first(source, *bound))
          kLog.warn("INVITE for device {} from {} refused: its Call-ID {} is another device's call", *id,
                    endpoint_text(src), *call_id);
        co_return co_await reply(m, 403, "Forbidden", true, src, p);
      }
      const auto refused = ++g_invites_refused;
      if (invite_lines().first(source, *bound))
        kLog.warn("INVITE for device {} from {} refused: its media sessions are at {} ({} INVITEs refused for the "
                  "bounds so far)",
                  *id, endpoint_text(src), *bound, refused);
      co_return co_await reply(m, 486, "Busy Here", true, src, p);
    }
    // No session record will name this call's device: its media is taken from where the INVITE came.
    auto a = co_await services_.rtp->allocate_port_from(media_id, settings_.media_transport, src.address());
    // The place was taken before the port was known, so it is freed here. The device gets a 503
    // and the allocation error still goes back to the caller.
    if (!a) {
      drop_device_call(media_id);
      if (invite_lines().first(source, "no port"))
        kLog.error("Failed to allocate RTP port: {}", a.error().to_string());
      auto r = co_await reply(m, 503, "Service Unavailable", true, src, p);
      if (!r) co_return r;
      co_return Err(a.error());
    }
    port = *a;
  } else {
    kLog.warn("RTP handler not set, using default port");
  }
  // The offer is parsed for the log alone. An unreadable SDP does not refuse the call, because the
  // answer is the same either way.
  if (!m.body.empty()) {
    auto sdp = gb_sdp_parse(m.body);
    if (sdp) {
      if (invite_lines().first(source, "offer"))
        kLog.info("Parsed incoming INVITE SDP: device_ip={}, port={}, ssrc={}", sdp->ip, sdp->port, sdp->ssrc);
    } else {
      kLog.debug("Could not parse SDP from incoming INVITE: {}", sdp.error().to_string());
    }
  }
  // Builds the y value from the Call-ID: underscores go, and the last ten characters follow a 0.
  // "12_3456789012" becomes "123456789012", then "3456789012", then "03456789012".
  std::string digits;
  for (char c : *call_id) {
    if (c != '_') digits.push_back(c);
  }
  std::string ssrc = "0" + (digits.size() > 10 ? digits.substr(digits.size() - 10) : digits);
  auto sdp = invite_answer_sdp(settings_.lan_ip.to_string(), port, ssrc);
  auto text = build_response(m, 200, "OK", true, {}, "application/sdp", sdp);
  // Awaited as a statement of its own: GCC 12 destroys the result of a co_await in one arm of a
  // conditional expression twice.
  VoidResult r{};
  if (text) {
    r = co_await send_response(*text, src, p);
  } else {
    r = Err(text.error());
  }
  // Covers a response that could not be built as well as one that could not be sent.
  if (!r && services_.rtp) {  // nobody will send to it
    drop_device_call(media_id);
    co_await services_.rtp->release_session(media_id);
  }
  co_return r;
}

// Two kinds of call end here. Sessions from our own INVITEs are stored under the plain Call-ID,
// while calls the device made are in device_calls_ under the prefixed id, so the second lookup
// runs when the first finds nothing.
asio::awaitable<VoidResult> SipServer::handle_bye(const SipMessage& m, const Endpoint& src, const ReplyPath& p) {
  const std::string source = src.address().to_string();
  if (peer_lines().first(source, "bye")) kLog.info("Handling BYE from {}", endpoint_text(src));
  auto call_id = m.require_header("call-id");
  if (!call_id) co_return Err(call_id.error());
  std::shared_ptr<SessionRegistry> store = services_.sessions ? services_.sessions : local_sessions_;
  auto session = store->get_session(*call_id);
  if (!session) {
    // A call the device made itself ends with its port; otherwise nothing of that call is left
    // here (ended already, or never ours), and the device may hang up.
    const std::string media_id = device_call_session(*call_id);
    bool own = false;
    {
      std::lock_guard lock(mu_);
      auto it = device_calls_.find(media_id);
      if (it != device_calls_.end() && it->second.source == src.address()) {
        device_calls_.erase(it);
        own = true;
      }
    }
    // own carries the finding out of the locked block, so that the port is released without
    // holding mu_ across the co_await.
    if (own && services_.rtp) co_await services_.rtp->release_session(media_id);
    co_return co_await reply(m, 200, "OK", false, src, p);
  }
  auto dev = services_.devices->get_device(session->device_id);
  if (!dev || dev->sip_addr.address() != src.address()) {
    if (peer_lines().first(source, "bye not from the device"))
      kLog.warn("BYE for session {} from {} does not come from its device", *call_id, endpoint_text(src));
    co_return co_await reply(m, 403, "Forbidden", false, src, p);
  }
  // Answered before the teardown: if the 200 cannot be sent, the session stays and a repeated BYE
  // finds it again.
  auto r = co_await reply(m, 200, "OK", false, src, p);
  if (!r) co_return r;
  co_await end_session(store, *session, "on BYE");
  co_return VoidResult{};
}

// Shared by send_bye and handle_bye. A failed removal is logged and does not stop the rest: the
// stream, the invitation record and the RTP port are still given up. after is wording for the log.
asio::awaitable<void> SipServer::end_session(const std::shared_ptr<SessionRegistry>& store, const MediaSession& s,
                                             std::string_view after) {
  auto removed = co_await store->remove_session(s.call_id);
  if (!removed) kLog.warn("Failed to terminate session {} {}: {}", s.call_id, after, removed.error().to_string());
  if (s.publisher && services_.streams) services_.streams->unpublish(s.stream_path);
  {
    std::lock_guard lock(mu_);
    // With the record gone, a late or repeated 200 for this call is dropped by invite_ok instead
    // of setting the session up again.
    invites_.erase(s.call_id);
  }
  if (services_.rtp) co_await services_.rtp->release_session(s.call_id);
}

// Sorts an answer by status code and CSeq method once it is matched to a request of ours. dispatch
// calls this for messages with a status code, which the dereference relies on.
asio::awaitable<VoidResult> SipServer::handle_response(const SipMessage& m, const Endpoint& src) {
  auto code = *m.status_code;
  auto cseq = m.header("cseq").value_or("");
  if (peer_lines().first(src.address().to_string(), "response"))
    kLog.info("Handling SIP response: {} {} (CSeq: {})", code, m.uri, cseq);
  auto call_id = m.header("call-id");
  auto sent = call_id ? sent_request(*call_id) : std::nullopt;
  if (!sent || sent->target.address() != src.address()) {
    // Not an answer to anything we asked this peer: it gets no say in our state.
    kLog.debug("Ignoring SIP response {} from {}: no request of ours with that Call-ID went there", code, endpoint_text(src));
    co_return VoidResult{};
  }
  if (auto vias = m.header_all("via"); !vias.empty()) learn_public_ip_from_via(vias.front());
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(*call_id); it != pending_.end()) {
      waiter = it->second;
      // Taken out under the lock, so a waiter gets one response; a later one for the same Call-ID
      // goes through the branches below.
      pending_.erase(it);
    }
  }
  if (waiter) {
    // The waiter is filled on the server's executor, with a copy of the message because m may be
    // gone when the posted function runs. The response is stored before the timer is cancelled, so
    // that it is in place when the waiting side wakes.
    asio::post(ex_, [waiter, copy = m] {
      waiter->response = copy;
      waiter->timer.cancel();
    });
    kLog.debug("Delivered response to pending request (call_id={})", *call_id);
    // A 200 to an INVITE still needs its ACK and its session, so it goes on; other answers are
    // finished once the waiter has them.
    if (!(code == 200 && names(cseq, "INVITE"))) co_return VoidResult{};
  }
  if (code >= 100 && code < 200) {
    kLog.debug("Received provisional response {} from {}", code, endpoint_text(src));
  } else if (code == 200 && names(cseq, "INVITE")) {
    kLog.info("Received 200 OK for INVITE from {}", endpoint_text(src));
    co_return co_await invite_ok(m, src);
  } else if (code == 200 && names(cseq, "REGISTER")) {
    std::lock_guard lock(mu_);
    digest_retry_counts_.erase(*call_id);
    digest_stale_retry_counts_.erase(*call_id);
    kLog.debug("Received 200 OK for REGISTER from {}", endpoint_text(src));
  } else if (code == 200) {
    kLog.debug("Received 200 OK for non-INVITE request");
  } else if (code == 401) {
    kLog.warn("Received 401 Unauthorized from {}", endpoint_text(src));
    // The CSeq is text from the peer, so the method of the stored request must be REGISTER as well
    // before credentials are computed.
    if (names(cseq, "REGISTER") && sent->method == "REGISTER") co_await answer_register_challenge(m, src);
  } else if (code >= 300 && names(cseq, "INVITE")) {
    // This branch stands ahead of those for 404 and 487, so an INVITE answered with either one
    // reaches invite_refused.
    kLog.warn("Received {} for INVITE from {}", code, endpoint_text(src));
    co_await invite_refused(*call_id, code);
  } else if (code == 404) {
    kLog.warn("Received 404 Not Found from {}", endpoint_text(src));
  } else if (code == 487) {
    kLog.info("Received 487 Request Terminated from {}", endpoint_text(src));
  } else {
    kLog.debug("Received unhandled response {} from {}", code, endpoint_text(src));
  }
  co_return VoidResult{};
}

// Repeats a challenged REGISTER with digest credentials, under the same Call-ID so that the retry
// counters still apply. Problems end in the log and the REGISTER is then not repeated.
asio::awaitable<void> SipServer::answer_register_challenge(const SipMessage& m, const Endpoint& src) {
  auto fail = [&](const std::string& text) {
    kLog.warn("Failed to handle REGISTER digest challenge from {}: {}", endpoint_text(src), MediaError::protocol(text).to_string());
  };
  auto call_id = *m.header("call-id");
  std::string username = settings_.username.value_or(settings_.domain_id);
  if (!settings_.password) {
    fail("Received REGISTER 401 but SIP password is not configured");
    co_return;
  }
  auto ch = gb_digest_parse(m);
  if (!ch) {
    kLog.warn("REGISTER digest challenge invalid: peer={}, call_id={}, reason={}, raw_challenge={}, error={}", endpoint_text(src),
              call_id, ch.error().reason(), m.header("www-authenticate").value_or(""), ch.error().to_string());
    fail(ch.error().to_string());
    co_return;
  }
  auto alg = parse_digest_algorithm(ch->algorithm);
  if (!alg) {
    fail("Unsupported digest algorithm: " + ch->algorithm);
    co_return;
  }
  std::uint8_t retries = 0, stale_retries = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = digest_retry_counts_.find(call_id); it != digest_retry_counts_.end()) retries = it->second;
    if (auto it = digest_stale_retry_counts_.find(call_id); it != digest_stale_retry_counts_.end()) stale_retries = it->second;
  }
  // A configured limit of 0 still allows one answer, since a first 401 is a normal part of digest
  // authentication.
  auto limit = std::max<std::uint8_t>(settings_.digest_retry_limit, 1);
  auto stale_limit = std::max<std::uint8_t>(settings_.digest_stale_retry_limit, 1);
  // Ordinary and stale challenges have separate counters. With a limit of 2, the first and second
  // 401 are answered and the third, finding a count of 2, is skipped.
  if (ch->stale ? stale_retries >= stale_limit : retries >= limit) {
    if (ch->stale) {
      kLog.warn("Skip REGISTER digest retry for call_id={} due to stale retry limit ({})", call_id, stale_retries);
    } else {
      kLog.debug("Skip REGISTER digest retry for call_id={} (retry_count={})", call_id, retries);
    }
    co_return;
  }
  kLog.info("REGISTER digest challenge: peer={}, call_id={}, realm={}, nonce_len={}, algorithm={}, stale={}, retry_count={}, "
            "stale_retry_count={}",
            endpoint_text(src), call_id, ch->realm, ch->nonce.size(), ch->algorithm, ch->stale, retries, stale_retries);
  // The retry must raise the number of the challenged request: "1 REGISTER" gives 2. An absent or
  // unreadable CSeq also gives 2, as spawn_post_registration starts at 1.
  std::uint32_t cseq = 2;
  if (auto c = m.header("cseq")) {
    auto t = trim(*c);
    if (auto n = parse_unsigned<std::uint32_t>(t.substr(0, t.find_first_of(" \t")))) cseq = *n + 1;
  }
  // The URI must equal the Request-URI that build_register_request writes, with the address but no
  // port, or the peer computes another hash. The nonce count is written as eight hex digits,
  // 00000001 while no ordinary retry has been counted.
  DigestInput in{*alg, username, ch->realm, *settings_.password, "REGISTER",
                 fmt::format("sip:{}@{}", settings_.domain_id, src.address().to_string()), ch->nonce, ch->qop_selected,
                 fmt::format("{:08x}", retries + 1), uuid_hex()};
  // The same input feeds the hash and the header, so the values they share agree in both.
  auto auth = build_authorization_header(in, ch->algorithm, compute_digest_response(in), ch->opaque);
  {
    std::lock_guard lock(mu_);
    // Counted before sending, because the next 401 may be handled while send_request is still
    // awaited.
    if (ch->stale) {
      digest_stale_retry_counts_[call_id] = static_cast<std::uint8_t>(stale_retries + 1);
    } else {
      digest_retry_counts_[call_id] = static_cast<std::uint8_t>(retries + 1);
    }
  }
  auto text = build_register_request(settings_, settings_.tcp(), src, call_id, cseq, auth);
  auto r = co_await send_request(src, std::move(text), call_id, "REGISTER");
  if (!r) {
    kLog.warn("Failed to handle REGISTER digest challenge from {}: {}", endpoint_text(src), r.error().to_string());
    co_return;
  }
  kLog.info("Retried REGISTER with digest auth to {} (call_id={}, cseq={}, retry_count={}, stale_retry_count={}, stale={})",
            endpoint_text(src), call_id, cseq, ch->stale ? retries : retries + 1, ch->stale ? stale_retries + 1 : stale_retries,
            ch->stale);
}

// Turns a device's 200 into a session: it matches the answer to the invitation, acknowledges it,
// then creates the session, the publisher and the receiver. A failure before the ACK creates no
// session, and an answer matching no invitation is dropped without an error.
asio::awaitable<VoidResult> SipServer::invite_ok(const SipMessage& m, const Endpoint& src) {
  auto call_id = m.header("call-id");
  if (!call_id) co_return Err(MediaError::protocol("Missing Call-ID in INVITE OK"));
  if (!m.header("from")) co_return Err(MediaError::protocol("Missing From header"));
  auto to = m.header("to");
  if (!to) co_return Err(MediaError::protocol("Missing To header"));
  // "<sip:123@host>;tag=9" gives "123": bracket and scheme are removed and the rest is cut at the
  // @. The result must equal the channel we invited, or the device id when no channel was given.
  std::string_view t = *to;
  while (!t.empty() && t.front() == '<') t.remove_prefix(1);
  if (t.substr(0, 4) == "sip:") t.remove_prefix(4);
  std::string channel(t.substr(0, t.find('@')));

  // Copied out of the map so that the lock is not held across the sends below.
  std::optional<InviteRecord> rec;
  {
    std::lock_guard lock(mu_);
    if (auto it = invites_.find(*call_id); it != invites_.end()) rec = it->second;
  }
  // The stream path comes from what we invited, never from the answer's To.
  if (!rec || (rec->channel_id ? *rec->channel_id : rec->device_id) != channel) {
    kLog.warn("Dropping INVITE answer for call {} from {}: no such invitation", *call_id, endpoint_text(src));
    co_return VoidResult{};
  }
  auto dev = services_.devices->get_device(rec->device_id);
  if (!dev || dev->sip_addr.address() != src.address()) {
    kLog.warn("Dropping INVITE answer for call {} from {}: not the device's address", *call_id, endpoint_text(src));
    co_return VoidResult{};
  }
  auto sdp = gb_sdp_parse(m.body);
  if (!sdp) co_return Err(sdp.error());
  boost::system::error_code ec;
  auto rtp_ip = asio::ip::make_address(sdp->ip, ec);
  if (ec) co_return Err(MediaError::protocol("Invalid device RTP address: " + ec.message()));
  Endpoint rtp(rtp_ip, sdp->port);
  kLog.info("INVITE OK: device={}, channel={}, rtp={}:{}, ssrc={}", rec->device_id, channel, sdp->ip, sdp->port, sdp->ssrc);
  auto ack = build_ack_request(m);
  if (!ack) co_return Err(ack.error());
  auto sent = co_await send_request(src, std::move(*ack), *call_id, "ACK");
  if (!sent) co_return Err(MediaError::network("Failed to send ACK: " + sent.error().text()));
  kLog.info("Sent ACK to {} for call {}", endpoint_text(src), *call_id);
  // The ACK above is sent even then, as a repeated 200 suggests that the device did not get the
  // first one. Returning here keeps a second session and publisher from being created.
  if (rec->acked) co_return VoidResult{};  // a retransmitted 200: acknowledged again, nothing new
  {
    // Looked up again because end_session may have erased the record while the ACK was being sent.
    // rec is a copy, so a flag set there would be lost.
    std::lock_guard lock(mu_);
    if (auto it = invites_.find(*call_id); it != invites_.end()) it->second.acked = true;
  }
  MediaSession s;
  s.call_id = *call_id;
  s.device_id = rec->device_id;
  s.channel_id = channel;
  s.stream_path = rec->stream_path;
  s.created_at = s.last_activity = std::chrono::steady_clock::now();
  s.rtp_addr = rtp;
  if (services_.sessions && rec->sink) {
    // A download: its media is written to its file and never offered to players.
    s.sink = rec->sink;
    s.state = 1;
    services_.sessions->create_session(s);
  } else if (services_.sessions) {
    // Stored in state 0 first; activate_session is then called with the publisher. If no publisher
    // can be made, the session stays in the registry and the call goes on with a warning.
    s.state = 0;
    services_.sessions->create_session(s);
    if (!services_.streams) {
      kLog.warn("Stream manager not available, cannot create publisher");
    } else if (auto pub = services_.streams->publish_as_plugin(rec->stream_path, "gb28181"); !pub) {
      kLog.warn("Failed to create publisher for {}: {}", rec->stream_path, pub.error().to_string());
    } else {
      {
        // The inner block ends the life of the write handle before the publisher goes to
        // activate_session. Both tracks are added without looking at what the SDP offers.
        auto w = (*pub)->write();
        w->set_plugin_name("gb28181");
        w->add_video_track();
        w->add_audio_track();
      }
      auto act = services_.sessions->activate_session(*call_id, *pub);
      if (!act) {
        // Withdraws the stream just published, so that its path does not stay taken by a session
        // that was not activated.
        services_.streams->unpublish(rec->stream_path);
        co_return act;
      }
      kLog.info("Created publisher for stream: {} with video and audio tracks", rec->stream_path);
    }
  } else {
    kLog.warn("Session manager not available, using local session storage");
    // send_bye and handle_bye fall back to the same local registry, so the call can still be
    // ended. No publisher is created in this mode.
    s.state = 1;
    local_sessions_->create_session(s);
  }
  if (services_.rtp) {
    // The answer names where the server connects for TCP media: only the device's own address
    // (where it registered from) is connected to, with the answer's port, whatever host its SDP
    // names, so that no device can aim the server at hosts inside the network or anyone's.
    Endpoint dial(dev->sip_addr.address(), sdp->port);
    if (rtp.address() != dial.address() && invite_lines().first(src.address().to_string(), "media on another host"))
      kLog.warn("INVITE answer for call {} from {} named media on another host ({}), not used; the device's own "
                "address is used",
                *call_id, endpoint_text(src), rtp.address().to_string());
    // Keyed by the Call-ID, the same id under which send_invite reserved the port.
    services_.rtp->start_tcp_active_receiver(*call_id, dial);
  }
  kLog.info("Session established: call_id={}, device={}, channel={}, stream={}", *call_id, rec->device_id, channel,
            rec->stream_path);
  co_return VoidResult{};
}

}  // namespace plugin_gb28181::sip
