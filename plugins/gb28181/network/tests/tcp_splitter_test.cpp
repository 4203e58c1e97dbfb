#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcp_splitter.hpp"

using plugin_gb28181::network::TcpSplitter;

TEST(TcpSplitter, Table) {
  const std::string a = "MESSAGE sip:a SIP/2.0\r\nContent-Length: 3\r\n\r\nabc";
  const std::string b = "BYE sip:b SIP/2.0\r\nl: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    std::vector<std::vector<std::string>> expect;  // messages after each feed
  };
  const Case cases[] = {
      {"two in one write", {a + b}, {{a, b}}},
      {"split over three writes", {a.substr(0, 10), a.substr(10, 25), a.substr(35) + b}, {{}, {}, {a, b}}},
      {"marker split across writes", {"X\r\n\r", "\nY"}, {{}, {"X\r\n\r\n"}}},
      {"first length wins", {"A\r\nContent-Length: 5\r\nl: 9\r\n\r\n12345"}, {{"A\r\nContent-Length: 5\r\nl: 9\r\n\r\n12345"}}},
      {"upper-case header", {"A\r\nCONTENT-LENGTH:3\r\n\r\nxyzB"}, {{"A\r\nCONTENT-LENGTH:3\r\n\r\nxyz"}}},
      {"no length", {"A\r\n\r\nB\r\n\r\n"}, {{"A\r\n\r\n", "B\r\n\r\n"}}},
      {"lone keepalive", {"\r\n\r\n"}, {{"\r\n\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSplitter s;
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      auto out = s.feed(c.feeds[i]);
      EXPECT_FALSE(out.overflow);
      EXPECT_EQ(out.messages, c.expect[i]) << "feed " << i;
    }
  }
}

TEST(TcpSplitter, OverflowClosesInsteadOfResyncing) {
  TcpSplitter s;
  std::string chunk(4096, 'x');
  bool overflow = false;
  for (std::size_t sent = 0; sent <= TcpSplitter::kLimit + 4096 && !overflow; sent += chunk.size()) {
    overflow = s.feed(chunk).overflow;
  }
  EXPECT_TRUE(overflow);
  EXPECT_EQ(s.buffered(), 0u);
  // Later bytes are not taken as a fresh message start.
  EXPECT_TRUE(s.feed("BYE sip:b SIP/2.0\r\n\r\n").overflow);

  TcpSplitter big;
  auto out = big.feed("MESSAGE sip:a SIP/2.0\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_TRUE(out.overflow);
  EXPECT_TRUE(out.messages.empty());
}

// A message with a body, cut into a head read and a tail read at every byte: both messages that
// follow come back whole and in order, whatever the split point (the body once stayed buffered and
// swallowed the rest of the connection).
TEST(TcpSplitter, EverySplitPointOfAMessageWithABody) {
  const std::string body(300, 'c');
  const std::string first = "MESSAGE sip:a SIP/2.0\r\nContent-Length: 300\r\n\r\n" + body;
  const std::string second = "MESSAGE sip:b SIP/2.0\r\nl: 4\r\n\r\n\r\n\r\n";
  const std::string third = "BYE sip:c SIP/2.0\r\n\r\n";
  const std::string stream = first + second + third;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    TcpSplitter s;
    auto head = s.feed(std::string_view(stream).substr(0, cut));
    auto tail = s.feed(std::string_view(stream).substr(cut));
    EXPECT_FALSE(head.overflow || tail.overflow);
    std::vector<std::string> got = head.messages;
    got.insert(got.end(), tail.messages.begin(), tail.messages.end());
    ASSERT_EQ(got, (std::vector<std::string>{first, second, third}));
    EXPECT_EQ(s.buffered(), 0u);
  }
  // And a body trickling in one byte per read.
  TcpSplitter s;
  std::vector<std::string> got;
  for (char c : stream) {
    auto out = s.feed(std::string_view(&c, 1));
    got.insert(got.end(), out.messages.begin(), out.messages.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{first, second, third}));
}

// A Content-Length that is not one decimal number in range leaves the message's end unknown: the
// head comes back for a 400, nothing is taken as a message, and the stream stays failed.
TEST(TcpSplitter, UnreadableContentLengthFailsTheStream) {
  for (const char* value : {"-1", "18446744073709551620", "abc", "", "1e3", "12 34"}) {
    SCOPED_TRACE(value);
    TcpSplitter s;
    const std::string head = std::string("REGISTER sip:a SIP/2.0\r\nCall-ID: x\r\nContent-Length: ") + value + "\r\n\r\n";
    auto out = s.feed(head + "0123456789");
    EXPECT_TRUE(out.overflow);
    EXPECT_TRUE(out.messages.empty());
    ASSERT_TRUE(out.unreadable_length);
    EXPECT_EQ(*out.unreadable_length, head);
    EXPECT_TRUE(s.feed("BYE sip:b SIP/2.0\r\n\r\n").overflow);
  }
  // A readable compact form after the bad value does not make up for it.
  TcpSplitter c;
  EXPECT_TRUE(c.feed("A\r\nContent-Length: abc\r\nl: 4\r\n\r\nwxyz").unreadable_length);
  // A message before the bad one is still delivered.
  TcpSplitter s;
  auto out = s.feed("BYE sip:b SIP/2.0\r\nContent-Length: 0\r\n\r\nMESSAGE sip:a SIP/2.0\r\nl: x\r\n\r\n");
  EXPECT_EQ(out.messages.size(), 1u);
  EXPECT_TRUE(out.unreadable_length);
}
