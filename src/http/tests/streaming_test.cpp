#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "codec/flv_writer.hpp"
#include "http/server/flv_tags.hpp"
#include "http/stream_services.hpp"
#include "http/websocket.hpp"
#include "sdk/http/ws_stream.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// ---- stand-ins for the stream manager ----

struct FakeSubscription : FlvSubscription {
  FlvSequenceHeaders headers;
  std::deque<FlvMediaFrame> video, audio;
  int wakeups = 1;
  std::shared_ptr<std::atomic<bool>> released;
  ~FakeSubscription() override { *released = true; }
  std::optional<FlvSequenceHeaders> later;  // what the publisher has from the second look on
  int header_looks = 0;
  FlvSequenceHeaders sequence_headers() override { return header_looks++ > 0 && later ? *later : headers; }
  asio::awaitable<bool> wait_for_data() override { co_return wakeups-- > 0; }
  std::optional<FlvMediaFrame> next_video_frame() override { return pop(video, video_seq); }
  std::optional<FlvMediaFrame> next_audio_frame() override { return pop(audio, audio_seq); }
  // As the stream's frames are: each one owned, and numbered in its track.
  static std::optional<FlvMediaFrame> pop(std::deque<FlvMediaFrame>& q, std::uint64_t& seq) {
    if (q.empty()) return std::nullopt;
    auto f = q.front();
    q.pop_front();
    if (!f.keep) {
      f.keep = std::make_shared<int>(0);
      f.sequence = ++seq;
    }
    return f;
  }
  std::uint64_t video_seq = 0, audio_seq = 0;
};

struct FakeTrack : TrackSnapshotSource {
  std::mutex mu;
  std::vector<TrackSnapshotEntry> entries;
  std::vector<TrackSnapshotEntry> snapshot() override {
    std::lock_guard l(mu);
    return entries;
  }
};

struct FakeStreams : HttpStreamServices {
  std::set<std::string, std::less<>> streams;
  bool refuse = false;
  std::function<std::unique_ptr<FlvSubscription>()> make_sub;
  std::shared_ptr<FakeTrack> video_track = std::make_shared<FakeTrack>();
  bool has_stream(std::string_view p) override { return streams.count(p) > 0; }
  std::int64_t stream_count() override { return static_cast<std::int64_t>(streams.size()); }
  asio::awaitable<Result<void, std::string>> authenticate_play(std::string, std::optional<std::string>) override {
    if (refuse) co_return Err{std::string("bad secret")};
    co_return Result<void, std::string>{};
  }
  asio::awaitable<Result<std::unique_ptr<FlvSubscription>, std::string>> subscribe_flv(std::string) override {
    co_return make_sub();
  }
  Result<std::shared_ptr<TrackSnapshotSource>, TrackLookupError> track(std::string_view path, bool video) override {
    if (!streams.count(path)) return Err{TrackLookupError::StreamNotFound};
    if (!video) return Err{TrackLookupError::TrackNotFound};
    return std::shared_ptr<TrackSnapshotSource>(video_track);
  }
};

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}

// Splits a chunked FLV body into the FLV header (a chunk of its own), each tag (however the
// tags were grouped into chunks) and the empty last chunk.
std::vector<std::string> flv_units_of(std::string body) {
  std::vector<std::string> out;
  std::string tags;
  bool ended = false;
  while (true) {
    auto nl = body.find("\r\n");
    if (nl == std::string::npos) break;
    std::size_t n = std::stoul(body.substr(0, nl), nullptr, 16);
    if (out.empty()) out.push_back(body.substr(nl + 2, n));
    else tags += body.substr(nl + 2, n);
    body.erase(0, nl + 2 + n + 2);
    if (n == 0) {
      ended = true;
      break;
    }
  }
  for (std::size_t at = 0; at + 11 <= tags.size();) {
    auto b = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(tags[at + k])); };
    const std::size_t len = 11 + ((b(1) << 16) | (b(2) << 8) | b(3)) + 4;
    out.push_back(tags.substr(at, len));
    at += len;
  }
  if (ended) out.push_back("");
  return out;
}

}  // namespace

namespace {
FlvMediaFrame video_frame(bool key, std::uint32_t pts, std::uint32_t dts, std::string_view body) {
  FlvMediaFrame v;
  v.video = true;
  v.keyframe = key;
  v.pts_ms = pts;
  v.dts_ms = dts;
  v.composition_ms = static_cast<std::int32_t>(pts - dts);
  v.body = body;
  return v;
}
FlvMediaFrame audio_frame(std::uint32_t pts, std::string_view body, MediaAudioCodec codec = MediaAudioCodec::Aac,
                          std::uint8_t channels = 2) {
  FlvMediaFrame a;
  a.video = false;
  a.pts_ms = pts;
  a.dts_ms = pts;
  a.audio_codec = codec;
  a.audio_channels = channels;
  a.body = body;
  return a;
}
// Tag type and 32-bit timestamp of each tag chunk.
std::vector<std::pair<int, std::uint32_t>> tag_times(const std::vector<std::string>& chunks, std::size_t from) {
  std::vector<std::pair<int, std::uint32_t>> out;
  for (std::size_t i = from; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (c.size() < 11) continue;
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c[k])); };
    out.emplace_back(static_cast<int>(b(0)), (b(7) << 24) | (b(4) << 16) | (b(5) << 8) | b(6));
  }
  return out;
}
}  // namespace

TEST(HttpFlv, SessionWritesHeadersThenFrames) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/test");
  auto released = std::make_shared<std::atomic<bool>>(false);
  streams->make_sub = [released] {
    auto s = std::make_unique<FakeSubscription>();
    s->released = released;
    s->headers.video = sdk::Bytes(std::string("\x17\x00\x00\x00\x00" "AVCC", 9));
    s->headers.audio = sdk::Bytes(std::string("\x12\x08", 2));  // 2-byte config kept whole; mono
    s->headers.audio_codec = MediaAudioCodec::Aac;
    s->video.push_back(video_frame(true, 80, 40, std::string_view("\x00\x00\x00\x01\x65", 5)));
    s->audio.push_back(audio_frame(23, "AU"));
    return s;
  };
  ostrivel::testing::LogCapture cap;
  TestServer ts({}, streams);
  auto resp = request(ts.port, "GET /flv/live/test.flv?token=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\nConnection: "
      "keep-alive\r\nCache-Control: no-cache\r\n\r\n";
  ASSERT_TRUE(resp.starts_with(head)) << resp;
  EXPECT_EQ(resp.substr(head.size(), 3), "d\r\n");
  auto chunks = flv_units_of(resp.substr(head.size()));
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(hex(chunks[0]), "464c5601050000000900000000");
  EXPECT_EQ(hex(chunks[1]), "09000009000000000000001700000000" + hex("AVCC") + "00000014");
  EXPECT_EQ(hex(chunks[2]), "0800000400000000000000ae00" + hex("\x12\x08") + "0000000f");
  // Audio at 23 ms goes before the video frame decoded at 40 ms; the video tag carries its
  // decoding time (0x28) and the 40 ms composition offset.
  EXPECT_EQ(hex(chunks[3]), "08000004000017000000" "00ae01" + hex("AU") + "0000000f");
  EXPECT_EQ(hex(chunks[4]), "0900000a000028000000001701000028" "0000000165" "00000015");
  EXPECT_EQ(chunks[5], "");
  EXPECT_TRUE(resp.ends_with("0\r\n\r\n"));
  EXPECT_TRUE(cap.contains("HTTP-FLV session starting for stream: live/test"));
  for (int i = 0; i < 200 && !*released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*released);
}

// A B-frame backlog with audio, where the subscription ends before the first wake-up: every
// frame still goes out, in timestamp order (video by decoding time, never backwards).
TEST(HttpFlv, EndingStreamDeliversEveryFrameInterleavedByDecodingTime) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/b");
  streams->make_sub = [] {
    auto s = std::make_unique<FakeSubscription>();
    s->released = std::make_shared<std::atomic<bool>>(false);
    s->wakeups = 0;
    // Decoding order I P B B: presentation 80 200 120 160, decoding 0 40 80 120.
    const std::uint32_t pts[] = {80, 200, 120, 160}, dts[] = {0, 40, 80, 120};
    for (int i = 0; i < 4; ++i) s->video.push_back(video_frame(i == 0, pts[i], dts[i], "N"));
    for (std::uint32_t t = 0; t < 160; t += 46) s->audio.push_back(audio_frame(t, "AU"));
    return s;
  };
  TestServer ts({}, streams);
  auto chunks = flv_units_of(body_of(request(ts.port, "GET /flv/live/b.flv HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back(), "");
  const auto times = tag_times(chunks, 1);
  const std::vector<std::pair<int, std::uint32_t>> want = {{9, 0}, {8, 0}, {9, 40}, {8, 46}, {9, 80},
                                                             {8, 92}, {9, 120}, {8, 138}};
  EXPECT_EQ(times, want);
  // The composition offsets ride with the frames: 80, 160, 40, 40.
  std::vector<std::string> cts;
  for (const auto& c : chunks)
    if (c.size() > 16 && c[0] == 9) cts.push_back(hex(c.substr(13, 3)));
  EXPECT_EQ(cts, (std::vector<std::string>{"000050", "0000a0", "000028", "000028"}));
}

// A player that joined before the publisher's sequence headers arrived gets each of them just
// before the first frame of its track, and a frame of a new configuration (a kept player whose
// stream changed size) gets the stream's current header first: each header carries the time of
// the frame it precedes, so the tags' times never go back mid-stream.
TEST(HttpFlv, SequenceHeadersThatArriveAfterTheJoinPrecedeTheFirstFrames) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/early");
  streams->make_sub = [] {
    auto s = std::make_unique<FakeSubscription>();
    s->released = std::make_shared<std::atomic<bool>>(false);
    FlvSequenceHeaders h;
    h.video = sdk::Bytes(std::string("\x17\x00\x00\x00\x00" "AVCC", 9));
    h.audio = sdk::Bytes(std::string("\xaf\x00\x12\x10", 4));
    h.audio_codec = MediaAudioCodec::Aac;
    h.video_seen = h.audio_seen = true;
    s->later = h;
    static const std::string big = "sps-640x360", small = "sps-320x240";
    auto under = [](FlvMediaFrame f, const std::string& record) {
      f.config = std::make_shared<int>(0);
      f.config_record = record;
      return f;
    };
    const auto first = under(video_frame(true, 20000, 20000, "K"), big);
    s->video.push_back(first);
    auto p = video_frame(false, 20040, 20040, "P");
    p.config = first.config;
    p.config_record = first.config_record;
    s->video.push_back(p);
    const auto next = under(video_frame(true, 20080, 20080, "K"), small);
    s->video.push_back(next);
    p = video_frame(false, 20120, 20120, "P");
    p.config = next.config;
    p.config_record = next.config_record;
    s->video.push_back(p);
    s->audio.push_back(audio_frame(20010, "AU"));
    return s;
  };
  TestServer ts({}, streams);
  auto chunks = flv_units_of(body_of(request(ts.port, "GET /flv/live/early.flv HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(chunks.size(), 10u);
  EXPECT_EQ(hex(chunks[0]), "464c5601050000000900000000");  // nothing shown at the join: both tracks
  // Tag type and the first bytes of the body (sequence header or frame), with the tag's time.
  std::vector<std::pair<std::string, std::uint32_t>> got;
  const auto times = tag_times(chunks, 1);
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
    got.emplace_back(hex(chunks[i].substr(0, 1) + chunks[i].substr(11, 2)), times[i - 1].second);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"091700", 20000}, {"091701", 20000}, {"08af00", 20010}, {"08af01", 20010},
      {"092701", 20040}, {"091700", 20080}, {"091701", 20080}, {"092701", 20120}};
  EXPECT_EQ(got, want);
}

// The header names the tracks the stream has shown; nothing shown yet names both. Audio that
// FLV cannot carry is left out with one warning; MP3 keeps its own sound format.
TEST(HttpFlv, HeaderFlagsFromTracksAndSoundFormatPerCodec) {
  struct Case {
    bool video_seen, audio_seen;
    const char* flags;
  };
  for (const Case c : {Case{true, true, "05"}, Case{true, false, "01"}, Case{false, true, "04"}, Case{false, false, "05"}}) {
    auto streams = std::make_shared<FakeStreams>();
    streams->streams.insert("live/t");
    streams->make_sub = [c] {
      auto s = std::make_unique<FakeSubscription>();
      s->released = std::make_shared<std::atomic<bool>>(false);
      s->headers.video_seen = c.video_seen;
      s->headers.audio_seen = c.audio_seen;
      return s;
    };
    TestServer ts({}, streams);
    auto chunks = flv_units_of(body_of(request(ts.port, "GET /flv/live/t.flv HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(hex(chunks[0].substr(4, 1)), c.flags) << c.video_seen << c.audio_seen;
  }

  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/mp3");
  streams->make_sub = [] {
    auto s = std::make_unique<FakeSubscription>();
    s->released = std::make_shared<std::atomic<bool>>(false);
    s->headers.audio_seen = true;
    s->headers.audio_codec = MediaAudioCodec::Mp3;
    s->audio.push_back(audio_frame(0, "\xff\xfb", MediaAudioCodec::Mp3, 2));
    s->audio.push_back(audio_frame(20, "OP", MediaAudioCodec::Opus));
    s->audio.push_back(audio_frame(40, "OP", MediaAudioCodec::Opus));
    s->audio.push_back(audio_frame(60, "\xff\xfb", MediaAudioCodec::Mp3, 1));
    return s;
  };
  ostrivel::testing::LogCapture cap;
  TestServer ts({}, streams);
  auto chunks = flv_units_of(body_of(request(ts.port, "GET /flv/live/mp3.flv HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(chunks.size(), 4u);  // header, two MP3 tags, end
  EXPECT_EQ(hex(chunks[1].substr(11)), "2fff" "fb" "0000000e");
  EXPECT_EQ(hex(chunks[2].substr(11, 1)), "2e");
  EXPECT_EQ(cap.count("leaving out Opus audio"), 1u);
}

TEST(HttpFlv, HevcLabelledWithFourCcAndCorsHead) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/h265");
  auto released = std::make_shared<std::atomic<bool>>(false);
  streams->make_sub = [released] {
    auto s = std::make_unique<FakeSubscription>();
    s->released = released;
    s->headers.video = sdk::Bytes(std::string("HVCC"));
    s->headers.video_codec = MediaVideoCodec::H265;
    FlvMediaFrame v;
    v.keyframe = false;
    v.video_codec = MediaVideoCodec::H265;
    v.body = "N";
    s->video.push_back(v);
    return s;
  };
  HttpServerSettings set;
  set.cors = true;
  TestServer ts(set, streams);
  auto resp = request(ts.port, "GET /flv/live/h265 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(resp.find("Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, "
                      "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization, "
                      "X-Requested-With\r\nAccess-Control-Expose-Headers: Location\r\n\r\n"),
            std::string::npos);
  auto chunks = flv_units_of(body_of(resp));
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(hex(chunks[1].substr(11, 5)), "90" + hex("hvc1"));
  EXPECT_EQ(hex(chunks[2].substr(11, 8)), "a1" + hex("hvc1") + "000000");
}

TEST(HttpFlv, MissingRefusedAndRouterFallbacks) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/a");
  TestServer ts({}, streams);
  ts.server->register_handler("flv", sdk::http::make_http_handler(
                                         [](sdk::http::HttpRequest r) -> asio::awaitable<sdk::http::HttpResponse> {
                                           co_return sdk::http::HttpResponse::ok().with_text("router " + r.path);
                                         }));
  auto nf = request(ts.port, "GET /flv/live/none.flv HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(nf.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(body_of(nf), "Stream not found");
  EXPECT_EQ(body_of(request(ts.port, "GET /flv/ HTTP/1.1\r\nHost: x\r\n\r\n")), "router /");
  EXPECT_EQ(body_of(request(ts.port, "GET /flv/live/record/x HTTP/1.1\r\nHost: x\r\n\r\n")), "router /live/record/x");
  streams->refuse = true;
  auto refused = request(ts.port, "GET /flv/live/a.flv?secret=x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
}

namespace {
// One live stream that several subscriptions read on their own, each counting its reads.
struct LiveStream {
  std::mutex mu;
  std::vector<FlvMediaFrame> video, audio;
  bool ended = false;
};

struct LiveSubscription : FlvSubscription {
  explicit LiveSubscription(std::shared_ptr<LiveStream> s, bool mono_audio = false)
      : stream(std::move(s)), mono(mono_audio) {}
  std::shared_ptr<LiveStream> stream;
  bool mono;  // the AAC configuration this player is sent says one channel
  std::size_t video_at = 0, audio_at = 0;
  std::shared_ptr<std::atomic<std::size_t>> reads = std::make_shared<std::atomic<std::size_t>>(0);
  FlvSequenceHeaders sequence_headers() override {
    FlvSequenceHeaders h;
    h.video = sdk::Bytes(std::string("\x17\x00\x00\x00\x00" "AVCC", 9));
    h.audio = sdk::Bytes(mono ? std::string("\x12\x08", 2) : std::string("\x12\x10", 2));
    h.audio_codec = MediaAudioCodec::Aac;
    h.video_seen = h.audio_seen = true;
    return h;
  }
  asio::awaitable<bool> wait_for_data() override {
    auto reads_keep = reads;  // the subscription may be gone when the wait completes
    auto s = stream;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor);
    for (;;) {
      {
        std::lock_guard l(s->mu);
        if (s->ended) co_return false;
      }
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
      std::lock_guard l(s->mu);
      if (s->video.size() > video_at || s->audio.size() > audio_at) co_return true;
    }
  }
  std::optional<FlvMediaFrame> next_video_frame() override { return next(stream->video, video_at); }
  std::optional<FlvMediaFrame> next_audio_frame() override { return next(stream->audio, audio_at); }
  std::optional<FlvMediaFrame> next(std::vector<FlvMediaFrame>& q, std::size_t& at) {
    std::lock_guard l(stream->mu);
    if (at >= q.size()) return std::nullopt;
    ++*reads;
    return q[at++];
  }
};
}  // namespace

namespace {
// HTTP-FLV players of one live stream on a single event loop, each on a subscription of its own.
// Frame k of each track: video decoded at 20k ms, audio at 20k + 10 ms, one pair every 30 ms.
struct FlvPassRig {
  // `mono`: the player whose AAC configuration says one channel (none: -1).
  explicit FlvPassRig(int players, int mono = -1) : n(players), bodies(players) {
    streams->streams.insert("live/pass");
    streams->make_sub = [this, mono] {
      std::lock_guard l(subs_mu);
      auto s = std::make_unique<LiveSubscription>(live, static_cast<int>(reads.size()) == mono);
      reads.push_back(s->reads);
      return s;
    };
    // One after another, so that subscription i is player i's. The reading threads index
    // `clients` while it fills: it must not move.
    clients.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>(ts.port));
      clients.back()->send("GET /flv/live/pass.flv HTTP/1.1\r\nHost: x\r\n\r\n");
      for (int w = 0; w < 200 && subscriptions() <= static_cast<std::size_t>(i); ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      threads.emplace_back([this, i] {
        // The player keeps its side open: one that shuts it leaves the stream.
        std::string got;
        char buf[8192];
        for (;;) {
          boost::system::error_code ec;
          const std::size_t k = clients[i]->sock.read_some(asio::buffer(buf), ec);
          got.append(buf, k);
          if (ec || got.ends_with("\r\n0\r\n\r\n")) break;
        }
        bodies[i] = body_of(got);
      });
    }
  }
  std::size_t subscriptions() {
    std::lock_guard l(subs_mu);
    return reads.size();
  }
  std::size_t reads_of(int i) {
    std::lock_guard l(subs_mu);
    return *reads[i];
  }
  // before_frame(k) runs before pair k is published; the stream ends after the last one.
  void publish(int frames, const std::function<void(int)>& before_frame = {}) {
    for (int k = 0; k < frames; ++k) {
      if (before_frame) before_frame(k);
      {
        std::lock_guard l(live->mu);
        auto v = video_frame(k % 10 == 0, 20u * k, 20u * k, "N");
        v.keep = std::make_shared<int>(k);
        v.sequence = static_cast<std::uint64_t>(k);
        live->video.push_back(v);
        auto a = audio_frame(20u * k + 10, "AU");
        a.keep = std::make_shared<int>(k);
        a.sequence = static_cast<std::uint64_t>(k);
        live->audio.push_back(a);
      }
      want.emplace_back(9, 20u * k);
      want.emplace_back(8, 20u * k + 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (int i = 0; i < n; ++i) read_before_end += reads_of(i);
    {
      std::lock_guard l(live->mu);
      live->ended = true;
    }
    for (auto& t : threads) t.join();
  }
  // Player i leaves: its connection goes.
  void hang_up(int i) { ::shutdown(clients[i]->sock.native_handle(), SHUT_RDWR); }
  // Every tag once, in timestamp order, after the FLV header and the two sequence headers.
  void expect_every_tag(int i) {
    SCOPED_TRACE(i);
    auto chunks = flv_units_of(bodies[i]);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks.back(), "");
    EXPECT_EQ(tag_times(chunks, 3), want);
  }

  int n;
  std::shared_ptr<LiveStream> live = std::make_shared<LiveStream>();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
  TestServer ts{{}, streams, 1};
  std::mutex subs_mu;
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> reads;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies;
  std::vector<std::pair<int, std::uint32_t>> want;
  std::size_t read_before_end = 0;
};
}  // namespace

// Players of one stream on one event loop that stand at the same place read it once between
// them: the frames read from all their subscriptions together are little more than the frames
// of the stream (each read them by itself only in its first moments), and every player still
// gets every tag once, in timestamp order.
TEST(HttpFlv, PlayersAtTheSamePlaceShareOneRead) {
  constexpr int kPlayers = 4;
  constexpr int kFrames = 50;
  FlvPassRig rig(kPlayers);
  rig.publish(kFrames);
  ASSERT_EQ(rig.subscriptions(), static_cast<std::size_t>(kPlayers));
  // Two tracks: 2 * kFrames frames in the stream.
  EXPECT_LT(rig.read_before_end, static_cast<std::size_t>(2 * kFrames + kPlayers * 24));
  for (int i = 0; i < kPlayers; ++i) rig.expect_every_tag(i);
}

// The player that reads for the others leaves, then another one: the rest go on reading (from
// another subscription) and still get every tag once.
TEST(HttpFlv, PlayersLeavingTheSharedReadLeaveTheRestServed) {
  constexpr int kPlayers = 4;
  FlvPassRig rig(kPlayers);
  std::vector<bool> gone(kPlayers, false);
  rig.publish(50, [&](int k) {
    if (k != 20 && k != 32) return;  // well past the players' own start
    // The reader: the subscription read most.
    int most = -1;
    for (int i = 0; i < kPlayers; ++i)
      if (!gone[i] && (most < 0 || rig.reads_of(i) > rig.reads_of(most))) most = i;
    gone[most] = true;
    rig.hang_up(most);
  });
  for (int i = 0; i < kPlayers; ++i)
    if (!gone[i]) rig.expect_every_tag(i);
}

// With as many players as a stream sends its live tags to from its memory file: every player
// still gets every tag once, in order, and the one whose AAC configuration says one channel gets
// its audio labelled so (its own tags, from memory) while the others' stay stereo.
TEST(HttpFlv, ManyPlayersGetTheLiveTagsFromTheStreamFile) {
  std::vector<std::shared_ptr<FlvStreamTags>> others;  // the stream's other players
  for (int i = 0; i < FlvStreamTags::kFileFrom; ++i) others.push_back(FlvStreamTags::join("live/pass"));
  constexpr int kPlayers = 4, kMono = 2;
  FlvPassRig rig(kPlayers, kMono);
  rig.publish(50);
  for (int i = 0; i < kPlayers; ++i) {
    rig.expect_every_tag(i);
    SCOPED_TRACE(i);
    const auto chunks = flv_units_of(rig.bodies[i]);
    std::set<unsigned char> flags;
    for (std::size_t k = 3; k < chunks.size(); ++k)
      if (chunks[k].size() > 12 && chunks[k][0] == 8) flags.insert(static_cast<unsigned char>(chunks[k][11]));
    EXPECT_EQ(flags, (std::set<unsigned char>{static_cast<unsigned char>(i == kMono ? 0xae : 0xaf)}));
  }
  // The newest video tag is one of the stream's, in its memory file.
  const FlvMediaFrame last = rig.live->video.back();
  const auto tag = others.front()->get(last, static_cast<std::uint32_t>(codec::flv::FlvVideoCodec::Avc),
                                       [] { return std::string(15, '\0'); });
  EXPECT_NE(tag->file, nullptr);
  for (auto& o : others) o->leave();
}

TEST(Sse, SummaryStreamEvents) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("a");
  TestServer ts({}, streams);
  Client c(ts.port);
  c.send("POST /api/summary/sse?interval=100 HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  std::string acc;
  c.read_until("\n\n", acc);
  EXPECT_TRUE(acc.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                              "no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n"
                              "Access-Control-Allow-Origin: *\r\n\r\ndata: {\"cpuUsage\":"))
      << acc;
  EXPECT_NE(acc.find("\"streamCount\":1,"), std::string::npos);
  std::string more;
  c.read_until("\n\n", more);
  EXPECT_TRUE(more.starts_with("data: {")) << more;
  // without the accept header the path goes to the router
  EXPECT_TRUE(request(ts.port, "GET /api/summary/sse HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"));
}

TEST(Sse, TrackStreams) {
  auto streams = std::make_shared<FakeStreams>();
  streams->streams.insert("live/test");
  streams->video_track->entries = {{1, 0, 10, true, "2026-12-19T01:30:03.882Z"}, {2, 33, 5, false, "bad"}};
  TestServer ts({}, streams);

  auto gone = request(ts.port, "GET /api/videotrack/sse/nosuch HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  EXPECT_TRUE(gone.ends_with("\r\n\r\ndata: {\"error\":\"Stream not found\"}\n\n")) << gone;
  auto noaudio = request(ts.port, "GET /api/audiotrack/sse/live/test HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  EXPECT_TRUE(noaudio.ends_with("data: {\"error\":\"Audio track not found\"}\n\n"));
  EXPECT_EQ(request(ts.port, "GET /api/videotrack/sse/ HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"), "");

  Client c(ts.port);
  c.send("GET /api/videotrack/sse/live%2Ftest HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  std::string acc;
  c.read_until("\"sequence\":2", acc);
  auto first = acc.find("\"sequence\":1");
  auto second = acc.find("\"sequence\":2");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(acc.find("\"writeTime\":1797643803882"), std::string::npos);
  {
    std::lock_guard l(streams->video_track->mu);
    streams->video_track->entries.push_back({3, 66, 7, false, "bad"});
  }
  std::string next;
  c.read_until("\n\n", next);
  EXPECT_NE(next.find("\"sequence\":3"), std::string::npos) << next;
  EXPECT_EQ(next.find("\"sequence\":1"), std::string::npos);
}

// ---- WebSocket ----

namespace {

struct Recorder : sdk::http::WebSocketHandler {
  std::mutex mu;
  std::string path, query;
  sdk::http::HeaderMap headers;
  std::atomic<bool> release{true};
  std::atomic<int> texts{0};
  std::atomic<bool> saw_close{false};
  asio::awaitable<void> handle(std::string p, std::optional<std::string> q, sdk::http::HeaderMap h,
                               std::shared_ptr<sdk::http::WsSender> out,
                               std::shared_ptr<sdk::http::WsReceiver> in, sdk::http::SocketAddr) override {
    {
      std::lock_guard l(mu);
      path = p;
      query = q.value_or("<none>");
      headers = h;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor);
    while (!release) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    while (true) {
      auto op = in->recv();
      auto m = co_await std::move(op);
      if (!m) break;
      if (m->kind == WsMessage::Kind::Close) {
        saw_close = true;
        break;
      }
      if (m->kind == WsMessage::Kind::Text) {
        ++texts;
        auto s = out->send(WsMessage::text("echo:" + m->data.to_string()));
        co_await std::move(s);
      }
    }
  }
};

}  // namespace

TEST(WebSocket, UpgradeDetection) {
  EXPECT_TRUE(is_websocket_upgrade({{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}}));
  EXPECT_FALSE(is_websocket_upgrade({{"upgrade", "h2c"}, {"connection", "Upgrade"}}));
  EXPECT_FALSE(is_websocket_upgrade({{"upgrade", "websocket"}}));
  EXPECT_FALSE(is_websocket_upgrade({}));
}

TEST(WebSocket, SampleKeyHandshakeAndEcho) {
  auto rec = std::make_shared<Recorder>();
  TestServer ts;
  ts.server->register_websocket_handler("room", rec);
  {
    Client c(ts.port);
    c.send("GET /room/abc?x=1 HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Thing: "
           "Yes\r\n\r\n");
    std::string acc;
    c.read_until("\r\n\r\n", acc);
    EXPECT_TRUE(acc.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << acc;
    EXPECT_NE(acc.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    auto recorded = [&] {
      std::lock_guard l(rec->mu);
      return !rec->path.empty();
    };
    for (int i = 0; i < 500 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->path, "/abc");
  EXPECT_EQ(rec->query, "x=1");
  EXPECT_EQ(rec->headers["x-thing"], "Yes");
}

TEST(WebSocket, MessagesBothWays) {
  auto rec = std::make_shared<Recorder>();
  TestServer ts;
  ts.server->register_websocket_handler("room", rec);
  asio::io_context ctx;
  websocket::stream<asio::ip::tcp::socket> ws(ctx);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), ts.port});
  ws.handshake("127.0.0.1", "/room");
  ws.write(asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
  EXPECT_TRUE(ws.got_text());
  ws.close(websocket::close_code::normal);
  for (int i = 0; i < 500 && !rec->saw_close; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rec->saw_close);
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->path, "/");
  EXPECT_EQ(rec->query, "<none>");
}

TEST(WebSocket, BurstBeyondIncomingQueueIsDropped) {
  ostrivel::testing::LogCapture cap;
  auto rec = std::make_shared<Recorder>();
  rec->release = false;
  TestServer ts;
  ts.server->register_websocket_handler("burst", rec);
  asio::io_context ctx;
  websocket::stream<asio::ip::tcp::socket> ws(ctx);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), ts.port});
  ws.handshake("127.0.0.1", "/burst");
  for (int i = 0; i < 200; ++i) ws.write(asio::buffer("m" + std::to_string(i)));
  // The 72 drops write one line; the rest are counted, and the count is written at the end.
  for (int i = 0; i < 1000 && cap.count("WebSocket incoming queue full, dropping message") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cap.count("WebSocket incoming queue full, dropping message"), 1u);
  // Close arrives while the queue is full and is still delivered once the handler reads.
  ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
  ctx.poll();
  rec->release = true;
  for (int i = 0; i < 1000 && !rec->saw_close; ++i) {
    ctx.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rec->saw_close);
  EXPECT_EQ(rec->texts.load(), 128);
  for (int i = 0; i < 500 && !cap.contains("dropping message (repeated 71 more times)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cap.contains("WebSocket incoming queue full, dropping message (repeated 71 more times)"));
  EXPECT_EQ(cap.count("WebSocket incoming queue full, dropping message"), 2u);
}

// A handler's message limit: a longer message ends the connection with 1009 before it is read,
// and the handler sees only what came before it.
struct Limited : Recorder {
  std::size_t max_message_bytes() const override { return 64; }
};

TEST(WebSocket, MessageOverTheHandlersLimitClosesWith1009) {
  ostrivel::testing::LogCapture cap;
  auto rec = std::make_shared<Limited>();
  TestServer ts;
  ts.server->register_websocket_handler("small", rec);
  asio::io_context ctx;
  websocket::stream<asio::ip::tcp::socket> ws(ctx);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), ts.port});
  ws.handshake("127.0.0.1", "/small");
  ws.write(asio::buffer(std::string(64, 'a')));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:" + std::string(64, 'a'));
  ws.write(asio::buffer(std::string(1000, 'b')));
  boost::system::error_code ec;
  buf.clear();
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
  for (int i = 0; i < 500 && cap.count("WebSocket message larger than 64 bytes refused") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cap.count("WebSocket message larger than 64 bytes refused"), 1u);
  EXPECT_EQ(rec->texts.load(), 1);
}

// A handler that frames its own messages gets the socket after the handshake: what it writes
// reaches the client as it wrote it, and the queues are never used.
struct RawWriter : sdk::http::WebSocketHandler, sdk::http::WebSocketStreamHandler {
  std::atomic<bool> queued{false};
  asio::awaitable<void> handle(std::string, std::optional<std::string>, sdk::http::HeaderMap,
                               std::shared_ptr<sdk::http::WsSender>, std::shared_ptr<sdk::http::WsReceiver>,
                               sdk::http::SocketAddr) override {
    queued = true;
    co_return;
  }
  asio::awaitable<void> serve_stream(std::string path, std::optional<std::string>, sdk::http::HeaderMap,
                                     asio::ip::tcp::socket& socket, std::string early,
                                     sdk::network::ConnectionGate::FirstMessage) override {
    const std::string text = "raw:" + path + (early.empty() ? "" : " early:" + early);
    const std::string frame = std::string("\x81") + static_cast<char>(text.size()) + text;  // final text frame
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  }
};

TEST(WebSocket, StreamHandlerWritesTheSocketItself) {
  auto raw = std::make_shared<RawWriter>();
  TestServer ts;
  ts.server->register_websocket_handler("raw", raw);
  asio::io_context ctx;
  websocket::stream<asio::ip::tcp::socket> ws(ctx);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), ts.port});
  ws.handshake("127.0.0.1", "/raw/x");
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "raw:/x");
  EXPECT_TRUE(ws.got_text());
  EXPECT_FALSE(raw->queued);
}

TEST(WebSocket, StreamHandlerGetsWhatCameBehindTheRequest) {
  auto raw = std::make_shared<RawWriter>();
  TestServer ts;
  ts.server->register_websocket_handler("raw", raw);
  // The bytes share the request's segment: the handler has them, not Beast's buffer.
  auto r = request(ts.port,
                   "GET /raw/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                   "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nfirst");
  ASSERT_TRUE(r.starts_with("HTTP/1.1 101 ")) << r;
  EXPECT_NE(r.find("raw:/x early:first"), std::string::npos) << r;
}

// A handshake is read as any head, up to the head bound: one with a few KiB of cookies is
// answered 101 on both kinds of handler, and its fields reach the handler.
TEST(WebSocket, LongHandshakeHeadsAreAnswered) {
  auto rec = std::make_shared<Recorder>();
  auto raw = std::make_shared<RawWriter>();
  TestServer ts;
  ts.server->register_websocket_handler("room", rec);
  ts.server->register_websocket_handler("raw", raw);
  for (const std::size_t pad : {std::size_t{1600}, std::size_t{8000}, std::size_t{16000}}) {
    for (const char* path : {"/room/long", "/raw/long"}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(pad));
      Client c(ts.port);
      c.send(std::string("GET ") + path +
             " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
             "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: c=" +
             std::string(pad, 'c') + "\r\nX-Thing: late\r\n\r\n");
      std::string acc;
      c.read_until("\r\n\r\n", acc);
      EXPECT_TRUE(acc.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << acc.substr(0, 100);
    }
    auto recorded = [&] {
      std::lock_guard l(rec->mu);
      return rec->headers["cookie"].size() == pad + 2;
    };
    for (int i = 0; i < 500 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->headers["x-thing"], "late");
  }
}

TEST(WebSocket, NoHandlerMeansOrdinaryRequest) {
  TestServer ts;
  auto r = request(ts.port,
                   "GET /nows HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                   "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(WsQueueTest, CapacityCloseAndDrain) {
  asio::io_context ioc;
  auto q = std::make_shared<WsQueue>(ioc.get_executor(), 2);
  EXPECT_EQ(q->try_push(WsMessage::text("a")), WsQueue::Push::Accepted);
  EXPECT_EQ(q->try_push(WsMessage::text("b")), WsQueue::Push::Accepted);
  EXPECT_EQ(q->try_push(WsMessage::text("c")), WsQueue::Push::Full);
  q->close_producers();
  EXPECT_EQ(q->try_push(WsMessage::text("d")), WsQueue::Push::Closed);
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [q, &got, &ended]() -> asio::awaitable<void> {
        while (true) {
          auto m = co_await q->pop();
          if (!m) break;
          got.push_back(m->data.to_string());
        }
        ended = true;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
}
