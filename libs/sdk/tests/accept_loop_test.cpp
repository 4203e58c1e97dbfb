#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <vector>

#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ostrivel::sdk::network::AcceptLimits;
using ostrivel::sdk::network::AcceptLoop;
using ostrivel::sdk::network::Accepted;
using ostrivel::sdk::network::ConnectionGate;

namespace {

tcp::endpoint from(const char* ip, unsigned short port = 40000) { return {asio::ip::make_address(ip), port}; }

std::shared_ptr<ConnectionGate> gate(std::size_t cap, std::size_t share) {
  return ConnectionGate::create({"Test", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{cap, share});
}

}  // namespace

TEST(ConnectionGate, CapAndShareRefuseAndReleaseGivesBack) {
  auto g = gate(5, 2);
  struct Step {
    const char* ip;
    ConnectionGate::Refusal expect;
  };
  const Step steps[] = {
      {"127.0.0.2", ConnectionGate::Refusal::none},          {"127.0.0.2", ConnectionGate::Refusal::none},
      {"127.0.0.2", ConnectionGate::Refusal::address_share}, {"::ffff:127.0.0.2", ConnectionGate::Refusal::address_share},
      {"127.0.0.3", ConnectionGate::Refusal::none},          {"127.0.0.3", ConnectionGate::Refusal::none},
      {"::1", ConnectionGate::Refusal::none},                {"127.0.0.4", ConnectionGate::Refusal::cap},
  };
  std::vector<ConnectionGate::Admission> held;
  for (const auto& s : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(s.ip), &why);
    EXPECT_EQ(why, s.expect) << s.ip;
    EXPECT_EQ(static_cast<bool>(a), s.expect == ConnectionGate::Refusal::none) << s.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->open(), 5u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 2u);
  EXPECT_EQ(g->refused(), 3u);

  // A connection that ends gives its place back, to its address and to the cap.
  held.erase(held.begin());
  EXPECT_EQ(g->open(), 4u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 1u);
  EXPECT_TRUE(g->admit(from("127.0.0.2")));  // a temporary: released at once
  EXPECT_EQ(g->open(), 4u);
  auto again = g->admit(from("127.0.0.2"));
  EXPECT_TRUE(again);
  // Moving a place does not count it twice; release() gives it back once.
  ConnectionGate::Admission moved = std::move(again);
  moved.release();
  moved.release();
  EXPECT_EQ(g->open(), 4u);
  held.clear();
  EXPECT_EQ(g->open(), 0u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 0u);
}

TEST(ConnectionGate, AnIPv6PeerSharesItsSlash64) {
  auto g = gate(10, 2);
  struct Step {
    const char* ip;
    ConnectionGate::Refusal expect;
  };
  const Step steps[] = {
      {"2001:db8::1", ConnectionGate::Refusal::none},
      {"2001:db8::ffff:2", ConnectionGate::Refusal::none},
      {"2001:db8:0:0:1::3", ConnectionGate::Refusal::address_share},  // the same /64
      {"2001:db8:0:1::1", ConnectionGate::Refusal::none},              // the next /64
      {"::1", ConnectionGate::Refusal::none},
  };
  std::vector<ConnectionGate::Admission> held;
  for (const auto& s : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(s.ip), &why);
    EXPECT_EQ(why, s.expect) << s.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->open_from(asio::ip::make_address("2001:db8::abcd")), 2u);
  held.clear();
  EXPECT_EQ(g->open_from(asio::ip::make_address("2001:db8::1")), 0u);
}

TEST(ConnectionGate, DefaultShareIsATenthOfTheCapAndFollowsALoweredCap) {
  auto g = gate(10000, 0);
  EXPECT_EQ(g->max_connections_per_address(), 1000u);
  g->set_max_connections(3000);
  EXPECT_EQ(g->max_connections(), 3000u);
  EXPECT_EQ(g->configured_max_connections(), 10000u);
  EXPECT_EQ(g->max_connections_per_address(), 300u);
  EXPECT_EQ(gate(5, 0)->max_connections_per_address(), 1u);
  EXPECT_EQ(gate(5, 50)->max_connections_per_address(), 5u);  // never past the cap
}

TEST(ConnectionGate, ExhaustedDescriptorsPauseAndASuccessEndsThePause) {
  auto g = gate(10, 0);
  const boost::system::error_code emfile(EMFILE, boost::system::system_category());
  const boost::system::error_code reset(ECONNABORTED, boost::system::system_category());
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(10));
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(20));
  EXPECT_EQ(g->accept_failed(reset), std::chrono::milliseconds(0));
  g->accept_succeeded();
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(10));
}

TEST(ConnectionGate, CountObserverSeesEveryChange) {
  auto g = gate(10, 10);
  std::vector<std::pair<std::size_t, bool>> seen;
  g->on_count([&](std::size_t n, bool opened) { seen.emplace_back(n, opened); });
  {
    auto a = g->admit(from("127.0.0.2"));
    auto b = g->admit(from("127.0.0.2"));
  }
  const std::vector<std::pair<std::size_t, bool>> want{{1, true}, {2, true}, {1, false}, {0, false}};
  EXPECT_EQ(seen, want);
}

// At the cap the oldest connection that has said nothing gives way, one per newcomer; those that
// have spoken, and those never offered, stay; the share per address still holds.
TEST(ConnectionGate, AtTheCapTheOldestSilentConnectionGivesWay) {
  auto g = gate(4, 3);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  std::vector<ConnectionGate::FirstMessage> speak;
  for (const char* name : {"a", "b", "c"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    speak.push_back(held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); }));
  }
  held.push_back(g->admit(from("127.0.0.3")));  // "d": never offered
  EXPECT_EQ(g->quiet(), 3u);
  speak[1]();  // "b" has sent its first message
  speak[1]();
  EXPECT_EQ(g->quiet(), 2u);

  struct Step {
    const char* ip;
    bool admitted;
    std::vector<std::string> closed;  // so far
  };
  const Step steps[] = {
      {"127.0.0.4", true, {"a"}},       // the oldest silent one
      {"127.0.0.2", false, {"a"}},      // .2 still holds its share of 3 ("a" is not gone yet)
      {"127.0.0.5", true, {"a", "c"}},  // "b" spoke: "c" is next
      {"127.0.0.6", false, {"a", "c"}}, // nothing silent is left: refused at the cap
  };
  for (const auto& st : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(st.ip), &why);
    EXPECT_EQ(static_cast<bool>(a), st.admitted) << st.ip;
    EXPECT_EQ(closed, st.closed) << st.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->displaced(), 2u);
  EXPECT_EQ(g->open(), 6u);  // "a" and "c" are closing: their places are the newcomers' already
  held.erase(held.begin());  // "a" goes
  held.erase(held.begin() + 1);  // "c" goes
  EXPECT_EQ(g->open(), 4u);
  EXPECT_FALSE(g->admit(from("127.0.0.6")));  // still at the cap, nothing silent
  // A newcomer offered in its turn gives way in its turn; a marker outliving its place is harmless.
  held.back().quiet_until_spoken([&closed] { closed.emplace_back("e"); });
  EXPECT_TRUE(g->admit(from("127.0.0.6")));
  EXPECT_EQ(closed.back(), "e");
  held.clear();
  speak[0]();
  EXPECT_EQ(g->open(), 0u);
  EXPECT_EQ(g->quiet(), 0u);
}

// A connection that spoke and then waits, idle, for its next message gives way again, in the
// order it went idle; speaking again keeps it, and its end leaves nothing behind to close.
TEST(ConnectionGate, AnIdleConnectionThatSpokeGivesWayAgain) {
  auto g = gate(2, 2);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  std::vector<ConnectionGate::FirstMessage> speak;
  for (const char* name : {"a", "b"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    speak.push_back(held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); }));
    speak.back()();
  }
  EXPECT_FALSE(g->admit(from("127.0.0.3")));  // both have spoken
  speak[1].idle();
  speak[0].idle();
  speak[0].idle();  // again is free
  EXPECT_EQ(g->quiet(), 2u);
  speak[0]();  // "a" sends its next request: it stays
  auto c = g->admit(from("127.0.0.3"));
  EXPECT_TRUE(c);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  speak[1].idle();  // given way already: not offered twice
  EXPECT_EQ(g->quiet(), 0u);
  held[0].release();
  speak[0].idle();  // ended: nothing to close
  EXPECT_EQ(g->quiet(), 0u);
  held.clear();
  EXPECT_EQ(g->open(), 1u);
}

// The loop over real sockets: one address past its share is closed at accept while another is
// served, and the place of a connection that ends is free for the next one.
TEST(AcceptLoop, RefusesPastTheShareServesOthersAndEndsOnClose) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  auto g = gate(4, 2);
  std::vector<Accepted> served;
  auto loop = AcceptLoop::create(std::move(acc), g, [&](Accepted c) { served.push_back(std::move(c)); });
  bool ended = false;
  asio::co_spawn(io, loop->run(), [&](std::exception_ptr) { ended = true; });

  auto connect_from = [&](const char* ip) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(ip), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) io.run_for(std::chrono::milliseconds(5));
  };
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_from("127.0.0.2"));
  clients.push_back(connect_from("127.0.0.3"));
  settle();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 2u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.3")), 1u);
  EXPECT_EQ(g->refused(), 1u);
  // The refused client sees its connection closed.
  char byte = 0;
  boost::system::error_code ec;
  clients[2].non_blocking(false);
  clients[2].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  served.erase(served.begin());  // the session ends: its place goes back
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 1u);
  clients.push_back(connect_from("127.0.0.2"));
  settle();
  EXPECT_EQ(served.size(), 3u);
  EXPECT_EQ(g->refused(), 1u);

  loop->close();
  settle();
  EXPECT_TRUE(ended);
  served.clear();
  EXPECT_EQ(g->open(), 0u);
}

// The caps of the doors together fit the descriptor limit, less its reserve: the largest give way
// first, a small one is kept, and they come back when a door leaves.
TEST(DescriptorShare, TheLargestCapsAreLoweredToFitTheLimit) {
  using namespace ostrivel::sdk::network;
  set_descriptor_limit(3000, 1000);
  auto http = ConnectionGate::create({"HTTP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{1000, 0});
  share_descriptors(http);
  EXPECT_EQ(http->max_connections(), 1000u);
  EXPECT_EQ(lowered_caps(), "");
  auto rtmp = ConnectionGate::create({"RTMP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{3000, 0});
  share_descriptors(rtmp);
  EXPECT_EQ(http->max_connections(), 1000u);
  EXPECT_EQ(rtmp->max_connections(), 1000u);
  EXPECT_EQ(rtmp->max_connections_per_address(), 100u);
  EXPECT_EQ(lowered_caps(), "RTMP 3000 -> 1000");
  auto rtsp = ConnectionGate::create({"RTSP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{200, 0});
  share_descriptors(rtsp);
  EXPECT_EQ(rtsp->max_connections(), 200u);
  EXPECT_EQ(lowered_caps(), "HTTP 1000 -> 900, RTMP 3000 -> 900");
  rtsp.reset();
  rtmp.reset();
  EXPECT_EQ(lowered_caps(), "");
  EXPECT_EQ(http->max_connections(), 1000u);
  set_descriptor_limit(0, 0);
  EXPECT_EQ(descriptor_reserve(3072), 1024u);
  EXPECT_EQ(descriptor_reserve(65536), 8192u);
}

// A door whose connection holds several descriptors is fitted by what it takes.
TEST(DescriptorShare, ACapIsFittedByTheDescriptorsItsConnectionsHold) {
  using namespace ostrivel::sdk::network;
  set_descriptor_limit(4000, 1000);
  auto http = ConnectionGate::create({"HTTP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{2000, 0});
  share_descriptors(http);
  auto grpc = ConnectionGate::create({"gRPC", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{2000, 0, 3});
  share_descriptors(grpc);
  // 3000 descriptors: HTTP's 2000 and gRPC's 6000 give way evenly, 1500 each.
  EXPECT_EQ(http->max_connections(), 1500u);
  EXPECT_EQ(grpc->max_connections(), 500u);
  EXPECT_LE(http->max_connections() + 3 * grpc->max_connections(), 3000u);
  grpc.reset();
  http.reset();
  set_descriptor_limit(0, 0);
}
