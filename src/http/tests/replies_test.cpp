/*
 * Checks the reply builders and small parsers behind the HTTP endpoints by calling them directly,
 * with no server running. Most tests compare exact bytes or exact numbers, because clients depend
 * on them. The summary tests drive a cache through a snapshot source and a clock that are both
 * lambdas over local variables, so time moves only when the test moves it. The upload test builds
 * a directory tree of its own under the temporary directory and removes it at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "http/handlers/sse.hpp"
#include "http/handlers/system.hpp"
#include "http/response.hpp"
#include "http/stream_services.hpp"
#include "http/uploads.hpp"
#include "http/zip_handler.hpp"

using namespace ostrivel::http;
using ostrivel::sdk::http::HttpResponse;

TEST(Replies, Envelopes) {
  auto a = api_success(nullptr);
  EXPECT_EQ(a.status, 200);
  // nlohmann::json keeps object members sorted by key, so the text is the same on each run and can
  // be compared whole.
  EXPECT_EQ(a.body.view(), R"({"code":0,"data":null,"message":"success"})");
  EXPECT_EQ(*a.header("Content-Type"), "application/json");
  auto c = api_created(nlohmann::json::array());
  EXPECT_EQ(c.status, 201);
  EXPECT_EQ(c.reason, "Created");
  EXPECT_EQ(c.body.view(), R"({"code":0,"data":[],"message":"success"})");
  auto m = api_success_with_message("", 1);
  EXPECT_EQ(m.body.view(), R"({"code":0,"data":1,"message":""})");
  auto e = api_success_with_message("a\"b\\\x01" "é", nullptr);
  EXPECT_EQ(e.body.view(), "{\"code\":0,\"data\":null,\"message\":\"a\\\"b\\\\\\u0001é\"}");
}

TEST(Replies, Preflight) {
  auto r = cors_preflight_response("*");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.reason, "No Content");
  EXPECT_TRUE(r.body.empty());
  // The count is checked as well as the names, so a header added to the pre-flight reply fails
  // here.
  EXPECT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(*r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(*r.header("Access-Control-Expose-Headers"), "Location");
  EXPECT_EQ(*r.header("Access-Control-Max-Age"), "86400");
}

TEST(Replies, LandingPage) {
  auto get = landing_page_response("GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(*get.header("Content-Type"), "text/html");
  EXPECT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.body.size(), 711u);
  EXPECT_EQ(std::count(landing_page_html().begin(), landing_page_html().end(), '\n'), 24);
  EXPECT_NE(get.body.view().find("<li><a href=\"/config/page\">配置页面</a>（配置中心 HTML）</li>"), std::string::npos);
  // The method is compared without regard to case, so "head" loses its body too.
  EXPECT_TRUE(landing_page_response("head").body.empty());
  EXPECT_TRUE(landing_page_response("HEAD").body.empty());
  // HEAD carries the length of the GET, never a 0 that contradicts it.
  EXPECT_EQ(*landing_page_response("HEAD").header("Content-Length"), "711");
  EXPECT_FALSE(get.header("Content-Length"));
}

TEST(Summary, IntervalParsing) {
  struct Case {
    std::optional<std::string> q;
    std::uint64_t want;
  };
  // Values under 100 are raised to 100 (50 gives 100), and whatever is not a whole number gives
  // the default 1000, including one too large for 64 bits. The key is case-sensitive, a leading
  // plus is accepted, and percent escapes are not decoded, so "%2B200" is no number.
  const Case cases[] = {{std::nullopt, 1000},    {"interval=50", 100},     {"interval=100", 100},
                        {"interval=250", 250},   {"a=1&interval=2000", 2000}, {"interval=", 1000},
                        {"interval=-5", 1000},   {"interval=+300", 300},   {"interval=3a", 1000},
                        {"Interval=300", 1000},  {"interval=%2B200", 1000}, {"interval=abc", 1000},
                        {"interval=+", 1000},    {"interval=99999999999999999999999", 1000}};
  for (const auto& c : cases) {
    std::optional<std::string_view> q;
    // The view points into the row of the table, which outlives the call.
    if (c.q) q = *c.q;
    EXPECT_EQ(parse_summary_interval(q), c.want) << c.q.value_or("<none>");
  }
}

TEST(Summary, ProtocolNames) {
  EXPECT_EQ(parse_protocol("RTMP"), 0);
  EXPECT_EQ(parse_protocol("rtsp"), 1);
  EXPECT_EQ(parse_protocol("srt"), 2);
  EXPECT_EQ(parse_protocol("hls"), 3);
  EXPECT_EQ(parse_protocol("WHEP"), 5);
  EXPECT_EQ(parse_protocol("Mp4"), 6);
  // Unknown and empty names share the value 4, which lies between the known ones.
  EXPECT_EQ(parse_protocol(""), 4);
  EXPECT_EQ(parse_protocol("gb28181"), 4);
}

TEST(Summary, CacheSpeedsAndZeroTotals) {
  using Clock = SummaryCache::Clock;
  // Both lambdas given to the cache capture by reference, so later changes to now and rx are seen
  // by the next snapshot.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1000));
  int snapshots = 0;
  std::uint64_t rx = 1000;
  SummaryCache cache(
      [&] {
        ++snapshots;
        SystemSnapshot s;
        s.total_memory = 3ull << 20;
        s.available_memory = 2ull << 20;
        s.interfaces.push_back({"eth0", rx, 0});
        return s;
      },
      [&] { return now; });
  auto first = build_summary_json(nullptr, cache);
  // A speed needs two samples, so the first summary reports 0 whatever the counter holds.
  EXPECT_EQ((*first)["netWork"][0]["receiveSpeed"], 0);
  // One of three MiB is in use. The digits are those of single precision widened to double: 1/3 as
  // a float, times 100, rounds to 33.3333358…, so an all-double calculation would fail this exact
  // comparison.
  EXPECT_EQ((*first)["memory"]["usage"].get<double>(), 33.333335876464844);
  EXPECT_EQ((*first)["hardDisk"]["usage"], 0);
  EXPECT_EQ((*first)["subscribeCount"], 0);
  now += std::chrono::milliseconds(500);
  auto again = build_summary_json(nullptr, cache);
  // Half a second later the very same object is handed out and no second snapshot is taken.
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(snapshots, 1);
  now += std::chrono::milliseconds(1000);  // 1.5 s after the stored result
  rx += 3000;
  auto second = build_summary_json(nullptr, cache);
  // 3000 more bytes over the 1.5 s between the two snapshots make 2000 a second. Dividing by the
  // time since the last call, 1 s, would give 3000.
  EXPECT_EQ((*second)["netWork"][0]["receiveSpeed"], 2000);
  now += std::chrono::seconds(10);
  // The counter is unsigned, so a plain difference would wrap to a huge speed; a counter that went
  // back must read as 0.
  rx -= 10;  // counter reset
  auto third = build_summary_json(nullptr, cache);
  EXPECT_EQ((*third)["netWork"][0]["receiveSpeed"], 0);
  const std::string text = third->dump();
  // Position 1 is right after the opening brace, so this member is the first.
  EXPECT_EQ(text.find("\"cpuUsage\""), 1u);  // members in byte order
}

// A stream that asks every second gets a new summary each time, although the one it got last
// was computed a little after its previous tick (the cache is then just under a second old).
TEST(Summary, AStreamTickingEverySecondNeverGetsTheSameSummaryTwice) {
  using Clock = SummaryCache::Clock;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1000));
  int snapshots = 0;
  SummaryCache cache(
      [&] {
        ++snapshots;
        return SystemSnapshot{};
      },
      [&] { return now; });
  auto first = build_summary_json(nullptr, cache, std::chrono::milliseconds(900));
  now += std::chrono::milliseconds(980);
  auto shared = build_summary_json(nullptr, cache);  // other readers keep the one-second cache
  EXPECT_EQ(shared.get(), first.get());
  // At 980 ms the stored summary is younger than the default second but older than the 900 ms
  // allowed here, so this call alone takes a new snapshot.
  auto next = build_summary_json(nullptr, cache, std::chrono::milliseconds(900));
  EXPECT_NE(next.get(), first.get());
  EXPECT_EQ(snapshots, 2);
}

TEST(Summary, ReadsThisMachine) {
  // The values depend on the host, so only their presence is checked.
  auto s = read_system_snapshot();
  EXPECT_GT(s.total_memory, 0u);
  EXPECT_FALSE(s.interfaces.empty());
}

TEST(Sse, FramingAndRecords) {
  EXPECT_EQ(sse_head("*"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
            "keep-alive\r\nX-Accel-Buffering: no\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  nlohmann::json err = {{"error", "Stream not found"}};
  EXPECT_EQ(sse_event(err), "data: {\"error\":\"Stream not found\"}\n\n");
  // The write time becomes milliseconds since the Unix epoch, with the .882 kept as the last three
  // digits. The second argument, 5, is used only when the text cannot be parsed, as with "garbage"
  // below.
  TrackSnapshotEntry e{7, 40, 1234, true, "2026-12-19T01:30:03.882Z"};
  EXPECT_EQ(track_event_record(e, 5).dump(),
            R"({"keyFrame":true,"sequence":7,"timestamp":40,"wrap":[{"size":1234}],"writeTime":1797643803882})");
  e.write_time = "garbage";
  EXPECT_EQ(track_event_record(e, 5)["writeTime"], 5);
}

TEST(Uploads, ContentTypesAndTraversal) {
  EXPECT_EQ(upload_content_type("/uploads/a.png"), "image/png");
  EXPECT_EQ(upload_content_type("/uploads/a.PNG"), "application/octet-stream");
  EXPECT_EQ(upload_content_type("/uploads/.hidden"), "application/octet-stream");
  EXPECT_EQ(upload_content_type("/uploads/x.js"), "application/javascript");

  namespace fs = std::filesystem;
  // The process id keeps test runs that overlap from sharing a directory.
  auto root = fs::temp_directory_path() / ("ostrivel-uploads-" + std::to_string(::getpid()));
  fs::create_directories(root / "uploads/images");
  std::ofstream(root / "uploads/images/a.png") << "PNGDATA";
  std::ofstream(root / "uploads/images/x.svg") << "<svg/>";
  // This file lies inside root but outside uploads, so it is what the paths below try to reach.
  std::ofstream(root / "secret.txt") << "nope";

  auto ok = upload_response("/uploads/images/a.png", root);
  EXPECT_EQ(ok.status, 200);
  // The file is sent from disk, not copied into the reply.
  EXPECT_TRUE(ok.body.view().empty());
  ASSERT_NE(ok.file, nullptr);
  EXPECT_EQ(ok.file->length(), 7u);
  char got[16] = {};
  // The buffer holds 16 bytes but the file 7: a read past the end returns what there is.
  EXPECT_EQ(ok.file->read_at(0, got, sizeof got), 7);
  EXPECT_EQ(std::string_view(got, 7), "PNGDATA");
  EXPECT_EQ(*ok.header("Cache-Control"), "public, max-age=86400");
  auto svg = upload_response("/uploads/images/x.svg", root);
  // An SVG can carry script, so it is sent with a policy that a PNG does not need.
  ASSERT_NE(svg.header("Content-Security-Policy"), nullptr);
  EXPECT_NE(svg.header("Content-Security-Policy")->find("default-src 'none'"), std::string::npos);

  // Dots are refused plain, escaped once and escaped twice, and with backslashes as separators.
  // "a..png" leaves no directory, yet it is refused too. The double slash matters because
  // std::filesystem drops the left side when an absolute path such as "/etc/passwd" is appended.
  for (const char* bad : {"/uploads/../secret.txt", "/uploads/a..png", "/uploads/%2e%2e/secret.txt",
                          "/uploads/%252e%252e/secret.txt", "/uploads/images%5c..%5csecret.txt",
                          "/uploads//etc/passwd"}) {
    auto r = upload_response(bad, root);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.view(), "Invalid path") << bad;
  }
  EXPECT_EQ(upload_response("/uploads/", root).status, 404);
  EXPECT_EQ(upload_response("/uploads/images/none.png", root).body.view(), "File not found");
  // The name itself has nothing to refuse, but the link leads out of uploads, so it is answered as
  // missing.
  fs::create_symlink(root / "secret.txt", root / "uploads/link.txt");
  EXPECT_EQ(upload_response("/uploads/link.txt", root).status, 404);
  fs::remove_all(root);
}

TEST(ZipTypes, Table) {
  // Here the extension is matched in any letter case, unlike upload_content_type, and script types
  // name their charset.
  EXPECT_EQ(zip_content_type("admin/LOGO.PNG"), "image/png");
  EXPECT_EQ(zip_content_type("admin/LICENSE"), "application/octet-stream");
  EXPECT_EQ(zip_content_type("a.js"), "application/javascript; charset=utf-8");
  EXPECT_EQ(zip_content_type("a.map"), "application/json");
}
