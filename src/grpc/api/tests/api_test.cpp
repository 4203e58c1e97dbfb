#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "core/task/task.hpp"
#include "core/task/work.hpp"
#include "grpc/api/global_api.hpp"
#include "grpc/pb/global/messages.hpp"
#include "grpc/server/grpc_server.hpp"
#include "manager/stream/clock.hpp"
#include "manager/stream/stream_manager.hpp"

namespace ostrivel::grpc {
namespace {

namespace g = pb::global;
namespace ms = manager::stream;

class Api : public ::testing::Test {
 protected:
  Api() {
    ms::StreamManagerConfig cfg;
    manager_ = ms::StreamManager::create(cfg, io_.get_executor(), std::make_shared<ms::ManualClock>(), false);
    env_.http_address = "127.0.0.1:8080";
    env_.disabled_plugins = [] { return std::vector<std::string>{"hls", "srt"}; };
  }

  Result<std::string, CallStatus> call(const char* method, std::string request, CallContext ctx = {true, {}}) {
    GlobalApiHandler h(manager_, std::chrono::system_clock::now(), env_);
    int m = GlobalApiHandler::find_method(std::string("/global.api/") + method);
    EXPECT_GE(m, 0) << method;
    std::optional<Result<std::string, CallStatus>> out;
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> {
          auto r = co_await h.call(m, std::move(request), ctx);
          out.emplace(std::move(r));
        },
        boost::asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  pb::Message reply(const char* method, std::string request = {}, CallContext ctx = {true, {}}) {
    auto r = call(method, std::move(request), ctx);
    EXPECT_TRUE(r) << method;
    int m = GlobalApiHandler::find_method(std::string("/global.api/") + method);
    auto d = pb::decode(*g::kMethods[static_cast<std::size_t>(m)].reply, r ? *r : std::string());
    EXPECT_TRUE(d);
    return d ? *d : pb::Message(pb::kEmpty);
  }

  boost::asio::io_context io_;
  std::shared_ptr<ms::StreamManager> manager_;
  ApiEnvironment env_;
};

std::shared_ptr<const sdk::http::AccessGuard> login_guard() {
  sdk::http::GuardSettings s;
  s.enable_login = true;
  s.username = "admin";
  s.password = "s3cret";
  return sdk::http::make_access_guard(std::move(s));
}

TEST_F(Api, MethodPathsMatchExactly) {
  EXPECT_EQ(GlobalApiHandler::find_method("/global.api/SysInfo"), 0);
  EXPECT_EQ(GlobalApiHandler::find_method("/global.api/StartPull"), 45);
  for (const char* p : {"/global.api/sysinfo", "/global.api/SysInfo/", "/global.api/SysInfoX", "/global.api/",
                        "/other.api/SysInfo", "/", "/global.api/Sys%49nfo"})
    EXPECT_EQ(GlobalApiHandler::find_method(p), -1) << p;
}

TEST_F(Api, FixedReplies) {
  struct Case {
    const char* method;
    std::string bytes;
  };
  const std::string success = std::string("\x12\x07") + "success";
  const std::string not_impl = std::string("\x12\x0f") + "not implemented";
  const Case cases[] = {
      {"GetRecording", success},          {"GetTransformList", success},   {"GetRecordList", success},
      {"GetEventRecordList", success},    {"GetRecordCatalog", success},   {"GetAlarmList", success},
      {"GetConfigFile", success},         {"GetConfig", success},          {"GetFormily", success},
      {"GetStreamAlias", success},        {"GetSubscriptionProgress", success},
      {"AudioTrackSnap", success},        {"VideoTrackSnap", success},     {"GetPullProxyList", success},
      {"GetPushProxyList", success},      {"WaitList", ""},                {"PauseStream", not_impl},
      {"SetStreamSpeed", not_impl},       {"StartPull", not_impl},         {"AddPullProxy", not_impl},
      {"DeleteRecord", not_impl},         {"ModifyConfig", not_impl},
      {"Restart", std::string("\x12\x17") + "restart not implemented"},
      {"Shutdown", std::string("\x12\x18") + "shutdown not implemented"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, "");
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(*r, c.bytes) << c.method;
  }
}

TEST_F(Api, UndecodableRequestIsStatus13) {
  auto r = call("StreamInfo", "\x0a\x01\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().message,
            "failed to decode Protobuf message: StreamSnapRequest.stream_path: invalid string value: data is not UTF-8 "
            "encoded");
  // A request with an undeclared field is served.
  EXPECT_TRUE(call("GetRecording", "\x98\x06\x01"));
}

TEST_F(Api, SubscriberPagingIsNormalised) {
  struct Case {
    std::int32_t num, size, want_num, want_size;
  };
  const Case cases[] = {{0, 0, 1, 10}, {-3, 9, 1, 10}, {7, 11, 7, 11}, {1, 99, 1, 99}, {2, 100, 2, 100},
                        {2, 101, 2, 100}, {2, -5, 2, 10}};
  for (const auto& c : cases) {
    pb::Message req(g::kSubscribersRequest);
    req.set_int("page_num", c.num).set_int("page_size", c.size);
    auto rep = reply("GetSubscribers", pb::encode(req));
    EXPECT_EQ(rep.get_int("page_num"), c.want_num);
    EXPECT_EQ(rep.get_int("page_size"), c.want_size);
    EXPECT_EQ(rep.get_int("total"), 0);
  }
}

TEST_F(Api, StreamListPagesSortedByPath) {
  std::vector<ms::SharedStream> streams;
  for (int i = 11; i >= 0; --i) {
    auto s = manager_->publish_stream("live/s" + std::to_string(100 + i), std::string("rtmp"));
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  pb::Message req(g::kStreamListRequest);
  req.set_int("page_num", 2).set_int("page_size", 10);
  auto rep = reply("StreamList", pb::encode(req));
  EXPECT_EQ(rep.get_int("total"), 12);
  ASSERT_EQ(rep.messages("data").size(), 2u);
  EXPECT_EQ(rep.messages("data")[0].get_string("path"), "live/s110");
  EXPECT_EQ(rep.messages("data")[1].get_string("path"), "live/s111");
  EXPECT_EQ(rep.messages("data")[0].get_int("state"), 1);
  EXPECT_EQ(rep.messages("data")[0].get_float("speed"), 1.0f);

  pb::Message one(g::kStreamSnapRequest);
  one.set_string("stream_path", "live/s105");
  EXPECT_EQ(reply("StreamInfo", pb::encode(one)).get_message("data")->get_string("path"), "live/s105");
  one.set_string("stream_path", "live/S105");
  auto missing = reply("StreamInfo", pb::encode(one));
  EXPECT_EQ(missing.get_int("code"), 404);
  EXPECT_EQ(missing.get_string("message"), "stream not found");
  EXPECT_EQ(missing.get_message("data"), nullptr);

  // Summary counts them and names the HTTP address.
  auto sum = reply("Summary");
  EXPECT_EQ(sum.get_int("stream_count"), 12);
  EXPECT_EQ(sum.get_string("address"), "127.0.0.1:8080");
  EXPECT_GT(sum.get_message("memory")->get_uint("total"), 0u);
  EXPECT_FALSE(sum.has("hard_disk"));

  // StopPublish ends a stream, and says so when there was none.
  one.set_string("stream_path", "live/s100");
  auto stop = reply("StopPublish", pb::encode(one));
  EXPECT_EQ(stop.get_string("message"), "success");
  EXPECT_FALSE(manager_->has_stream("live/s100"));
  auto again = reply("StopPublish", pb::encode(one));
  EXPECT_EQ(again.get_int("code"), 404);
  EXPECT_EQ(again.get_string("message"), "stream not found");
}

TEST_F(Api, DisabledPluginsAndProxies) {
  auto rep = reply("DisabledPlugins");
  ASSERT_EQ(rep.messages("data").size(), 2u);
  EXPECT_EQ(rep.messages("data")[1].get_string("name"), "srt");

  ms::PullProxyRecord rec;
  rec.name = "cam";
  rec.stream_path = "live/cam";
  rec.url = "rtsp://127.0.0.1/cam";
  rec.protocol = ms::ProxyProtocol::Rtsp;
  auto id = manager_->proxies().add_pull_proxy(rec);
  ASSERT_TRUE(id);
  ASSERT_TRUE(manager_->proxies().start_pull_proxy(*id));
  auto pulls = reply("GetPullProxyList");
  ASSERT_EQ(pulls.messages("data").size(), 1u);
  const auto& row = pulls.messages("data")[0];
  EXPECT_EQ(row.get_string("pull_url"), "rtsp://127.0.0.1/cam");
  EXPECT_EQ(row.get_string("type"), "rtsp");
  // The numbers of the REST list rows, whichever state the puller is in.
  EXPECT_EQ(row.get_uint("status"), 1u);
  const std::pair<ms::ProxyStatus, std::uint64_t> table[] = {
      {ms::ProxyStatus::Offline, 0},    {ms::ProxyStatus::Active, 1},       {ms::ProxyStatus::Error, 2},
      {ms::ProxyStatus::Connecting, 3}, {ms::ProxyStatus::Reconnecting, 5}, {ms::ProxyStatus::Disabled, 4}};
  for (const auto& [st, number] : table) {
    ASSERT_TRUE(manager_->proxies().set_pull_proxy_status(*id, st));
    EXPECT_EQ(reply("GetPullProxyList").messages("data")[0].get_uint("status"), number) << ms::status_name(st);
  }
}

TEST_F(Api, TaskStopNeedsAKnownTaskAndTheLogin) {
  auto work = core::task::Work::create("GrpcTestWork");
  core::task::Work::start(work);
  const auto id = work->task_ptr()->id();
  pb::Message req(g::kRequestWithId64);

  req.set_uint("id", 0);
  auto nf = reply("StopTask", pb::encode(req));
  EXPECT_EQ(nf.get_int("code"), 1);
  EXPECT_EQ(nf.get_string("message"), "task not found");

  req.set_uint("id", id);
  // Without a login configured, nobody outside the host acts.
  auto outside = call("StopTask", pb::encode(req), CallContext{false, "Basic YWRtaW46czNjcmV0"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, kStatusPermissionDenied);

  env_.guard = login_guard();
  auto refused = call("StopTask", pb::encode(req), CallContext{false, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 16);
  auto wrong = call("RestartTask", pb::encode(req), CallContext{false, "Basic YWRtaW46d3Jvbmc="});  // admin:wrong
  ASSERT_FALSE(wrong);
  EXPECT_NE(work->task_ptr()->state(), core::task::TaskState::Stopped);

  auto ok = reply("RestartTask", pb::encode(req), CallContext{false, "Basic YWRtaW46czNjcmV0"});  // admin:s3cret
  EXPECT_EQ(ok.get_string("message"), "success");
  EXPECT_EQ(work->task_ptr()->state(), core::task::TaskState::Stopped);
  EXPECT_EQ(work->task_ptr()->stop_reason(), "restart requested");

  // The tree shows the root with this work below it (a read, which needs the login too now).
  EXPECT_FALSE(call("TaskTree", {}, CallContext{true, ""}));
  auto tree = reply("TaskTree", {}, CallContext{true, "Basic YWRtaW46czNjcmV0"});
  const auto* root = tree.get_message("data");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->get_string("owner"), "Server");
  EXPECT_EQ(root->get_uint("type"), 2u);
}

// Every method of the service, against the one guard: with the login on nothing passes without
// it (reads included, from loopback too); with it off, only the methods known to read serve
// callers from outside the host. A new method is acting unless listed as a read.
TEST(Login, EveryMethodAsksTheGuard) {
  GlobalApiHandler open(nullptr, {}, ApiEnvironment{});
  ApiEnvironment env;
  env.guard = login_guard();
  GlobalApiHandler login(nullptr, {}, env);
  int reads = 0;
  for (const auto& m : g::kMethods) {
    SCOPED_TRACE(std::string(m.name));
    const bool acting = GlobalApiHandler::is_acting_method(m.name);
    reads += acting ? 0 : 1;
    EXPECT_FALSE(open.refusal(m.name, CallContext{true, ""}));
    auto outside = open.refusal(m.name, CallContext{false, ""});
    EXPECT_EQ(outside.has_value(), acting);
    if (outside) {
      EXPECT_EQ(outside->code, kStatusPermissionDenied);
    }
    for (const char* auth : {"", "Basic YWRtaW46d3Jvbmc=", "Bearer YWRtaW46czNjcmV0"}) {
      auto refused = login.refusal(m.name, CallContext{true, auth});
      ASSERT_TRUE(refused) << auth;
      EXPECT_EQ(refused->code, kStatusUnauthenticated);
    }
    EXPECT_FALSE(login.refusal(m.name, CallContext{false, "Basic YWRtaW46czNjcmV0"}));
  }
  EXPECT_EQ(reads, 23);
  EXPECT_TRUE(GlobalApiHandler::is_acting_method("StopPublish"));
  EXPECT_FALSE(GlobalApiHandler::is_acting_method("GetPullProxyList"));
}

// Credentials of a call are checked off the calling thread, within its address's budget of failed
// logins: a flood of wrong ones from one address is refused without a check, while the right
// login from another address still passes.
TEST(Login, CallCredentialsAreCheckedWithinTheSourcesBudget) {
  ApiEnvironment env;
  env.guard = login_guard();
  GlobalApiHandler login(nullptr, {}, env);
  boost::asio::io_context io;
  auto admit = [&](CallContext ctx) {
    std::optional<std::optional<CallStatus>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await login.admission("SysInfo", ctx)); },
        boost::asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  };
  EXPECT_FALSE(login.checks_credentials(CallContext{false, ""}));
  EXPECT_TRUE(login.checks_credentials(CallContext{false, "Basic YWRtaW46d3Jvbmc="}));
  int unauthenticated = 0, exhausted = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = admit(CallContext{false, "Basic YWRtaW46d3Jvbmc=", "127.0.0.9"});  // admin:wrong
    ASSERT_TRUE(r);
    unauthenticated += r->code == kStatusUnauthenticated;
    exhausted += r->code == kStatusResourceExhausted;
  }
  EXPECT_GT(unauthenticated, 0);
  EXPECT_GT(exhausted, 20);
  EXPECT_FALSE(admit(CallContext{false, "Basic YWRtaW46czNjcmV0", "127.0.0.8"}));  // admin:s3cret
  auto anonymous = admit(CallContext{false, "", "127.0.0.9"});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->code, kStatusUnauthenticated);
}

TEST(Peers, LoopbackOnly) {
  EXPECT_TRUE(is_loopback_peer("ipv4:127.0.0.1:5000"));
  EXPECT_TRUE(is_loopback_peer("ipv6:[::1]:5000"));
  EXPECT_TRUE(is_loopback_peer("ipv6:%5B::1%5D:5000"));
  EXPECT_TRUE(is_loopback_peer("ipv6:[::ffff:127.0.0.1]:5000"));
  EXPECT_FALSE(is_loopback_peer("ipv4:192.0.2.1:5000"));
  EXPECT_FALSE(is_loopback_peer("ipv6:[2001:db8::1]:5000"));
  EXPECT_FALSE(is_loopback_peer("unix:/tmp/x"));
}

}  // namespace
}  // namespace ostrivel::grpc
