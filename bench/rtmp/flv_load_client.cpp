// HTTP-FLV load client for fan-out benchmarks: N players on one thread that GET
// /flv/<app>/<stream>.flv, take the chunked FLV body apart and report what they received, in
// the same form as rtmp_load_client. With `--proto ws` they play the same path over WebSocket
// (WS-FLV) and take the FLV stream out of the binary messages instead.
//   flv_load_client <host> <port> <app> <stream> <players> <seconds> [--proto http|ws]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "load_client.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using load_client::Clock;

using load_client::percentile;
using load_client::Stats;

// Each player sends one HTTP request, checks the status, then strips one layer of framing (HTTP
// chunks or WebSocket frames) and feeds the payload to a FlvParser, whose callback times the video
// tags. The flag below is set in main before the players start and is only read afterwards.
// Players write to one Stats without locks, which works because they all run on a single
// io_context thread. An exception also serves as a normal way out of the read loops, and the
// figures are recorded after the try block.
bool g_ws = false;

// The FLV body as it comes out of the chunked encoding: tags are handed over whole.
class FlvParser {
 public:
  // Calls on_tag(type, timestamp, body, size) for each complete tag and keeps a partial one in
  // buf_ for a later call. The body pointer points into buf_, so it is valid only during the
  // callback.
  template <typename OnTag>
  void feed(const uint8_t* p, std::size_t n, OnTag&& on_tag) {
    buf_.insert(buf_.end(), p, p + n);
    std::size_t pos = 0;
    if (!header_done_) {
      // The 9-byte FLV header plus the 4-byte size field that stands before the first tag.
      if (buf_.size() < 13) return;
      header_done_ = true;
      pos = 13;
    }
    while (buf_.size() - pos >= 11) {
      const uint8_t* t = buf_.data() + pos;
      // Big-endian 24-bit body size: bytes 00 01 2C give 300, so the whole tag takes 11 + 300 + 4
      // = 315 bytes.
      const std::size_t size = (std::size_t{t[1]} << 16) | (std::size_t{t[2]} << 8) | t[3];
      if (buf_.size() - pos < 11 + size + 4) break;
      // The top eight bits of the timestamp are stored last, in t[7], after the lower 24 bits.
      const uint32_t ts = (uint32_t{t[7]} << 24) | (uint32_t{t[4]} << 16) | (uint32_t{t[5]} << 8) | t[6];
      on_tag(t[0] & 0x1F, ts, t + 11, size);
      pos += 11 + size + 4;
    }
    // Done once after the loop, since erasing earlier would move the bytes that t points to and
    // shift the remainder for every tag.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

 private:
  std::vector<uint8_t> buf_;
  bool header_done_ = false;
};

asio::awaitable<void> player(std::string host, std::string port, std::string app, std::string stream,
                             Clock::time_point end, Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  bool counted = false;
  // Kept outside the try: a stream that ends still counts what it delivered.
  uint64_t received = 0;
  std::vector<double> gaps;
  double last_arrival = -1, best_offset = 1e18, last_offset = 0;
  try {
    tcp::resolver r(ex);
    auto eps = co_await r.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(s, eps, asio::use_awaitable);
    const std::string req = "GET /flv/" + app + "/" + stream + ".flv HTTP/1.1\r\nHost: " + host + ":" + port +
                            (g_ws ? "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13"
                                    "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                  : "\r\nConnection: keep-alive\r\n\r\n");
    const auto play_sent = Clock::now();
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::string raw;
    std::vector<uint8_t> buf(65536);
    // Response head.
    for (;;) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      raw.append(reinterpret_cast<const char*>(buf.data()), n);
      auto at = raw.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      if (raw.compare(0, 12, g_ws ? "HTTP/1.1 101" : "HTTP/1.1 200") != 0) throw std::runtime_error("status");
      // The read that completed the head may also have brought body bytes; they stay in raw and
      // become the first input of the frame or chunk reader.
      raw.erase(0, at + 4);
      break;
    }
    stats.connected++;
    counted = true;
    received = raw.size();
    FlvParser flv;
    bool first_key = false;
    gaps.reserve(4096);
    const auto t_start = Clock::now();
    auto on_tag = [&](uint8_t type, uint32_t ts, const uint8_t* body, std::size_t size) {
      if (type != 9 || size < 2) return;
      const double at = std::chrono::duration<double, std::milli>(Clock::now() - t_start).count();
      // Sequence headers carry decoder setup and no picture, so they are left out of the timing.
      // With the high bit set, the low four bits hold the packet type; otherwise the second byte
      // does. For example, 17 00 is skipped and 17 01 is counted.
      const bool seq = (body[0] & 0x80) ? (body[0] & 15) == 0 : body[1] == 0;
      if (seq) return;
      if (at > 2000 && last_arrival >= 0) gaps.push_back(at - last_arrival);
      last_arrival = at;
      last_offset = at - static_cast<double>(ts);
      best_offset = std::min(best_offset, last_offset);
      // With the high bit set only three bits hold the frame type: 0x90 >> 4 is 9, and 9 & 7 is 1,
      // a keyframe.
      const bool key = (body[0] >> 4) == 1 || ((body[0] & 0x80) && ((body[0] >> 4) & 7) == 1);
      if (key && !first_key) {
        first_key = true;
        stats.first_keyframe_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - play_sent).count());
      }
    };
    if (g_ws) {
      // Server frames: unmasked, a 2-, 4- or 10-byte head; binary payloads carry the FLV stream.
      std::string frames = std::move(raw);
      while (Clock::now() < end) {
        std::size_t pos = 0;
        for (;;) {
          if (frames.size() - pos < 2) break;
          const auto* h = reinterpret_cast<const uint8_t*>(frames.data() + pos);
          uint64_t len = h[1] & 0x7F;
          std::size_t head = 2;
          // 126 announces a 16-bit length and 127 a 64-bit one, both big-endian: 126 followed by
          // 01 00 means 256 bytes.
          if (len >= 126) {
            head = len == 126 ? 4 : 10;
            if (frames.size() - pos < head) break;
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = (len << 8) | h[i];
          }
          if (frames.size() - pos - head < len) break;
          const uint8_t op = h[0] & 0x0F;
          if (op == 0x8) throw std::runtime_error("end");
          // Continuation frames (0x0) are fed as well, so a fragmented message still yields an
          // unbroken FLV stream.
          if (op == 0x2 || op == 0x0) flv.feed(h + head, static_cast<std::size_t>(len), on_tag);
          pos += head + static_cast<std::size_t>(len);
        }
        frames.erase(0, pos);
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        received += n;
        frames.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      // Skips the chunked reader below; since counted is already true, the catch does not record a
      // failure.
      throw std::runtime_error("done");
    }
    // Chunked body: "<hex size>\r\n<payload>\r\n" ... "0\r\n\r\n".
    std::string chunked = std::move(raw);
    std::size_t want = 0;  // payload bytes left in the current chunk
    bool in_payload = false;
    while (Clock::now() < end) {
      std::size_t pos = 0;
      for (;;) {
        if (in_payload) {
          // Hands over a chunk piece by piece: with 1000 bytes wanted and 600 buffered, 600 go to
          // the parser and 400 remain wanted.
          const std::size_t take = std::min(want, chunked.size() - pos);
          flv.feed(reinterpret_cast<const uint8_t*>(chunked.data() + pos), take, on_tag);
          pos += take;
          want -= take;
          if (want > 0) break;
          // If the CRLF has not arrived yet, in_payload stays true with want at 0, so the next
          // pass takes no bytes and checks for it again.
          if (chunked.size() - pos < 2) break;
          pos += 2;  // CRLF after the payload
          in_payload = false;
        }
        auto eol = chunked.find("\r\n", pos);
        if (eol == std::string::npos) break;
        want = std::stoul(chunked.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (want == 0) throw std::runtime_error("end");
        in_payload = true;
      }
      chunked.erase(0, pos);
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      received += n;
      chunked.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  } catch (const std::exception&) {
    if (!counted) stats.failed++;
  }
  if (!counted) co_return;
  stats.bytes += received;
  if (!gaps.empty()) stats.gap_p99_ms.push_back(percentile(gaps, 0.99));
  // Subtracting two offsets cancels the unknown start of the stream's timestamps. If the best
  // message came at 100 ms with timestamp 5000 (-4900) and the last at 3150 ms with 8000 (-4850),
  // the lag is 50 ms.
  if (last_arrival >= 0) stats.lag_ms.push_back(last_offset - best_offset);
}

int main(int argc, char** argv) {
  // The first six arguments belong to load_client::run, so options start at index 7; i + 1 < argc
  // makes sure a value follows.
  for (int i = 7; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--proto") g_ws = std::string(argv[i + 1]) == "ws";
  return load_client::run(argc, argv, player);
}
