// The HTTP-FLV puller from the start-up registry against the real stream manager: a remote FLV
// stream, served plain and chunked by a small HTTP server, becomes a local stream whose frames a
// subscriber reads back unchanged.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "codec/flv_writer.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/tests/test_support.hpp"
#include "plugin/builtin.hpp"

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// avcC with one SPS (Baseline, level 3.0) and one PPS.
const std::string kAvcc = std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x0A", 8) + std::string("\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84", 10) +
                          std::string("\x01\x00\x04\x68\xCE\x3C\x80", 7);
// The length is given explicitly because the data begins with zero bytes; built from the bare
// literal, the string would be empty.
const std::string kIdr = std::string("\x00\x00\x00\x05\x65\x88\x84\x00\x21", 9);
const std::string kAac = std::string(64, '\x21');

// Builds the whole remote stream: file header, both codec configurations, then five pairs of video
// and audio at 0, 40, 80, 120 and 160 ms. The pairs carry the same payloads and each video frame
// is a keyframe, so the test can compare whichever frame the subscriber happens to get.
std::string remote_stream() {
  codec::flv::FlvWriterState st{false, true, true};
  std::string s = codec::flv::flv_write_header(st);
  s += codec::flv::flv_write_video_tag(st, 0, true, true, 0, kAvcc);
  s += codec::flv::flv_write_audio_tag(st, 0, true, std::string("\x12\x10", 2), codec::flv::kSoundFormatAac);
  for (int i = 0; i < 5; ++i) {
    s += codec::flv::flv_write_video_tag(st, 40 * i, true, false, 0, kIdr);
    s += codec::flv::flv_write_audio_tag(st, 40 * i, false, kAac, codec::flv::kSoundFormatAac);
  }
  return s;
}

// Cuts the body every 333 bytes without regard to FLV tags, so the puller has to join tags that
// span chunks. A body of 700 bytes becomes chunks of 333, 333 and 34, announced as 14D, 14D and
// 22.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += 333) {
    auto part = body.substr(i, 333);
    out += fmt::format("{:X}\r\n", part.size()) + part + "\r\n";
  }
  return out;  // no final chunk: the connection stays open until the test closes it
}

// Three coroutines share one io_context, run by this thread: the HTTP server, the pull, and a
// watcher that reads the local stream and then closes the connection. With a single thread, the
// variables they share need no lock.
void pull_once(bool use_chunked) {
  mtest::Env env;
  manager::ServiceRegistry registry;
  register_builtin_puller_factories(registry);
  auto factory = registry.get_puller_factory("http-flv");
  ASSERT_NE(factory, nullptr);

  tcp::acceptor acc(env.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  // Kept outside the server coroutine so that the connection stays open after the reply and the
  // watcher can close it later.
  std::optional<tcp::socket> conn;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        auto accepted = co_await acc.async_accept(asio::use_awaitable);
        conn.emplace(std::move(accepted));
        char buf[2048];
        // One read is enough, as the reply does not depend on what the request says.
        co_await conn->async_read_some(asio::buffer(buf), asio::use_awaitable);
        const std::string body = remote_stream();
        // The plain reply has no Content-Length, so its body lasts until the connection closes.
        const std::string reply = use_chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)
                                              : "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n" + body;
        co_await asio::async_write(*conn, asio::buffer(reply), asio::use_awaitable);
      },
      asio::detached);

  sdk::SharedPuller puller;
  std::optional<Result<void, codec::MediaError>> result;
  std::string video, audio, publisher_plugin;
  bool seen_stream = false;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        auto created = co_await factory->create(fmt::format("http://127.0.0.1:{}/live/src.flv", port), "live/pulled",
                                                nlohmann::json::object(), env.mgr, async::CancellationToken());
        puller = *created;
        // Stays empty while the pull runs; a value therefore shows that start() returned after the
        // remote side closed.
        result = co_await puller->start();
      },
      asio::detached);
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(env.io);
        // Up to 200 rounds of 10 ms, roughly 2 s, which fits well inside the 10 s given to the
        // context.
        for (int i = 0; i < 200 && (video.empty() || audio.empty()); ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
          if (!env.mgr->has_stream("live/pulled")) continue;
          seen_stream = true;
          auto pub = env.mgr->get_publisher("live/pulled");
          // The stream can exist before its codec configuration has arrived, so such a round is
          // skipped and tried again.
          if (!pub || !pub->read()->video_seq_header()) continue;
          publisher_plugin = pub->read()->plugin_name();
          auto sub = env.subscribe("live/pulled");
          if (!sub) continue;
          // A read may yield nothing yet; the string then stays empty and another round follows.
          if (auto v = sub->read_video(); v && *v) video = (*v)->data.to_string();
          if (auto a = sub->read_audio()) audio = a->data.to_string();
          // Each round subscribes afresh, so its subscription has to be given back here.
          env.mgr->unsubscribe("live/pulled", *sub);
        }
        // Checked before the close: the pull must still be running after all frames were sent.
        EXPECT_TRUE(puller && puller->is_running());
        boost::system::error_code ec;
        // The error_code form keeps a failed close from throwing inside the detached coroutine.
        if (conn) conn->close(ec);  // the remote side goes away: the pull ends
      },
      asio::detached);
  // Returns earlier if the context runs out of work; the 10 s are an upper limit.
  env.io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(seen_stream);
  EXPECT_EQ(video, kIdr);
  EXPECT_EQ(audio, kAac);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().to_string();
  // Read while the stream was live: once the remote side has gone, so has the publisher.
  EXPECT_EQ(publisher_plugin, "flv");
}

TEST(FlvPull, PlainBodyBecomesALocalStream) { pull_once(false); }
TEST(FlvPull, ChunkedBodyBecomesALocalStream) { pull_once(true); }

}  // namespace
}  // namespace ostrivel::plugin
