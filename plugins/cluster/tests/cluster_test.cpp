/*
 * Exercises the cluster plugin from config reading up to QUIC links between two endpoints in one
 * process. Coroutines under test go through run, which pumps the test's own io_context, so timers
 * and handlers advance only while a test runs that context. Where the network does not matter, a
 * FakeLink sits under the TransportManager; tests that need a real handshake talk to
 * TestQuicServer with certificates from make_certificates, and are skipped when those cannot be
 * made. Expected log lines are read back from a LogCapture created before the code that writes
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/log_capture.hpp"
#include "cluster/allocation.hpp"
#include "cluster/config.hpp"
#include "base/testing/log_capture.hpp"
#include "cluster/hooks.hpp"
#include "cluster/plugin.hpp"
#include "cluster/quic_link.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include "codec/media_error.hpp"
#include "cluster/http.hpp"
#include "cluster/records.hpp"
#include "cluster/relay.hpp"
#include "cluster/schema.hpp"
#include "cluster/session.hpp"
#include "cluster/sync.hpp"
#include "cluster/transport.hpp"

namespace plugin_cluster {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;

// Runs a coroutine to its end on the calling thread and hands back its result. Other work queued
// on io also advances meanwhile, but just until the result is there: a timer still pending then
// waits for the next run of io. The value form needs a coroutine that finishes with a value.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr) { done = true; });
    // An io_context that ran out of work stays stopped, and run_one would return at once; tests
    // call run many times on the same io.
    io.restart();
    while (!done) io.run_one();
  } else {
    std::optional<T> out;
    // Both inputs are parameters, which live in the coroutine's own frame; captures would live in
    // the lambda object instead. The optional lets T be a type without a default constructor.
    auto wrap = [](asio::awaitable<T> a, std::optional<T>* out) -> asio::awaitable<void> {
      auto r = co_await std::move(a);
      out->emplace(std::move(r));
    };
    asio::co_spawn(io, wrap(std::move(a), &out), asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
}

ServerSummary node(std::string id, double cpu = 0, double mem = 0, double bw = 0, std::uint32_t streams = 0,
                   std::uint64_t latency = 0, NodeStatus st = NodeStatus::Online) {
  auto s = ServerSummary::make(id, "127.0.0.1:1" + id.substr(id.size() - 1));
  s.metrics.cpu_usage = cpu;
  s.metrics.memory_usage = mem;
  s.metrics.bandwidth_mbps = bw;
  s.metrics.stream_count = streams;
  s.metrics.latency_ms = latency;
  s.status = st;
  return s;
}

// Starts from one accepted document and changes copies of it. The document carries an unknown sync
// key, other, which is ignored, and gives routing as an array, which is read by position.
TEST(ClusterConfig, ReadsStrictly) {
  auto good = Json::parse(R"({"sync":{"enabled":true,"server_id":"a b","address":"x","seed_servers":[],
    "heartbeat_interval":1,"sync_interval":2,"heartbeat_ttl":3,"suspect_threshold":2,"offline_threshold":3,"other":1},
    "role":[],"routing":[90,5000,100],"allocation":{"ticket_ttl":30,"candidate_limit":3},
    "relay":{"establish_timeout":10,"release_delay":10,"max_retry_attempts":3,"retry_delay":2,"health_check_interval":5}})");
  auto c = read_cluster_config(good);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->sync.server_id, "a b");
  // The routing array [90,5000,100] fills the CPU, bandwidth and subscriber thresholds in that
  // order.
  EXPECT_EQ(c->routing.cpu_threshold, 90.0);
  EXPECT_EQ(c->routing.subscriber_threshold, 100u);
  // A case replaces one value, so a refusal can come from nothing else. 5.0 is refused although it
  // is whole, since an integer is wanted; 4294967296 is one more than 32 unsigned bits hold; the
  // two-element routing array is one short.
  struct Case {
    const char* pointer;
    Json value;
  } bad[] = {{"/sync/heartbeat_interval", 5.0},       {"/sync/heartbeat_interval", -1},
             {"/sync/suspect_threshold", 4294967296LL}, {"/role", nullptr},
             {"/routing", Json::array({90, 5000})},    {"/sync/seed_servers", Json::array({"a", 1})},
             // Periods past the bound would wrap to a zero or negative timer period in nanoseconds.
             {"/sync/heartbeat_interval", 4611686018427387904ULL}, {"/sync/sync_interval", 4611686018427387904ULL},
             {"/sync/heartbeat_ttl", 18446744073709551615ULL},       {"/sync/heartbeat_interval", kMaxReleaseDelay + 1},
             {"/relay/establish_timeout", 9223372036854775808ULL},   {"/relay/release_delay", kMaxReleaseDelay + 1},
             {"/relay/retry_delay", 4611686018427387904ULL},         {"/relay/health_check_interval", 4611686018427387904ULL},
             {"/allocation/ticket_ttl", kMaxTicketTtl + 1}};
  for (const auto& b : bad) {
    auto j = good;
    j[Json::json_pointer(b.pointer)] = b.value;
    EXPECT_FALSE(read_cluster_config(j)) << b.pointer;
  }
  // A missing member is an error, not a reason to fall back to a default.
  auto missing = good;
  missing["sync"].erase("enabled");
  EXPECT_FALSE(read_cluster_config(missing));
  // As unknown keys are ignored, serverId does not stand in for server_id; what fails here is the
  // missing member.
  auto renamed = good;
  renamed["sync"].erase("server_id");
  renamed["sync"]["serverId"] = "x";
  EXPECT_FALSE(read_cluster_config(renamed));
  // The bound itself is still accepted, while the table above refuses the bound plus one. Together
  // they pin the limit from both sides.
  auto longest = good;
  longest["sync"]["heartbeat_interval"] = kMaxReleaseDelay;
  longest["relay"]["release_delay"] = kMaxReleaseDelay;
  auto at_bound = read_cluster_config(longest);
  ASSERT_TRUE(at_bound) << at_bound.error();
  // Every period the sync manager arms from it stays positive in nanoseconds.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(at_bound->sync.heartbeat_interval))
                .count(),
            0);
  // 4611686018427387904 is 2^62. Times 10^9 nanoseconds it is a multiple of 2^64, so a 64-bit
  // count would come out as 0. The error must also tell the user that there is an upper limit.
  auto huge = good;
  huge["sync"]["heartbeat_interval"] = 4611686018427387904ULL;
  auto refused = read_cluster_config(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("at most"), std::string::npos) << refused.error();
  // Routing may also be an object with named members, and the integer 85 is accepted for a
  // floating-point threshold. The reverse, 5.0 for an integer, was refused above.
  auto int_cpu = good;
  int_cpu["routing"] = Json::parse(R"({"cpu_threshold":85,"bandwidth_threshold":1,"subscriber_threshold":1})");
  ASSERT_TRUE(read_cluster_config(int_cpu));
}

TEST(ClusterRecords, SummaryRoundTripAndEdges) {
  auto s = node("node-2", 1.5, 2, 3, 4, 5);
  s.streams = {"live/a"};
  // The summary goes through text, as it would between two nodes, so a number format that loses
  // digits would show up in the comparison.
  auto back = read_summary(Json::parse(to_json(s).dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  auto j = Json::parse(to_json(s).dump());
  // 2^32 does not fit the 32-bit stream count and must be refused rather than wrap to 0.
  j["metrics"]["stream_count"] = 4294967296LL;
  EXPECT_FALSE(read_summary(j));
  j = Json::parse(to_json(s).dump());
  j["metrics"]["latency_ms"] = -1;
  EXPECT_FALSE(read_summary(j));
  // A peer's clock readings come within this node's: none before the epoch, none after now.
  j = Json::parse(to_json(s).dump());
  j["timestamp"] = -1;
  j["last_heartbeat_ms"] = std::numeric_limits<std::int64_t>::min();
  ASSERT_TRUE(read_summary(j));
  EXPECT_EQ(read_summary(j)->timestamp, 0);
  EXPECT_EQ(read_summary(j)->last_heartbeat_ms, 0);
  j["last_heartbeat_ms"] = std::numeric_limits<std::int64_t>::max();
  EXPECT_LE(read_summary(j)->last_heartbeat_ms, now_ms());
  // The lower bound shows that the far-future date was pulled back to the present and not to the
  // epoch.
  EXPECT_GE(read_summary(j)->last_heartbeat_ms, s.last_heartbeat_ms);
  // Status names are matched with their case, so online is not Online.
  j["status"] = "online";
  auto e = read_summary(j);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("unknown variant `online`"), std::string::npos);
  // A status may also come as an object with the name as its one key and null as the value.
  j["status"] = Json::parse(R"({"Offline":null})");
  EXPECT_EQ(read_summary(j)->status, NodeStatus::Offline);
  auto h = read_heartbeat(Json::object());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "missing field `summary`");
  // An empty list is valid; what the reader insists on is that the member is there.
  EXPECT_TRUE(read_sync_request(Json::parse(R"({"summaries":[]})")));
  // An array of the wrong length names the record's form, its count of members in the singular
  // for one.
  EXPECT_EQ(read_heartbeat(Json::array()).error(), "invalid length 0, expected struct HeartbeatRequest with 1 element");
  EXPECT_EQ(read_sync_request(Json::array()).error(),
            "invalid length 0, expected struct SyncServersRequest with 1 element");
  EXPECT_EQ(read_summary(Json::array({"a"})).error(), "invalid length 1, expected struct ServerSummary with 9 elements");
  EXPECT_EQ(read_metrics(Json::array({1.0})).error(), "invalid length 1, expected struct NodeMetrics with 6 elements");
  // JSON has no way to write NaN, so the member is kept and its value becomes null.
  auto nan = s;
  nan.metrics.cpu_usage = std::nan("");
  EXPECT_NE(to_json(nan).dump().find("\"cpu_usage\":null"), std::string::npos);
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms gives .250 and not
// .25, 1 microsecond gives six digits, and 7 nanoseconds give nine.
TEST(ClusterRecords, TimesUseTheShortestFraction) {
  const SysTime base{std::chrono::seconds(1735689600)};
  EXPECT_EQ(format_time(base), "2025-01-01T00:00:00Z");
  EXPECT_EQ(format_time(base + std::chrono::milliseconds(250)), "2025-01-01T00:00:00.250Z");
  EXPECT_EQ(format_time(base + std::chrono::microseconds(1)), "2025-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_time(base + std::chrono::nanoseconds(7)), "2025-01-01T00:00:00.000000007Z");
}

// The idle n1 scores 70 and serves as the yardstick. A bandwidth of 10000 alone adds 25 (n4), and
// NaN bandwidth counts the same (n7). NaN CPU costs 25 (n6). A CPU of -50 adds 12.5 (n5), so a
// negative load is not cut off at 0. The figures are fixed results: a change of any weight has to
// change this table too.
TEST(ClusterAllocation, ScoresAsWorked) {
  WeightedScoringStrategy w;
  AllocationCriteria none;
  struct Case {
    ServerSummary n;
    double score;
  } cases[] = {{node("n1"), 70.0},
               {node("n2", 50, 40, 2000, 100, 20), 54.6},
               {node("n3", 100, 100, 0, 1000, 500), 5.0},
               {node("n4", 0, 0, 10000), 95.0},
               {node("n5", -50), 82.5},
               {node("n6", std::nan("")), 45.0},
               {node("n7", 0, 0, std::nan("")), 95.0}};
  for (const auto& c : cases) EXPECT_NEAR(w.score(c.n, none), c.score, 1e-9) << c.n.server_id;
}

// The manager is built with a ticket lifetime of 30 seconds and at most 3 candidates. Of the four
// nodes n3 is idle but Suspect, so it gets no ticket; the rest rank by CPU load, 0 for n2, 10 for
// n4 and 50 for n1.
TEST(ClusterAllocation, TicketsBestFirstOnlineOnly) {
  AllocationManager m(30, 3);
  m.nodes().insert("n1", node("n1", 50));
  m.nodes().insert("n2", node("n2"));
  m.nodes().insert("n3", node("n3", 0, 0, 0, 0, 0, NodeStatus::Suspect));
  m.nodes().insert("n4", node("n4", 10));
  auto r = m.allocate(AllocationType::Play, "live/x", "unknown", 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->candidates.size(), 3u);
  EXPECT_EQ(r->candidates[0].server_id, "n2");
  EXPECT_EQ(r->candidates[1].server_id, "n4");
  EXPECT_EQ(r->candidates[2].server_id, "n1");
  // The primary is the first candidate itself, with the same token, while separate candidates
  // carry separate tokens.
  EXPECT_EQ(r->primary.token, r->candidates[0].token);
  EXPECT_NE(r->candidates[0].token, r->candidates[1].token);
  // 36 characters with a 4 at index 14 is the text form of a version 4 UUID.
  EXPECT_EQ(r->candidates[0].token.size(), 36u);
  EXPECT_EQ(r->candidates[0].token[14], '4');
  EXPECT_EQ(r->candidates[0].expires_at - r->candidates[0].issued_at, std::chrono::seconds(30));
  // A limit of 0 leaves no candidate, and that is reported as a failure rather than an empty
  // ticket list.
  EXPECT_FALSE(m.allocate(AllocationType::Play, "live/x", "unknown", 0));
}

// Thresholds count as reached when a value equals them: the local node at 85 looks for a way out,
// and n4 at 85 is not offered as one. Candidates come best first, the idle n3 with 100 before the
// loaded n2 with 69.
TEST(ClusterRedirect, Outcomes) {
  RedirectManager m(85, 8000, 2000);
  auto local = node("n1", 10, 0, 100);
  EXPECT_EQ(m.decide(local).reason, "local_under_threshold");
  // The local node is in the table too, as it would be in service, and must not turn up among its
  // own candidates.
  m.nodes().insert("n1", node("n1", 90));
  auto a = node("n2", 40, 0, 2000);
  a.metrics.subscriber_count = 500;
  m.nodes().insert("n2", a);
  m.nodes().insert("n3", node("n3"));
  m.nodes().insert("n4", node("n4", 85));
  auto busy = node("n1", 85);
  auto d = m.decide(busy);
  EXPECT_TRUE(d.should_redirect);
  EXPECT_EQ(d.reason, "remote_healthier");
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[0].server_id, "n3");
  EXPECT_DOUBLE_EQ(d.candidates[0].score, 100.0);
  EXPECT_DOUBLE_EQ(d.candidates[1].score, 69.0);
  // With a subscriber threshold of 0 even the idle n3 does not qualify, so the busy node finds
  // nowhere to send its clients.
  RedirectManager none(85, 8000, 0);
  none.nodes().insert("n3", node("n3"));
  EXPECT_EQ(none.decide(busy).reason, "no_better_candidate");
}

// Short periods shared by the sync and HTTP tests: a heartbeat ages out after 3 seconds, a node is
// suspect at the second failed check and offline at the third. The tests lean on these three
// numbers.
SyncConfig sync_config() {
  SyncConfig c;
  c.server_id = "node-1";
  c.address = "127.0.0.1:1";
  c.heartbeat_interval = 1;
  c.sync_interval = 1;
  c.heartbeat_ttl = 3;
  c.suspect_threshold = 2;
  c.offline_threshold = 3;
  return c;
}

// Calls check_nodes with times of its own choosing, so no timer or waiting is involved and the
// manager is not started. The failure count of the silent node goes 1, 2, 3 over the three checks:
// still Online, then Suspect, then removed with an event.
TEST(ClusterSync, SilentNodeGoesSuspectThenOffline) {
  SyncManager m(sync_config());
  // The subscription comes before the checks, because the event is sent during the third one.
  auto rx = m.subscribe_offline();
  auto n = node("node-2");
  n.last_heartbeat_ms = 1000;
  EXPECT_TRUE(m.register_node(n));
  // One millisecond past the lifetime: an age of exactly 3000 ms still counts as fresh.
  const std::int64_t late = 1000 + 3001;
  m.check_nodes(late);
  EXPECT_EQ(m.get_all_nodes()[0].status, NodeStatus::Online);
  m.check_nodes(late);
  EXPECT_EQ(m.get_all_nodes()[0].status, NodeStatus::Suspect);
  m.check_nodes(late);
  EXPECT_EQ(m.node_count(), 0u);
  auto ev = rx->try_recv();
  ASSERT_TRUE(ev && ev->event);
  EXPECT_EQ(ev->event->server_id, "node-2");
  EXPECT_EQ(ev->event->reason, "Heartbeat timeout");
  // A heartbeat dated centuries ahead is taken as of this node's now: it ages like any other.
  auto ahead = node("node-3");
  // About three thousand years in milliseconds, roughly 9.5 * 10^13, which still fits 64 bits, so
  // the test's own sum does not overflow.
  ahead.last_heartbeat_ms = now_ms() + 1000LL * 3600 * 24 * 365 * 3000;
  ahead.timestamp = ahead.last_heartbeat_ms;
  const auto before = now_ms();
  EXPECT_TRUE(m.register_node(ahead));
  const auto held = m.get_all_nodes();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_LE(held[0].last_heartbeat_ms, now_ms());
  EXPECT_GE(held[0].last_heartbeat_ms, before);
  EXPECT_LE(held[0].timestamp, now_ms());
  // The stored heartbeat is at most the present, so this time makes it at least 3001 ms old.
  const std::int64_t past_ttl = now_ms() + 3001;
  for (int i = 0; i < 3; ++i) m.check_nodes(past_ttl);
  EXPECT_EQ(m.node_count(), 0u);
  // One dated at the far end of the past (its age would wrap to the freshest of all) is as old as
  // the epoch and goes the same way.
  for (const std::int64_t at : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}}) {
    // The same id is used for both dates. That works because removing a node also drops its
    // failure count, so the second round starts from zero again.
    auto behind = node("node-4");
    behind.last_heartbeat_ms = behind.timestamp = at;
    EXPECT_TRUE(m.register_node(behind));
    EXPECT_EQ(m.get_all_nodes()[0].last_heartbeat_ms, 0);
    m.check_nodes(now_ms());
    m.check_nodes(now_ms());
    EXPECT_EQ(m.get_all_nodes()[0].status, NodeStatus::Suspect);
    m.check_nodes(now_ms());
    EXPECT_EQ(m.node_count(), 0u) << at;
  }
  // A summary that names this node is not taken.
  EXPECT_FALSE(m.register_node(node("node-1")));
  EXPECT_EQ(m.node_count(), 0u);
}

// The text up to the first @ is dropped, so a second @ stays in the host. The QUIC address differs
// from the given one just where :8001 occurs; other ports pass unchanged. A socket address must be
// a literal IP with a port, IPv6 in brackets, because names are not looked up.
TEST(ClusterSync, SeedForms) {
  EXPECT_EQ(seed_host("n@127.0.0.1:5"), "127.0.0.1:5");
  EXPECT_EQ(seed_host("a@b@c:1"), "b@c:1");
  EXPECT_EQ(seed_host("h:1"), "h:1");
  EXPECT_EQ(quic_address_of("h:8001"), "h:8002");
  EXPECT_EQ(quic_address_of("localhost:8080"), "localhost:8080");
  EXPECT_TRUE(parse_socket_addr("127.0.0.1:7000"));
  EXPECT_TRUE(parse_socket_addr("[::1]:7000"));
  EXPECT_FALSE(parse_socket_addr("localhost:8080"));
  EXPECT_FALSE(parse_socket_addr("127.0.0.1"));
}

// A seed that answers with a redirect to another host does not take the heartbeat there: the
// node posts to the seeds it was given and nowhere else.
TEST(ClusterSync, HeartbeatFollowsNoRedirectOfASeed) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the reply below reads it back. The acceptor does
  // not block, so the last check can ask for a connection without waiting for one.
  asio::ip::tcp::acceptor elsewhere(io, {asio::ip::make_address("127.0.0.2"), 0});
  elsewhere.non_blocking(true);
  asio::ip::tcp::acceptor seed(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string asked;
  std::atomic<bool> answered{false};
  // The seed answers with blocking calls on its own thread, since the test thread is busy running
  // io for the node's side of the exchange.
  std::thread answer([&] {
    asio::ip::tcp::socket s(seed.get_executor());
    boost::system::error_code ec;
    seed.accept(s, ec);
    if (ec) return;
    char buf[4096];
    // Reads up to the blank line that ends the request headers. The body may not have arrived by
    // then, so the test looks at the request line and not at the summary.
    while (asked.find("\r\n\r\n") == std::string::npos) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asked.append(buf, n);
    }
    const std::string reply = "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:" +
                              std::to_string(elsewhere.local_endpoint().port()) +
                              "/cluster/api/heartbeat\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(reply), ec);
    // Set after the reply is written, so the half second the test allows for a redirect starts
    // once the answer is out.
    answered = true;
  });
  auto c = sync_config();
  c.seed_servers = {"127.0.0.1:" + std::to_string(seed.local_endpoint().port())};
  // start calls shared_from_this, so the manager has to be owned by a shared_ptr here, unlike in
  // the tests that only call check_nodes.
  auto m = std::make_shared<SyncManager>(c, "cluster-secret");
  m->start(io.get_executor());
  // The first heartbeat is due within a second; a redirect it followed would be on its way
  // within the half second after the answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!answered.load() && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(50));
  io.run_for(std::chrono::milliseconds(500));
  // Stopping cancels the token, but the tasks end only when io runs again, hence the further 300
  // ms before the objects go away.
  m->stop();
  io.run_for(std::chrono::milliseconds(300));
  if (!answered.load()) {
    boost::system::error_code ignore;
    seed.close(ignore);
  }
  // The thread writes asked without a lock, so the string may be read only after the join.
  answer.join();
  // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
  EXPECT_EQ(asked.rfind("POST /cluster/api/heartbeat HTTP/1.1\r\n", 0), 0u) << asked;
  asio::ip::tcp::socket peer(io);
  boost::system::error_code ec;
  // A connection waits in the listen queue until it is accepted, so a redirect followed at any
  // moment of the run would still be found here. would_block means the queue is empty.
  elsewhere.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the heartbeat followed the seed's redirect";
}

// The default peer is the loopback address, which the heartbeat route accepts without a secret; a
// test of the peer check passes another address.
HttpRequest request(std::string method, std::string path, std::string body = {}, std::string peer = "127.0.0.1") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = ostrivel::sdk::Bytes(std::move(body));
  r.remote_addr.ip = std::move(peer);
  r.remote_addr.port = 5000;
  return r;
}

std::string body_of(const HttpResponse& r) { return std::string(r.body.view()); }

// Sends requests straight to the handler, with no server in between. The managers start out empty,
// which is why the well-formed allocation request ends in 503.
TEST(ClusterHttp, RoutesAndPeerChecks) {
  asio::io_context io;
  auto ctx = std::make_shared<ClusterApiContext>();
  ctx->server_id = "node-1";
  ctx->address = "127.0.0.1:1";
  ctx->state = std::make_shared<ClusterState>();
  ctx->sync = std::make_shared<SyncManager>(sync_config());
  ctx->allocation = std::make_shared<AllocationManager>(30, 3);
  ctx->redirect = std::make_shared<RedirectManager>(85, 8000, 2000);
  auto h = make_cluster_api(ctx);
  auto call = [&](HttpRequest r) { return run(io, h->handle(std::move(r))); };
  const std::string hb = heartbeat_body(node("node-2"));
  // An empty expected body means that just the status is compared.
  struct Case {
    HttpRequest req;
    int status;
    std::string body;
  } cases[] = {
      {request("GET", "/api/heartbeat"), 404, "Not Found"},
      {request("GET", "/api/servers/"), 404, "Not Found"},
      {request("POST", "/api/heartbeat"), 400, "Missing request body"},
      {request("POST", "/api/heartbeat", R"({"summary":{}})"), 400, ""},
      {request("POST", "/api/heartbeat", hb, "10.0.0.9"), 403, ""},
      {request("GET", "/api/redirect/decision"), 400, "Missing stream_path"},
      {request("POST", "/api/allocate/play", "{}"), 400, "Invalid JSON: missing field `stream_path` at line 1 column 2"},
      {request("POST", "/api/allocate/play", "[]"), 400, ""},
      {request("POST", "/api/allocate/play", R"({"stream_path":"x","limit":2.5})"), 400, ""},
      {request("POST", "/api/allocate/play", R"({"stream_path":"x"})"), 503, "No allocation candidates available"},
  };
  for (auto& c : cases) {
    // The request is moved into the call on the next line, so its description has to be taken
    // first.
    const std::string what = c.req.method + " " + c.req.path;
    auto r = call(std::move(c.req));
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(r), c.body) << what;
    }
  }
  // None of the refused heartbeats may have stored its node.
  EXPECT_EQ(ctx->sync->node_count(), 0u);
  EXPECT_EQ(call(request("POST", "/api/heartbeat", hb)).status, 200);
  EXPECT_EQ(ctx->sync->node_count(), 1u);

  // With a secret, only a heartbeat that carries it is stored.
  ctx->secret = "s3cret";
  auto other = heartbeat_body(node("node-3"));
  EXPECT_EQ(call(request("POST", "/api/heartbeat", other)).status, 401);
  // This address was refused with 403 while no secret was set; with the right bearer token it is
  // let in.
  auto with = request("POST", "/api/heartbeat", other, "10.0.0.9");
  with.headers["Authorization"] = "Bearer s3cret";
  EXPECT_EQ(call(std::move(with)).status, 200);
  EXPECT_EQ(ctx->sync->node_count(), 2u);
  EXPECT_TRUE(secret_matches("abc", "abc"));
  // The two mismatches differ in kind: the same length with another last character, and a mere
  // prefix of the secret.
  EXPECT_FALSE(secret_matches("abd", "abc"));
  EXPECT_FALSE(secret_matches("ab", "abc"));
}

// A link whose connect and stream open outcomes the test sets.
class FakeLink final : public NodeLink {
 public:
  // Succeeds at once without touching the network; the count lets a test show that a connection
  // was reused instead of dialled again.
  asio::awaitable<TransportResult> connect(std::string, asio::ip::udp::endpoint) override {
    ++connects;
    co_return TransportResult{};
  }
  asio::awaitable<TransportResult> open_stream(std::string, std::string) override {
    if (fail) co_return ostrivel::Err{std::string("stream refused")};
    co_return TransportResult{};
  }
  asio::awaitable<void> close_all(std::uint64_t code, std::string reason) override {
    // Joins reason and code into one string, so a plain stop reads as shutdown:0.
    closed = reason + ":" + std::to_string(code);
    co_return;
  }
  int connects = 0;
  bool fail = false;
  std::string closed;
};

// n1 watches a stream whose source is n2, so the hooks have to set up a relay. Two subscribers
// share one session and one connection, and the session goes when the second of them leaves.
TEST(ClusterRelay, CountsLocalSubscribersAndReleasesAfterTheLast) {
  asio::io_context io;
  auto link = std::make_shared<FakeLink>();
  auto transport = std::make_shared<TransportManager>("n1", link);
  // The second argument is the release delay. At 0 the session is dropped within the unsubscribe
  // call itself, and no timer has to run before the check.
  auto relay = std::make_shared<RelayManager>(std::chrono::seconds(2), std::chrono::seconds(0));
  relay->set_transport(transport);
  auto state = std::make_shared<ClusterState>();
  auto rec = StreamSessionRecord::fresh("live/a");
  rec.source_node_id = "n2";
  rec.source_node_addr = "127.0.0.1:7000";
  state->sessions.insert("live/a", rec);
  ClusterHooks hooks("n1", state, relay);
  // The same node id comes twice on purpose: the session counts players, not nodes, so the count
  // reaches 2.
  run(io, hooks.on_session_subscribed("live/a", "n1"));
  run(io, hooks.on_session_subscribed("live/a", "n1"));
  ASSERT_TRUE(relay->session("live/a"));
  EXPECT_EQ((*relay->session("live/a"))->subscriber_count(), 2);
  EXPECT_EQ(link->connects, 1);
  run(io, hooks.on_session_unsubscribed("live/a", "n1"));
  EXPECT_TRUE(relay->session("live/a")) << "one player still watches";
  run(io, hooks.on_session_unsubscribed("live/a", "n1"));
  EXPECT_FALSE(relay->session("live/a"));

  // A record without a source node (its source went offline) asks for no relay that could succeed.
  state->sessions.insert("live/b", StreamSessionRecord::fresh("live/b"));
  run(io, hooks.on_session_subscribed("live/b", "n1"));
  EXPECT_FALSE(relay->session("live/b"));
  // The subscription is still written to the record even though no relay could be made.
  EXPECT_TRUE(state->sessions.get("live/b")->subscribe_nodes.count("n1"));

  // Stopping the transport is what closes the link, and it passes its reason and code on.
  run(io, transport->stop());
  EXPECT_EQ(link->closed, "shutdown:0");
}

// A release delay of 1 second leaves a gap between the last player and the end of the session; a
// player who arrives in it must get the same session back.
TEST(ClusterRelay, PendingReleaseIsCancelledByANewSubscriber) {
  asio::io_context io;
  auto link = std::make_shared<FakeLink>();
  auto transport = std::make_shared<TransportManager>("n1", link);
  auto relay = std::make_shared<RelayManager>(std::chrono::seconds(2), std::chrono::seconds(1));
  relay->set_transport(transport);
  auto rec = StreamSessionRecord::fresh("live/a");
  rec.source_node_id = "n2";
  rec.source_node_addr = "127.0.0.1:7000";
  auto s = run(io, relay->get_or_create_session("live/a", rec));
  ASSERT_TRUE(s);
  // The executor is handed in because the delayed release has to run somewhere after this plain
  // call has returned.
  relay->subscriber_left("live/a", io.get_executor());
  EXPECT_TRUE((*s)->pending_release);
  auto again = run(io, relay->get_or_create_session("live/a", rec));
  ASSERT_TRUE(again);
  // Compares the pointers, so an equal but newly made session would not pass.
  EXPECT_EQ(*again, *s);
  EXPECT_FALSE((*s)->pending_release);
  io.restart();
  // Runs past the 1 second delay, so a release that had not been cancelled would have taken effect
  // by now.
  io.run_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(relay->session("live/a"));
}

// Fills every place that can mention n2 (session record, stream list, route and relay session),
// then reports n2 offline and looks at them one by one.
TEST(ClusterSession, NodeOfflineClearsItsTraces) {
  auto link = std::make_shared<FakeLink>();
  auto relay = std::make_shared<RelayManager>(std::chrono::seconds(2), std::chrono::seconds(10));
  relay->set_transport(std::make_shared<TransportManager>("n1", link));
  asio::io_context io;
  ClusterState state;
  auto rec = StreamSessionRecord::fresh("live/a");
  rec.source_node_id = "n2";
  rec.source_node_addr = "127.0.0.1:7000";
  rec.subscribe_nodes["n2"] = true;
  rec.subscribe_nodes["n1"] = true;
  state.sessions.insert("live/a", rec);
  // This entry is what leads from the node to live/a. Without it the route and the record would
  // stay as they are.
  state.node_streams.insert("n2", {"live/a"});
  state.routes.insert("live/a", StreamRoute{"live/a", "n2", "", 0, {}, {}});
  // The relay session has to exist first, or its absence at the end would prove nothing.
  ASSERT_TRUE(run(io, relay->get_or_create_session("live/a", rec)));
  handle_node_offline(NodeOfflineEvent{"n2", "127.0.0.1:7000", "Heartbeat timeout"}, state, relay.get());
  auto after = state.sessions.get("live/a");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->source_node_id, "");
  EXPECT_EQ(after->subscribe_nodes.count("n2"), 0u);
  // The record itself survives with its other subscriber, n1; just what belonged to n2 is taken
  // out.
  EXPECT_EQ(after->subscribe_nodes.count("n1"), 1u);
  EXPECT_FALSE(state.routes.get("live/a"));
  EXPECT_FALSE(state.node_streams.get("n2"));
  EXPECT_FALSE(relay->session("live/a"));
}

// A zero period cannot drive a timer, so the plugin starts without a sync manager and logs the key
// at fault. The cases set one period to 0 at a time, which shows that either is enough.
TEST(ClusterPlugin, ZeroPeriodsTurnSyncOffAndStopClosesTheLinks) {
  struct Case {
    std::uint64_t heartbeat, sync;
    const char* key;
  } cases[] = {{0, 30, "cluster.sync.heartbeat_interval"}, {5, 0, "cluster.sync.sync_interval"}};
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture cap;
    asio::io_context io;
    ClusterPlugin p;
    auto cfg = ClusterConfig::builtin();
    cfg.sync.enabled = true;
    cfg.sync.heartbeat_interval = c.heartbeat;
    cfg.sync.sync_interval = c.sync;
    p.set_config(cfg);
    auto link = std::make_shared<FakeLink>();
    p.set_link(link);
    ostrivel::async::CancellationToken token;
    // The zero period is not a start failure; the rest of the plugin goes on working.
    ASSERT_TRUE(run(io, p.start(token)).ok());
    EXPECT_FALSE(p.sync_manager()) << c.key;
    EXPECT_TRUE(cap.contains(c.key));
    ASSERT_TRUE(run(io, p.stop()).ok());
    // The links are closed on stop even though sync never ran.
    EXPECT_EQ(link->closed, "shutdown:0");
    EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
    // Work that may still wait on the token gets its signal and some time to finish while io and
    // the plugin exist.
    token.cancel();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
}

// node-9 is put into both tables but is unknown to the sync manager. One entry per table
// afterwards shows that a refresh replaces the contents; merging would leave two.
TEST(ClusterPlugin, NodeCopiesFollowTheNodeTable) {
  SyncManager sync(sync_config());
  AllocationManager alloc(30, 3);
  RedirectManager redirect(85, 8000, 2000);
  alloc.nodes().insert("node-9", node("node-9"));
  redirect.nodes().insert("node-9", node("node-9"));
  (void)sync.register_node(node("node-2"));
  refresh_node_copies(sync, alloc, redirect);
  for (auto* t : {&alloc.nodes(), &redirect.nodes()}) {
    ASSERT_EQ(t->size(), 1u);
    EXPECT_TRUE(t->get("node-2"));
  }
}

// Follows a stream through its life on the node that publishes it. No relay manager is given, so
// the hooks have to cope with a null one.
TEST(ClusterHooks, PublishSubscribeAndUnpublish) {
  asio::io_context io;
  auto state = std::make_shared<ClusterState>();
  ClusterHooks hooks("node-1", state, nullptr);
  hooks.on_session_published("live/a");
  // Publishing the same path again leaves one session record but adds a second entry to the node's
  // stream list, hence the size of 2 below.
  hooks.on_session_published("live/a");
  auto r = state->sessions.get("live/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source_node_id, "node-1");
  EXPECT_EQ(r->protocol, "unknown");
  EXPECT_EQ(r->publish_type, "publish");
  // Both times come from the same route, so the difference is its lifetime, whatever the clock
  // says.
  EXPECT_EQ(state->routes.get("live/a")->expires_at - state->routes.get("live/a")->created_at, std::chrono::seconds(60));
  EXPECT_EQ(state->node_streams.get("node-1")->size(), 2u);
  run(io, hooks.on_session_subscribed("live/a", "node-1"));
  EXPECT_TRUE(state->sessions.get("live/a")->subscribe_nodes.at("node-1"));
  // Leaving a path without a record must not create one.
  run(io, hooks.on_session_unsubscribed("live/x", "node-1"));
  EXPECT_FALSE(state->sessions.get("live/x"));
  // Players of paths nobody publishes leave no record behind.
  for (int i = 0; i < 50; ++i) {
    const auto path = "live/none" + std::to_string(i);
    run(io, hooks.on_session_subscribed(path, "node-1"));
    run(io, hooks.on_session_unsubscribed(path, "node-1"));
  }
  // What is left is live/a, so the 50 visits to unpublished paths added nothing lasting.
  EXPECT_EQ(state->sessions.size(), 1u);
  EXPECT_FALSE(state->sessions.get("live/none0"));
  hooks.on_session_unpublished("live/a");
  EXPECT_FALSE(state->sessions.get("live/a"));
  EXPECT_FALSE(state->routes.get("live/a"));
  // Unpublishing takes out both entries of the path, and the node keeps its now empty list.
  EXPECT_TRUE(state->node_streams.get("node-1")->empty());
}

// A bound socket that does not answer takes the client's packets in silence, so the attempt has to
// end by its own timer. An unbound port could instead bring back an ICMP error.
TEST(ClusterQuic, SilentPeerTimesOut) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<char, 2048> buf{};
  std::size_t first = 0;
  asio::ip::udp::endpoint from;
  // Keeps the size of the first datagram alone; the receive is not armed again.
  silent.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) first = n;
  });
  QuicLinkOptions o;
  o.handshake_timeout = std::chrono::milliseconds(400);
  auto link = make_quic_link(io.get_executor(), o);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(io, link->connect("n1", silent.local_endpoint()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection timeout");
  // A wide margin over the 400 ms limit: it catches a timeout that is ignored without failing on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_GE(first, 1200u) << "the client's Initial is padded to a full datagram";
  // Opening a stream does not dial by itself, so after the failed attempt it reports that there is
  // no connection.
  auto s = run(io, link->open_stream("n1", "live/test"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Connection not established");
}


// Certificates made with openssl: two CAs, and a server certificate for 127.0.0.1 signed by the
// first. Empty when openssl is missing.
std::filesystem::path make_certificates() {
  // The process id keeps test processes that run side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("cluster-quic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca1 "
      "2>/dev/null && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 2 -subj /CN=ca2 "
      "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=node 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir;
}

// A one-connection QUIC server (ngtcp2's server side) that records stream data and the close.
class TestQuicServer {
 public:
  // Binds to a free port and starts serving at once; the tests read the port from endpoint.
  // max_streams is the number of streams the client may open during the whole connection, as the
  // server does not raise it later.
  TestQuicServer(asio::io_context& io, const std::filesystem::path& certs, std::uint64_t max_streams = 8)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), max_streams_(max_streams) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key_file(cred_, (certs / "srv.pem").c_str(), (certs / "srv.key").c_str(),
                                         GNUTLS_X509_FMT_PEM);
    // The TLS helpers get from the session to the connection through this reference. It reads
    // conn_ when called, because the connection does not exist yet at this point.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<TestQuicServer*>(r->user_data)->conn_; };
    ref_.user_data = this;
    asio::co_spawn(io, serve(), asio::detached);
  }
  // The order goes from user to used: the connection holds the TLS session, and the session refers
  // to the credentials. Closing the socket ends the receive that serve waits in.
  ~TestQuicServer() {
    boost::system::error_code ec;
    socket_.close(ec);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    gnutls_certificate_free_credentials(cred_);
  }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Sends `bytes` to the client in 1-RTT CRYPTO frames, as TLS messages after the handshake.
  void send_crypto(const std::vector<std::uint8_t>& bytes) {
    // Before the first client packet there is no connection to write to.
    if (!conn_) return;
    ngtcp2_conn_submit_crypto_data(conn_, NGTCP2_CRYPTO_LEVEL_APPLICATION, bytes.data(), bytes.size());
    flush();
  }
  // Data of all streams ends up here in order of arrival, so two streams that send live/test and a
  // newline each give that line twice.
  std::string data;
  std::optional<std::pair<std::uint64_t, std::string>> closed;

 private:
  // ngtcp2 expects nanoseconds that do not run backwards. The raw tick count serves as such where
  // steady_clock counts in nanoseconds.
  static ngtcp2_tstamp ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Sets up TLS session and connection from the client's first packet. False means that the packet
  // cannot start a connection or the setup failed; serve then drops the datagram and waits for
  // another.
  bool accept(const std::uint8_t* pkt, std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, n) != 0) return false;
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    ngtcp2_crypto_gnutls_configure_server_session(session_);
    // QUIC is defined over TLS 1.3, so the other versions are switched off.
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    // The GnuTLS type has a pointer to non-const data, hence the casts.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kClusterAlpn.data())),
                        static_cast<unsigned>(kClusterAlpn.size())};
    // With the mandatory flag a client that offers another protocol name, or none, fails the
    // handshake.
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_session_set_ptr(session_, &ref_);
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t l, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, d, l); };
    // Has to fill in the new id, its length and the reset token that belongs to it; returning 0
    // reports success.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      cid->datalen = len;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // ngtcp2 passes back the user pointer given to ngtcp2_conn_server_new, which is this server.
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, const std::uint8_t* d,
                             std::size_t l, void* user, void*) {
      static_cast<TestQuicServer*>(user)->data.append(reinterpret_cast<const char*>(d), l);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits are what the client may use: the number of streams it opens, the bytes on one
    // of them, and the bytes on the whole connection.
    params.initial_max_streams_bidi = max_streams_;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    // The client compares this id with the destination id of its own first packet and gives up the
    // handshake when they differ.
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    // The path below holds pointers into local_ and peer_, so both must be set before it is built.
    local_ = socket_.local_endpoint();
    ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                     {peer_.data(), static_cast<ngtcp2_socklen>(peer_.size())}, nullptr};
    // The client's source id becomes the id the server sends to; scid is the one the server picks
    // for itself.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }
  void flush() {
    std::array<std::uint8_t, 1452> buf{};
    // One call yields at most one packet, so this goes on until ngtcp2 has nothing more to send or
    // reports an error. No timer drives the server: it writes after a packet it has read and after
    // send_crypto.
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), ts());
      if (n <= 0) return;
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), peer_, 0, ec);
    }
  }
  asio::awaitable<void> serve() {
    // Large enough for any UDP datagram.
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await socket_.async_receive_from(asio::buffer(buf), peer_, asio::redirect_error(asio::use_awaitable, ec));
      // The error is looked at before socket_. A test may destroy the server and go on running the
      // same io, and the aborted receive then resumes here after the members are gone.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec) continue;
      // accept merely inspects the first packet, so the same bytes still go through
      // ngtcp2_conn_read_pkt below.
      if (!conn_ && !accept(buf.data(), n)) continue;
      ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                       {peer_.data(), static_cast<ngtcp2_socklen>(peer_.size())}, nullptr};
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf.data(), n, ts());
      // Draining means that the peer's close has arrived, so its code and reason can be kept for
      // the test. Nothing is flushed, as a draining endpoint sends no more packets.
      if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        closed.emplace(cc.error_code, std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen));
        continue;
      }
      if (rv != 0) continue;
      flush();
    }
  }

  asio::ip::udp::socket socket_;
  std::uint64_t max_streams_;
  // Sender of the latest datagram, and so the address flush writes to.
  asio::ip::udp::endpoint peer_;
  asio::ip::udp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
};

// Goes through a real handshake, one relay stream and an orderly stop, then repeats the dial with
// a CA that did not sign the server's certificate.
TEST(ClusterQuic, ConnectsOpensARelayStreamAndClosesOnStop) {
  auto certs = make_certificates();
  if (certs.empty()) GTEST_SKIP() << "openssl missing";
  ostrivel::testing::LogCapture cap;
  asio::io_context io;
  TestQuicServer server(io, certs);
  QuicLinkOptions o;
  // The server's certificate is signed by this CA, and the client accepts it on that ground.
  o.ca_file = (certs / "ca.pem").string();
  o.handshake_timeout = std::chrono::milliseconds(3000);
  auto transport = std::make_shared<TransportManager>("n0", make_quic_link(io.get_executor(), o));
  auto c = run(io, transport->connect_to_node("n1", server.endpoint()));
  ASSERT_TRUE(c.ok()) << c.error();
  auto s = run(io, transport->open_relay_stream("n1", "live/test"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(cap.contains("Opened relay stream for live/test from node n1"));
  run(io, transport->stop());
  io.restart();
  // Waits for the data as well as the close, up to 100 turns of 10 ms, and stops early once both
  // are there.
  for (int i = 0; i < 100 && (!server.closed || server.data.empty()); ++i) io.run_for(std::chrono::milliseconds(10));
  // The first thing on a relay stream is the path with a newline, which is how the peer learns
  // what is wanted.
  EXPECT_EQ(server.data, "live/test\n");
  ASSERT_TRUE(server.closed);
  EXPECT_EQ(server.closed->first, 0u);
  EXPECT_EQ(server.closed->second, "shutdown");

  // A certificate of another CA is refused.
  TestQuicServer other(io, certs);
  // The first link was made before this change; the new CA goes to the second link, made on the
  // next line.
  o.ca_file = (certs / "ca2.pem").string();
  auto strict = make_quic_link(io.get_executor(), o);
  auto refused = run(io, strict->connect("n1", other.endpoint()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("TLS handshake failed"), std::string::npos) << refused.error();
  std::filesystem::remove_all(certs);
}

// What the node we dialled may send in CRYPTO frames once the handshake is done: a
// NewSessionTicket, nothing else; a KeyUpdate above all (the TLS layer would install keys over
// the ones the QUIC layer holds, and its assertion end the process). The link closes with 0x10a.
TEST(ClusterQuic, TlsMessagesAfterTheHandshakeCloseTheLink) {
  auto certs = make_certificates();
  if (certs.empty()) GTEST_SKIP() << "openssl missing";
  using Bytes = std::vector<std::uint8_t>;
  // Puts the four-byte TLS handshake header in front of a body: the type, then a 24-bit length
  // whose top byte is fixed at 0, so bodies must stay below 65536 bytes. For example msg(24, {0})
  // gives 24, 0, 0, 1, 0.
  auto msg = [](std::uint8_t type, Bytes body) {
    Bytes m{type, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  Bytes two = msg(24, {0});
  two.insert(two.end(), two.begin(), two.end());
  struct Case {
    const char* name;
    Bytes bytes;
    bool closes;
  };
  // The overlong ticket consists of its header alone, so the link has to judge it by the stated
  // length and not wait for a body. The last case is the one message that must leave the link
  // open.
  const Case cases[] = {
      {"KeyUpdate", msg(24, {0}), true},
      {"KeyUpdate, update requested", msg(24, {1}), true},
      {"two KeyUpdates", two, true},
      {"ClientHello", msg(1, {3, 3, 0, 0}), true},
      {"Finished", msg(20, Bytes(32, 0)), true},
      {"type 99", msg(99, {}), true},
      {"a ticket longer than any", {4, 0x02, 0x10, 0x00}, true},
      {"NewSessionTicket", msg(4, {0, 0, 0x0e, 0x10, 0, 0, 0, 0, 1, 0, 0, 4, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0}), false},
  };
  asio::io_context io;
  QuicLinkOptions o;
  o.ca_file = (certs / "ca.pem").string();
  o.handshake_timeout = std::chrono::milliseconds(3000);
  for (const auto& c : cases) {
    // A close ends the connection for good, so a case gets a server and a link of its own.
    TestQuicServer server(io, certs);
    auto link = make_quic_link(io.get_executor(), o);
    auto r = run(io, link->connect("n1", server.endpoint()));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    io.restart();
    server.send_crypto(c.bytes);
    // Waits up to 500 ms. The case that must stay open uses up the whole time, which gives a wrong
    // close the chance to show.
    for (int i = 0; i < 100 && !server.closed; ++i) io.run_for(std::chrono::milliseconds(5));
    if (c.closes) {
      ASSERT_TRUE(server.closed) << c.name;
      EXPECT_EQ(server.closed->first, 0x10au) << c.name;
      // The client side must have dropped the connection too, not merely told the server.
      EXPECT_FALSE(link->has_connection("n1")) << c.name;
    } else {
      EXPECT_FALSE(server.closed) << c.name;
      EXPECT_TRUE(link->has_connection("n1")) << c.name;
    }
    run(io, link->close_all(0, "done"));
    io.restart();
    // Gives the close and the pending receives time to finish before this round's server and link
    // are destroyed.
    io.run_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove_all(certs);
}

// This node (n0) relays live/test from n1, a QUIC peer in the same process: the session dials
// n1 once, logs its pull request, opens the relay stream and counts the relay frames of its own
// path; a closed session is replaced by a new one (new id) over the same connection; a full
// stream limit is waited on, for a bounded time.
TEST(ClusterRelay, SessionBetweenTwoNodesInOneProcess) {
  auto certs = make_certificates();
  if (certs.empty()) GTEST_SKIP() << "openssl missing";
  ostrivel::testing::LogCapture cap;
  asio::io_context io;
  // Two streams are allowed: one for the first session and one for its replacement, which leaves
  // none for the third request at the end.
  TestQuicServer n1(io, certs, 2);
  QuicLinkOptions o;
  o.ca_file = (certs / "ca.pem").string();
  o.handshake_timeout = std::chrono::milliseconds(3000);
  o.stream_wait = std::chrono::milliseconds(300);
  auto transport = std::make_shared<TransportManager>("n0", make_quic_link(io.get_executor(), o));
  // The release delay of 30 seconds is longer than the test, so no session goes away by itself.
  auto relay = std::make_shared<RelayManager>(std::chrono::seconds(5), std::chrono::seconds(30));
  relay->set_transport(transport);
  relay->set_local_node("n0", "127.0.0.1:8002");
  auto rec = StreamSessionRecord::fresh("live/test");
  rec.source_node_id = "n1";
  rec.source_node_addr = endpoint_text(n1.endpoint());
  rec.publish_type = "publish";

  // Taken before the session exists, as the lower bound for the time checks below.
  const auto before = now_utc();
  auto got = run(io, relay->get_or_create_session("live/test", rec));
  ASSERT_TRUE(got) << got.error();
  auto s = *got;
  EXPECT_EQ(s->current_state(), RelayState::Ready);
  EXPECT_EQ(s->publish_type, "publish");
  ASSERT_EQ(s->session_id.size(), 36u);
  EXPECT_EQ(s->session_id[14], '4') << s->session_id;
  EXPECT_GE(s->created_at, before);
  EXPECT_LE(s->created_at, now_utc());
  EXPECT_EQ(s->frame_count(), 0u);
  EXPECT_FALSE(s->last_frame());
  // The session is already Ready, so even a limit of 1 ms is enough.
  EXPECT_TRUE(run(io, wait_ready(s, std::chrono::milliseconds(1))));
  EXPECT_EQ(cap.count("Connected to node n1 at " + rec.source_node_addr), 1u);
  EXPECT_TRUE(cap.contains("for stream live/test to node n1"));
  EXPECT_TRUE(cap.contains("Relay session established for live/test from node n1"));
  auto conn = transport->connection("n1");
  ASSERT_TRUE(conn);
  {
    // State and last activity belong to the connection's mutex; the block lets go of it before the
    // transport is called again.
    std::lock_guard lk((*conn)->mu);
    EXPECT_EQ((*conn)->state, NodeConnectionState::Connected);
    EXPECT_GE((*conn)->last_activity, before);
  }
  ASSERT_TRUE(transport->relay_stream("n1", "live/test"));
  EXPECT_TRUE(transport->relay_stream("n1", "live/test")->active);

  // A usable connection is reused: no second dial, no second line.
  ASSERT_TRUE(run(io, transport->connect_to_node("n1", n1.endpoint())));
  EXPECT_EQ(cap.count("Connected to node n1"), 1u);

  // Sessions take their frames in tasks on io, so a delivered frame is counted only after io has
  // run for a while.
  auto settle = [&] {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  };
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  // Delivery succeeds for a path that nobody here relays; it is the session that ignores the
  // frame, so its count stays 0.
  EXPECT_TRUE(transport->deliver_frame(RelayFrame{"live/other", payload, 1, 9}));
  settle();
  EXPECT_EQ(s->frame_count(), 0u);
  EXPECT_FALSE(s->last_frame());
  EXPECT_TRUE(transport->deliver_frame(RelayFrame{"live/test", payload, 2, 9}));
  settle();
  EXPECT_EQ(s->frame_count(), 1u);
  ASSERT_TRUE(s->last_frame());
  EXPECT_GE(*s->last_frame(), before);

  // Closed: the next request makes a new session over the same connection, and only the new one counts.
  s->set_state(RelayState::Closed);
  auto again = run(io, relay->get_or_create_session("live/test", rec));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)->session_id, s->session_id);
  EXPECT_EQ(cap.count("Connected to node n1"), 1u);
  EXPECT_EQ(cap.count("Relay session established for live/test from node n1"), 2u);
  EXPECT_TRUE(transport->deliver_frame(RelayFrame{"live/test", payload, 3, 9}));
  settle();
  EXPECT_EQ((*again)->frame_count(), 1u);
  // The old session object is still held here, and its count must stay at 1 although a third frame
  // came in for the same path.
  EXPECT_EQ(s->frame_count(), 1u);

  // The peer allows two streams: a third is waited on, then refused, and registers nothing.
  const auto t0 = std::chrono::steady_clock::now();
  // Both sessions have opened one stream each, and the server does not raise its limit of 2, so
  // this request waits the full 300 ms. The check allows from 250 ms on, to leave room for timer
  // rounding.
  auto third = run(io, transport->open_relay_stream("n1", "live/third"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Stream limit reached");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_FALSE(transport->relay_stream("n1", "live/third"));

  run(io, transport->stop());
  io.restart();
  for (int i = 0; i < 100 && !n1.closed; ++i) io.run_for(std::chrono::milliseconds(10));
  // One line per opened stream; the refused third request sent nothing.
  EXPECT_EQ(n1.data, "live/test\nlive/test\n");
  ASSERT_TRUE(n1.closed);
  EXPECT_EQ(n1.closed->second, "shutdown");
  // Stopping empties the tables of the transport, connections as well as relay streams.
  EXPECT_FALSE(transport->connection("n1"));
  EXPECT_EQ(transport->relay_stream_count(), 0u);
  std::filesystem::remove_all(certs);
}

// Without a transport, or with a source that names a host, a session fails with its reason and
// leaves the table; a waiter of that session gets the same reason at once.
TEST(ClusterRelay, EstablishFailuresTable) {
  // The table covers a manager without a transport, a source given by name, and an address without
  // a port. The last two fail alike, because the address must be a literal IP with a port.
  asio::io_context io;
  struct Case {
    bool transport;
    const char* addr;
    const char* error;
  } cases[] = {{false, "127.0.0.1:7000", "Transport not initialized"},
               {true, "localhost:7000", "Invalid source address"},
               {true, "127.0.0.1", "Invalid source address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto relay = std::make_shared<RelayManager>(std::chrono::seconds(2), std::chrono::seconds(0));
    if (c.transport) relay->set_transport(std::make_shared<TransportManager>("n1", std::make_shared<FakeLink>()));
    auto rec = StreamSessionRecord::fresh("live/a");
    rec.source_node_id = "n2";
    rec.source_node_addr = c.addr;
    auto r = run(io, relay->get_or_create_session("live/a", rec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A failed session must not stay in the table, where a later request could find it.
    EXPECT_EQ(relay->session_count(), 0u);
  }
  auto relay = std::make_shared<RelayManager>(std::chrono::seconds(2), std::chrono::seconds(0));
  auto rec = StreamSessionRecord::fresh("live/a");
  rec.source_node_id = "";
  // This manager has no transport either, yet the missing source node is what gets reported, so
  // that check comes first.
  auto none = run(io, relay->get_or_create_session("live/a", rec));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No source node ID");
  // A waiter woken by the end of an establishment, not by polling: it returns well before its limit.
  auto s = std::make_shared<RelaySession>();
  s->state = RelayState::Connecting;
  bool done = false;
  ostrivel::Result<void, std::string> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = co_await wait_ready(s, std::chrono::seconds(10));
    done = true;
  }, asio::detached);
  io.restart();
  // Lets the waiter start and settle into its wait; still not done afterwards, it has seen no
  // final state.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The outcome is written under the mutex before the signal goes out, so that the woken waiter
    // finds the state and its reason in place.
    std::lock_guard lk(s->mu);
    s->state = RelayState::Failed;
    s->last_error = "stream refused";
    s->signalled = true;
  }
  s->changed.send(1);
  for (int i = 0; i < 100 && !done; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  // Far below the waiter's own limit of 10 seconds, so it was the signal that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "stream refused");
}

// Hands out a fixed list of receive outcomes, then Closed.
class ScriptedEvents final : public ostrivel::sdk::StreamEventReceiver {
 public:
  explicit ScriptedEvents(std::vector<ostrivel::sdk::StreamEventRecv> script) : script_(std::move(script)) {}
  ostrivel::sdk::StreamEventRecv try_recv() override { return next(); }
  asio::awaitable<ostrivel::sdk::StreamEventRecv> recv() override { co_return next(); }

 private:
  // After the script has run out it answers Closed on every further call, which lets the loop
  // under test come to its end and run return.
  ostrivel::sdk::StreamEventRecv next() {
    if (i_ < script_.size()) return script_[i_++];
    return {ostrivel::sdk::StreamEventRecv::Status::Closed, {}, 0};
  }
  std::vector<ostrivel::sdk::StreamEventRecv> script_;
  std::size_t i_ = 0;
};

// Lost events are reported as a number and must not end the reader. The hooks get 5 lost ones and
// then a published stream, which still has to be recorded.
TEST(ClusterLag, HooksAndOfflineHandlingGoOnAfterLostEvents) {
  using ostrivel::sdk::StreamEvent;
  using Status = ostrivel::sdk::StreamEventRecv::Status;
  ostrivel::testing::LogCapture cap;
  asio::io_context io;
  auto state = std::make_shared<ClusterState>();
  auto hooks = std::make_shared<ClusterHooks>("node-1", state, nullptr);
  auto events = std::make_unique<ScriptedEvents>(std::vector<ostrivel::sdk::StreamEventRecv>{
      {Status::Lagged, {}, 5}, {Status::Event, StreamEvent::published("live/after"), 0}});
  run(io, cluster_hooks_install("node-1", std::move(events), hooks, ostrivel::async::CancellationToken{}));
  EXPECT_TRUE(cap.contains("5 stream events lost"));
  EXPECT_TRUE(state->sessions.get("live/after"));

  OfflineChannel ch;
  auto rx = ch.subscribe();
  // 70 events are sent and none is read. The first read reports 6 lost, so 64 are kept and the
  // oldest make way: n0 to n5 are gone and n6 is the next to come.
  for (int i = 0; i < 70; ++i) (void)ch.send(NodeOfflineEvent{"n" + std::to_string(i), "a", "Heartbeat timeout"});
  auto first = rx->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lagged, 6u);
  auto next = rx->try_recv();
  ASSERT_TRUE(next && next->event);
  EXPECT_EQ(next->event->server_id, "n6");
}

// Thousands of players leaving at once overrun the channel again and again: one line, then a count.
TEST(ClusterLag, RepeatedOverrunsAreWrittenOnceThenCounted) {
  using ostrivel::sdk::StreamEvent;
  using Status = ostrivel::sdk::StreamEventRecv::Status;
  ostrivel::testing::LogCapture cap;
  asio::io_context io;
  auto state = std::make_shared<ClusterState>();
  auto hooks = std::make_shared<ClusterHooks>("node-1", state, nullptr);
  // 285 overruns of 15 events each. The first is written with its number; the other 284 are
  // gathered into a single line, so two lines come out in all.
  std::vector<ostrivel::sdk::StreamEventRecv> script(285, {Status::Lagged, {}, 15});
  script.push_back({Status::Event, StreamEvent::published("live/after"), 0});
  run(io, cluster_hooks_install("node-1", std::make_unique<ScriptedEvents>(std::move(script)), hooks,
                                ostrivel::async::CancellationToken{}));
  EXPECT_EQ(cap.count("Stream hooks fell behind"), 2u);
  EXPECT_EQ(cap.count("Stream hooks fell behind: 15 stream events lost"), 1u);
  EXPECT_TRUE(cap.contains("Stream hooks fell behind: ... stream events lost (repeated 284 more times)"));
  EXPECT_TRUE(state->sessions.get("live/after"));
}

// The schema is addressed by position: fields start with sync, groups with role. Index 4 among the
// groups is therefore relay, and its fourth field is retry_delay. Moving a section or a field
// means changing this test too.
TEST(ClusterSchema, Shape) {
  auto s = cluster_config_schema();
  EXPECT_EQ(s.version, "0.2.0");
  ASSERT_EQ(s.fields.size(), 5u);
  EXPECT_EQ(s.fields[0].name, "sync");
  ASSERT_TRUE(s.groups);
  EXPECT_EQ((*s.groups)[0].fields, std::vector<std::string>{"role"});
  EXPECT_EQ((*s.groups)[4].fields[3], "relay.retry_delay");
  EXPECT_EQ(s.defaults["allocation"]["candidate_limit"], 3);
  EXPECT_EQ(s.defaults["sync"]["server_id"], "");
}

// Registering succeeds all 20 times, as a heartbeat has to refresh the entry, but the table holds
// one node and the log one line.
TEST(ClusterSync, AHeartbeatOfAKnownNodeDoesNotRegisterItAgain) {
  ostrivel::testing::LogCapture cap;
  SyncManager m(sync_config());
  // No other test here registers node-7. The record of lines already written is static and
  // outlives a manager, so an id used before could already be known to it.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(m.register_node(node("node-7")));
  EXPECT_EQ(m.node_count(), 1u);
  EXPECT_EQ(cap.count("Node node-7 registered in cluster"), 1u);
}

}  // namespace
}  // namespace plugin_cluster
