#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/ice.hpp"
#include "transport/native_peer.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;

// Turns `io` in slices of up to 10 ms until the condition holds or the limit passes. Without
// restart(), a context that ran out of work would stay stopped and run nothing on the next turn.
// The last check counts a condition met in the final slice.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return done();
}

// The two agents on one loop thread, or each on a loop of the pool as peers are placed.
void connect_and_carry(std::shared_ptr<GlibLoop> loop_a, std::shared_ptr<GlibLoop> loop_b) {
  asio::io_context io;
  // ICE needs one controlling and one controlled side, so the options are reused with just the
  // role flipped.
  IceOptions opts;
  opts.local_addresses = {"127.0.0.1"};
  opts.controlling = true;
  auto a = IceAgent::create(loop_a, io.get_executor(), opts);
  opts.controlling = false;
  auto b = IceAgent::create(loop_b, io.get_executor(), opts);
  ASSERT_TRUE(a && b);
  std::vector<SdpCandidate> ca, cb;
  // Callbacks write these and the wait conditions read them without locks, which relies on `io`
  // being run by this thread alone.
  bool ga = false, gb = false;
  IceState sa = IceState::New, sb = IceState::New;
  std::string got;
  (*a)->on_state([&](IceState s) { sa = s; });
  (*b)->on_state([&](IceState s) { sb = s; });
  (*b)->on_receive([&](std::string_view d) { got = std::string(d); });
  ASSERT_TRUE((*a)->gather([&](std::vector<SdpCandidate> c) { ca = std::move(c); ga = true; }));
  ASSERT_TRUE((*b)->gather([&](std::vector<SdpCandidate> c) { cb = std::move(c); gb = true; }));
  ASSERT_TRUE(run_until(io, [&] { return ga && gb; }, std::chrono::seconds(5)));
  // An empty list would let the address loop below pass without checking anything.
  ASSERT_FALSE(ca.empty());
  for (const auto& c : ca) EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_GE((*a)->local_credentials().ufrag.size(), 4u);

  ASSERT_TRUE((*a)->set_remote_credentials((*b)->local_credentials()));
  ASSERT_TRUE((*b)->set_remote_credentials((*a)->local_credentials()));
  for (const auto& c : cb) ASSERT_TRUE((*a)->add_remote_candidate(c));
  for (const auto& c : ca) ASSERT_TRUE((*b)->add_remote_candidate(c));
  ASSERT_TRUE(run_until(io, [&] { return sa == IceState::Ready && sb == IceState::Ready; }, std::chrono::seconds(10)))
      << to_string(sa) << " " << to_string(sb);
  ASSERT_TRUE((*a)->send("hello"));
  ASSERT_TRUE(run_until(io, [&] { return !got.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(got, "hello");

  (*a)->close();
  (*b)->close();
  EXPECT_FALSE((*a)->send("late"));
  // Runs handlers that are ready after the closes while the locals they refer to still exist.
  io.poll();
}

TEST(IceAgent, TwoAgentsConnectOverLoopbackAndCarryDatagrams) {
  {
    SCOPED_TRACE("one loop");
    auto loop = GlibLoop::shared();
    connect_and_carry(loop, loop);
  }
  {
    SCOPED_TRACE("pooled loops");
    auto a = GlibLoop::pooled();
    auto b = GlibLoop::pooled();
    // A pool of one hands out the same loop twice, so the two must differ only in a larger pool.
    if (GlibLoop::pool_size() > 1) {
      EXPECT_NE(a, b);
    }
    connect_and_carry(a, b);
  }
}

// Two agents made to connect over loopback, their events run on `io`.
struct ConnectedPair {
  std::shared_ptr<IceAgent> a, b;
  std::vector<std::string> got;  // what b received, in order
};
// Leaves a live pair in `p` for the caller. A failed ASSERT returns from this function alone, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void connect_pair(asio::io_context& io, ConnectedPair& p) {
  IceOptions opts;
  opts.local_addresses = {"127.0.0.1"};
  opts.controlling = true;
  auto a = IceAgent::create(GlibLoop::pooled(), io.get_executor(), opts);
  opts.controlling = false;
  auto b = IceAgent::create(GlibLoop::pooled(), io.get_executor(), opts);
  ASSERT_TRUE(a && b);
  p.a = *a;
  p.b = *b;
  std::vector<SdpCandidate> ca, cb;
  bool ga = false, gb = false;
  IceState sa = IceState::New, sb = IceState::New;
  p.a->on_state([&sa](IceState s) { sa = s; });
  p.b->on_state([&sb](IceState s) { sb = s; });
  // Captures `p` rather than a local because datagrams arrive after this function returns; `p`
  // must stay in place meanwhile.
  p.b->on_receive([&p](std::string_view d) { p.got.emplace_back(d); });
  ASSERT_TRUE(p.a->gather([&](std::vector<SdpCandidate> c) { ca = std::move(c); ga = true; }));
  ASSERT_TRUE(p.b->gather([&](std::vector<SdpCandidate> c) { cb = std::move(c); gb = true; }));
  ASSERT_TRUE(run_until(io, [&] { return ga && gb; }, std::chrono::seconds(5)));
  ASSERT_TRUE(p.a->set_remote_credentials(p.b->local_credentials()));
  ASSERT_TRUE(p.b->set_remote_credentials(p.a->local_credentials()));
  for (const auto& c : cb) ASSERT_TRUE(p.a->add_remote_candidate(c));
  for (const auto& c : ca) ASSERT_TRUE(p.b->add_remote_candidate(c));
  ASSERT_TRUE(run_until(io, [&] { return sa == IceState::Ready && sb == IceState::Ready; }, std::chrono::seconds(10)));
  // The state callbacks refer to locals of this function, so a state change after the return would
  // write to a dead stack frame.
  p.a->on_state(nullptr);
  p.b->on_state(nullptr);
}

// A batch on a plain UDP pair leaves on the pair's own socket, in order, to the peer's address.
// A peer names the addresses the agent sends its checks to: an offer's worth of candidates is
// taken, trickled or not, and the one past it is refused without reaching the agent.
TEST(IceAgent, RemoteCandidatesAreBounded) {
  asio::io_context io;
  IceOptions opts;
  opts.local_addresses = {"127.0.0.1"};
  auto a = IceAgent::create(GlibLoop::pooled(), io.get_executor(), opts);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->set_remote_credentials({"abcd", "0123456789abcdef01234567"}));
  auto candidate = [](std::size_t i) {
    SdpCandidate c;
    c.foundation = std::to_string(i);
    c.transport = "udp";
    c.priority = 2130706431;
    c.address = "127.0.1." + std::to_string(1 + i % 250);
    c.port = static_cast<std::uint16_t>(40000 + i);
    c.type = "host";
    return c;
  };
  for (std::size_t i = 0; i < IceAgent::kMaxRemoteCandidates; ++i)
    ASSERT_TRUE((*a)->add_remote_candidate(candidate(i))) << i;
  auto past = (*a)->add_remote_candidate(candidate(IceAgent::kMaxRemoteCandidates));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().to_string().find("too many remote candidates"), std::string::npos) << past.error().to_string();
  (*a)->close();
  io.poll();
}

TEST(IceAgent, BatchGoesStraightOnTheSelectedPairInOrder) {
  asio::io_context io;
  ConnectedPair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(io, p));
  ASSERT_TRUE(run_until(io, [&] { return p.a->has_direct_route(); }, std::chrono::seconds(5)));
  std::vector<std::string> batch;
  for (int i = 0; i < 40; ++i) batch.push_back("datagram " + std::to_string(i));  // more than one system call takes
  ASSERT_TRUE(p.a->send_batch(batch));
  ASSERT_TRUE(run_until(io, [&] { return p.got.size() >= batch.size(); }, std::chrono::seconds(5)));
  EXPECT_EQ(p.got, batch);
  p.a->close();
  p.b->close();
  EXPECT_FALSE(p.a->has_direct_route());
  EXPECT_FALSE(p.a->send_batch(batch));
  io.poll();
}

// The connection ends while another thread is sending batches on it: close() waits for a batch
// in flight and no batch goes out once it has returned (the socket is the agent's to close).
TEST(IceAgent, CloseWhileAnotherThreadSendsBatches) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    ConnectedPair p;
    ASSERT_NO_FATAL_FAILURE(connect_pair(io, p));
    ASSERT_TRUE(run_until(io, [&] { return p.a->has_direct_route(); }, std::chrono::seconds(5)));
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int> sent{0}, sent_after_close{0};
    std::thread sender([&] {
      const std::vector<std::string> batch(8, std::string(200, 'x'));
      while (!stop.load()) {
        // Read before the send, because a batch begun before close() returned may rightly succeed.
        // A success counts against the agent only if `closed` was already set when the attempt
        // began.
        const bool was_closed = closed.load();
        if (p.a->send_batch(batch)) {
          ++sent;
          if (was_closed) ++sent_after_close;
        }
      }
    });
    ASSERT_TRUE(run_until(io, [&] { return sent.load() > 50; }, std::chrono::seconds(5)));
    p.a->close();
    closed = true;
    // Gives the sender time to try batches after the close; without it the zero below would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    sender.join();
    EXPECT_EQ(sent_after_close.load(), 0);
    EXPECT_FALSE(p.a->has_direct_route());
    p.b->close();
    io.poll();
  }
}

// Peers are spread over the pool in turn, and a loop nobody holds any more is let go.
TEST(GlibLoop, PoolTakesItsLoopsInTurn) {
  std::vector<std::shared_ptr<GlibLoop>> held;
  // Two full turns are held at once, so no loop is released and replaced during the comparison.
  // With a pool of 3, entries 0 and 3, 1 and 4, and 2 and 5 must match, wherever the turn began.
  for (std::size_t i = 0; i < GlibLoop::pool_size() * 2; ++i) held.push_back(GlibLoop::pooled());
  const std::size_t n = GlibLoop::pool_size();
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(held[i], held[i + n]);
    for (std::size_t j = i + 1; j < n; ++j) EXPECT_NE(held[i], held[j]);
  }
  // A weak reference does not keep the loop alive, so expiry right after clear() shows that the
  // pool keeps no owning reference.
  std::weak_ptr<GlibLoop> first = held.front();
  held.clear();
  EXPECT_TRUE(first.expired());
}

TEST(IceServerUrl, Table) {
  using K = IceServerAddress::Kind;
  using T = IceServerAddress::Transport;
  // A row with nullopt must be refused. An omitted port becomes 3478 for stun and turn, 5349 for
  // turns. An IPv6 host needs brackets, which are stripped from the result, and ports 0 and 65536
  // lie just outside the range.
  struct Case {
    const char* url;
    std::optional<IceServerAddress> want;
  } cases[] = {
      {"stun:127.0.0.1:3479", IceServerAddress{K::Stun, T::Udp, "127.0.0.1", 3479}},
      {"stun:stun.example.org", IceServerAddress{K::Stun, T::Udp, "stun.example.org", 3478}},
      {"stun:[::1]:19302", IceServerAddress{K::Stun, T::Udp, "::1", 19302}},
      {"turn:10.0.0.1?transport=tcp", IceServerAddress{K::Turn, T::Tcp, "10.0.0.1", 3478}},
      {"turn:10.0.0.1:80?transport=udp", IceServerAddress{K::Turn, T::Udp, "10.0.0.1", 80}},
      {"turns:relay.example.org", IceServerAddress{K::Turn, T::Tls, "relay.example.org", 5349}},
      {"stun:127.0.0.1:0", std::nullopt},
      {"stun:127.0.0.1:65536", std::nullopt},
      {"stun:127.0.0.1:", std::nullopt},
      {"stun:127.0.0.1?transport=tcp", std::nullopt},
      {"turn:1.2.3.4?transport=sctp", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:::1", std::nullopt},
      {"127.0.0.1:3478", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ice_server_url(c.url), c.want) << c.url;
}

TEST(WebRtcPublicIp, OneReflexiveCandidatePerUdpHostCandidateOfItsFamily) {
  auto host = [](std::string addr, std::uint16_t port, std::string transport = "udp") {
    SdpCandidate c;
    c.foundation = "1";
    c.transport = std::move(transport);
    // ICE's priority formula with type preference 126, local preference 65535 and 256 minus
    // component 1, which gives 2130706431.
    c.priority = (126u << 24) | (65535u << 8) | 255u;
    c.address = std::move(addr);
    c.port = port;
    c.type = "host";
    return c;
  };
  std::vector<SdpCandidate> local = {host("10.0.0.5", 40000), host("fd00::5", 40002), host("10.0.0.5", 9, "tcp")};
  auto out = public_ip_candidates(local, "203.0.113.7");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "srflx");
  EXPECT_EQ(out[0].address, "203.0.113.7");
  EXPECT_EQ(out[0].port, 40000);
  EXPECT_EQ(out[0].related_address, "10.0.0.5");
  EXPECT_EQ(out[0].related_port, 40000);
  // The top byte is the type preference, 100 for server-reflexive against 126 for the host
  // candidate.
  EXPECT_EQ(out[0].priority >> 24, 100u);
  EXPECT_NE(out[0].foundation, local[0].foundation);
  EXPECT_EQ(public_ip_candidates(local, "2001:db8::7").size(), 1u);
  EXPECT_TRUE(public_ip_candidates(local, "not an address").empty());
  EXPECT_TRUE(public_ip_candidates(local, "10.0.0.5").empty());  // already what the host candidate says
}

}  // namespace
}  // namespace plugin_webrtc::transport
