// The pull client against real servers: our own RTSP server, a silent one and scripted ones.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <future>

#include "codec/sps.hpp"
#include "loop_support.hpp"
#include "rtsp/factory.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "source_support.hpp"

namespace rtsp_test {
namespace {

// Waits until a video keyframe and an audio frame of `path` were read, or the time is up.
struct Seen {
  bool keyframe = false;
  bool audio = false;
  std::shared_ptr<const codec::VideoCodecConfig> video_config;
  std::optional<codec::AudioCodecConfig> audio_config;
};

Seen watch(Loop& loop, const std::string& path, std::chrono::seconds limit, bool want_audio) {
  Seen seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub;
  while (std::chrono::steady_clock::now() < end && !(seen.keyframe && (seen.audio || !want_audio))) {
    if (!sub) {
      if (loop.mgr->has_stream(path)) {
        ostrivel::sdk::SubscribeOptions o;
        o.name = "check";
        auto s = loop.mgr->subscribe(path, o);
        if (s) sub = *s;
      }
      std::this_thread::sleep_for(50ms);
      continue;
    }
    auto v = sub->read_video();
    if (v && *v && (*v)->is_keyframe()) {
      seen.keyframe = true;
      seen.video_config = (*v)->video_config;
    }
    if (auto a = sub->read_audio()) seen.audio = true;
    std::this_thread::sleep_for(10ms);
  }
  if (auto p = loop.mgr->get_publisher(path)) seen.audio_config = p->read()->audio_config();
  if (sub) loop.mgr->unsubscribe(path, *sub);
  return seen;
}

std::shared_ptr<ostrivel::sdk::Puller> make_puller(Loop& loop, const std::string& url, const std::string& path,
                                                   nlohmann::json opts) {
  plugin_rtsp::RtspPullerFactory f;
  return *run_sync(loop.io, f.create(url, path, std::move(opts), loop.mgr, loop.token));
}

TEST(RtspPull, FromOurOwnServerKeepsCodecsAndEndsOnStop) {
  Loop loop;
  Source src(*loop.mgr, "live/src");
  auto puller = make_puller(loop, "rtsp://127.0.0.1:" + std::to_string(loop.port) + "/live/src", "live/dst", {});
  auto done = asio::co_spawn(loop.io, puller->start(), asio::use_future);
  auto seen = watch(loop, "live/dst", 10s, true);
  EXPECT_TRUE(seen.keyframe);
  EXPECT_TRUE(seen.audio);
  ASSERT_TRUE(seen.video_config);
  EXPECT_EQ(seen.video_config->codec, codec::VideoCodec::H264);
  auto want = codec::parse_h264_sps(test_sps().span());
  EXPECT_EQ(seen.video_config->width, want->width);
  ASSERT_TRUE(seen.audio_config);
  EXPECT_EQ(seen.audio_config->sample_rate, 48000u);
  EXPECT_EQ(seen.audio_config->channels, 2u);
  EXPECT_TRUE(puller->is_running());
  (void)puller->stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(puller->is_running());  // a clean end is an end too
}

TEST(RtspPull, SilentServerTimesOutEachReply) {
  Loop loop;
  // Connections complete in the backlog and nothing ever answers them.
  asio::ip::tcp::acceptor silent(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  auto puller = make_puller(loop, "rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "live/silent",
                            {{"timeout_ms", 300}});
  const auto began = std::chrono::steady_clock::now();
  auto r = run_sync(loop.io, puller->start());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_NE(r.error().to_string().find("Timeout: no reply to OPTIONS from the server within 300 ms"), std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(puller->is_running());
  EXPECT_FALSE(loop.mgr->has_stream("live/silent"));
}

struct FailCase {
  std::string path;
  std::string expected;
};

TEST(RtspPull, FailuresAreClearAndLeaveNoStream) {
  Loop loop;
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(loop.port);
  for (const auto& c : std::vector<FailCase>{
           {base + "/live/none", "RTSP puller error: Protocol error: DESCRIBE failed: 404"},
           {"http://127.0.0.1/x", "Invalid scheme: http, expected rtsp or rtsps"},
           {"rtsps://127.0.0.1:" + std::to_string(loop.port) + "/live/none", "TLS handshake failed"},
       }) {
    auto puller = make_puller(loop, c.path, "live/failed", {{"timeout_ms", 2000}});
    auto r = run_sync(loop.io, puller->start());
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(puller->is_running());
    EXPECT_FALSE(loop.mgr->has_stream("live/failed"));
  }
}

}  // namespace
}  // namespace rtsp_test

namespace rtsp_test {
namespace {

// A scripted RTSP server on loopback: answers each method with a fixed reply.
struct ScriptedServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::map<std::string, std::string> replies;  // method -> status line and headers after CSeq
  std::string sdp;
  std::thread th;
  uint16_t port() { return acc.local_endpoint().port(); }
  void start() {
    th = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io);
      acc.accept(s, ec);
      if (ec) return;
      std::string in;
      char buf[4096];
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) return;
          in.append(buf, n);
        }
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        std::string method = head.substr(0, head.find(' '));
        auto c = head.find("CSeq: ");
        std::string cseq = head.substr(c + 6, head.find("\r\n", c) - c - 6);
        std::string r = replies.count(method) ? replies[method] : "RTSP/1.0 200 OK\r\n";
        std::string body = method == "DESCRIBE" ? sdp : "";
        r.insert(r.find("\r\n") + 2, "CSeq: " + cseq + "\r\n");
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        asio::write(s, asio::buffer(r), ec);
        if (ec) return;
      }
    });
  }
  ~ScriptedServer() {
    io.stop();
    boost::system::error_code ec;
    acc.close(ec);
    if (th.joinable()) th.join();
  }
};

TEST(RtspPull, RemoteFaultsFailThePullAndGiveTheStreamBack) {
  struct Case {
    std::string sdp;
    std::string play_reply;
    std::string expected;
  };
  const std::string ok_sdp = "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
  const std::vector<Case> cases = {
      {"v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n", "", "Invalid clock rate 0 in SDP for video track"},
      {ok_sdp, "RTSP/1.0 454 Session Not Found\r\n", "PLAY failed: 454"},
  };
  Loop loop;
  for (const auto& c : cases) {
    ScriptedServer srv;
    srv.sdp = c.sdp;
    srv.replies["SETUP"] = "RTSP/1.0 200 OK\r\nSession: 1234;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (!c.play_reply.empty()) srv.replies["PLAY"] = c.play_reply;
    srv.start();
    auto puller = make_puller(loop, "rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/cam", "live/faulty", {});
    auto r = run_sync(loop.io, puller->start());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    auto pub = loop.mgr->get_publisher("live/faulty");
    EXPECT_TRUE(!pub || pub->read()->state() != 0) << c.expected;
    EXPECT_FALSE(loop.mgr->has_stream("live/faulty")) << c.expected;
  }
}

// Where the camera's answers point (a redirect, a Content-Base on another host) is the camera's
// choice: the puller stays on the connection to the host it was given, and nothing, the login
// least of all, goes to the other host.
TEST(RtspPull, AnswersNamingAnotherHostLeadNowhere) {
  asio::io_context trap_io;
  asio::ip::tcp::acceptor trap(trap_io, {asio::ip::make_address("127.0.0.5"), 0});
  trap.non_blocking(true);
  const std::string elsewhere = "rtsp://127.0.0.5:" + std::to_string(trap.local_endpoint().port());
  const std::string ok_sdp = "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
  struct Case {
    std::string describe;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RTSP/1.0 301 Moved Permanently\r\nLocation: " + elsewhere + "/cam\r\n", "DESCRIBE failed: 301"},
      {"RTSP/1.0 302 Found\r\nLocation: " + elsewhere + "/cam\r\n", "DESCRIBE failed: 302"},
      {"RTSP/1.0 200 OK\r\nContent-Base: " + elsewhere + "/cam/\r\n", "PLAY failed: 454"},
  };
  Loop loop;
  for (const auto& c : cases) {
    ScriptedServer srv;
    srv.sdp = ok_sdp;
    srv.replies["DESCRIBE"] = c.describe;
    srv.replies["SETUP"] = "RTSP/1.0 200 OK\r\nSession: 1234;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    srv.replies["PLAY"] = "RTSP/1.0 454 Session Not Found\r\n";
    srv.start();
    auto puller = make_puller(loop, "rtsp://cam-user:cam-pass@127.0.0.1:" + std::to_string(srv.port()) + "/cam",
                              "live/elsewhere", {{"timeout_ms", 2000}});
    auto r = run_sync(loop.io, puller->start());
    ASSERT_FALSE(r) << c.expected;
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    asio::ip::tcp::socket peer(trap_io);
    boost::system::error_code ec;
    trap.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << c.expected << ": the puller connected to the other host";
  }
}

}  // namespace
}  // namespace rtsp_test
