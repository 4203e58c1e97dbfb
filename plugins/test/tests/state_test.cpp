#include <gtest/gtest.h>

#include "test/state.hpp"

using namespace plugin_test;

namespace {

TestCase named(std::string name, TestCaseStatus s, std::vector<std::string> tags = {}) {
  TestCase c;
  c.name = std::move(name);
  c.status = s;
  c.tags = std::move(tags);
  return c;
}

TEST(TestState, FilterParsingAndMatchingAsTable) {
  TestStateStore store;
  store.upsert_case(named("r1", TestCaseStatus::Running, {"a"}));
  store.upsert_case(named("r2", TestCaseStatus::Running, {"b", ""}));
  store.upsert_case(named("r3", TestCaseStatus::Running));
  store.upsert_case(named("f1", TestCaseStatus::Failed, {"a"}));
  struct Case {
    std::optional<std::string_view> query;
    std::vector<std::string> names;
  } cases[] = {
      {std::nullopt, {"r1", "r2", "r3", "f1"}},
      {"x=1&y", {"r1", "r2", "r3", "f1"}},
      {"status=running&tags=a,b", {"r1", "r2"}},
      {"status=Running", {"r1", "r2", "r3", "f1"}},
      {"status=", {"r1", "r2", "r3", "f1"}},
      {"status=running&status=x", {"r1", "r2", "r3", "f1"}},
      {"tags=a&tags=b", {"r2"}},
      {"tags=", {"r2"}},
      {"status=failed=1", {"r1", "r2", "r3", "f1"}},
      {"status&status=failed", {"f1"}},
      {"tags=a%2Cb", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& k : store.list_cases(parse_test_case_filter(c.query))) got.push_back(k.name);
    EXPECT_EQ(got, c.names) << c.query.value_or("(none)");
  }
}

TEST(TestState, ListingOrderAndRunRecords) {
  TestStateStore store;
  for (auto [n, s] : {std::pair{"b", TestCaseStatus::Running}, {"a", TestCaseStatus::Running}, {"c", TestCaseStatus::Init},
                      {"d", TestCaseStatus::Failed}, {"e", TestCaseStatus::Starting}}) {
    store.upsert_case(named(n, s));
  }
  std::string order;
  for (const auto& k : store.list_cases({})) order += k.name;
  EXPECT_EQ(order, "abedc");

  store.update_status("c", TestCaseStatus::Failed);
  store.append_log("c", "one");
  store.append_log("c", "two");
  store.mark_failed("c", "boom");
  store.append_log("nobody", "x");
  auto c = store.list_cases(parse_test_case_filter("status=failed"));
  ASSERT_EQ(c.size(), 2U);
  const TestCase& k = c[0].name == "c" ? c[0] : c[1];
  EXPECT_EQ(k.logs, "one\ntwo");
  EXPECT_EQ(k.error_msg, "boom");
  EXPECT_TRUE(k.end_time);
  EXPECT_FALSE(k.start_time);
  auto j = to_json(named("n", TestCaseStatus::Init));
  EXPECT_FALSE(j.contains("startTime"));
  EXPECT_EQ(j.at("status"), "init");
}

TEST(TestState, ListingShowsNoPasswords) {
  TestCase c = named("p", TestCaseStatus::Init);
  c.tasks.push_back({.action = "push", .server_addr = "user:topsecret@127.0.0.1:1935",
                     .input = "rtmp://cam:topsecret@127.0.0.1/live/a?token=topsecret"});
  c.tasks.push_back({.action = "read", .server_addr = "localhost:6000", .input = "test.mp4"});
  const auto j = to_json(c);
  EXPECT_EQ(j.dump().find("topsecret"), std::string::npos) << j.dump();
  EXPECT_EQ(j["tasks"][0]["server_addr"], "user:****@127.0.0.1:1935");
  EXPECT_EQ(j["tasks"][1]["server_addr"], "localhost:6000");
  EXPECT_EQ(j["tasks"][1]["input"], "test.mp4");
}

TEST(TestState, ChangesAdvanceTheWatch) {
  TestStateStore store;
  auto rx = store.subscribe();
  auto v = rx.version();
  store.update_status("missing", TestCaseStatus::Running);  // notifies even for an unknown case
  EXPECT_NE(rx.version(), v);
}

TEST(TestState, TimestampAndWebPortAsTable) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(86400 + 7 * 3600 + 8 * 60 + 9) + milliseconds(999));
  EXPECT_EQ(format_utc_timestamp(t), "1970-01-02T07:08:09Z");
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(-seconds(5))), "1970-01-01T00:00:00Z");
  struct Case {
    const char* addr;
    std::uint16_t port;
  } cases[] = {{"host:1935", 8180}, {"host:8080", 8080}, {"host:+81", 81},    {"host", 8180},  {"8080", 8080},
               {"host:", 8180},     {"host:65536", 8180}, {"host:1936", 8180}, {"[::1]:9000", 9000}, {"h:-1", 8180},
               {"h:+", 8180}};
  for (const auto& c : cases) EXPECT_EQ(web_port_of_addr(c.addr), c.port) << c.addr;
}

}  // namespace
