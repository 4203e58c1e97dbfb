// How connections are accepted and served: the serving loops, the close that a reply ending its
// connection announces, and the bound on open connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/epoll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "fanout/loop_fill.hpp"
#include "http/server/player_loop.hpp"
#include "http/server/serve_loops.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

unsigned short free_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A client of the server on `port` once it listens (its accept loop starts on another thread).
std::unique_ptr<Client> connect_when_listening(unsigned short port, int timeout_s = 10) {
  for (int i = 0; i < 100; ++i) {
    try {
      return std::make_unique<Client>(port, timeout_s);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
    }
  }
  return nullptr;
}

// The server's accept loop on its serving loops (listening on a free port of 127.0.0.1), run on a
// thread of its own until stop() or the end of the scope.
struct LoopServer {
  explicit LoopServer(HttpServerSettings settings,
                      const std::vector<std::pair<std::string, std::shared_ptr<HttpHandler>>>& routes = {}) {
    settings.listen_addr = "127.0.0.1:" + std::to_string(port);
    auto server = HttpServer::create(settings, nullptr);
    for (const auto& [name, handler] : routes) server->register_handler(name, handler);
    done = boost::asio::co_spawn(runtime, run_http_accept_loop(server, shutdown), boost::asio::use_future);
    runner = std::thread([this] { runtime.run(); });
  }
  ~LoopServer() {
    if (runner.joinable()) {
      EXPECT_TRUE(stop());
    }
  }
  // Shuts the server down: true when its accept loop ended within 5 s, and ended well. A loop that
  // did not end is stopped, so the test fails instead of hanging.
  bool stop() {
    shutdown->fire();
    const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) runtime.stop();
    runner.join();
    return ended && done.get().ok();
  }
  const unsigned short port = free_port();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  boost::asio::io_context runtime;
  std::future<Result<void, std::string>> done;
  std::thread runner;
};

// Answers with the serving thread's id after holding that thread for a moment, so that requests
// arriving meanwhile are taken by other loops (an idle loop that is free takes them all).
std::shared_ptr<HttpHandler> thread_id_handler() {
  return sdk::http::make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return HttpResponse::ok().with_text(id.str());
  });
}

// Answers with the request's path.
std::shared_ptr<HttpHandler> echo_path_handler() {
  return sdk::http::make_http_handler([](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(r.path);
  });
}

// The inode of the socket listening on 127.0.0.1:`port`, from the kernel's table.
unsigned long listening_inode(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned addr = 0, lport = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &addr, &lport, &state,
                    &inode) == 4 &&
        lport == port && state == 0x0A)
      return inode;
  }
  return 0;
}

// The event masks of every epoll registration of the socket with `inode` in this process.
std::vector<unsigned> epoll_registrations(unsigned long inode) {
  std::vector<unsigned> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      unsigned events = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "tfd: %*d events: %x data: %*x pos:%*s ino:%lx", &events, &ino) == 2 &&
          ino == inode)
        out.push_back(events);
    }
  }
  return out;
}

}  // namespace

TEST(Serving, RepliesThatEndTheConnectionSaySo) {
  TestServer ts;
  ts.server->register_handler("own", sdk::http::make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_header("connection", "keep-alive").with_text("x");
  }));
  struct Case {
    const char* request;
    const char* status;
  };
  for (const Case& c : {Case{"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
                        Case{"GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found"},
                        Case{"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                        Case{"OPTIONS /x HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"}}) {
    auto r = request(ts.port, c.request);
    EXPECT_TRUE(r.starts_with(c.status)) << c.request << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.request << r;
  }
  // A reply that names its own connection option keeps it, alone.
  auto own = request(ts.port, "GET /own HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(own.find("connection: keep-alive\r\n"), std::string::npos) << own;
  EXPECT_EQ(own.find("Connection: close"), std::string::npos) << own;
}

TEST(Serving, ConnectionsAboveTheBoundAreClosedAtOnce) {
  ostrivel::testing::LogCapture cap;
  HttpServerSettings settings;
  settings.max_connections = 2;
  settings.max_connections_per_address = 2;  // every client is on loopback
  TestServer ts(settings);
  Client idle1(ts.port), idle2(ts.port);
  // Both idle connections are being served (waiting for their heads) before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client third(ts.port, 5);
  EXPECT_TRUE(third.closed_by_peer());
  // The quiet connections would give way to another address; this one is already at its share.
  EXPECT_TRUE(cap.contains("HTTP connection share of 2 per address reached, closing the connection from 127.0.0.1:"));
  // A place that frees up is taken again.
  idle1.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle1.read_all().starts_with("HTTP/1.1 200 OK"));
  std::string r;
  for (int i = 0; i < 50 && !r.starts_with("HTTP/1.1 200"); ++i) {
    r = request(ts.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (r.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
}

// A busy listener is handed a connection only once its first bytes arrive, so clients that
// connect and say nothing take none of the places a real request needs; a quiet one takes
// every connection at once.
TEST(Serving, SilentConnectionsTakeNoPlaceWhileTheListenerIsBusy) {
  auto served = [](Client& c) {
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string acc;
    return c.read_until("\r\n\r\n", acc).starts_with("HTTP/1.1 ");
  };
  auto refused = [](unsigned short port) { return request(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").empty(); };
  auto settings_for = [](std::size_t max_connections) {
    HttpServerSettings settings;
    settings.threads = 1;
    settings.max_connections = max_connections;
    settings.max_connections_per_address = max_connections;  // every client is on loopback
    settings.read_timeout = std::chrono::seconds(20);
    settings.idle_timeout = std::chrono::seconds(20);
    return settings;
  };
  {
    // Busy: four kept connections, then silent ones beyond the bound.
    LoopServer ts(settings_for(5));
    std::vector<std::unique_ptr<Client>> kept, silent;
    kept.push_back(connect_when_listening(ts.port, 5));
    ASSERT_TRUE(kept.front());
    for (int i = 0; i < 3; ++i) kept.push_back(std::make_unique<Client>(ts.port, 5));
    for (auto& c : kept) ASSERT_TRUE(served(*c));
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(ts.port, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(refused(ts.port));
    // A silent one that speaks at last is served.
    EXPECT_TRUE(served(*silent.front()));
  }
  {
    // Quiet: silent connections are taken as they come and fill the bound.
    LoopServer ts(settings_for(2));
    std::vector<std::unique_ptr<Client>> silent;
    silent.push_back(connect_when_listening(ts.port, 5));
    ASSERT_TRUE(silent.front());
    silent.push_back(std::make_unique<Client>(ts.port, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(refused(ts.port));
  }
}

TEST(Serving, EveryLoopServesWhereItAcceptedAndStopsOnShutdown) {
  HttpServerSettings settings;
  settings.threads = 3;
  LoopServer ts(settings, {{"tid", thread_id_handler()}});
  const auto port = ts.port;

  // Requests are answered by the loops' threads, never by the thread that ran the accept set-up.
  std::set<std::string> threads;
  std::ostringstream runtime_id;
  runtime_id << ts.runner.get_id();
  for (int round = 0; round < 20 && threads.size() < 2; ++round) {
    std::vector<std::future<std::string>> replies;
    for (int c = 0; c < 4; ++c)
      replies.push_back(std::async(std::launch::async, [port] {
        std::string r;
        for (int j = 0; j < 50 && r.empty(); ++j) {
          try {
            r = request(port, "GET /tid HTTP/1.1\r\nHost: x\r\n\r\n");
          } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
          }
        }
        return r;
      }));
    for (auto& f : replies) {
      const std::string r = f.get();
      ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
      threads.insert(body_of(r));
    }
  }
  EXPECT_GE(threads.size(), 2u);
  EXPECT_FALSE(threads.count(runtime_id.str()));
  // A new connection wakes one of the loops waiting on the listening socket, not all three. (A
  // loop whose only connection waits for its next request also watches the socket, in a set of
  // its own that only that wait sleeps on.)
  const auto inode = listening_inode(port);
  ASSERT_NE(inode, 0u);
  const auto registrations = epoll_registrations(inode);
  const auto exclusive = std::count_if(registrations.begin(), registrations.end(),
                                       [](unsigned events) { return (events & EPOLLEXCLUSIVE) != 0; });
  EXPECT_EQ(exclusive, 3);
  EXPECT_LE(registrations.size(), 6u);

  ASSERT_TRUE(ts.stop());
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// On a serving loop a connection is read and answered directly while it can be, and waits on the
// loop only when it must: a head in pieces, a body after a pause, a reply larger than the send
// buffer taken slowly, a client that says nothing.
TEST(Serving, LoopConnectionsWaitOnlyWhenTheyMust) {
  HttpServerSettings settings;
  settings.threads = 1;
  settings.read_timeout = std::chrono::seconds(1);
  const std::string big(4 << 20, 'b');
  LoopServer ts(settings,
                {{"peer", sdk::http::make_http_handler([](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
                    co_return HttpResponse::ok().with_text(r.remote_addr.to_string() + " " + r.body.to_string());
                  })},
                 {"big", sdk::http::make_http_handler([big](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
                    co_return HttpResponse::ok().with_text(big);
                  })}});
  const auto port = ts.port;
  std::unique_ptr<Client> probe = connect_when_listening(port);
  ASSERT_TRUE(probe);
  probe.reset();

  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause between them
    std::string body;                 // the reply body expected, or its prefix when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"whole", {"POST /peer HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"}, " ok", true},
      {"head in pieces", {"POST /peer HTTP/1.1\r\nHost: x\r\nContent-", "Length: 3\r", "\n\r\nabc"}, " abc", true},
      {"body later", {"POST /peer HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"}, " abcd", true},
  };
  for (const auto& c : cases) {
    Client client(port);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.send(c.pieces[i]);
    }
    auto r = client.read_all();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << r;
    // The peer is the client's own address and port.
    const std::string peer = "127.0.0.1:" + std::to_string(client.sock.local_endpoint().port());
    EXPECT_EQ(body_of(r), peer + c.body) << c.name;
  }
  {
    Client slow(port);
    slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reply fills the buffers first
    auto r = slow.read_all();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, 200);
    EXPECT_EQ(body_of(r).size(), big.size());
  }
  {
    Client silent(port, 5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// At shutdown the loops close their idle keep-alive connections themselves, and a request still
// being read is answered with a close: no connection is left to end with the process.
TEST(Serving, ShutdownClosesIdleConnectionsAndEndsBusyOnesAfterTheirReply) {
  HttpServerSettings settings;
  settings.threads = 2;
  settings.idle_timeout = std::chrono::seconds(60);
  LoopServer ts(settings, {{"echo", echo_path_handler()}});
  const auto port = ts.port;
  std::vector<std::unique_ptr<Client>> idle;
  idle.push_back(connect_when_listening(port, 5));
  ASSERT_TRUE(idle.front());
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port, 5));
  for (auto& c : idle) {
    c->send("GET /echo/a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string acc;
    c->read_until("/a", acc);
    ASSERT_NE(acc.find("HTTP/1.1 200 OK"), std::string::npos) << acc;
    ASSERT_EQ(acc.find("Connection: close"), std::string::npos) << acc;
  }
  Client busy(port, 5);
  busy.send("GET /echo/b HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto start = std::chrono::steady_clock::now();
  ts.shutdown->fire();
  ASSERT_EQ(ts.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  busy.send("\r\n");
  const std::string reply = busy.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), "/b");
}

// A keep-alive connection's next request may come at once (read after a short wait while it is
// its loop's only connection), late (read through the reactor once that wait gave up) or while
// another connection is open on the loop (the loop's other work first, then read): whichever way
// each request is read, every reply comes on the same connection, whole and in order.
TEST(Serving, KeepAliveRepliesStayInOrderWhateverTheClientsPace) {
  HttpServerSettings settings;
  settings.threads = 1;
  LoopServer ts(settings, {{"echo", echo_path_handler()}});
  const auto port = ts.port;
  std::unique_ptr<Client> c = connect_when_listening(port);
  ASSERT_TRUE(c);
  // One reply off the front of `acc` (its body is the echoed path, Content-Length framed).
  auto reply_of = [](Client& client, std::string& acc) {
    char buf[4096];
    while (true) {
      const auto end = acc.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto p = acc.find("Content-Length: ");
        const std::size_t total = end + 4 + (p < end ? std::stoul(acc.substr(p + 16)) : 0);
        if (acc.size() >= total) {
          std::string reply = acc.substr(0, total);
          acc.erase(0, total);
          return reply;
        }
      }
      const ssize_t n = ::recv(client.sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      acc.append(buf, static_cast<std::size_t>(n));
    }
  };
  struct Step {
    int pause_ms;      // before the request
    bool second_open;  // another connection is open on the loop meanwhile
  };
  const Step steps[] = {{0, false}, {0, false}, {20, false}, {0, false}, {0, true},
                        {20, true}, {0, false}, {15, false}, {0, false}};
  std::unique_ptr<Client> other;
  std::string acc;
  int i = 0;
  for (const auto& step : steps) {
    if (step.second_open && !other) {
      other = std::make_unique<Client>(port);
      other->send("GET /echo/other HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string other_acc;
      EXPECT_EQ(body_of(reply_of(*other, other_acc)), "/other");
    }
    if (!step.second_open) other.reset();
    if (step.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
    const std::string name = "r" + std::to_string(i++);
    c->send("GET /echo/" + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto reply = reply_of(*c, acc);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << name << ": " << reply;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << name;
    EXPECT_EQ(body_of(reply), "/" + name) << name;
  }
  EXPECT_TRUE(acc.empty());
  c.reset();
  EXPECT_TRUE(ts.stop());
}

// Live players fill one serving loop before the next: a player accepted on another loop is
// served on the one it is given, over the same connection, and counted there only while it plays.
TEST(Serving, LivePlayersFillOneLoopAndMoveThere) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto loops = std::make_shared<ServeLoops>(3);
  std::vector<std::thread::id> loop_thread(loops->size());
  for (std::size_t i = 0; i < loops->size(); ++i)
    loop_thread[i] = asio::post(loops->at(i), asio::use_future([] { return std::this_thread::get_id(); })).get();

  struct Case {
    const char* what;
    int fill_first;          // players already on the first loop
    std::size_t accepted_on;
    std::size_t want;
  };
  for (const Case& c : {Case{"moves to the first loop", 0, 2, 0}, Case{"stays where it is", 0, 0, 0},
                        Case{"the first full: the next", fanout::kLoopRoom, 2, 1}}) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.fill_first; ++i) ASSERT_EQ(loops->take_player_loop(), 0u);
    asio::io_context client_io;
    tcp::acceptor acceptor(loops->at(c.accepted_on), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(loops->at(c.accepted_on));
    acceptor.accept(accepted);
    Stream stream(std::move(accepted));

    std::size_t ran_on = loops->size();
    std::thread::id ran_thread;
    PlayerRun run = [&](Stream& s) -> asio::awaitable<Result<void, std::string>> {
      ran_on = loops->index_of(s.get_executor());
      ran_thread = std::this_thread::get_id();
      co_await asio::async_write(s, asio::buffer(std::string_view("played")), asio::use_awaitable);
      co_return Result<void, std::string>{};
    };
    auto done = asio::co_spawn(loops->at(c.accepted_on), play_on_player_loop(loops, stream, run), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(static_cast<bool>(done.get()));
    EXPECT_EQ(ran_on, c.want);
    EXPECT_EQ(ran_thread, loop_thread[c.want]);
    std::string got(6, '\0');
    asio::read(client, asio::buffer(got));
    EXPECT_EQ(got, "played");
    // A moved connection is the player's alone: the stream it came on holds nothing more.
    EXPECT_EQ(stream.socket().is_open(), c.want == c.accepted_on);
    for (int i = 0; i < c.fill_first; ++i) loops->leave_player_loop(0);
  }
  // Every player that ended was uncounted: the first loop takes a full room again.
  for (int i = 0; i < fanout::kLoopRoom; ++i) EXPECT_EQ(loops->take_player_loop(), 0u);
  EXPECT_EQ(loops->take_player_loop(), 1u);
}

namespace {

// A client from a loopback address of its own, so that a test can hold a door from several.
struct SourceClient {
  SourceClient(const char* source, unsigned short port, int timeout_s = 10) : sock(ctx) {
    sock.open(boost::asio::ip::tcp::v4());
    sock.bind({boost::asio::ip::make_address(source), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{timeout_s, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(const std::string& data) {
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(data), ec);
    return !ec;
  }
  // What came until `needle` (or the end, a reset or the time-out).
  std::string read_until(const std::string& needle) {
    std::string acc;
    char buf[4096];
    while (acc.find(needle) == std::string::npos) {
      const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      acc.append(buf, static_cast<std::size_t>(n));
    }
    return acc;
  }
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket sock;
};

HttpServerSettings capped_settings(std::size_t cap) {
  HttpServerSettings settings;
  settings.threads = 1;
  settings.max_connections = cap;
  settings.max_connections_per_address = cap;
  settings.read_timeout = std::chrono::seconds(30);
  settings.idle_timeout = std::chrono::seconds(30);
  return settings;
}

}  // namespace

// A body still arriving holds its connection's place at a full door only for what its bytes earn:
// a body that stalls after its first byte keeps it for the grace of a request's start, then gives
// way to a newcomer of an address holding less; one arriving at a real upload's pace keeps it
// to the end and is answered.
TEST(Serving, ArrivingBodiesHoldTheirPlaceOnlyWhileTheyComeAtTheFloorRate) {
  constexpr std::size_t kCap = 3;
  LoopServer ts(capped_settings(kCap), {{"echo", echo_path_handler()}});
  ASSERT_TRUE(connect_when_listening(ts.port, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ask = [&](const char* source) {
    SourceClient c(source, ts.port, 3);
    c.send("GET /echo/new HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200");
  };
  {
    std::vector<std::unique_ptr<SourceClient>> stalled;
    for (std::size_t i = 0; i < kCap; ++i) {
      stalled.push_back(std::make_unique<SourceClient>("127.0.0.1", ts.port, 5));
      stalled.back()->send("POST /echo/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 25\r\n\r\nx");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Within their grace they are answering.
    EXPECT_FALSE(ask("127.0.0.2"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Past it, one of them makes room.
    EXPECT_TRUE(ask("127.0.0.2"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    // Bodies of 48 KiB sent at 8 KiB a second.
    constexpr std::size_t kBody = 48 * 1024;
    std::vector<std::unique_ptr<SourceClient>> uploads;
    for (std::size_t i = 0; i < kCap; ++i) {
      uploads.push_back(std::make_unique<SourceClient>("127.0.0.1", ts.port, 10));
      uploads.back()->send("POST /echo/up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    }
    int refused = 0;
    for (std::size_t sent = 0; sent < kBody; sent += 2048) {
      for (auto& u : uploads) u->send(std::string(2048, 'u'));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (sent % (16 * 1024) == 0 && sent >= 8 * 1024) refused += !ask("127.0.0.3");
    }
    EXPECT_EQ(refused, 2);
    for (auto& u : uploads) EXPECT_TRUE(u->read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));
  }
}
