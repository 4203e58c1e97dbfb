// The receivers of a session: UDP datagrams, a TCP passive listener that the device connects to,
// or a TCP connection out to the device; TCP carries RFC 4571 frames (a 2-byte length, then one
// RTP packet). Frames are handled in order as they are read, so a lagging session makes the
// device wait through TCP flow control; nothing is dropped.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "rtp_handler/media.hpp"
#include "rtp_handler/rtp_packet.hpp"
#include "session/session_manager.hpp"

namespace plugin_gb28181::rtp_handler {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::rtp_handler"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRfc4571 = 65504;

// Lines about one session's bad input: the first ten, then one in a thousand.
bool bounded(std::uint64_t& n) { return n++ < 10 || n % 1000 == 0; }

std::string device_of(const std::string& session_id) {
  auto cut = session_id.rfind('_');
  return cut == std::string::npos ? session_id : session_id.substr(0, cut);
}

std::string ep_text(const Endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

const char* why_cancelled(const RtpHandler::Media& m) {
  return m.token.is_cancelled() || !m.shutdown.is_cancelled() ? "session released" : "global shutdown";
}

// Whether `ip` may send this session's media: the address the device answered with, or its
// SIP address. Before the session record exists only the SIP address counts; a session that
// never has one (a device's own INVITE) was given its device's address with its port.
bool admit(RtpHandler::Media& m, const asio::ip::address& ip) {
  if (!m.sessions) return m.device_ip && *m.device_ip == ip;
  switch (m.sessions->admit(m.id, ip)) {
    case session::SessionManager::Peer::Allowed: return true;
    case session::SessionManager::Peer::Refused: return false;
    case session::SessionManager::Peer::NoSession: break;
  }
  if (!m.device_ip) m.device_ip = m.sessions->device_address(device_of(m.id));
  return m.device_ip && *m.device_ip == ip;
}

// A device decides how many of its sessions stay silent: the line of each kind once per device,
// then counted.
ostrivel::RepeatLog::Keyed& silence_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

constexpr auto kWatchPeriod = std::chrono::seconds(5);

// Warns every 5 s while a receiver has had nothing yet, and gives back what the session holds for
// frames (a frame in assembly, the room kept) once nothing has come for 5 s; ends with the
// receiver.
asio::awaitable<void> watch_silence(std::shared_ptr<RtpHandler::Media> m, bool tcp) {
  m->ticker.emplace(m->ex);
  const auto start = std::chrono::steady_clock::now();
  while (!m->finished.load()) {
    m->ticker->expires_after(kWatchPeriod);
    auto [ec] = co_await m->ticker->async_wait(kTuple);
    if (ec || m->finished.load()) break;
    const auto last = m->last_packet_ns.load(std::memory_order_relaxed);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(m->clock().time_since_epoch()).count();
    if (last != 0 && now - last >= std::chrono::nanoseconds(kWatchPeriod).count()) {
      if (const auto given = m->ps.release_stalled())
        kLog.debug("Gave back the {} bytes session {} held for frames: nothing came for {}s", given, m->id,
                   std::chrono::seconds(kWatchPeriod).count());
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (waited <= 9) continue;
    const std::string source = m->device_ip ? m->device_ip->to_string() : device_of(m->id);
    if (tcp && !m->tcp_connected.load() && !m->tcp) {
      if (silence_lines().first(source, "no tcp rtp"))
        kLog.warn("Still waiting for TCP RTP connection: session={}, local_port={}, waited={}s", m->id, m->port, waited);
    } else if (!tcp && m->packets.load() == 0 && m->refused.load() == 0 && m->malformed.load() == 0 &&
               silence_lines().first(source, "no rtp")) {
      kLog.warn("No RTP packets received yet: session={}, local_port={}, waited={}s", m->id, m->port, waited);
    }
  }
}

asio::awaitable<void> read_rfc4571(std::shared_ptr<RtpHandler::Media> m, Endpoint peer) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t have = 0;
  std::uint64_t frames = 0;
  while (true) {
    std::size_t at = 0;
    while (have - at >= 2) {
      const std::size_t len = (std::size_t{buf[at]} << 8) | buf[at + 1];
      if (len == 0 || len > kMaxRfc4571) {
        kLog.warn("TCP RTP read ended session={} peer={} local_port={} frames_total={}: invalid RFC4571 RTP length {}",
                  m->id, ep_text(peer), m->port, frames, len);
        co_return;
      }
      if (have - at < 2 + len) break;
      if (frames++ == 0) {
        kLog.debug("TCP RTP first frame: session={}, local_port={}, peer={}, rtp_bytes={}", m->id, m->port,
                   ep_text(peer), len);
      }
      handle_rtp_packet(*m, peer, std::span<const std::uint8_t>(buf.data() + at + 2, len));
      at += 2 + len;
    }
    if (at > 0) {
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    auto [ec, n] = co_await m->tcp->async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
    if (ec) {
      if (m->token.is_cancelled() || m->shutdown.is_cancelled()) {
        kLog.trace("TCP RTP receiver cancelled ({}), session={}, local_port={}", why_cancelled(*m), m->id, m->port);
      } else {
        kLog.warn("TCP RTP read ended session={} peer={} local_port={} frames_total={}: {}", m->id, ep_text(peer),
                  m->port, frames, ec == asio::error::eof ? std::string("early eof") : ec.message());
      }
      co_return;
    }
    have += n;
  }
}

}  // namespace

void handle_rtp_packet(RtpHandler::Media& m, const Endpoint& source, std::span<const std::uint8_t> data) {
  const auto started = std::chrono::steady_clock::now();
  auto p = parse_rtp_view(data);
  if (!p) {
    m.malformed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m.input_mu);
    m.input_lines.warn(kLog, "GB28181 RTP parse failed session={} from {} octets_in={}: {}", m.id, ep_text(source),
                       data.size(), p.error().to_string());
    return;
  }
  if (!admit(m, source.address())) {
    m.refused.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m.input_mu);
    m.input_lines.warn(kLog, "Dropping RTP from {} for session {}: not the device's address", ep_text(source), m.id);
    return;
  }
  m.packets.fetch_add(1, std::memory_order_relaxed);
  m.last_packet_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(m.clock().time_since_epoch()).count(),
                         std::memory_order_relaxed);
  m.frames.clear();
  m.ps.process(*p, m.frames);
  const auto audio_type = m.ps.audio_stream_type();
  for (const auto& f : m.frames) {
    m.frame_count.fetch_add(1, std::memory_order_relaxed);
    auto r = m.pub.publish(f, audio_type);
    if (!r && bounded(m.failed_logs)) {
      kLog.warn("Failed to send frame to stream for session {}: {}", m.id, r.error().to_string());
    }
  }
  m.frames.clear();
  m.published.store(m.pub.frames_written(), std::memory_order_relaxed);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed > std::chrono::milliseconds(50) && bounded(m.slow_logs)) {
    kLog.warn("Slow GB28181 RTP packet processing: session={}, elapsed_ms={}", m.id,
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
}

asio::awaitable<void> run_udp_receiver(std::shared_ptr<RtpHandler::Media> m) {
  kLog.trace("RTP receiver listening on 0.0.0.0:{} for session {}", m->port, m->id);
  asio::co_spawn(m->ex, watch_silence(m, false), ostrivel::async::report_faults("GB28181 media watch"));
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  while (true) {
    auto [ec, n] = co_await m->udp->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) {
      if (m->token.is_cancelled() || m->shutdown.is_cancelled() || ec == asio::error::operation_aborted) {
        kLog.debug("RTP receiver on port {} cancelled ({})", m->port, why_cancelled(*m));
      } else {
        kLog.error("RTP receive error on port {}: {}", m->port, ec.message());
      }
      break;
    }
    if (m->packets.load(std::memory_order_relaxed) == 0 && m->refused.load(std::memory_order_relaxed) == 0 &&
        m->malformed.load(std::memory_order_relaxed) == 0) {
      kLog.debug("RTP first packet received: session={}, local_port={}, peer={}, size={} bytes", m->id, m->port,
                 ep_text(from), n);
    }
    handle_rtp_packet(*m, from, std::span<const std::uint8_t>(buf.data(), n));
  }
  m->finished = true;
  if (m->ticker) m->ticker->cancel();
}

asio::awaitable<void> run_tcp_passive_receiver(std::shared_ptr<RtpHandler::Media> m) {
  kLog.debug("TCP RTP (RFC4571) listening on 0.0.0.0:{} for session {}", m->port, m->id);
  asio::co_spawn(m->ex, watch_silence(m, true), ostrivel::async::report_faults("GB28181 media watch"));
  // The port serves one connection at a time, of its device only; while it is served, another is
  // closed at accept (it used to wait in the backlog unseen).
  ostrivel::sdk::network::AcceptTexts texts{"GB28181 TCP RTP", kLog, {}, {}};
  texts.accept_failed = [port = m->port](const boost::system::error_code& ec, std::uint64_t) {
    kLog.warn("TCP RTP accept failed on 0.0.0.0:{}: {}", port, ec.message());
  };
  auto gate = ostrivel::sdk::network::ConnectionGate::create(std::move(texts), {1, 1});
  std::weak_ptr<RtpHandler::Media> weak = m;
  auto on_accepted = [weak](ostrivel::sdk::network::Accepted c) {
    auto m = weak.lock();
    if (!m || m->token.is_cancelled() || m->shutdown.is_cancelled()) return;
    Endpoint peer(c.peer.address(), c.peer.port());
    // The port serves its device only; anyone else is turned away and the port keeps listening.
    if (!admit(*m, peer.address())) {
      m->refused.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(m->input_mu);
      m->input_lines.warn(kLog, "Refusing TCP RTP connection from {} for session {}: not the device's address",
                          ep_text(peer), m->id);
      return;  // the socket closes here
    }
    kLog.debug("TCP RTP peer connected: session={}, local_port={}, peer={}", m->id, m->port, ep_text(peer));
    m->tcp_connected = true;
    boost::system::error_code ignore;
    c.socket.set_option(tcp::no_delay(true), ignore);
    m->tcp.emplace(std::move(c.socket));
    asio::co_spawn(
        m->ex,
        [m, peer, place = std::make_shared<ostrivel::sdk::network::ConnectionGate::Admission>(
                      std::move(c.admission))]() -> asio::awaitable<void> {
          co_await read_rfc4571(m, peer);
          boost::system::error_code ignore;
          if (m->tcp) m->tcp->close(ignore);
          m->tcp.reset();
          place->release();
        },
        ostrivel::async::report_faults("GB28181 TCP receiver"));
  };
  if (m->acceptor && !m->token.is_cancelled() && !m->shutdown.is_cancelled()) {
    m->accept_loop = ostrivel::sdk::network::AcceptLoop::create(std::move(*m->acceptor), gate, on_accepted);
    m->acceptor.reset();
    auto loop = m->accept_loop;
    co_await loop->run();
    kLog.debug("TCP RTP receiver on port {} cancelled ({})", m->port, why_cancelled(*m));
  }
  m->finished = true;
  if (m->ticker) m->ticker->cancel();
}

asio::awaitable<void> run_tcp_active_receiver(std::shared_ptr<RtpHandler::Media> m, Endpoint device) {
  kLog.debug("TCP RTP (active) connecting to {} for session {}", ep_text(device), m->id);
  m->tcp.emplace(m->ex);
  asio::steady_timer limit(m->ex, std::chrono::seconds(10));
  bool timed_out = false;
  limit.async_wait([m, &timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out = true;
    boost::system::error_code ignore;
    if (m->tcp) m->tcp->close(ignore);
  });
  auto [ec] = co_await m->tcp->async_connect(tcp::endpoint(device.address(), device.port()), kTuple);
  limit.cancel();
  if (ec) {
    if (m->token.is_cancelled() || m->shutdown.is_cancelled()) {
      kLog.debug("TCP RTP receiver cancelled ({}), session={}, local_port={}", why_cancelled(*m), m->id, m->port);
    } else if (timed_out) {
      kLog.error("TCP active RTP receiver for session {} failed: TCP RTP active connect timeout to {}", m->id,
                 ep_text(device));
    } else {
      kLog.error("TCP active RTP receiver for session {} failed: TCP RTP active connect to {} failed: {}", m->id,
                 ep_text(device), ec.message());
    }
  } else {
    kLog.debug("TCP RTP (active) connected to {} for session {}", ep_text(device), m->id);
    boost::system::error_code ignore;
    m->tcp->set_option(tcp::no_delay(true), ignore);
    co_await read_rfc4571(m, device);
  }
  boost::system::error_code ignore;
  if (m->tcp) m->tcp->close(ignore);
  m->tcp.reset();
  m->finished = true;
}

}  // namespace plugin_gb28181::rtp_handler
