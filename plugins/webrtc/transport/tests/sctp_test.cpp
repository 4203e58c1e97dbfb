/*
 * Checks data channels over SCTP: first the encoding of the message that opens a channel, then two
 * associations in one process whose outgoing packets go straight into the other's receive(). A
 * Pair owns the event loop and both ends; start() brings them up and run_until() turns the loop
 * until a condition holds. A Log turns a channel's events into strings, so whole histories can be
 * compared. The last tests replace the client with an association that takes odd ids, so both
 * sides claim the same stream.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/sctp.hpp"

namespace {

namespace asio = boost::asio;
using namespace plugin_webrtc::transport;
using Kind = DataChannel::EventKind;

TEST(Dcep, OpenMessagesRoundTripAndBadOnesAreRefused) {
  struct Case {
    DataChannelOptions o;
    std::uint8_t type;
  };
  // The type byte has 0x80 for unordered, combined with 0x01 for a retransmit limit or 0x02 for a
  // lifetime. Ordered without limits is thus 0x00, unordered with 3 retransmits 0x81, and ordered
  // with 500 ms 0x02.
  DataChannelOptions reliable;
  reliable.label = "ostrivel";
  DataChannelOptions rexmit;
  rexmit.label = "chat";
  rexmit.protocol = "json";
  rexmit.ordered = false;
  rexmit.max_retransmits = 3;
  DataChannelOptions timed;
  timed.label = "";
  timed.max_packet_life_time_ms = 500;
  for (const auto& c : {Case{reliable, 0x00}, Case{rexmit, 0x81}, Case{timed, 0x02}}) {
    std::string m = encode_dcep_open(c.o);
    // A fixed 12-byte header comes before the two names, so `chat` with `json` makes 20 bytes.
    ASSERT_EQ(m.size(), 12 + c.o.label.size() + c.o.protocol.size());
    EXPECT_EQ(static_cast<std::uint8_t>(m[0]), kDcepOpen);
    EXPECT_EQ(static_cast<std::uint8_t>(m[1]), c.type);
    auto back = parse_dcep_open(m);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->label, c.o.label);
    EXPECT_EQ(back->protocol, c.o.protocol);
    EXPECT_EQ(back->ordered, c.o.ordered);
    EXPECT_EQ(back->max_retransmits, c.o.max_retransmits);
    EXPECT_EQ(back->max_packet_life_time_ms, c.o.max_packet_life_time_ms);
  }
  std::string good = encode_dcep_open(rexmit);
  std::string bad_type = good;
  bad_type[1] = 0x05;
  DataChannelOptions long_label = rexmit, long_protocol = rexmit, longest = rexmit;
  long_label.label.assign(kMaxDataChannelName + 1, 'l');
  long_protocol.protocol.assign(kMaxDataChannelName + 1, 'p');
  longest.label.assign(kMaxDataChannelName, 'l');
  longest.protocol.assign(kMaxDataChannelName, 'p');
  EXPECT_TRUE(parse_dcep_open(encode_dcep_open(longest)));
  // In turn: one byte short of the header, a protocol missing its last byte, an unknown channel
  // type, a first byte that is not an open message, then a label and a protocol one byte over the
  // limit.
  for (const std::string& m : {good.substr(0, 11), good.substr(0, good.size() - 1), bad_type, std::string(12, '\x02'),
                               encode_dcep_open(long_label), encode_dcep_open(long_protocol)})
    EXPECT_FALSE(parse_dcep_open(m)) << m.size();
}

// Two associations wired back to back through one event loop, as the two ends of a DTLS pair.
struct Pair {
  asio::io_context io;
  std::shared_ptr<SctpAssociation> client, server;
  bool cut = false;  // drops every packet, as a dead path would

  Pair() {
    // The handlers look up the far end when a packet is sent, because the client is made before
    // the server exists. They point into this Pair, so it must not be copied or moved, and they
    // lock weak references so that the two associations do not keep each other alive.
    std::weak_ptr<SctpAssociation>* to_server = &server_weak;
    std::weak_ptr<SctpAssociation>* to_client = &client_weak;
    client = *SctpAssociation::create(io.get_executor(), true, [this, to_server](std::string_view p) {
      if (auto s = to_server->lock(); s && !cut) s->receive(p);
    });
    server = *SctpAssociation::create(io.get_executor(), false, [this, to_client](std::string_view p) {
      if (auto c = to_client->lock(); c && !cut) c->receive(p);
    });
    client_weak = client;
    server_weak = server;
  }
  void start() {
    ASSERT_TRUE(client->start(5000, 5000));
    ASSERT_TRUE(server->start(5000, 5000));
  }
  // The condition is tested before the deadline, so one met in the last slice still counts.
  // restart() lets the loop run again after run_for() has used up its work.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(5));
      io.restart();
    }
    return true;
  }
  std::weak_ptr<SctpAssociation> client_weak, server_weak;
};

struct Log {
  std::vector<std::string> entries;  // "open", "msg:<bytes>", "closed"
  // The handler keeps this Log's address, so the Log must stay in place while the channel can
  // still report events.
  void attach(DataChannel& ch) {
    ch.on_event([this](const DataChannel::Event& e) {
      entries.push_back(e.kind == Kind::Open ? "open" : e.kind == Kind::Closed ? "closed" : "msg:" + e.data);
    });
  }
  bool has(const std::string& e) const { return std::find(entries.begin(), entries.end(), e) != entries.end(); }
};

TEST(SctpAssociation, ChannelsOpenBothWaysCarryMessagesAndCloseOneByOne) {
  Pair p;
  std::vector<std::shared_ptr<DataChannel>> at_client, at_server;
  // A map keeps its elements in place as others are added, which the address held by Log::attach()
  // needs.
  std::map<std::string, Log> client_logs, server_logs;
  p.client->on_remote_channel([&](std::shared_ptr<DataChannel> ch) {
    client_logs[std::string(ch->label())].attach(*ch);
    at_client.push_back(ch);
  });
  p.server->on_remote_channel([&](std::shared_ptr<DataChannel> ch) {
    server_logs[std::string(ch->label())].attach(*ch);
    at_server.push_back(ch);
  });
  // The server's channel is made before the association is up; it is announced once it is.
  DataChannelOptions o;
  o.label = "ostrivel";
  auto ours = p.server->create_channel(o);
  ASSERT_TRUE(ours);
  EXPECT_EQ((*ours)->id(), 1);  // the DTLS server's ids are odd
  EXPECT_FALSE((*ours)->send("too early", false));
  Log ours_log;
  ours_log.attach(**ours);
  p.start();
  ASSERT_TRUE(p.run_until([&] { return at_client.size() == 1 && ours_log.has("open"); }));
  EXPECT_EQ(at_client[0]->label(), "ostrivel");
  EXPECT_EQ(at_client[0]->id(), 1);

  // Two channels from the client: even ids, each announced with its own label.
  DataChannelOptions chat;
  chat.label = "chat";
  chat.protocol = "text";
  DataChannelOptions fast;
  fast.label = "fast";
  fast.ordered = false;
  fast.max_retransmits = 0;
  auto c1 = p.client->create_channel(chat);
  auto c2 = p.client->create_channel(fast);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ((*c1)->id(), 0);
  EXPECT_EQ((*c2)->id(), 2);
  ASSERT_TRUE(p.run_until([&] { return at_server.size() == 2; }));

  // Messages both ways, in order, text, binary, empty and one that needs many SCTP packets.
  std::string big(100000, 'x');
  // A different last byte makes a lost or misplaced tail show in the comparison.
  big[99999] = 'y';
  ASSERT_TRUE((*c1)->send("hello", false));
  ASSERT_TRUE((*c1)->send("", true));
  ASSERT_TRUE((*c1)->send(big, true));
  ASSERT_TRUE((*ours)->send("from server", false));
  EXPECT_FALSE((*ours)->send(std::string(kMaxDataChannelMessage + 1, 'z'), true));
  ASSERT_TRUE(p.run_until([&] { return server_logs["chat"].entries.size() >= 4 && client_logs["ostrivel"].entries.size() >= 2; }));
  // The empty message appears as a bare `msg:`, which shows it was delivered rather than dropped.
  EXPECT_EQ(server_logs["chat"].entries, (std::vector<std::string>{"open", "msg:hello", "msg:", "msg:" + big}));
  EXPECT_EQ(client_logs["ostrivel"].entries, (std::vector<std::string>{"open", "msg:from server"}));

  // Closing one channel closes it on both sides, once; the others go on.
  (*c1)->close();
  ASSERT_TRUE(p.run_until([&] { return server_logs["chat"].has("closed"); }));
  EXPECT_FALSE((*c1)->send("after close", false));
  ASSERT_TRUE((*c2)->send("still here", true));
  ASSERT_TRUE(p.run_until([&] { return server_logs["fast"].has("msg:still here"); }));
  // Counted after more traffic has gone round, so a second report of the close has had time to
  // appear.
  EXPECT_EQ(std::count(server_logs["chat"].entries.begin(), server_logs["chat"].entries.end(), "closed"), 1);
  EXPECT_FALSE(server_logs["fast"].has("closed"));

  // Closing the association ends every channel on this side.
  p.server->close();
  ASSERT_TRUE(p.run_until([&] { return ours_log.has("closed") && server_logs["fast"].has("closed"); }));
  EXPECT_FALSE((*ours)->send("gone", false));
  EXPECT_FALSE(p.server->create_channel(o));
}

TEST(SctpAssociation, EventsBeforeAListenerAreKeptInOrder) {
  Pair p;
  std::shared_ptr<DataChannel> remote;
  p.server->on_remote_channel([&](std::shared_ptr<DataChannel> ch) { remote = ch; });  // no listener yet
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.client->established() && p.server->established(); }));
  DataChannelOptions o;
  o.label = "late";
  auto ch = p.client->create_channel(o);
  ASSERT_TRUE(ch);
  // The loop has not turned since the channel was made, so these sends are accepted without
  // waiting for the far side to answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*ch)->send(std::to_string(i), false));
  ASSERT_TRUE(p.run_until([&] { return remote != nullptr; }));
  // The condition never holds, so this simply turns the loop for 200 ms to let the messages arrive
  // while `remote` has no listener. The false result is expected and ignored.
  p.run_until([] { return false; }, std::chrono::milliseconds(200));
  Log log;
  log.attach(*remote);
  ASSERT_TRUE(p.run_until([&] { return log.entries.size() == 4; }));
  EXPECT_EQ(log.entries, (std::vector<std::string>{"open", "msg:0", "msg:1", "msg:2"}));
}

// A peer that takes the same id parity as ours (by ICE role) and opens first: our channel, not yet
// announced, steps aside to the next free id instead of opening the peer's stream a second time.
TEST(SctpAssociation, OurUnannouncedChannelGivesWayToThePeersOpen) {
  Pair p;
  auto odd_peer = *SctpAssociation::create(p.io.get_executor(), false, [&p](std::string_view d) {
    if (auto s = p.server_weak.lock()) s->receive(d);
  });
  // Both references are replaced: p.start() goes through `client`, while the server's packets are
  // delivered through `client_weak`. Created with false like the server, this end also takes odd
  // ids.
  p.client = odd_peer;
  p.client_weak = odd_peer;
  std::vector<std::shared_ptr<DataChannel>> at_peer, at_server;
  odd_peer->on_remote_channel([&](std::shared_ptr<DataChannel> ch) { at_peer.push_back(ch); });
  p.server->on_remote_channel([&](std::shared_ptr<DataChannel> ch) { at_server.push_back(ch); });
  DataChannelOptions o;
  o.label = "ostrivel";
  auto ours = p.server->create_channel(o);
  ASSERT_TRUE(ours);
  EXPECT_EQ((*ours)->id(), 1);
  p.start();
  // Waits for the peer's side alone and opens its channel before the loop turns again, so that
  // open can go out while ours is unannounced.
  ASSERT_TRUE(p.run_until([&] { return odd_peer->established(); }));
  o.label = "peer";
  auto theirs = odd_peer->create_channel(o);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->id(), 1);
  ASSERT_TRUE(p.run_until([&] { return at_server.size() == 1 && at_peer.size() == 1; }));
  EXPECT_EQ(at_server[0]->label(), "peer");
  EXPECT_EQ(at_server[0]->id(), 1);
  EXPECT_EQ(at_peer[0]->label(), "ostrivel");
  EXPECT_EQ(at_peer[0]->id(), 3);
  // The handle already held changes its id from 1 to 3, so an id read before the channel opens may
  // not last.
  EXPECT_EQ((*ours)->id(), 3);
  Log got;
  got.attach(*at_peer[0]);
  ASSERT_TRUE((*ours)->send("on the moved stream", false));
  ASSERT_TRUE(p.run_until([&] { return got.has("msg:on the moved stream"); }));
}

// A peer that opens channel after channel where ours would go moves it each time; the log tells
// the first move only.
TEST(SctpAssociation, OurChannelMovedManyTimesIsToldOnce) {
  ostrivel::testing::LogCapture logs;
  Pair p;
  auto odd_peer = *SctpAssociation::create(p.io.get_executor(), false, [&p](std::string_view d) {
    if (auto s = p.server_weak.lock()) s->receive(d);
  });
  p.client = odd_peer;
  p.client_weak = odd_peer;
  std::vector<std::shared_ptr<DataChannel>> at_server;
  p.server->on_remote_channel([&](std::shared_ptr<DataChannel> ch) { at_server.push_back(ch); });
  DataChannelOptions o;
  o.label = "ostrivel";
  auto ours = p.server->create_channel(o);
  ASSERT_TRUE(ours);
  p.start();
  ASSERT_TRUE(p.run_until([&] { return odd_peer->established(); }));
  std::vector<std::shared_ptr<DataChannel>> theirs;
  // All 20 are made without turning the loop. Index i takes id 2i + 1, so they fill the odd ids 1
  // to 39 and leave 41 as the lowest one free for ours.
  for (int i = 0; i < 20; ++i) {
    o.label = "peer" + std::to_string(i);
    auto ch = odd_peer->create_channel(o);
    ASSERT_TRUE(ch);
    theirs.push_back(*ch);
  }
  ASSERT_TRUE(p.run_until([&] { return at_server.size() == 20; }));
  // A channel left without an id counts as 0 and fails here.
  EXPECT_GE((*ours)->id().value_or(0), 41);  // moved past every one of the peer's
  EXPECT_LE(logs.count("moves from stream"), 1u);
}

}  // namespace
