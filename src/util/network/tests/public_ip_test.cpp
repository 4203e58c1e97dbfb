/*
 * Tests the judging of answers on plain strings first, then whole lookups over real loopback
 * sockets. In the socket tests any stub server uses blocking calls on its own thread, while the
 * lookup coroutines run on a separate client context. client.run() returns once they have
 * finished, so the futures are ready when read. The cache behind resolve_addresses lasts for the
 * whole process, so the test that counts requests needs to be the first in the process to fill it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "util/network/public_ip.hpp"

namespace ostrivel::util::network {
namespace {

TEST(PublicIp, AnswersAcceptedOrRefused) {
  struct Case {
    unsigned status;
    const char* content_type;
    std::string body;
    std::optional<std::string> accepted;
  };
  // The UTF-16 body needs its explicit length of 22 (11 characters of two bytes), as the embedded
  // zeros would otherwise end the string. \000 is written in full where a digit follows, since an
  // octal escape takes up to three digits. Accepted addresses come back as written, without being
  // normalised; a good address under status 429 or 503 is still refused.
  const Case cases[] = {
      {200, "text/plain", "203.0.113.7\n", "203.0.113.7"},
      {200, "", " \t2001:db8::1\r\n", "2001:db8::1"},
      {200, "text/plain", "\xE2\x80\x83" "203.0.113.7\xC2\xA0", "203.0.113.7"},  // em space, no-break space
      {200, "text/plain; charset=utf-16le", std::string("2\0000\0003\0.\0000\0.\0001\0001\0003\0.\0007\0", 22),
       "203.0.113.7"},
      {200, "text/plain", "\xEF\xBB\xBF" "198.51.100.1", "198.51.100.1"},
      {200, "text/plain; charset=x-unknown", "198.51.100.2", "198.51.100.2"},
      {200, "text/plain", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {429, "text/plain", "203.0.113.7", std::nullopt},
      {503, "text/plain", "203.0.113.7", std::nullopt},
      {200, "text/html", "<html><body>203.0.113.7</body></html>", std::nullopt},
      {200, "text/plain", "203.0.113.07", std::nullopt},
      {200, "text/plain", "[2001:db8::1]", std::nullopt},
      {200, "text/plain", "203.0.113.7:80", std::nullopt},
      {200, "text/plain", "fe80::1%eth0", std::nullopt},
      {200, "text/plain", "example.com", std::nullopt},
      {200, "text/plain", "", std::nullopt},
      {200, "application/json", "{\"ip\":\"203.0.113.7\"}", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accept_public_ip_answer(c.status, c.content_type, c.body), c.accepted) << c.body;
}

TEST(PublicIp, InvalidBytesBecomeReplacementCharacters) {
  // The byte 0xFF never occurs in UTF-8 and turns into U+FFFD, three bytes long. The b stands in a
  // literal of its own because it would extend the hex escape.
  EXPECT_EQ(decode_body_text("", "a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // 0xE9 alone is invalid UTF-8, so this result shows that the charset label was followed.
  EXPECT_EQ(decode_body_text("text/plain; charset=iso-8859-1", "\xE9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 x \xE2\x80\xA8"), "x");
}

TEST(PublicIp, UrlSettingFromEnvironment) {
  ::setenv("OSTRIVEL_PUBLIC_IP_URLS", "", 1);
  // Set but empty switches the lookup off, unlike unset, which selects the four built-in services
  // below.
  EXPECT_TRUE(public_ip_urls_from_env().empty());
  ::setenv("OSTRIVEL_PUBLIC_IP_URLS", "http://127.0.0.1:1/a, http://127.0.0.1:2/b", 1);
  // The comma and the blank after it are two separators; the empty piece between them is dropped.
  EXPECT_EQ(public_ip_urls_from_env(), (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
  ::unsetenv("OSTRIVEL_PUBLIC_IP_URLS");
  EXPECT_EQ(public_ip_urls_from_env().size(), 4u);
}

// A loopback stub that answers each connection with the next canned reply.
TEST(PublicIp, LookupSkipsBadServicesInOrder) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port. The constructor already listens, so a client that
  // connects before the thread reaches accept is queued, not refused.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // In order: a valid address under a bad status, a good status without an address, and an address
  // split over two chunks ("203.0" and ".113.7\n") whose newline has to be trimmed.
  const std::vector<std::string> replies = {
      "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.9",
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html>hi</html>",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n203.0\r\n7\r\n.113.7\n\r\n0\r\n\r\n",
  };
  // Serves exactly three connections. A lookup that stopped sooner would leave this thread in
  // accept and the join below waiting.
  std::thread server([&] {
    for (const auto& r : replies) {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      char buf[2048];
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      asio::write(s, asio::buffer(r), ec);
    }
  });
  asio::io_context client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/ip";
  // The third answer is valid and ends the lookup before the fourth URL has its turn.
  auto fut = asio::co_spawn(client, detect_public_ip({base, base, base, "http://127.0.0.1:1/never"}), asio::use_future);
  client.run();
  EXPECT_EQ(fut.get(), "203.0.113.7");
  server.join();
}

TEST(PublicIp, TimeLimitEndsASilentService) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Nothing ever calls accept: the system completes the connection from the listen queue, so the
  // client connects, sends its request and then waits for a reply that never comes.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::io_context client;
  auto start = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(
      client, detect_public_ip({"http://127.0.0.1:" + std::to_string(port) + "/"}, std::chrono::milliseconds(200)),
      asio::use_future);
  client.run();
  EXPECT_EQ(fut.get(), "");
  // Generous compared with the 200 ms limit, yet below the default of 5 s, so it also shows that
  // the limit passed in is the one used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}


// Lookups that arrive while one runs wait for its answer: ten callers send one request out.
TEST(PublicIp, ConcurrentLookupsShareOneRequest) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Written by the server thread, and read here only after the join.
  std::atomic<int> requests{0};
  std::thread server([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    requests.fetch_add(1);
    char buf[2048];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    // Holds the answer back while the other nine callers arrive. It outlasts the 100 ms wait in
    // resolve_addresses, so waiters wake up, find the lookup still running and have to wait again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.5")), ec);
    // Anything more that arrives is counted, and refused.
    acceptor.non_blocking(true);
    // Polls for about 200 ms after the answer, so that a late second request is still counted;
    // with nothing waiting, accept returns at once with ec set.
    for (int i = 0; i < 20; ++i) {
      asio::ip::tcp::socket more(io);
      acceptor.accept(more, ec);
      if (!ec) requests.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  asio::io_context client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ip";
  std::vector<std::future<HostAddresses>> found;
  for (int i = 0; i < 10; ++i)
    found.push_back(asio::co_spawn(client, resolve_addresses([] { return std::string("192.0.2.1"); }, {url}),
                                   asio::use_future));
  client.run();
  // The caller that did the lookup and the nine that waited must all receive the same address.
  for (auto& f : found) EXPECT_EQ(f.get().public_ip, "203.0.113.5");
  server.join();
  EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace ostrivel::util::network
