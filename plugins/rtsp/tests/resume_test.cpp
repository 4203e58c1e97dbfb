// A session that plays, pauses and plays again, or outlives its stream's publisher: what its
// player is sent goes on (sequence numbers, RTP time) and starts each run with the parameter sets.
#include <gtest/gtest.h>

#include <poll.h>

#include <map>
#include <memory>
#include <regex>

#include "loop_support.hpp"
#include "source_support.hpp"

namespace rtsp_test {
namespace {

// One thing the server sent on the connection: a reply, or an interleaved packet.
struct Item {
  bool reply = false;
  std::string text;
  uint8_t channel = 0;
  std::vector<uint8_t> pkt;
  uint16_t seq() const { return static_cast<uint16_t>((pkt[2] << 8) | pkt[3]); }
  uint32_t ts() const {
    return (uint32_t{pkt[4]} << 24) | (uint32_t{pkt[5]} << 16) | (uint32_t{pkt[6]} << 8) | pkt[7];
  }
  uint8_t first_payload_byte() const { return pkt[12]; }
};

std::optional<Item> next_item(Peer& p, int timeout_ms = 3000) {
  pollfd ready{p.s.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
  uint8_t h[4];
  boost::system::error_code ec;
  if (asio::read(p.s, asio::buffer(h, 1), ec) != 1) return std::nullopt;
  Item it;
  if (h[0] == '$') {
    asio::read(p.s, asio::buffer(h + 1, 3), ec);
    it.channel = h[1];
    it.pkt.resize((h[2] << 8) | h[3]);
    asio::read(p.s, asio::buffer(it.pkt), ec);
    if (ec) return std::nullopt;
    return it;
  }
  it.reply = true;
  it.text = std::string(1, static_cast<char>(h[0])) + p.reply();
  return it;
}

std::vector<Item> take(Peer& p, int n) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) {
    auto it = next_item(p);
    if (!it) {
      ADD_FAILURE() << "the connection went quiet after " << i << " items";
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// The items up to and including the reply with this CSeq.
std::vector<Item> until_reply(Peer& p, int cseq) {
  std::vector<Item> out;
  while (auto it = next_item(p)) {
    out.push_back(*it);
    if (it->reply && it->text.find("CSeq: " + std::to_string(cseq) + "\r\n") != std::string::npos) return out;
  }
  ADD_FAILURE() << "no reply with CSeq " << cseq;
  return out;
}

// The RTP-Info seq and rtptime of each track URL of a PLAY reply.
std::map<std::string, std::pair<uint32_t, uint32_t>> rtp_info(const std::string& reply) {
  std::map<std::string, std::pair<uint32_t, uint32_t>> out;
  const std::regex entry("url=([^;,\\r]+);seq=(\\d+);rtptime=(\\d+)");
  for (std::sregex_iterator i(reply.begin(), reply.end(), entry), end; i != end; ++i)
    out[(*i)[1]] = {static_cast<uint32_t>(std::stoul((*i)[2])), static_cast<uint32_t>(std::stoul((*i)[3]))};
  return out;
}

// What one track's packets so far were: the last number and RTP time.
struct Last {
  bool any = false;
  uint16_t seq = 0;
  uint32_t ts = 0;
};

void note(std::map<uint8_t, Last>& last, const std::vector<Item>& items) {
  for (const auto& it : items) {
    if (it.reply || (it.channel != 0 && it.channel != 2) || it.pkt.size() < 13) continue;
    auto& l = last[it.channel];
    if (l.any) {
      EXPECT_EQ(static_cast<uint16_t>(l.seq + 1), it.seq()) << "channel " << int(it.channel);
    }
    l = {true, it.seq(), it.ts()};
  }
}

const std::string kVideo = "rtsp://127.0.0.1/live/resume/trackID=0";
const std::string kAudio = "rtsp://127.0.0.1/live/resume/trackID=1";

void set_up(Peer& p) {
  p.send("DESCRIBE rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP " + kVideo + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP " + kAudio + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
}

// After a PLAY reply: each track's first packet goes on from the last one sent before (its
// number the one RTP-Info named, its RTP time later), and the video starts with SPS and PPS.
void check_resumed(Peer& p, const std::string& play, std::map<uint8_t, Last>& last, const char* what) {
  const auto info = rtp_info(play);
  ASSERT_EQ(info.size(), 2u) << what << ": " << play;
  std::map<uint8_t, std::vector<Item>> firsts;
  for (int i = 0; i < 400 && (firsts[0].size() < 3 || firsts[2].empty()); ++i) {
    auto it = next_item(p);
    ASSERT_TRUE(it) << what;
    if (!it->reply && (it->channel == 0 || it->channel == 2) && it->pkt.size() >= 13) firsts[it->channel].push_back(*it);
  }
  for (const auto& [channel, url] : {std::pair<uint8_t, std::string>{0, kVideo}, {2, kAudio}}) {
    const auto& first = firsts[channel].front();
    EXPECT_EQ(info.at(url).first, first.seq()) << what << ": channel " << int(channel);
    EXPECT_EQ(first.seq(), static_cast<uint16_t>(last[channel].seq + 1)) << what << ": channel " << int(channel);
    EXPECT_GT(static_cast<int32_t>(first.ts() - last[channel].ts), 0)
        << what << ": channel " << int(channel) << " RTP time " << first.ts() << " after " << last[channel].ts;
  }
  EXPECT_EQ(firsts[0][0].first_payload_byte(), 0x67) << what;
  EXPECT_EQ(firsts[0][1].first_payload_byte(), 0x68) << what;
  note(last, firsts[0]);
  note(last, firsts[2]);
}

TEST(RtspResume, APlayAfterPauseGoesOnFromTheNextSequenceNumberAndRtpTime) {
  Loop loop;
  Source src(*loop.mgr, "live/resume", true);
  Peer p(loop.port, 5000);
  set_up(p);
  std::map<uint8_t, Last> last;
  uint32_t rtptime = 0;
  for (int round = 0; round < 3; ++round) {
    const int play = 10 + round * 2;
    p.send("PLAY rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: " + std::to_string(play) + "\r\n\r\n");
    auto items = until_reply(p, play);
    ASSERT_FALSE(items.empty());
    const std::string reply = items.back().text;
    const auto info = rtp_info(reply);
    ASSERT_EQ(info.count(kVideo), 1u) << reply;
    // Where RTP time 0 of the session lies does not move.
    if (round == 0) {
      EXPECT_EQ(info.at(kVideo).first, 0u) << reply;
      EXPECT_EQ(info.at(kAudio).first, 0u) << reply;
      rtptime = info.at(kVideo).second;
      note(last, take(p, 60));
    } else {
      EXPECT_EQ(info.at(kVideo).second, rtptime) << reply;
      check_resumed(p, reply, last, round == 1 ? "first resume" : "second resume");
      note(last, take(p, 30));
    }
    // Paused within the key frame interval: the next run starts again at a key frame already
    // sent, and must not repeat its time.
    std::this_thread::sleep_for(300ms);
    p.send("PAUSE rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: " + std::to_string(play + 1) + "\r\n\r\n");
    note(last, until_reply(p, play + 1));
    // Nothing of the run comes after its PAUSE is answered.
    while (auto it = next_item(p, 300)) ADD_FAILURE() << "sent while paused: channel " << int(it->channel);
  }
}

// The publisher goes; the session reads its requests again (BYE told the player of the end), and
// a PLAY plays the next publisher, whose times start again at 0, on the session's own clock.
TEST(RtspResume, ASessionOutlivesItsPublisherAndPlaysTheNextOneOnItsOwnClock) {
  Loop loop;
  auto src = std::make_unique<Source>(*loop.mgr, "live/resume", true);
  Peer p(loop.port, 5000);
  set_up(p);
  std::map<uint8_t, Last> last;
  p.send("PLAY rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: 10\r\n\r\n");
  (void)until_reply(p, 10);
  std::this_thread::sleep_for(1500ms);  // a publisher whose times are past those of the next one
  src.reset();
  ASSERT_TRUE(loop.mgr->unpublish("live/resume"));
  bool bye = false;
  std::vector<Item> run;
  while (auto it = next_item(p, 1000)) {
    if (!it->reply && (it->channel == 1 || it->channel == 3)) {
      // A compound RTCP packet: its BYE (203) after the report.
      for (std::size_t at = 0; at + 4 <= it->pkt.size(); at += 4 * (((it->pkt[at + 2] << 8) | it->pkt[at + 3]) + 1))
        bye = bye || it->pkt[at + 1] == 203;
    }
    run.push_back(*it);
  }
  note(last, run);
  EXPECT_TRUE(bye);
  // Well past the end, the session still answers.
  std::this_thread::sleep_for(1000ms);
  p.send("OPTIONS rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: 11\r\n\r\n");
  const auto options = until_reply(p, 11);
  ASSERT_FALSE(options.empty());
  EXPECT_NE(options.back().text.find("200 OK"), std::string::npos);
  src = std::make_unique<Source>(*loop.mgr, "live/resume", true);
  p.send("PLAY rtsp://127.0.0.1/live/resume RTSP/1.0\r\nCSeq: 12\r\n\r\n");
  auto items = until_reply(p, 12);
  ASSERT_FALSE(items.empty());
  ASSERT_NE(items.back().text.find("200 OK"), std::string::npos) << items.back().text;
  check_resumed(p, items.back().text, last, "the next publisher");
}

}  // namespace
}  // namespace rtsp_test
