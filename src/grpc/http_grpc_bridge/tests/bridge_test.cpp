#include <gtest/gtest.h>

#include "base/testing/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "grpc/http_grpc_bridge/bridge.hpp"
#include "grpc/http_grpc_bridge/convert.hpp"
#include "grpc/pb/global/messages.hpp"

namespace ostrivel::grpc::http_grpc_bridge {
namespace {

namespace g = pb::global;
using nlohmann::json;

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(BridgeHelpers, QueryMapAndIntegers) {
  auto q = parse_query_map(std::string("pageNum=3&pageNum=4&&flag&a=b=c&p%61geSize=9&="));
  EXPECT_EQ(q.at("pageNum"), "4");
  EXPECT_EQ(q.at("a"), "b=c");
  EXPECT_EQ(q.count("flag"), 0u);
  EXPECT_EQ(q.count("pageSize"), 0u);
  EXPECT_TRUE(parse_query_map(std::nullopt).empty());
  EXPECT_TRUE(parse_query_map(std::string()).empty());

  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {{"+7", 7},          {"-5", -5},          {"007", 7},           {"abc", std::nullopt},
                        {"", std::nullopt}, {"+", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt},
                        {"0x10", std::nullopt}, {"2147483648", std::nullopt}, {"-2147483648", INT32_MIN},
                        {"2147483647", INT32_MAX}, {"%32", std::nullopt}};
  for (const auto& c : cases) {
    std::string v = c.text;
    EXPECT_EQ(parse_query_int(&v), c.value) << c.text;
  }
  EXPECT_EQ(parse_query_int(nullptr), std::nullopt);
}

TEST(BridgeHelpers, PathParamsAndTaskIds) {
  const std::pair<const char*, const char*> paths[] = {
      {"a+b", "a+b"},           {"50%", "50%"},          {"x%zz", "x%zz"},       {"x%4", "x%4"},
      {"live%2Fcam1", "live/cam1"}, {"live%2fcam1", "live/cam1"}, {"%%41", "%A"}, {"%4%41", "%4A"},
      {"%C3%A9", "\xC3\xA9"},   {"a%41%FF", "a%41%FF"},  {"live/cam%201", "live/cam 1"}, {"%FF", "%FF"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(decode_path_param(in), out) << in;

  const std::pair<const char*, std::uint64_t> ids[] = {
      {"42", 42}, {"+42", 42}, {"0042", 42}, {"", 0}, {"+", 0}, {"-", 0}, {"-1", 0}, {"4a", 0}, {" 42", 0},
      {"42 ", 0}, {"42/", 0}, {"%34%32", 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
      {"00000000000000000042", 42}, {"7/extra", 0},
  };
  for (const auto& [in, out] : ids) EXPECT_EQ(parse_task_id(in), out) << in;
}

TEST(BridgeHelpers, JsonBodies) {
  EXPECT_TRUE(parse_json_body("").is_null());
  EXPECT_TRUE(parse_json_body("{").is_null());
  EXPECT_TRUE(parse_json_body("{\"armed\":true}x").is_null());
  EXPECT_EQ(parse_json_body("{\"armed\":true}\n").at("armed"), true);
  EXPECT_TRUE(parse_json_body("[1]").is_array());
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_FALSE(parse_json_body(nested(127)).is_null());
  EXPECT_TRUE(parse_json_body(nested(128)).is_null());
  // Brackets inside strings do not count.
  EXPECT_FALSE(parse_json_body("{\"a\":\"" + std::string(200, '[') + "\"}").is_null());
}

TEST(BridgeHelpers, StatusMapAndErrorReplies) {
  const std::pair<int, int> map[] = {{3, 400}, {5, 404}, {7, 403}, {16, 401}, {2, 500}, {1, 500}, {4, 500}, {13, 500}};
  for (auto [code, status] : map) {
    auto r = grpc_status_to_json_error(code, "why");
    EXPECT_EQ(r.status, status) << code;
    EXPECT_EQ(r.body.to_string(), "{\"code\":" + std::to_string(status) + ",\"message\":\"why\"}");
  }
  EXPECT_EQ(json_error_running_proxy().body.to_string(), "{\"code\":409,\"message\":\"Cannot update running proxy\"}");
  EXPECT_EQ(json_error_bad_request("x").status, 400);
}

TEST(BridgeConvert, TaskNodesAndStreamRecords) {
  pb::Message node(g::kTaskTreeData);
  node.set_uint("pointer", (1ull << 60) + 1).set_string("owner", "Server").set_uint("type", 2);
  pb::set_time(node, "start_time", pb::WireTime{1, 999'999'999});
  EXPECT_EQ(task_tree_to_json(node).dump(),
            "{\"blocked\":null,\"children\":[],\"description\":{},\"eventLoopRunning\":false,\"id\":0,\"level\":0,"
            "\"owner\":\"Server\",\"pointer\":1152921504606846977,\"startTime\":1999,\"state\":0,\"type\":2}");

  pb::Message s(g::kStreamInfo);
  s.set_float("speed", 2.0f).set_int("gop", -3);
  pb::set_time(s, "start_time", pb::WireTime{5, 999'999'999});
  s.mutable_message("video_track").set_uint("bps", 0xFFFFFFFFu);
  auto j = stream_info_to_json(s);
  EXPECT_EQ(j.dump(),
            "{\"audioTrack\":null,\"gop\":-3,\"isPaused\":false,\"meta\":\"\",\"path\":\"\",\"pluginName\":\"\","
            "\"speed\":2.0,\"startTime\":5,\"state\":0,\"stopOnIdle\":false,\"subscribers\":0,\"type\":\"\","
            "\"videoTrack\":{\"bps\":4294967295,\"bpsOut\":0,\"codec\":\"\",\"fps\":0,\"gop\":0,\"height\":0,\"width\":0}}");
  s.set_float("speed", 0.1f);
  EXPECT_EQ(stream_info_to_json(s)["speed"].dump(), "0.10000000149011612");
  s.set_float("speed", std::numeric_limits<float>::infinity());
  EXPECT_TRUE(stream_info_to_json(s)["speed"].is_null());

  pb::Message wait(g::kStreamWaitListResponse);
  wait.add_entry("list").set_string("key", "a").set_int("value", 1);
  wait.add_entry("list").set_string("key", "a").set_int("value", -2);
  EXPECT_EQ(wait_list_to_json(wait).dump(), "{\"list\":{\"a\":-2}}");
}

TEST(BridgeAccessRule, LoginOrLoopbackForChanges) {
  auto req = [](const char* method, const char* ip, std::string auth = {}) {
    sdk::http::HttpRequest r;
    r.method = method;
    r.remote_addr.ip = ip;
    if (!auth.empty()) r.headers["Authorization"] = auth;
    return r;
  };
  BridgeAccess open;
  EXPECT_FALSE(check_bridge_access(open, req("GET", "192.0.2.1")));
  EXPECT_FALSE(check_bridge_access(open, req("POST", "127.0.0.1")));
  EXPECT_FALSE(check_bridge_access(open, req("POST", "::1")));
  auto refused = check_bridge_access(open, req("POST", "192.0.2.1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  sdk::http::GuardSettings settings;
  settings.enable_login = true;
  settings.username = "admin";
  settings.password = "s3cret";
  BridgeAccess login{sdk::http::make_access_guard(settings)};
  auto no_login = check_bridge_access(login, req("GET", "127.0.0.1"));
  ASSERT_TRUE(no_login);
  EXPECT_EQ(no_login->status, 401);
  EXPECT_EQ(no_login->body.to_string(), "{\"code\":401,\"message\":\"Authentication required\"}");
  EXPECT_FALSE(check_bridge_access(login, req("POST", "192.0.2.1", "Basic YWRtaW46czNjcmV0")));
  EXPECT_TRUE(check_bridge_access(login, req("POST", "192.0.2.1", "Basic YWRtaW46d3Jvbmc=")));
}

// ---- against a fake of the service -------------------------------------------------------

class BridgeAgainstFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/python3", X_OK) != 0 || std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0)
      return;
    dir_ = "/tmp/bridge-fake-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir_).c_str());
    port_ = free_port();
    write_config(json::object());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string script = std::string(OSTRIVEL_BRIDGE_TEST_DIR) + "/fake_global_api.py";
      std::string port = std::to_string(port_);
      std::string cfg = dir_ + "/config.json", rec = dir_ + "/record.txt";
      execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), cfg.c_str(), rec.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f) && std::string(line).starts_with("ready")) ready_ = true;
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  void SetUp() override {
    if (!ready_) OSTRIVEL_SKIP_WITHOUT_PEER("python3-grpcio is not available");
    std::remove((dir_ + "/record.txt").c_str());
  }

  static std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  static void write_config(const json& cfg) {
    std::ofstream(dir_ + "/config.json") << cfg.dump();
  }

  // The request bytes (hex) of the last call the fake saw.
  static std::string last_request() {
    std::ifstream in(dir_ + "/record.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    auto sp = last.find(' ');
    return sp == std::string::npos ? std::string("(none)") : last.substr(sp + 1);
  }

  std::optional<sdk::http::HttpResponse> request(std::string method, std::string path, std::string body = {},
                                                 std::optional<std::string> query = std::nullopt,
                                                 std::uint16_t port = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    boost::asio::io_context io;
    BridgeInput in{"127.0.0.1:" + std::to_string(port ? port : port_), std::move(method), std::move(path),
                   std::move(query), std::move(body)};
    std::optional<std::optional<sdk::http::HttpResponse>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> {
          auto r = co_await bridge_request(in, BridgeOptions{timeout});
          out.emplace(std::move(r));
        },
        boost::asio::detached);
    io.run();
    return out ? std::move(*out) : std::nullopt;
  }

  static inline std::string dir_;
  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
};

TEST_F(BridgeAgainstFake, StatusesBecomeHttpErrors) {
  const std::pair<int, int> map[] = {{3, 400}, {5, 404}, {7, 403}, {16, 401}, {2, 500}};
  for (auto [code, status] : map) {
    write_config({{"*", {{"status", code}, {"details", "because"}}}});
    auto r = request("GET", "/task/tree");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body.to_string(), "{\"code\":" + std::to_string(status) + ",\"message\":\"because\"}");
  }
  write_config({{"*", {{"stream_empty", true}}}});
  auto missing = request("GET", "/task/tree");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body.to_string(), "{\"code\":500,\"message\":\"Missing response message.\"}");
}

TEST_F(BridgeAgainstFake, UndecodableRepliesNameTheField) {
  pb::Message deep(g::kTaskTreeResponse);
  pb::Message* node = &deep.mutable_message("data");
  for (int i = 1; i < 101; ++i) node = &node->add_message("children");
  const std::pair<std::string, std::string> cases[] = {
      {"0a00", "failed to decode Protobuf message: TaskTreeResponse.code: invalid wire type: LengthDelimited (expected Varint)"},
      {"1201ff", "failed to decode Protobuf message: TaskTreeResponse.message: invalid string value: data is not UTF-8 encoded"},
      {hex(pb::encode(deep)), "recursion limit reached"},
  };
  for (const auto& [reply, text] : cases) {
    write_config({{"TaskTree", {{"reply", reply}}}});
    auto r = request("GET", "/task/tree");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    auto body = json::parse(r->body.to_string());
    EXPECT_EQ(body["code"], 500);
    EXPECT_TRUE(body["message"].get<std::string>().find(text) != std::string::npos) << body["message"];
  }
}

TEST_F(BridgeAgainstFake, RepliesPassThroughExactly) {
  pb::Message info(g::kStreamInfoResponse);
  info.set_int("code", 404).set_string("message", "stream not found");
  pb::Message tree(g::kTaskTreeResponse);
  tree.set_string("message", "success").mutable_message("data").set_uint("pointer", (1ull << 53) + 1);
  pb::Message file(g::kGetConfigFileResponse);
  file.set_uint("code", 4294967295u).set_string("data", "a: \"b\"\n");
  pb::Message aliases(g::kStreamAliasListResponse);
  aliases.add_message("data").set_uint("status", 4294967295u).set_string("alias", "x");
  write_config({{"StreamInfo", {{"reply", hex(pb::encode(info))}}},
                {"TaskTree", {{"reply", hex(pb::encode(tree))}}},
                {"GetStreamAlias", {{"reply", hex(pb::encode(aliases))}}},
                {"GetConfigFile", {{"reply", hex(pb::encode(file))}}}});

  // The configuration reads are built and answered, though the configuration API's longer
  // prefix takes these paths first once it is registered.
  auto f = request("GET", "/config/file", "", std::string("x=1"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body.to_string(), "{\"code\":4294967295,\"data\":\"a: \\\"b\\\"\\n\",\"message\":\"\"}");
  auto formily = request("PUT", "/config/formily/");
  ASSERT_TRUE(formily);
  EXPECT_EQ(formily->body.to_string(), "{\"code\":0,\"data\":null,\"message\":\"\"}");

  auto r = request("POST", "/stream/info/live%2Fcam1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.to_string(), "{\"code\":404,\"data\":null,\"message\":\"stream not found\"}");
  EXPECT_EQ(last_request(), hex(std::string("\x0a\x09live/cam1")));

  auto t = request("GET", "/task/tree");
  ASSERT_TRUE(t);
  EXPECT_NE(t->body.to_string().find("\"pointer\":9007199254740993"), std::string::npos);

  auto a = request("GET", "/stream/alias/list");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.to_string(),
            "{\"code\":0,\"data\":[{\"alias\":\"x\",\"autoRemove\":false,\"status\":4294967295,\"streamPath\":\"\"}],"
            "\"message\":\"\"}");
}

TEST_F(BridgeAgainstFake, RequestBytesFollowTheRoutes) {
  write_config(json::object());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string sent;  // hex
  };
  const Case cases[] = {
      {"POST", "/task/stop/+42", "", "082a"},
      {"POST", "/task/restart/0042", "", "082a"},
      {"POST", "/task/stop/-1", "", ""},
      {"POST", "/task/stop/42/", "", ""},
      {"POST", "/task/stop/%34%32", "", ""},
      {"POST", "/stream/pull", "{\"testMode\":4294967297}", "1801"},
      {"POST", "/stream/pull", "{\"testMode\":1.0}", ""},
      {"POST", "/stream/pull", "{\"testMode\":-1,\"remoteURL\":\"rtmp://h/a\"}", "0a0a72746d703a2f2f682f6118ffffffffffffffffff01"},
      {"POST", "/stream/stop/%4%41", "", hex(std::string("\x0a\x03%4A"))},
      {"POST", "/stream/pause/a%41%FF", "", hex(std::string("\x0a\x07" "a%41%FF"))},
      {"POST", "/stream/alias", "[]", ""},
      {"POST", "/stream/alias", "{\"streamPath\":\"s\",\"alias\":\"t\",\"autoRemove\":true}", "0a01731201741801"},
      {"POST", "/stream/alias", "{\"autoRemove\":\"true\"}", ""},
      {"POST", "/arming/set", "{\"armed\":true}\n", "0801"},
      {"POST", "/arming/set", "{\"armed\":1}", ""},
      {"POST", "/config/modify", "{\"name\":5,\"yaml\":null}", ""},
      {"DELETE", "/config/get/a%2Fb", "", hex(std::string("\x0a\x05" "a%2Fb"))},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(last_request(), c.sent) << c.method << " " << c.path << " " << c.body;
  }
  // Subscriber paging comes from the query; defaults 1 and 20.
  request("PUT", "/subscribers/live/x", "", std::string("pageNum=%32&pageSize=5"));
  EXPECT_EQ(last_request(), hex(std::string("\x0a\x06live/x\x10\x01\x18\x05")));
  request("PUT", "/subscribers/live/x");
  EXPECT_EQ(last_request(), hex(std::string("\x0a\x06live/x\x10\x01\x18\x14")));
}

TEST_F(BridgeAgainstFake, UnmatchedRequestsAreNotHandled) {
  write_config(json::object());
  for (auto [method, path] : {std::pair{"get", "/task/tree"}, std::pair{"POST", "/stream/alias/list"},
                              std::pair{"GET", "/stream/pull"}, std::pair{"GET", "/task/tree/"},
                              std::pair{"POST", "/task/tree"}, std::pair{"GET", "/Task/tree"}})
    EXPECT_FALSE(request(method, path)) << method << " " << path;
}

TEST_F(BridgeAgainstFake, StuckServiceEndsAtTheDeadline) {
  write_config({{"*", {{"sleep", 3}}}});
  auto start = std::chrono::steady_clock::now();
  auto r = request("GET", "/task/tree", "", std::nullopt, 0, std::chrono::milliseconds(300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  write_config(json::object());
}

TEST_F(BridgeAgainstFake, NothingListeningIsNotHandled) {
  EXPECT_FALSE(request("GET", "/task/tree", "", std::nullopt, free_port()));
}

}  // namespace
}  // namespace ostrivel::grpc::http_grpc_bridge
