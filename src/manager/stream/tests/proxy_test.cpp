/*
 * Exercises the proxy tables and the rule that decides which pull errors are worth retrying. The
 * pull and push helpers build valid records, which the tests then alter in one field to provoke a
 * refusal. Pull and push entries live in separate tables but draw ids from one counter, so a fresh
 * manager gives predictable ids that the expected texts spell out. Errors are compared by their
 * displayed text, so a change of wording in the manager shows up here.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "manager/stream/proxy_runner.hpp"

namespace ms = ostrivel::manager::stream;

namespace {

ms::PullProxyRecord pull(std::string name) {
  ms::PullProxyRecord r;
  // The parameter is moved from here, so the lines below must read r.name and not name.
  r.name = std::move(name);
  r.stream_path = "live/" + r.name;
  r.url = "rtmp://origin/" + r.name;
  return r;
}

// Uses the same stream path as pull() for the same name, which the manager accepts because names
// are compared within one table.
ms::PushProxyRecord push(std::string name) {
  ms::PushProxyRecord r;
  r.name = std::move(name);
  r.stream_path = "live/" + r.name;
  r.target_url = "rtmp://edge/" + r.name;
  return r;
}

TEST(ManagerProxyManager, IdsComeFromOneCounterAndFailedAddsUseOneUp) {
  ostrivel::testing::LogCapture cap;
  ms::ProxyManager pm;
  auto a = pm.add_pull_proxy(pull("cam"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 1u);
  auto b = pm.add_push_proxy(push("cam"));  // same name in the other table is fine
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 2u);
  // This refused add still consumes id 3, which is why the next successful one gets 4.
  auto dup = pm.add_pull_proxy(pull("cam"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(ms::display(dup.error()), "configuration error: Pull proxy with name 'cam' already exists");
  auto c = pm.add_pull_proxy(pull("Cam"));  // letter case counts
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 4u);
  EXPECT_TRUE(cap.contains("Added pull proxy 'cam' (id=1)"));
  EXPECT_TRUE(cap.contains("Added push proxy 'cam' (id=2)"));
  EXPECT_EQ(pm.get_pull_proxy(1)->id, 1u);
  // Cam and cam count as two pull entries; the refused duplicate left nothing behind.
  EXPECT_EQ(pm.list_pull_proxies().size(), 2u);
  EXPECT_EQ(pm.list_push_proxies().size(), 1u);
}

TEST(ManagerProxyManager, StatusFollowsStartStopAndSurvivesUpdate) {
  ostrivel::testing::LogCapture cap;
  ms::ProxyManager pm;
  // The first add in a new manager yields id 1, the number written out in the log texts below.
  const auto id = *pm.add_pull_proxy(pull("a"));
  EXPECT_EQ(pm.pull_proxy_exists(id), ms::ProxyStatus::Offline);
  // An unknown id gives an empty optional, which is distinct from a known proxy that is Offline.
  EXPECT_FALSE(pm.pull_proxy_exists(99).has_value());
  ASSERT_TRUE(pm.start_pull_proxy(id).ok());
  EXPECT_EQ(pm.pull_proxy_exists(id), ms::ProxyStatus::Active);
  // An update replaces the record's settings but not its running state: the proxy stays Active
  // although its url changes.
  auto rec = pull("a");
  rec.id = id;
  rec.url = "rtsp://other/a";
  ASSERT_TRUE(pm.update_pull_proxy(id, rec).ok());
  EXPECT_EQ(pm.pull_proxy_exists(id), ms::ProxyStatus::Active);
  EXPECT_EQ(pm.get_pull_proxy(id)->url, "rtsp://other/a");
  ASSERT_TRUE(pm.stop_pull_proxy(id).ok());
  // Stopping a stopped proxy succeeds and logs again, hence the count of 2 below.
  ASSERT_TRUE(pm.stop_pull_proxy(id).ok());
  EXPECT_EQ(pm.pull_proxy_exists(id), ms::ProxyStatus::Offline);
  EXPECT_EQ(cap.count("Stopped pull proxy 'a' (id=1)"), 2u);
  EXPECT_TRUE(cap.contains("Started pull proxy 'a' (id=1)"));
  EXPECT_TRUE(cap.contains("Updated pull proxy (id=1)"));
  // Started again so that the removal is tried on an Active proxy; no stop is required first.
  ASSERT_TRUE(pm.start_pull_proxy(id).ok());
  ASSERT_TRUE(pm.remove_pull_proxy(id).ok());
  EXPECT_TRUE(cap.contains("Removed pull proxy (id=1)"));
  EXPECT_FALSE(pm.get_pull_proxy(id).has_value());
}

TEST(ManagerProxyManager, UpdateRefusesAnotherEntrysNameAndKeepsTheOld) {
  ms::ProxyManager pm;
  const auto a = *pm.add_push_proxy(push("a"));
  const auto b = *pm.add_push_proxy(push("b"));
  // Keeping its own name must not count as a duplicate, so the name check has to leave out the
  // entry being updated.
  auto same = push("a");
  same.id = a;
  EXPECT_TRUE(pm.update_push_proxy(a, same).ok());
  auto clash = push("b");
  clash.id = a;
  auto r = pm.update_push_proxy(a, clash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ms::display(r.error()), "configuration error: Push proxy with name 'b' already exists");
  // The refused update changed neither entry.
  EXPECT_EQ(pm.get_push_proxy(a)->name, "a");
  EXPECT_EQ(pm.get_push_proxy(b)->name, "b");
}

TEST(ManagerProxyManager, UnknownIdsFailPerTable) {
  ms::ProxyManager pm;
  // Id 1 exists, but only in the push table. The pull calls below must miss it rather than find it
  // through the shared counter.
  const auto push_id = *pm.add_push_proxy(push("p"));
  struct Case {
    const char* what;
    ostrivel::Result<void, ms::MediaError> r;
    const char* text;
  };
  // The calls run here, in list order, while the array is being built; the loop afterwards only
  // inspects their results.
  Case cases[] = {
      {"update", pm.update_pull_proxy(push_id, pull("x")), "configuration error: Pull proxy with id 1 not found"},
      {"remove", pm.remove_pull_proxy(push_id), "configuration error: Pull proxy with id 1 not found"},
      {"start", pm.start_pull_proxy(push_id), "configuration error: Pull proxy with id 1 not found"},
      {"stop", pm.stop_pull_proxy(push_id), "configuration error: Pull proxy with id 1 not found"},
      {"push remove", pm.remove_push_proxy(7), "configuration error: Push proxy with id 7 not found"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.what;
    EXPECT_EQ(ms::display(c.r.error()), c.text) << c.what;
  }
  // The failed pull remove with the same id did not touch the push entry.
  EXPECT_TRUE(pm.get_push_proxy(push_id).has_value());
}

TEST(ManagerProxyRunner, WhichFailuresArePermanent) {
  // Permanent means a retry cannot help: a missing or gone resource, refused credentials or an
  // unusable URL. Server trouble such as 503, timeouts and lost connections stay retryable. The
  // near misses matter most: 4040 must not match as 404, and the 404 in the path live/404 is not a
  // status at all.
  struct Case {
    const char* error;
    bool permanent;
  } cases[] = {
      {"FLV puller error: Invalid request: HTTP status 404", true},
      {"HLS puller error: Playlist not found: HTTP 404 Not Found", true},
      {"HLS puller error: Playlist not found: HTTP 410 Gone", true},
      {"RTSP puller error: Protocol error: DESCRIBE failed: 404", true},
      {"RTSP puller error: Protocol error: DESCRIBE failed: 401", true},
      {"RTSP puller error: Authentication failed", true},
      {"FLV puller error: Authentication failed", true},
      {"RTMP puller error: Permission denied: publish", true},
      {"RTSP puller error: Protocol error: Invalid scheme: gopher, expected rtsp or rtsps", true},
      {"RTMP puller error: Protocol error: Missing host", true},
      {"invalid input: Unsupported URL: a proxy takes ...", true},
      {"HLS puller error: Playlist not found: HTTP 503 Service Unavailable", false},
      {"FLV puller error: Invalid request: HTTP status 4040", false},
      {"FLV puller error: IO error: Connection refused", false},
      {"RTSP puller error: Timeout: no reply to DESCRIBE from the server within 5000 ms", false},
      {"RTMP puller error: Connection closed", false},
      {"stream live/404 ended", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ms::permanent_pull_failure(c.error), c.permanent) << c.error;
}

TEST(ManagerProxyManager, UrlsNoPullerServesAreRefused) {
  ms::ProxyManager pm;
  // Covers an unsupported scheme, a string without a scheme and an rtmp URL without a host. The
  // same names can be reused in each round because a refused add stores nothing.
  for (const char* url : {"gopher://h/x", "file:x.flv", "live/a", "", "rtmp:///a"}) {
    auto p = pull("p");
    p.url = url;
    EXPECT_FALSE(pm.add_pull_proxy(p).ok()) << url;
    auto q = push("q");
    q.target_url = url;
    EXPECT_FALSE(pm.add_push_proxy(q).ok()) << url;
  }
  EXPECT_TRUE(pm.list_pull_proxies().empty());
  EXPECT_TRUE(pm.list_push_proxies().empty());
  const auto id = *pm.add_pull_proxy(pull("p"));
  auto changed = pull("p");
  changed.url = "gopher://h/x";
  // Updates go through the same URL check as adds, and a refusal keeps the old url.
  EXPECT_FALSE(pm.update_pull_proxy(id, changed).ok());
  EXPECT_EQ(pm.get_pull_proxy(id)->url, "rtmp://origin/p");
}

}  // namespace
