// The gRPC listener's door: the cap at accept, the handshake deadline, and the close of a client
// that breaks the frame bound, seen from a client socket and from the end gRPC would serve.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/server/door.hpp"
#include "grpc/server/waiting_calls.hpp"

namespace {

using namespace std::chrono_literals;
using ostrivel::grpc::DoorBounds;
using ostrivel::grpc::GrpcDoor;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? fd : (::close(fd), -1);
}

// Whether the other side has closed the connection within `ms`, reading and keeping what it sent.
bool ended_within(int fd, int ms, std::string* got = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

struct Fixture {
  std::mutex mu;
  std::vector<int> served;  // the ends gRPC would serve
  std::shared_ptr<GrpcDoor> door;

  explicit Fixture(DoorBounds b) {
    auto d = GrpcDoor::open("127.0.0.1:0", b, [this](int fd, const auto&) {
      std::lock_guard lock(mu);
      served.push_back(fd);
    });
    EXPECT_TRUE(static_cast<bool>(d));
    if (d) door = std::move(*d);
    door->start();
  }
  ~Fixture() {
    door->stop();
    for (int fd : served) ::close(fd);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return served.size();
  }
  int last() {
    std::lock_guard lock(mu);
    return served.back();
  }
};

TEST(GrpcDoor, ConnectionsPastTheCapAreClosedAtAcceptAndAPlaceGivenBackIsTaken) {
  DoorBounds b;
  b.max_connections = 3;
  b.per_address = 3;
  Fixture f(b);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(connect_to(f.door->port()));
  for (int fd : clients) ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(clients[i], kPreface.data(), kPreface.size(), 0), ssize_t(kPreface.size()));
  int closed = 0;
  for (int fd : clients) closed += ended_within(fd, 300) ? 1 : 0;
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(f.count(), 3U);
  // The first three stay; one leaving gives its place back.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ended_within(clients[i], 50)) << i;
  ::close(clients[0]);
  std::this_thread::sleep_for(100ms);
  int again = connect_to(f.door->port());
  EXPECT_FALSE(ended_within(again, 300));
  EXPECT_EQ(f.count(), 4U);
  ::close(again);
  for (int i = 1; i < 5; ++i) ::close(clients[i]);
}

TEST(GrpcDoor, AClientWithoutItsPrefaceIsClosedByTheDeadline) {
  DoorBounds b;
  b.handshake = 300ms;
  Fixture f(b);
  int quiet = connect_to(f.door->port());
  int greeted = connect_to(f.door->port());
  ASSERT_EQ(::send(greeted, kPreface.data(), kPreface.size(), 0), ssize_t(kPreface.size()));
  EXPECT_TRUE(ended_within(quiet, 2000));
  EXPECT_FALSE(ended_within(greeted, 300));
  ::close(quiet);
  ::close(greeted);
}

TEST(GrpcDoor, AHeaderBlockWithoutEndEndsWithGoawayAndNeverReachesTheServer) {
  Fixture f(DoorBounds{});
  int c = connect_to(f.door->port());
  std::string flood = kPreface + std::string("\0\x10\0\1\0\0\0\0\1", 9) + std::string(4096, 'a');
  const std::string cont = std::string("\0\x10\0\x09\0\0\0\0\1", 9) + std::string(4096, 'a');
  for (int i = 0; i < 64; ++i) flood += cont;
  ASSERT_EQ(::send(c, flood.data(), flood.size(), MSG_NOSIGNAL), ssize_t(flood.size()));
  std::string got;
  EXPECT_TRUE(ended_within(c, 1000, &got));
  // GOAWAY, last stream 1, ENHANCE_YOUR_CALM.
  EXPECT_NE(got.find(std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\1\0\0\0\x0b", 17)), std::string::npos);
  // What reached the served end: the preface and under 10 KiB of the block, then its end.
  ASSERT_EQ(f.count(), 1U);
  std::string relayed;
  EXPECT_TRUE(ended_within(f.last(), 1000, &relayed));
  EXPECT_LE(relayed.size(), kPreface.size() + 9 + 4096 + 2 * (9 + 4096));
  ::close(c);
}

TEST(GrpcDoor, BytesGoBothWays) {
  Fixture f(DoorBounds{});
  int c = connect_to(f.door->port());
  const std::string call = kPreface + std::string("\0\0\x05\1\x05\0\0\0\1hello", 14);
  ASSERT_EQ(::send(c, call.data(), call.size(), 0), ssize_t(call.size()));
  for (int i = 0; i < 50 && f.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.count(), 1U);
  std::string in;
  while (in.size() < call.size()) {
    pollfd p{f.last(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 1000), 0);
    char buf[256];
    auto n = ::recv(f.last(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    in.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(in, call);
  const std::string reply("\0\0\0\4\1\0\0\0\0", 9);
  ASSERT_EQ(::send(f.last(), reply.data(), reply.size(), 0), ssize_t(reply.size()));
  char buf[64];
  pollfd p{c, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 1000), 0);
  EXPECT_EQ(::recv(c, buf, sizeof(buf), 0), 9);
  // gRPC closing its end closes the client's.
  {
    std::lock_guard lock(f.mu);
    ::shutdown(f.served.back(), SHUT_RDWR);
  }
  EXPECT_TRUE(ended_within(c, 2000));
  ::close(c);
}

// A client that opens calls and never reads their replies: past the calls it may have at once
// it is read no further (its calls wait in its own socket, not as replies queued in gRPC), it
// is read again once it takes their ends, and a write it does not take for the bound closes it.
TEST(GrpcDoor, AClientThatTakesNoRepliesIsReadNoFurtherAndThenClosed) {
  DoorBounds b;
  b.max_calls = 3;
  b.write_stall = 1500ms;
  Fixture f(b);
  int c = connect_to(f.door->port());
  int small = 4096;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  auto headers = [](std::uint32_t id) {
    return std::string("\0\0\x01\x01\x05\0\0\0", 8) + static_cast<char>(id) + std::string("\x83", 1);
  };
  std::string calls = kPreface;
  for (std::uint32_t id = 1; id <= 11; id += 2) calls += headers(id);  // six calls
  ASSERT_EQ(::send(c, calls.data(), calls.size(), 0), ssize_t(calls.size()));
  for (int i = 0; i < 50 && f.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.count(), 1U);
  const int g = f.last();
  auto drain = [](int fd, int ms) {
    std::string in;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  };
  // All six were in one read; four more after them wait while six are unanswered.
  EXPECT_EQ(drain(g, 300), calls);
  std::string more;
  for (std::uint32_t id = 13; id <= 19; id += 2) more += headers(id);
  ASSERT_EQ(::send(c, more.data(), more.size(), 0), ssize_t(more.size()));
  EXPECT_EQ(drain(g, 300), "");
  // Three answered to the end and taken by the client: it is under the bound again.
  std::string ends;
  for (std::uint32_t id = 1; id <= 5; id += 2) ends += std::string("\0\0\0\x01\x05\0\0\0", 8) + static_cast<char>(id);
  ASSERT_EQ(::send(g, ends.data(), ends.size(), 0), ssize_t(ends.size()));
  EXPECT_EQ(drain(g, 1000), more);
  // Replies it never reads: once a write stalls past the bound, the connection is closed.
  const std::string big(1 << 16, '\0');
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    // The end gRPC serves is non-blocking: wait for room and write on until the relay is gone.
    for (int i = 0; i < 200;) {
      pollfd w{g, POLLOUT, 0};
      if (::poll(&w, 1, 100) <= 0) continue;
      const auto n = ::send(g, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) ++i;
    }
  });
  pollfd p{g, POLLIN, 0};
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < 6s) {
    if (::poll(&p, 1, 100) > 0) {
      char buf[64];
      closed = ::recv(g, buf, sizeof(buf), MSG_DONTWAIT) == 0;
    }
  }
  EXPECT_TRUE(closed);
  {
    std::lock_guard lock(f.mu);
    ::shutdown(g, SHUT_RDWR);
  }
  writer.join();
  ::close(c);
}

// Calls waiting for their message: the cap in all and each address's share, places given back.
TEST(GrpcWaitingCalls, CapAndShareOfEachAddress) {
  using ostrivel::grpc::WaitingCalls;
  WaitingCalls w(10);  // a share of 1
  struct Step {
    const char* address;
    bool take;  // else give back
    bool granted;
    std::size_t total;
  };
  const std::vector<Step> steps = {
      {"127.0.0.1", true, true, 1},    {"127.0.0.1", true, false, 1},  // its share is full
      {"127.0.0.2", true, true, 2},    {"127.0.0.1", false, true, 1},  // given back
      {"127.0.0.1", true, true, 2},    {"127.0.0.3", false, true, 2},  // it held none: nothing changes
      // One IPv6 /64 is one address, however its hosts are numbered; a mapped IPv4 is the IPv4.
      {"2001:db8:1:2::1", true, true, 3}, {"2001:db8:1:2::99", true, false, 3},
      {"2001:db8:1:3::1", true, true, 4}, {"::ffff:127.0.0.2", true, false, 4},
  };
  std::map<std::string, std::vector<std::uint64_t>> places;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto& mine = places[s.address];
    if (s.take) {
      auto p = w.take(s.address, std::string("fd:") + s.address, {});
      EXPECT_EQ(static_cast<bool>(p), s.granted) << i;
      if (p) mine.push_back(p.id);
    } else if (!mine.empty()) {
      w.give_back(mine.back());
      mine.pop_back();
    }
    EXPECT_EQ(w.total(), s.total) << i;
  }
  // The cap: an even pool gives way to nobody, and a place given back is a newcomer's.
  WaitingCalls all(3, 2);
  auto a = all.take("a", "fd:1", {});
  EXPECT_TRUE(a);
  EXPECT_TRUE(all.take("b", "fd:2", {}));
  EXPECT_TRUE(all.take("c", "fd:3", {}));
  EXPECT_FALSE(all.take("d", "fd:4", {}));
  all.give_back(a.id);
  EXPECT_TRUE(all.take("d", "fd:4", {}));
  EXPECT_EQ(all.gave_way(), 0u);
}

// All places taken: the newcomer's comes from the address holding the most, its oldest waiting
// call, never from one holding no more than the newcomer's will; one of the address holding the
// most is refused.
TEST(GrpcWaitingCalls, AFullPoolGivesWayFromTheAddressHoldingTheMost) {
  using ostrivel::grpc::WaitingCalls;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> held;  // address, calls (taken in this order)
    const char* newcomer;
    const char* giver;  // none: refused
  };
  const std::vector<Case> cases = {
      {"the most gives way", {{"a", 3}, {"b", 2}, {"c", 1}}, "d", "a"},
      {"a newcomer of the most is refused", {{"a", 4}, {"b", 2}}, "a", nullptr},
      {"a newcomer of one of those holding the most is refused", {{"a", 2}, {"b", 2}, {"c", 2}}, "a", nullptr},
      {"the newcomer holding one takes from one holding three", {{"a", 3}, {"b", 2}, {"c", 1}}, "c", "a"},
      {"equal holders: none gives way to one of them", {{"a", 2}, {"b", 2}}, "b", nullptr},
      {"equal holders give way to a new address", {{"a", 2}, {"b", 2}}, "c", "a"},
  };
  for (const auto& c : cases) {
    std::size_t cap = 0;
    for (const auto& [a, n] : c.held) cap += static_cast<std::size_t>(n);
    WaitingCalls w(cap, cap);
    std::vector<std::pair<std::string, int>> ended;  // address, index of its call
    for (const auto& [a, n] : c.held) {
      for (int i = 0; i < n; ++i) {
        auto p = w.take(a, "fd:1", [&ended, a = std::string(a), i](bool deadline) {
          EXPECT_FALSE(deadline);
          ended.emplace_back(a, i);
        });
        ASSERT_TRUE(p) << c.what;
      }
    }
    auto p = w.take(c.newcomer, "fd:2", {});
    EXPECT_EQ(static_cast<bool>(p), c.giver != nullptr) << c.what;
    if (c.giver) {
      ASSERT_EQ(ended.size(), 1u) << c.what;
      EXPECT_EQ(ended[0].first, c.giver) << c.what;
      EXPECT_EQ(ended[0].second, 0) << c.what;  // its oldest
      EXPECT_EQ(w.gave_way(), 1u) << c.what;
    } else {
      EXPECT_TRUE(ended.empty()) << c.what;
    }
    EXPECT_EQ(w.total(), cap) << c.what;
  }
}

// A connection's message-less calls share the deadline of its first one still waiting: a new call
// opened while another waits does not renew it; once none waits, the next one starts afresh.
TEST(GrpcWaitingCalls, ANewCallDoesNotRenewItsConnectionsDeadline) {
  using ostrivel::grpc::WaitingCalls;
  using namespace std::chrono_literals;
  WaitingCalls w(100, 100);
  const auto t0 = WaitingCalls::Clock::now();
  auto first = w.take("a", "fd:5", {}, t0);
  auto second = w.take("a", "fd:5", {}, t0 + 4s);
  EXPECT_EQ(second.since, t0);
  auto other = w.take("a", "fd:6", {}, t0 + 4s);  // another connection of the same address
  EXPECT_EQ(other.since, t0 + 4s);
  w.give_back(first.id);  // its message came
  auto third = w.take("a", "fd:5", {}, t0 + 9s);
  EXPECT_EQ(third.since, t0);  // inherited through the second, still waiting
  w.give_back(second.id);
  w.give_back(third.id);
  auto fresh = w.take("a", "fd:5", {}, t0 + 12s);
  EXPECT_EQ(fresh.since, t0 + 12s);
}

// The deadlines are swept, not timed one by one: the calls past theirs come back in the order
// their deadlines fell, their places given back; a call whose message came, or that gave way, is
// not among them; a call inheriting its connection's deadline ends with the first.
TEST(GrpcWaitingCalls, TheSweepEndsTheCallsPastTheirDeadline) {
  using ostrivel::grpc::WaitingCalls;
  using namespace std::chrono_literals;
  WaitingCalls w(100, 100);
  const auto t0 = WaitingCalls::Clock::now();
  std::vector<std::string> ended;
  auto end_of = [&ended](std::string name) {
    return [&ended, name](bool deadline) { ended.push_back(name + (deadline ? "" : " gave way")); };
  };
  auto a = w.take("a", "fd:1", end_of("a"), t0);
  auto b = w.take("b", "fd:2", end_of("b"), t0 + 2s);
  auto c = w.take("c", "fd:3", end_of("c"), t0 + 3s);
  auto a2 = w.take("a", "fd:1", end_of("a2"), t0 + 6s);  // inherits fd:1's deadline from t0
  auto d = w.take("d", "fd:4", end_of("d"), t0 + 6s);
  w.give_back(c.id);  // its message came
  EXPECT_TRUE(w.expired(10s, t0 + 9s).empty());
  for (auto& end : w.expired(10s, t0 + 12s)) end(true);
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "a2", "b"}));
  EXPECT_EQ(w.total(), 1u);
  for (auto& end : w.expired(10s, t0 + 60s)) end(true);
  EXPECT_EQ(ended.back(), "d");
  EXPECT_EQ(w.total(), 0u);
  (void)a, (void)b, (void)a2, (void)d;
}

// gRPC names a connection it serves from a descriptor "fd:N": its address is what the door noted.
TEST(GrpcPeerBook, AddressOfADescriptorIsTheOneNoted) {
  ostrivel::grpc::PeerBook book;
  book.note(7, false, "192.0.2.5");
  book.note(8, true, "127.0.0.1");
  EXPECT_EQ(book.address("fd:7"), "192.0.2.5");
  EXPECT_FALSE(book.loopback("fd:7"));
  EXPECT_TRUE(book.loopback("fd:8"));
  EXPECT_EQ(book.address("fd:9"), "fd:9");
  EXPECT_EQ(book.address("ipv4:127.0.0.1:5000"), "ipv4:127.0.0.1:5000");
  book.note(7, true, "127.0.0.2");  // a descriptor used again
  EXPECT_EQ(book.address("fd:7"), "127.0.0.2");
}

}  // namespace
