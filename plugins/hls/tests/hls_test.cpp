#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "codec/nal.hpp"
#include "codec/ts_demux.hpp"
#include "hls/client.hpp"
#include "hls/config.hpp"
#include "hls/factory.hpp"
#include "hls/handler.hpp"
#include "http_client/client.hpp"
#include "hls/paths.hpp"
#include "hls/playlist.hpp"
#include "hls/recorder.hpp"
#include "hls/segmenter.hpp"
#include "hls/stored.hpp"

namespace plugin_hls {
namespace {

namespace fs = std::filesystem;
using ostrivel::codec::AVFrame;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;

TEST(HlsPath, Table) {
  struct Case {
    const char* path;
    bool ok;
    HlsRequest::Kind kind;
    const char* stream;
    const char* file;
  } cases[] = {
      {"/hls/live/test/index.m3u8", true, HlsRequest::Kind::Playlist, "live/test", "index.m3u8"},
      {"/hls/live/test/.m3u8", true, HlsRequest::Kind::Playlist, "live/test", ".m3u8"},
      {"/hls/live/test/3.ts", true, HlsRequest::Kind::Segment, "live/test", "3.ts"},
      {"/hls//live/x.ts", true, HlsRequest::Kind::Segment, "live", "x.ts"},
      {"/hls/index.m3u8", false, {}, "", ""},
      {"/hls/live/test/0.mp4", false, {}, "", ""},
      {"/hlsx/a/b.ts", false, {}, "", ""},
      {"/hls/../../etc/x.ts", false, {}, "", ""},
      {"/hls/live/../x/1.ts", false, {}, "", ""},
      {"/hls///x.ts", false, {}, "", ""},
      {"/hls/live//x/1.ts", false, {}, "", ""},
      {"/hls/a\\..\\b/1.ts", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_hls_path(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) continue;
    EXPECT_EQ(r->kind, c.kind) << c.path;
    EXPECT_EQ(r->stream_path, c.stream) << c.path;
    EXPECT_EQ(r->file, c.file) << c.path;
  }
}

// The recording routes that act ask the server's guard before anything else; reads stay open.
TEST(HlsRecordRoutes, ActingRoutesAskTheGuard) {
  boost::asio::io_context io;
  HlsHttpSettings settings;
  HlsHttpHandler handler(settings, nullptr, std::make_shared<Recordings>(nullptr));
  auto status = [&](const char* method, const char* path, const char* peer) {
    ostrivel::sdk::http::HttpRequest r;
    r.method = method;
    r.path = path;
    r.remote_addr = {peer, 40000};
    auto f = boost::asio::co_spawn(io, handler.handle(std::move(r)), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get().status;
  };
  EXPECT_EQ(status("POST", "/record/start/live/x", "10.1.2.3"), 403);
  EXPECT_EQ(status("POST", "/record/stop/live/x", "10.1.2.3"), 403);
  EXPECT_EQ(status("POST", "/record/stop", "127.0.0.1"), 400);  // let through: "Missing stream path"
  EXPECT_EQ(status("GET", "/record/list", "10.1.2.3"), 200);
}

TEST(LivePlaylist, SlidesAndRaisesTarget) {
  LivePlaylist p(5, Duration::from_secs(6));
  // Replies share the text made at the last change: it is the playlist as it stands, the same
  // buffer until the playlist changes, and a new one after each change.
  ostrivel::sdk::Bytes last;
  auto text = [&] {
    EXPECT_EQ(p.text().view(), p.render());
    EXPECT_TRUE(p.text().shares_with(p.text()));
    EXPECT_FALSE(p.text().shares_with(last));
    last = p.text();
    return p.text().to_string();
  };
  EXPECT_EQ(text(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n");
  p.add_segment("0.ts", Duration::from_micros(6040300));
  EXPECT_NE(text().find("#EXTINF:6.040,\n0.ts\n"), std::string::npos);
  p.add_segment("1.ts", Duration::from_micros(9999600));
  EXPECT_NE(text().find("#EXTINF:10.000,\n1.ts\n"), std::string::npos);
  EXPECT_EQ(p.target_duration(), 10u);
  for (int i = 2; i < 7; ++i) p.add_segment(std::to_string(i) + ".ts", Duration::from_secs(6));
  ASSERT_EQ(p.entries().size(), 5u);
  EXPECT_EQ(p.entries().front().uri, "2.ts");
  EXPECT_NE(text().find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos);
  EXPECT_EQ(p.target_duration(), 10u);
  p.set_ended();
  EXPECT_TRUE(text().ends_with("6.ts\n#EXT-X-ENDLIST\n"));
}

// A discontinuity is marked before its segment; once such a segment slides out of the window,
// the discontinuity sequence counts it, so players match segments across reloads.
TEST(LivePlaylist, MarksDiscontinuitiesAndCountsThoseThatSlideOut) {
  LivePlaylist p(3, Duration::from_secs(2));
  p.add_segment("0.ts", Duration::from_secs(2));
  p.add_segment("1.ts", Duration::from_secs(2), true);
  p.add_segment("2.ts", Duration::from_secs(2));
  std::string t = p.text().to_string();
  EXPECT_NE(t.find("#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\n0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\n1.ts\n"),
            std::string::npos) << t;
  EXPECT_EQ(t.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << t;
  p.add_segment("3.ts", Duration::from_secs(2));  // 0.ts goes: no discontinuity with it
  EXPECT_EQ(p.text().to_string().find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos);
  p.add_segment("4.ts", Duration::from_secs(2), true);  // 1.ts goes, and its discontinuity
  t = p.text().to_string();
  EXPECT_EQ(p.discontinuity_sequence(), 1u);
  EXPECT_NE(t.find("#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:2.000,\n2.ts\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\n4.ts\n"), std::string::npos) << t;
}

TEST(RecordingIndex, MarksDiscontinuities) {
  std::deque<RecordedSegment> s{{0, Duration::from_secs(2)}, {1, Duration::from_secs(2), true}};
  EXPECT_EQ(render_recording_index(2, s),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\n0.ts\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\n1.ts\n#EXT-X-ENDLIST\n");
}

TEST(RecordingIndex, ListsRealDurations) {
  std::deque<RecordedSegment> s{{4, Duration::from_secs(6)}, {5, Duration::from_micros(7200000)}};
  EXPECT_EQ(render_recording_index(6, s),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:6.000,\n4.ts\n"
            "#EXTINF:7.200,\n5.ts\n#EXT-X-ENDLIST\n");
}

TEST(HlsConfig, Table) {
  struct Case {
    const char* json;
    bool ok;
    std::uint64_t segment;
    std::uint64_t max;
    const char* error_has;
  } cases[] = {
      {R"({})", true, 6, 5, ""},
      {R"({"SegmentDuration":10,"MaxSegments":3})", true, 10, 3, ""},
      {R"({"segment_duration":0,"max_segments":0})", true, 0, 0, ""},
      {R"({"segment_duration":4,"segmentduration":8})", false, 0, 0, "segment_duration"},
      {R"({"segment_duration":2.5})", false, 0, 0, "segment_duration"},
      {R"({"segment_duration":-1})", false, 0, 0, "segment_duration"},
      {R"({"max_segments":"6"})", false, 0, 0, "max_segments"},
      {R"({"Segment_Duration":9})", true, 6, 5, ""},
      {R"({"part_duration":1})", true, 6, 5, ""},
      {R"({"segment_duration":315360000})", true, 315360000, 5, ""},
      {R"({"segment_duration":4611686018427387904})", false, 0, 0, "segment_duration"},
      {R"({"part_duration":-0.5})", false, 0, 0, "part_duration"},
      {R"({"part_duration":1e300})", false, 0, 0, "part_duration"},
      {R"({"tcp":{"tls":null}})", false, 0, 0, "listen_addr"},
  };
  for (const auto& c : cases) {
    auto r = HlsPluginConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(r->segment_duration, c.segment) << c.json;
      EXPECT_EQ(r->max_segments, c.max) << c.json;
    } else {
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.json << " -> " << r.error();
    }
  }
}

TEST(HlsPaths, StayInsideTheirRoot) {
  const fs::path base = fs::temp_directory_path() / ("hls-paths-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "outside");
  fs::create_directories(base / "root");
  fs::create_directory_symlink(base / "outside", base / "root" / "live");
  std::ofstream(base / "outside" / "1.ts") << "x";

  EXPECT_FALSE(make_stream_dir(base / "root", "live/test"));  // through the link
  EXPECT_FALSE(fs::exists(base / "outside" / "test"));
  EXPECT_FALSE(make_stream_dir(base / "root", "../outside"));
  auto ok = make_stream_dir(base / "root", "app/stream");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(base / "root" / "app" / "stream"));
  std::ofstream(base / "root" / "app" / "stream" / "1.ts") << "y";
  EXPECT_TRUE(existing_file_inside(base / "root", "app/stream", "1.ts"));
  EXPECT_FALSE(existing_file_inside(base / "root", "live", "1.ts"));  // resolves outside
  EXPECT_FALSE(existing_file_inside(base / "root", "app/stream", "2.ts"));
  fs::remove_all(base);
}

TEST(HlsPullPlaylist, ParsesAndResolves) {
  const std::string text =
      "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:100\n#EXTINF:5.5,\nseg1.ts\n#EXTINF:6,\n/other/seg.ts\n"
      "  sub/seg.ts?x=1  \n#EXT-X-MEDIA-SEQUENCE:7\nhttps://cdn.example/a.ts\n#EXT-X-ENDLIST\n";
  auto p = parse_playlist(text, "http://127.0.0.1:8000/live/index.m3u8");
  EXPECT_DOUBLE_EQ(p.target_duration, 6);
  EXPECT_TRUE(p.end_list);
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_EQ(p.segments[0].uri, "http://127.0.0.1:8000/live/seg1.ts");
  EXPECT_EQ(p.segments[0].sequence, 100u);
  EXPECT_DOUBLE_EQ(p.segments[0].duration, 5.5);
  EXPECT_EQ(p.segments[1].uri, "http://127.0.0.1:8000/other/seg.ts");
  EXPECT_EQ(p.segments[2].uri, "http://127.0.0.1:8000/live/sub/seg.ts?x=1");
  EXPECT_DOUBLE_EQ(p.segments[2].duration, 0);
  EXPECT_EQ(p.segments[3].uri, "https://cdn.example/a.ts");
  EXPECT_EQ(p.segments[3].sequence, 7u);
  EXPECT_DOUBLE_EQ(parse_playlist("#EXT-X-TARGETDURATION: 6\n", "http://h/x.m3u8").target_duration, 0);
}

// The login of the configured URL stays with its host: a segment or variant the playlist names
// on another host (absolute, or by a network-path reference) gets no user information.
TEST(HlsPullPlaylist, TheLoginStaysWithTheConfiguredHost) {
  const std::string text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg1.ts\n#EXTINF:2,\n//127.0.0.8:9000/a.ts\n#EXTINF:2,\n"
      "http://127.0.0.8/b.ts\n#EXTINF:2,\nhttps://127.0.0.8:8000/c.ts\n";
  auto p = parse_playlist(text, "http://cam:s3cret@127.0.0.1:8000/live/index.m3u8");
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_EQ(p.segments[0].uri, "http://cam:s3cret@127.0.0.1:8000/live/seg1.ts");
  EXPECT_EQ(p.segments[1].uri, "http://127.0.0.8:9000/a.ts");
  EXPECT_EQ(p.segments[2].uri, "http://127.0.0.8/b.ts");
  EXPECT_EQ(p.segments[3].uri, "https://127.0.0.8:8000/c.ts");
  auto master = parse_playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\n//127.0.0.8/v.m3u8\n",
                               "http://cam:s3cret@127.0.0.1:8000/live/master.m3u8");
  const HlsVariant* v = choose_variant(master);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->uri, "http://127.0.0.8/v.m3u8");
}

TEST(HlsPullPlaylist, MasterVariants) {
  struct Case {
    const char* name;
    std::string text;
    const char* chosen;  // nullptr: no variant
  } cases[] = {
      {"highest bandwidth",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
       "#EXT-X-STREAM-INF:CODECS=\"avc1.64001f,mp4a.40.2\",BANDWIDTH=2500000\nhigh/index.m3u8\n"
       "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=9000000,BANDWIDTH=1200000\nmid.m3u8\n",
       "http://127.0.0.1:8000/live/high/index.m3u8"},
      {"first without bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\na.m3u8\n#EXT-X-STREAM-INF:NAME=x\nb.m3u8\n",
       "http://127.0.0.1:8000/live/a.m3u8"},
      {"listed bandwidth wins over none", "#EXT-X-STREAM-INF:NAME=\"a,b\"\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=5\nb.m3u8\n",
       "http://127.0.0.1:8000/live/b.m3u8"},
      {"media playlist", "#EXTINF:2,\ns.ts\n", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_playlist(c.text, "http://127.0.0.1:8000/live/master.m3u8");
    const HlsVariant* v = choose_variant(p);
    if (!c.chosen) {
      EXPECT_EQ(v, nullptr) << c.name;
      EXPECT_EQ(p.segments.size(), 1u) << c.name;
      continue;
    }
    EXPECT_TRUE(p.segments.empty()) << c.name;
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->uri, c.chosen) << c.name;
  }
}

TEST(HlsPullWait, ClampedWhateverTheTarget) {
  const auto refresh = std::chrono::milliseconds(2000);
  EXPECT_EQ(next_fetch_wait(6, refresh), std::chrono::milliseconds(3000));
  EXPECT_EQ(next_fetch_wait(0, refresh), refresh);
  EXPECT_EQ(next_fetch_wait(-3, refresh), refresh);
  EXPECT_EQ(next_fetch_wait(std::nan(""), refresh), refresh);
  EXPECT_EQ(next_fetch_wait(std::numeric_limits<double>::infinity(), refresh), std::chrono::milliseconds(60000));
  EXPECT_EQ(next_fetch_wait(1e300, refresh), std::chrono::milliseconds(60000));
}

TEST(HlsPullOptions, DefaultsForWrongTypes) {
  auto o = read_hls_puller_options(nlohmann::json::parse(R"({"timeout_ms":5000,"segment_timeout_ms":"1","refresh_interval_ms":2.5})"));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(o.segment_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(o.refresh_interval, std::chrono::milliseconds(2000));
  EXPECT_EQ(read_hls_puller_options(nlohmann::json::array()).user_agent, "Ostrivel HLS Client");
  HlsPullerFactory f;
  EXPECT_TRUE(f.supports("http://a/live/index.m3u8"));
  EXPECT_TRUE(f.supports("https://a/x?f=.m3u8"));
  EXPECT_FALSE(f.supports("rtmp://a/live/index.m3u8"));
  EXPECT_FALSE(f.supports("http://a/live/index.M3U8"));
  EXPECT_FALSE(f.supports("live/index.m3u8"));
}

TEST(HlsPuller, InvalidUrlFailsAndIsNotRunning) {
  boost::asio::io_context io;
  HlsPuller p("live/index.m3u8", "live/pulled", {}, nullptr, {}, std::make_shared<HttpClient>(1));
  auto fut = boost::asio::co_spawn(io, p.start(), boost::asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("plugin error: HLS puller error: Invalid request: Invalid URL: "))
      << r.error().to_string();
  EXPECT_FALSE(p.is_running());
}

// ---- Segmenting

std::shared_ptr<const ostrivel::codec::VideoCodecConfig> avc_config() {
  auto c = std::make_shared<ostrivel::codec::VideoCodecConfig>();
  c->codec = VideoCodec::H264;
  const std::uint8_t sps[] = {0x67, 0x42, 0x00, 0x1e}, pps[] = {0x68, 0xce, 0x3c, 0x80};
  c->record = ostrivel::codec::build_avc_decoder_config(sps, pps);
  return c;
}

FramePtr video(std::uint64_t ms, bool key, const std::shared_ptr<const ostrivel::codec::VideoCodecConfig>& cfg) {
  std::vector<std::uint8_t> slice(500, 0x11);
  slice[0] = key ? 0x65 : 0x41;
  auto f = AVFrame::from_nalus(ms, key ? FrameType::IDR : FrameType::P, Duration::from_millis(ms),
                               Duration::from_millis(ms), {Bytes(std::move(slice))}, VideoCodec::H264);
  f.video_config = cfg;
  return std::make_shared<const AVFrame>(std::move(f));
}

FramePtr audio(std::uint64_t ms) {
  AVFrame f;
  f.media_kind = MediaKind::Audio;
  f.pts = f.dts = Duration::from_millis(ms);
  f.data = Bytes(std::vector<std::uint8_t>(200, 0x22));
  auto c = std::make_shared<ostrivel::codec::AudioCodecConfig>();
  c->codec = ostrivel::codec::AudioCodec::AAC;
  const std::uint8_t asc[] = {0x12, 0x10};
  c->record = Bytes::copy_from(asc, 2);
  f.audio_config = c;
  return std::make_shared<const AVFrame>(std::move(f));
}

struct Cut {
  std::vector<Bytes> data;
  std::vector<Duration> durations;
  TsSegmenter::OnSegment sink() {
    return [this](Bytes d, Duration t) -> Result<void, HlsError> {
      data.push_back(std::move(d));
      durations.push_back(t);
      return {};
    };
  }
};

TEST(Segmenter, CutsAtKeyFramesAfterTheTarget) {
  TsSegmenter s(Duration::from_secs(6), 64 << 20, "live/test");
  Cut cut;
  auto cfg = avc_config();
  // 25 fps, key frame every 2 s; a P frame first is dropped (no key frame yet).
  ASSERT_TRUE(s.push_video(video(0, false, cfg), cut.sink()));
  for (std::uint64_t ms = 40; ms <= 20000; ms += 40) {
    ASSERT_TRUE(s.push_video(video(ms, (ms - 40) % 2000 == 0, cfg), cut.sink()));
    if (ms % 23 == 0) {
      ASSERT_TRUE(s.push_audio(audio(ms), cut.sink()));
    }
  }
  ASSERT_TRUE(s.finish(cut.sink()));
  ASSERT_EQ(cut.data.size(), 4u);
  EXPECT_EQ(cut.durations[0], Duration::from_secs(6));
  EXPECT_EQ(cut.durations[2], Duration::from_secs(6));
  for (const auto& d : cut.data) {
    // PAT, PMT listing both streams, then a key frame that decodes alone.
    ASSERT_GE(d.size(), 3 * 188u);
    EXPECT_EQ(d[1], 0x40);
    EXPECT_EQ(d[188 + 1], 0x50);
    EXPECT_EQ(d[188 + 7], 23);
    ostrivel::codec::ts::TsReceiver r;
    std::vector<ostrivel::codec::ts::TsVideoFrame> v;
    std::vector<ostrivel::codec::ts::TsAudioFrame> a;
    r.feed(d.span(), [&](auto&& f) { v.push_back(std::move(f)); }, [&](auto&& f) { a.push_back(std::move(f)); });
    r.flush([&](auto&& f) { v.push_back(std::move(f)); }, [&](auto&& f) { a.push_back(std::move(f)); });
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(v[0].keyframe);
    EXPECT_TRUE(v[0].params.complete(VideoCodec::H264));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].data.size(), 200u);  // ADTS framed, stripped again by the reader
  }
}

TEST(Segmenter, AudioOnlyIsCutByTimeAndVideoOnlyDeclaresVideo) {
  TsSegmenter s(Duration::from_secs(6), 64 << 20, "live/a");
  Cut cut;
  for (std::uint64_t ms = 0; ms <= 20000; ms += 23) ASSERT_TRUE(s.push_audio(audio(ms), cut.sink()));
  ASSERT_TRUE(s.finish(cut.sink()));
  ASSERT_EQ(cut.data.size(), 4u);
  EXPECT_GE(cut.durations[0], Duration::from_millis(5900));
  EXPECT_LT(cut.durations[0], Duration::from_millis(6100));
  EXPECT_EQ(cut.data[0][188 + 7], 18);  // PMT lists audio only
  EXPECT_EQ(cut.data[0][188 + 17], 0x0F);

  TsSegmenter v(Duration::from_secs(6), 64 << 20, "live/v");
  Cut vc;
  auto cfg = avc_config();
  for (std::uint64_t ms = 0; ms <= 7000; ms += 40) ASSERT_TRUE(v.push_video(video(ms, ms % 2000 == 0, cfg), vc.sink()));
  ASSERT_TRUE(v.finish(vc.sink()));
  ASSERT_EQ(vc.data.size(), 2u);
  EXPECT_EQ(vc.data[0][188 + 7], 18);
  EXPECT_EQ(vc.data[0][188 + 17], 0x1B);
}

// A new run of the stream (a publisher taking over: frame numbers start again; or the same one
// with new parameter sets) ends the segment in progress, and the first segment of the new run,
// opened at its first key frame, is marked discontinuous.
TEST(Segmenter, ANewRunStartsADiscontinuousSegment) {
  auto other = std::make_shared<ostrivel::codec::VideoCodecConfig>();
  other->codec = VideoCodec::H264;
  const std::uint8_t sps[] = {0x67, 0x64, 0x00, 0x0d}, pps[] = {0x68, 0xee, 0x3c, 0x80};
  other->record = ostrivel::codec::build_avc_decoder_config(sps, pps);
  const std::shared_ptr<const ostrivel::codec::VideoCodecConfig> b = other;
  auto renumbered = [](std::uint64_t ms, std::uint64_t seq, bool key, const auto& cfg) {
    auto f = std::make_shared<AVFrame>(*video(ms, key, cfg));
    f->sequence = seq;
    return FramePtr(f);
  };
  // The same parameters in a configuration of its own: a new source's (the stream keeps an
  // unchanged configuration's object otherwise).
  const std::shared_ptr<const ostrivel::codec::VideoCodecConfig> a_again = avc_config();
  struct Case {
    const char* name;
    bool restart_numbers;
    bool new_sets;
    bool same_sets_new_config = false;
  };
  for (const Case c : {Case{"frame numbers start again", true, false}, Case{"new parameter sets", false, true},
                       Case{"both", true, true}, Case{"a new source's configuration", false, false, true}}) {
    TsSegmenter s(Duration::from_secs(2), 64 << 20, "live/r");
    std::vector<bool> marks;
    std::vector<Duration> durations;
    const TsSegmenter::OnSegment sink = [&](Bytes, Duration d) -> Result<void, HlsError> {
      marks.push_back(s.discontinuous());
      durations.push_back(d);
      return {};
    };
    const std::shared_ptr<const ostrivel::codec::VideoCodecConfig> a = avc_config();
    std::uint64_t seq = 1000;
    for (std::uint64_t ms = 0; ms < 3000; ms += 40) ASSERT_TRUE(s.push_video(renumbered(ms, seq++, ms % 2000 == 0, a), sink));
    const auto& cfg = c.new_sets ? b : c.same_sets_new_config ? a_again : a;
    if (c.restart_numbers) seq = 0;
    // A P frame of the new run first: nothing of it goes before its key frame.
    ASSERT_TRUE(s.push_video(renumbered(3040, seq++, false, cfg), sink));
    for (std::uint64_t ms = 3080; ms < 6200; ms += 40) ASSERT_TRUE(s.push_video(renumbered(ms, seq++, (ms - 3080) % 2000 == 0, cfg), sink));
    ASSERT_TRUE(s.finish(sink));
    ASSERT_EQ(marks.size(), 4u) << c.name;
    EXPECT_EQ(marks, (std::vector<bool>{false, false, true, false})) << c.name;
    EXPECT_EQ(durations[1], Duration::from_millis(960)) << c.name;  // 2000..2960, up to its last frame
  }
}

TEST(Segmenter, BoundedWithoutKeyFrames) {
  // One key frame, then none: segments are still cut, by size and by a hard time limit.
  TsSegmenter s(Duration::from_secs(2), 100 * 1024, "live/k");
  Cut cut;
  auto cfg = avc_config();
  for (std::uint64_t ms = 0; ms <= 30000; ms += 40) ASSERT_TRUE(s.push_video(video(ms, ms == 0, cfg), cut.sink()));
  ASSERT_FALSE(cut.data.empty());
  for (const auto& d : cut.data) EXPECT_LE(d.size(), 100u * 1024 + 2048);
}

// The recordings kept on disk are listed by their directories: the segments and bytes there,
// whether the playlist is written, newest first, and paged.
TEST(HlsStoredRecordings, DirectoriesWithSegmentsAreListedNewestFirst) {
  char tmpl[] = "/tmp/hls-stored-test.XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  auto put = [&](const fs::path& rel, std::size_t bytes, int age_secs) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << std::string(bytes, 'x');
    fs::last_write_time(root / rel, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
  };
  put("live/test/20260101-000000/0.ts", 10, 300);
  put("live/test/20260101-000000/1.ts", 20, 300);
  put("live/test/20260101-000000/index.m3u8", 5, 300);
  put("live/test/20260102-000000/3.ts", 7, 10);  // under way: no playlist yet
  put("a/b/c/20260103-000000/0.ts", 1, 100);
  put("live/test/notes.txt", 1, 1);
  put("stray.ts", 1, 1);  // not a recording's directory
  fs::create_symlink("/etc", root / "live" / "link");
  const auto page = list_stored_recordings(root, 0);
  ASSERT_EQ(page.total, 3u);
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0].stream, "live/test");
  EXPECT_EQ(page.rows[0].name, "20260102-000000");
  EXPECT_FALSE(page.rows[0].complete);
  EXPECT_EQ(page.rows[0].segments, 1u);
  EXPECT_EQ(page.rows[1].stream, "a/b/c");
  EXPECT_EQ(page.rows[2].segments, 2u);
  EXPECT_EQ(page.rows[2].bytes, 30u);
  EXPECT_TRUE(page.rows[2].complete);
  const auto second = list_stored_recordings(root, 2, 5);
  EXPECT_EQ(second.total, 3u);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0].name, "20260101-000000");
  EXPECT_TRUE(list_stored_recordings(root, 1u << 30).rows.empty());
  EXPECT_EQ(list_stored_recordings(root / "none", 0).total, 0u);
  fs::remove_all(root);
}

}  // namespace
// Many clients asking for the records at once cost one walk of the folder, and a listing asked
// after the window sees what was written since.
TEST(HlsStoredRecordings, BurstSharesOneWalk) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/hls-stored-burst.XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  auto put = [&](const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  };
  for (int i = 0; i < 200; ++i) put("live/s" + std::to_string(i) + "/20260101-000000/0.ts");
  // A window no loaded machine outlasts while the askers run.
  StoredListing listing(std::chrono::minutes(1));
  std::vector<std::thread> askers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i)
    askers.emplace_back([&] {
      for (int k = 0; k < 20; ++k)
        if (listing.page(root, 0).total != 200u) ++wrong;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(listing.walks(), 1u);
  // Another folder is walked on its own, never answered from the first one's listing.
  EXPECT_EQ(listing.page(root / "none", 0).total, 0u);
  StoredListing brief(std::chrono::milliseconds(50));
  EXPECT_EQ(brief.page(root, 0).total, 200u);
  put("live/late/20260102-000000/0.ts");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(brief.page(root, 0).total, 201u);
  EXPECT_EQ(brief.walks(), 2u);
  fs::remove_all(root);
}

}  // namespace plugin_hls
