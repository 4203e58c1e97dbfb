// RTSP load client for fan-out benchmarks: N players on one thread that DESCRIBE, SETUP both
// tracks interleaved, PLAY, and count what they receive.
//   rtsp_load_client <host> <port> <path> <players> <seconds>
// Prints one line: players=<connected> failed=<n> bytes=<total> first_keyframe_ms_median=<ms>
// (the time to the first RTP packet after PLAY).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each player sends DESCRIBE, two SETUPs and PLAY through exchange(), then counts raw bytes from
// the socket until the end time or an error. The interleaved packets are not taken apart. One
// streambuf serves all four exchanges, because a read can pull in bytes beyond the reply it was
// meant for. The figures are shared by all players without locks, since a single thread runs them.
struct Stats {
  int connected = 0;
  int failed = 0;
  uint64_t bytes = 0;
  std::vector<double> first_ms;
};

// Sends one request, returns the head of its reply and drops the body. Any status but 200 throws,
// so callers need no check; replies are matched by order and not by CSeq.
asio::awaitable<std::string> exchange(tcp::socket& s, asio::streambuf& buf, const std::string& req) {
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  // n ends at the blank line, though buf may already hold more; consuming just n bytes leaves the
  // rest for the body or the next reader.
  std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  buf.consume(n);
  if (auto p = head.find("Content-Length: "); p != std::string::npos) {
    std::size_t len = std::stoul(head.substr(p + 16));
    // Reads only what is missing: a 500-byte body with 120 bytes buffered needs 380 more.
    if (buf.size() < len) co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), asio::use_awaitable);
    buf.consume(len);
  }
  if (head.rfind("RTSP/1.0 200", 0) != 0) throw std::runtime_error(head.substr(0, 40));
  co_return head;
}

asio::awaitable<void> player(std::string host, std::string port, std::string path, Clock::time_point end,
                             Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  bool counted = false;
  try {
    tcp::resolver r(ex);
    auto eps = co_await r.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(s, eps, asio::use_awaitable);
    const std::string url = "rtsp://" + host + ":" + port + "/" + path;
    asio::streambuf buf;
    co_await exchange(s, buf, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    auto setup = co_await exchange(
        s, buf, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    auto sp = setup.find("Session: ");
    // The id ends at a semicolon or at the line end, so "Session: abc;timeout=60" yields "abc".
    std::string session = setup.substr(sp + 9, setup.find_first_of(";\r", sp + 9) - sp - 9);
    co_await exchange(s, buf, "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    const auto play_at = Clock::now();
    co_await exchange(s, buf, "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
    ++stats.connected;
    counted = true;
    // Data that arrived right behind the PLAY reply sits in buf. It is counted here because the
    // loop below reads into chunk and never looks at buf again.
    stats.bytes += buf.size();
    std::vector<char> chunk(256 * 1024);
    bool first = buf.size() > 0;
    if (first) stats.first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - play_at).count());
    asio::steady_timer t(ex);
    while (Clock::now() < end) {
      boost::system::error_code ec;
      // An error lands in ec instead of being thrown, so a server that closes the connection
      // simply ends the loop.
      std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!first && n > 0) {
        first = true;
        stats.first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - play_at).count());
      }
      stats.bytes += n;
    }
  } catch (const std::exception&) {
    if (!counted) ++stats.failed;
  }
  boost::system::error_code ec;
  s.close(ec);
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s host port path players seconds\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[4]);
  const int secs = std::atoi(argv[5]);
  asio::io_context io(1);
  Stats stats;
  const auto end = Clock::now() + std::chrono::seconds(secs);
  for (int i = 0; i < n; ++i) asio::co_spawn(io, player(argv[1], argv[2], argv[3], end, stats), asio::detached);
  asio::steady_timer stop(io, end + std::chrono::seconds(1));
  // Players check the time only between reads, so one waiting on a silent server would keep run()
  // going; this ends it a second after the deadline. Bytes are added as they arrive, so a player
  // cut off here still counts.
  stop.async_wait([&](auto) { io.stop(); });
  io.run();
  std::sort(stats.first_ms.begin(), stats.first_ms.end());
  // The upper middle for an even count: four sorted values give index 2. With no samples it is -1.
  const double med = stats.first_ms.empty() ? -1 : stats.first_ms[stats.first_ms.size() / 2];
  std::printf("players=%d failed=%d bytes=%llu first_keyframe_ms_median=%.1f\n", stats.connected, stats.failed,
              static_cast<unsigned long long>(stats.bytes), med);
  return 0;
}
