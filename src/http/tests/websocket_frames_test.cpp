// The message queues' WebSocket door reads its clients' frames with the WebSocket layer's reader:
// broken frames end the connection with 1002, and pings are answered with back-pressure.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/websocket.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
namespace asio = boost::asio;

namespace {

// Echoes text; counts what it hears.
struct Echo : sdk::http::WebSocketHandler {
  std::atomic<int> heard{0};
  asio::awaitable<void> handle(std::string, std::optional<std::string>, sdk::http::HeaderMap,
                               std::shared_ptr<sdk::http::WsSender> out,
                               std::shared_ptr<sdk::http::WsReceiver> in, sdk::http::SocketAddr) override {
    while (true) {
      auto op = in->recv();
      auto m = co_await std::move(op);
      if (!m || m->kind == WsMessage::Kind::Close) break;
      if (m->kind != WsMessage::Kind::Text) continue;
      ++heard;
      auto s = out->send(WsMessage::text("echo:" + m->data.to_string()));
      co_await std::move(s);
    }
  }
};

const std::string kUpgrade =
    "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string masked(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const char mask[4] = {'\x01', '\x02', '\x03', '\x04'};
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

struct Frame {
  int op;
  std::string payload;
};

// The whole server frames at the front of `d` (consumed).
std::vector<Frame> take_frames(std::string& d) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (d.size() - pos >= 2) {
    std::uint64_t len = static_cast<std::uint8_t>(d[pos + 1]) & 0x7F;
    std::size_t head = 2;
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (d.size() - pos < 2 + n) break;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(d[pos + 2 + i]);
      head += n;
    }
    if (d.size() - pos - head < len) break;
    out.push_back({static_cast<std::uint8_t>(d[pos]) & 0x0F, d.substr(pos + head, len)});
    pos += head + len;
  }
  d.erase(0, pos);
  return out;
}

// The upgrade, answered; what came after the 101 head stays in `rest`.
void upgrade(Client& c, std::string& rest) {
  c.send(kUpgrade);
  std::string acc;
  c.read_until("\r\n\r\n", acc);
  ASSERT_TRUE(acc.starts_with("HTTP/1.1 101 ")) << acc;
  rest = acc.substr(acc.find("\r\n\r\n") + 4);
}

}  // namespace

TEST(WebSocketFrames, BrokenFramesAreClosedWith1002AndNeverReachTheHandler) {
  const std::pair<const char*, std::string> cases[] = {
      {"unmasked text", std::string("\x81\x02hi", 4)},
      {"reserved opcode", masked(0x83, "x")},
      {"RSV1 without an extension", masked(0xC1, "x")},
      {"length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14)},
      {"ping over 125 bytes", masked(0x89, std::string(126, 'p'))},
      {"fragmented ping", masked(0x09, "p")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto echo = std::make_shared<Echo>();
    TestServer ts;
    ts.server->register_websocket_handler("echo", echo);
    Client c(ts.port, 5);
    std::string got;
    upgrade(c, got);
    // A message first, so that the handler is known to hear what is well framed.
    c.send(masked(0x81, "ok"));
    c.read_until("echo:ok", got);
    auto frames = take_frames(got);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "echo:ok");
    c.send(bytes + masked(0x81, "never"));
    got += c.read_all();
    frames = take_frames(got);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].op, 0x8);
    EXPECT_EQ(frames[0].payload, std::string("\x03\xea", 2));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(echo->heard.load(), 1);
  }
}

// A client that sends pings and reads nothing is owed one pong at a time: once it reads again
// it has fewer pongs than pings, each for a later ping than the one before, the last for its
// last ping, and the connection still carries messages.
TEST(WebSocketFrames, PingFloodFromAClientThatDoesNotReadIsAnsweredWithBackPressure) {
  auto echo = std::make_shared<Echo>();
  TestServer ts;
  ts.server->register_websocket_handler("echo", echo);
  Client c(ts.port, 10);
  int small = 4096;
  ::setsockopt(c.sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string got;
  upgrade(c, got);
  constexpr int kPings = 20000;
  std::thread sender([&] {
    std::string burst;
    for (int i = 0; i < kPings; ++i) {
      std::string p = std::to_string(i);
      p.resize(125, '.');
      burst += masked(0x89, p);
      if (burst.size() > 64 * 1024) {
        c.send(burst);
        burst.clear();
      }
    }
    c.send(burst + masked(0x81, "after"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The echo and the last pong may come in either order.
  bool echoed = false;
  int pongs = 0, last = -1;
  char buf[8192];
  while (!echoed || last != kPings - 1) {
    const ssize_t n = ::recv(c.sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    for (const auto& f : take_frames(got)) {
      if (f.op == 0x1) echoed = echoed || f.payload == "echo:after";
      if (f.op != 0xA) continue;
      ++pongs;
      const int k = std::stoi(f.payload);
      EXPECT_GT(k, last);
      last = k;
    }
  }
  sender.join();
  EXPECT_TRUE(echoed);
  EXPECT_EQ(last, kPings - 1);
  EXPECT_GT(pongs, 0);
  EXPECT_LT(pongs, kPings);
}

// A peer that says nothing is pinged once it has been quiet for the bound, and closed when it is
// still quiet the bound after; one that answers the ping (with a pong) stays and is served.
TEST(WebSocketFrames, AQuietPeerIsPingedAndClosedUnlessItAnswers) {
  auto echo = std::make_shared<Echo>();
  HttpServerSettings settings;
  settings.websocket_ping_after = std::chrono::seconds(1);
  TestServer ts(settings);
  ts.server->register_websocket_handler("echo", echo);

  Client silent(ts.port, 10);
  std::string got;
  upgrade(silent, got);
  const auto t0 = std::chrono::steady_clock::now();
  // Read to the end without a word (or a half-close) of ours.
  char buf[4096];
  for (ssize_t n; (n = ::recv(silent.sock.native_handle(), buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  const auto closed_after = std::chrono::steady_clock::now() - t0;
  auto frames = take_frames(got);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, 0x9);
  EXPECT_EQ(frames[1].op, 0x8);
  EXPECT_GE(closed_after, std::chrono::milliseconds(1800));
  EXPECT_LT(closed_after, std::chrono::milliseconds(4000));

  Client answering(ts.port, 10);
  upgrade(answering, got);
  for (int round = 0; round < 3; ++round) {
    std::string acc;
    answering.read_until(std::string(1, '\x89'), acc);
    answering.send(masked(0x8A, "pong"));
  }
  answering.send(masked(0x81, "still"));
  std::string acc;
  answering.read_until("echo:still", acc);
  EXPECT_NE(acc.find("echo:still"), std::string::npos);
}

// Upgraded connections take at most their own bound of the server's places: past it an upgrade
// is answered 503, and the places left serve other requests while the upgrades are held.
TEST(WebSocketFrames, UpgradesPastTheirBoundAreRefusedAndLeavePlacesForOthers) {
  auto echo = std::make_shared<Echo>();
  HttpServerSettings settings;
  settings.max_connections = 4;
  settings.max_connections_per_address = 4;  // every client is on loopback
  TestServer ts(settings);
  ts.server->register_websocket_handler("echo", echo);
  std::vector<std::unique_ptr<Client>> held;
  std::string got;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(ts.port, 5));
    upgrade(*held.back(), got);
  }
  EXPECT_EQ(ts.server->open_websockets(), 3u);
  Client refused(ts.port, 5);
  refused.send(kUpgrade);
  EXPECT_TRUE(refused.read_all().starts_with("HTTP/1.1 503 ")) << "upgrade past the bound";
  Client other(ts.port, 5);
  other.send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.read_all().starts_with("HTTP/1.1 404 "));
  held.clear();
  for (int i = 0; i < 50 && ts.server->open_websockets() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ts.server->open_websockets(), 0u);
}
