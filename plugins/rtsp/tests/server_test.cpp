// The server through its sockets: limits, time-outs, SETUP rules and what DESCRIBE describes.
#include <gtest/gtest.h>

#include <poll.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "loop_support.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "source_support.hpp"

namespace rtsp_test {
namespace {

TEST(RtspServer, OptionsListsTheMethods) {
  Loop loop;
  Peer p(loop.port);
  p.send("OPTIONS rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  auto r = p.reply();
  EXPECT_NE(r.find("RTSP/1.0 200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find("CSeq: 2\r\n"), std::string::npos);
  EXPECT_NE(r.find("Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Session"), std::string::npos);
}

TEST(RtspServer, OversizedRequestsAreRefusedWith413) {
  Loop loop;
  for (const std::string& req :
       {std::string("ANNOUNCE rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n"),
        "OPTIONS rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: 1\r\nX-Filler: " + std::string(40000, 'a')}) {
    Peer p(loop.port);
    p.send(req);
    auto r = p.reply();
    EXPECT_EQ(r.rfind("RTSP/1.0 413", 0), 0u) << r.substr(0, 80);
    EXPECT_TRUE(p.closed_by_server());
  }
}

// A request whose Content-Length cannot be read is refused with 400 and the connection closed:
// what follows it can not be told apart from the next request.
TEST(RtspServer, InvalidContentLengthIsRefusedAndTheConnectionClosed) {
  Loop loop;
  const std::string body = "v=0\r\n";
  struct Case {
    std::string fields;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"Content-Length: 0\r\n", true},
                                         {"Content-Length: 5\r\n", true},
                                         {"Content-Length: -1\r\n", false},
                                         {"Content-Length: 18446744073709551617\r\n", false},
                                         {"Content-Length: 5, 6\r\n", false},
                                         {"Content-Length: +5\r\n", false},
                                         {"Content-Length: 5x\r\n", false},
                                         {"Content-Length: \r\n", false},
                                         {"Content-Length: 5\r\nContent-Length: 6\r\n", false}}) {
    Peer p(loop.port);
    const bool with_body = c.fields != "Content-Length: 0\r\n";
    p.send("ANNOUNCE rtsp://127.0.0.1/live/cl RTSP/1.0\r\nCSeq: 3\r\nContent-Type: application/sdp\r\n" + c.fields +
           "\r\n" + (with_body ? body : ""));
    const auto r = p.reply();
    if (c.valid) {
      EXPECT_EQ(r.rfind("RTSP/1.0 200 OK", 0), 0u) << c.fields << r;
      // The connection goes on with the next request.
      p.send("OPTIONS rtsp://127.0.0.1/live/cl RTSP/1.0\r\nCSeq: 4\r\n\r\n");
      EXPECT_NE(p.reply().find("CSeq: 4"), std::string::npos) << c.fields;
    } else {
      EXPECT_EQ(r.rfind("RTSP/1.0 400 Bad Request", 0), 0u) << c.fields << r;
      EXPECT_NE(r.find("CSeq: 3\r\n"), std::string::npos) << c.fields << r;
      EXPECT_EQ(r.find("Session"), std::string::npos) << c.fields << r;
      EXPECT_TRUE(p.closed_by_server()) << c.fields;
    }
  }
}

TEST(RtspServer, SilentConnectionsAreClosedAndTheirUdpPortsReleased) {
  Loop loop(1);
  Peer p(loop.port, 5000);
  p.send("SETUP rtsp://127.0.0.1/live/x/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
         "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
  auto r = p.reply();
  ASSERT_NE(r.find("RTSP/1.0 200 OK"), std::string::npos) << r;
  auto sp = r.find("server_port=");
  ASSERT_NE(sp, std::string::npos);
  const uint16_t port = static_cast<uint16_t>(std::stoi(r.substr(sp + 12)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The server's UDP ports, RTP and RTCP, can be bound again: the session gave them back.
  asio::io_context io;
  for (const uint16_t at : {port, static_cast<uint16_t>(port + 1)}) {
    boost::system::error_code ec;
    for (int i = 0; i < 20; ++i) {
      asio::ip::udp::socket u(io);
      u.open(asio::ip::udp::v4());
      u.bind({asio::ip::udp::v4(), at}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(ec) << ec.message() << " port " << at;
  }
}

TEST(RtspServer, RecordOverUdpIsRefusedAndInterleavedAccepted) {
  Loop loop;
  Peer p(loop.port);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=control:streamid=0\r\n";
  p.send("ANNOUNCE rtsp://127.0.0.1/live/in RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  EXPECT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/in/streamid=0 RTSP/1.0\r\nCSeq: 2\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=6000-6001;mode=record\r\n\r\n");
  EXPECT_NE(p.reply().find("RTSP/1.0 461 Unsupported Transport"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/in/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
  auto r = p.reply();
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos);
}

struct DescribeCase {
  const char* name;
  codec::VideoCodec video;
  std::optional<codec::AudioCodecConfig> audio;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(RtspServer, DescribeNamesWhatTheStreamCarries) {
  codec::AudioCodecConfig aac;
  aac.codec = codec::AudioCodec::AAC;
  aac.sample_rate = 48000;
  aac.channels = 2;
  aac.record = codec::Bytes(std::vector<uint8_t>{0x11, 0x90});
  codec::AudioCodecConfig pcma;
  pcma.codec = codec::AudioCodec::PCMA;
  pcma.sample_rate = 8000;
  pcma.channels = 1;
  codec::AudioCodecConfig opus;
  opus.codec = codec::AudioCodec::Opus;
  opus.sample_rate = 48000;
  opus.channels = 2;
  const std::vector<DescribeCase> cases = {
      {"h264-aac", codec::VideoCodec::H264, aac,
       {"a=rtpmap:96 H264/90000", "sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==",
        "a=rtpmap:97 MPEG4-GENERIC/48000/2", "config=1190", "a=control:trackID=1"},
       {"44100"}},
      {"h265-pcma", codec::VideoCodec::H265, pcma, {"a=rtpmap:96 H265/90000", "m=audio 0 RTP/AVP 8", "PCMA/8000"},
       {"H264", "MPEG4-GENERIC"}},
      // Opus reaches RTSP players as the AAC subscribers read, converted once per stream.
      {"h264-opus", codec::VideoCodec::H264, opus, {"H264/90000", "a=rtpmap:97 MPEG4-GENERIC/48000/2"}, {"opus/48000"}},
      {"vp8-aac", codec::VideoCodec::VP8, aac, {"MPEG4-GENERIC/48000/2"}, {"m=video"}},
  };
  Loop loop;
  for (const auto& c : cases) {
    const std::string path = std::string("live/") + c.name;
    auto pub = *loop.mgr->publish_as_plugin(path, "test");
    {
      auto w = pub->write();
      w->add_video_track();
      if (c.audio) w->add_audio_track();
    }
    {
      auto r = pub->read();
      codec::VideoCodecConfig vc;
      vc.codec = c.video;
      if (c.video == codec::VideoCodec::H264) {
        vc.record = codec::build_avc_decoder_config(test_sps().span(), test_pps().span());
        r->set_h264_params(test_sps(), test_pps());
      }
      r->set_video_config(vc);
      if (c.audio) r->set_audio_config(*c.audio);
    }
    Peer p(loop.port);
    p.send("DESCRIBE rtsp://127.0.0.1/" + path + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    auto r = p.reply();
    EXPECT_NE(r.find("RTSP/1.0 200 OK"), std::string::npos) << c.name << r;
    for (const auto& s : c.present) EXPECT_NE(r.find(s), std::string::npos) << c.name << ": " << s << "\n" << r;
    for (const auto& s : c.absent) EXPECT_EQ(r.find(s), std::string::npos) << c.name << ": " << s << "\n" << r;
  }
}

TEST(RtspServer, PlayInterleavedSendsParameterSetsThenFragmentedPictures) {
  Loop loop;
  Source src(*loop.mgr, "live/src", false);
  Peer p(loop.port);
  p.send("DESCRIBE rtsp://127.0.0.1/live/src RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/src/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("PLAY rtsp://127.0.0.1/live/src RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  auto play = p.reply();
  ASSERT_NE(play.find("Range: npt=0.000-"), std::string::npos) << play;
  // RTP-Info names where the track's RTP time starts (never 0: players take 0 for "not given")
  // and the first sequence number, so a player lines the tracks up by the stream's time.
  const std::string info = "RTP-Info: url=rtsp://127.0.0.1/live/src/trackID=0;seq=0;rtptime=";
  const auto at = play.find(info);
  ASSERT_NE(at, std::string::npos) << play;
  const uint32_t rtptime = static_cast<uint32_t>(std::stoul(play.substr(at + info.size())));
  EXPECT_NE(rtptime, 0u);
  // Interleaved packets: SPS, PPS, then the slices; the marker only on the picture's last packet.
  std::vector<std::pair<uint8_t, bool>> firsts;  // payload's first byte, marker
  for (int i = 0; i < 8; ++i) {
    uint8_t h[4];
    asio::read(p.s, asio::buffer(h));
    ASSERT_EQ(h[0], '$');
    std::vector<uint8_t> pkt((h[2] << 8) | h[3]);
    asio::read(p.s, asio::buffer(pkt));
    ASSERT_GE(pkt.size(), 13u);
    if (i == 0) {
      EXPECT_EQ((pkt[2] << 8) | pkt[3], 0);
      const uint32_t ts = (uint32_t{pkt[4]} << 24) | (uint32_t{pkt[5]} << 16) | (uint32_t{pkt[6]} << 8) | pkt[7];
      EXPECT_LT(ts - rtptime, 90000u * 10) << "first packet " << ts << ", stream time 0 at " << rtptime;
    }
    firsts.emplace_back(pkt[12], (pkt[1] & 0x80) != 0);
  }
  EXPECT_EQ(firsts[0].first, 0x67);
  EXPECT_EQ(firsts[1].first, 0x68);
  EXPECT_EQ(firsts[2].first, 0x65);
  EXPECT_FALSE(firsts[2].second);
  EXPECT_EQ(firsts[3].first & 0x1F, 28);  // FU-A of the second slice
  // TEARDOWN while playing: its reply arrives between the packets and the connection closes.
  p.send("TEARDOWN rtsp://127.0.0.1/live/src RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  std::string seen;
  for (int i = 0; i < 2000 && seen.find("CSeq: 4") == std::string::npos; ++i) {
    uint8_t c;
    boost::system::error_code ec;
    if (asio::read(p.s, asio::buffer(&c, 1), ec) != 1) break;
    if (c == '$') {
      uint8_t h[3];
      asio::read(p.s, asio::buffer(h));
      std::vector<uint8_t> skip((h[1] << 8) | h[2]);
      asio::read(p.s, asio::buffer(skip));
      continue;
    }
    seen += static_cast<char>(c);
  }
  EXPECT_NE(seen.find("RTSP/1.0 200 OK"), std::string::npos) << seen;
  for (int i = 0; i < 200; ++i) {
    uint8_t buf[4096];
    boost::system::error_code ec;
    p.s.read_some(asio::buffer(buf), ec);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof);
      break;
    }
  }
}

// A UDP track gets a port pair on the listener's address: RTP from the even port, sender reports
// from the RTCP port after it, where the player's receiver reports are read; TEARDOWN frees both.
TEST(RtspServer, UdpPortPairIsBoundOnTheListenerAddressAndReadsReceiverReports) {
  ostrivel::testing::LogCapture cap;
  const auto level = ostrivel::log_level();
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  struct RestoreLevel {
    ostrivel::LogLevel l;
    ~RestoreLevel() { ostrivel::set_log_level(l); }
  } restore{level};
  Loop loop;
  Source src(*loop.mgr, "live/pair", false);
  Peer p(loop.port, 5000);
  asio::io_context io;
  const auto lo = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket rtp(io, asio::ip::udp::endpoint(lo, 0));
  asio::ip::udp::socket rtcp(io, asio::ip::udp::endpoint(lo, 0));
  for (auto* u : {&rtp, &rtcp}) {
    timeval tv{3, 0};
    setsockopt(u->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  p.send("DESCRIBE rtsp://127.0.0.1/live/pair RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/pair/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
         std::to_string(rtp.local_endpoint().port()) + "-" + std::to_string(rtcp.local_endpoint().port()) +
         "\r\n\r\n");
  const auto r = p.reply();
  ASSERT_NE(r.find("200 OK"), std::string::npos) << r;
  const auto sp = r.find("server_port=");
  ASSERT_NE(sp, std::string::npos) << r;
  const auto server_rtp = static_cast<uint16_t>(std::stoi(r.substr(sp + 12)));
  const auto server_rtcp = static_cast<uint16_t>(std::stoi(r.substr(r.find('-', sp) + 1)));
  EXPECT_EQ(server_rtp % 2, 0) << r;
  EXPECT_EQ(server_rtcp, server_rtp + 1) << r;
  auto bind_error = [&](const char* addr, uint16_t port) {
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    u.bind({asio::ip::make_address(addr), port}, ec);
    return ec;
  };
  // Both ports are taken on 127.0.0.1, and on no other address.
  EXPECT_EQ(bind_error("127.0.0.1", server_rtp), asio::error::address_in_use);
  EXPECT_EQ(bind_error("127.0.0.1", server_rtcp), asio::error::address_in_use);
  EXPECT_FALSE(bind_error("127.0.0.2", server_rtp));
  EXPECT_FALSE(bind_error("127.0.0.2", server_rtcp));

  p.send("PLAY rtsp://127.0.0.1/live/pair RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  uint8_t pkt[2048];
  asio::ip::udp::endpoint from;
  const std::size_t n = rtp.receive_from(asio::buffer(pkt), from);
  ASSERT_GE(n, 12u);
  EXPECT_EQ(from, asio::ip::udp::endpoint(lo, server_rtp));
  const uint32_t ssrc = (uint32_t{pkt[8]} << 24) | (uint32_t{pkt[9]} << 16) | (uint32_t{pkt[10]} << 8) | pkt[11];
  // The first sender report comes from the RTCP port.
  const std::size_t sr = rtcp.receive_from(asio::buffer(pkt), from);
  ASSERT_GE(sr, 8u);
  EXPECT_EQ(pkt[1], 200);
  EXPECT_EQ(from, asio::ip::udp::endpoint(lo, server_rtcp));
  // Two receiver reports of the player, and one from another address, which is not counted.
  std::vector<uint8_t> rr = {0x81, 201, 0, 7, 0, 0, 0, 9};
  for (int s = 24; s >= 0; s -= 8) rr.push_back(static_cast<uint8_t>(ssrc >> s));
  rr.insert(rr.end(), {16, 0, 0, 3, 0, 0, 0, 50, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0});
  const asio::ip::udp::endpoint to(lo, server_rtcp);
  rtcp.send_to(asio::buffer(rr), to);
  rtcp.send_to(asio::buffer(rr), to);
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  stranger.send_to(asio::buffer(rr), to);
  std::this_thread::sleep_for(300ms);
  p.send("TEARDOWN rtsp://127.0.0.1/live/pair RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  EXPECT_NE(p.reply().find("200 OK"), std::string::npos);
  EXPECT_TRUE(p.closed_by_server());
  for (int i = 0; i < 20 && !cap.contains("RTSP receiver reports for live/pair"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cap.contains("RTSP receiver reports for live/pair: video=2, audio=0"));
  // The session's end gave both ports back.
  for (const uint16_t at : {server_rtp, server_rtcp}) {
    boost::system::error_code ec;
    for (int i = 0; i < 20 && (ec = bind_error("127.0.0.1", at)); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ec) << ec.message() << " port " << at;
  }
}

TEST(RtspServer, UdpPlayersWithoutKeepAliveAreDropped) {
  Loop loop(1);
  Source src(*loop.mgr, "live/udp", false);
  Peer p(loop.port, 5000);
  asio::io_context io;
  asio::ip::udp::socket rtp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t cport = rtp.local_endpoint().port();
  p.send("DESCRIBE rtsp://127.0.0.1/live/udp RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/udp/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
         std::to_string(cport) + "-" + std::to_string(cport + 1) + "\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("PLAY rtsp://127.0.0.1/live/udp RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  uint8_t pkt[2048];
  const std::size_t n = rtp.receive(asio::buffer(pkt));
  ASSERT_GE(n, 13u);
  EXPECT_EQ(pkt[12], 0x67);  // the SPS in front of the first keyframe
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace rtsp_test

namespace rtsp_test {
namespace {

std::string interleaved(uint8_t channel, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload) {
  std::string f = {'$', static_cast<char>(channel), 0, 0};
  const std::size_t len = 12 + payload.size();
  f[2] = static_cast<char>(len >> 8);
  f[3] = static_cast<char>(len);
  uint8_t h[12] = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                   static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 7};
  f.append(reinterpret_cast<const char*>(h), 12);
  f.append(payload.begin(), payload.end());
  return f;
}

TEST(RtspServer, RecordMakesOnePictureOfSeveralSlicesAndTakesAudioFromTheSdp) {
  Loop loop;
  Peer p(loop.port);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\na=control:streamid=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
      "a=control:streamid=1\r\n";
  p.send("ANNOUNCE rtsp://127.0.0.1/live/rec RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp);
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/rec/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/rec/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("RECORD rtsp://127.0.0.1/live/rec RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  for (int i = 0; i < 100 && !loop.mgr->has_stream("live/rec"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(loop.mgr->has_stream("live/rec"));
  ostrivel::sdk::SubscribeOptions o;
  o.name = "check";
  auto sub = *loop.mgr->subscribe("live/rec", o);
  std::string out;
  uint16_t seq = 0;
  for (uint32_t pic = 0; pic < 3; ++pic) {
    const uint32_t ts = 1000 + pic * 3600;
    // Two slices of one picture: the marker only on the second.
    const uint8_t type = pic == 0 ? 0x65 : 0x41;
    out += interleaved(0, false, 96, seq++, ts, {type, 0x88, 1, 2, 3});
    out += interleaved(0, true, 96, seq++, ts, {type, 0x88, 4, 5, 6});
  }
  out += interleaved(2, true, 97, 0, 5000, {0x00, 0x10, 0x00, 0x18, 1, 2, 3});
  p.send(out);
  std::this_thread::sleep_for(200ms);
  int frames = 0;
  for (;;) {
    auto v = sub->read_video();
    if (!v || !*v) break;
    ++frames;
    ASSERT_TRUE((*v)->payload.nal_units());
    EXPECT_EQ((*v)->payload.nal_units()->size(), 2u);
  }
  EXPECT_EQ(frames, 3);
  auto ac = loop.mgr->get_publisher("live/rec")->read()->audio_config();
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->sample_rate, 48000u);
  EXPECT_EQ(ac->channels, 2u);
  // A second publisher of the path is refused at RECORD, not answered 200.
  Peer q(loop.port);
  q.send("ANNOUNCE rtsp://127.0.0.1/live/rec RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp);
  ASSERT_NE(q.reply().find("200 OK"), std::string::npos);
  q.send("SETUP rtsp://127.0.0.1/live/rec/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_NE(q.reply().find("200 OK"), std::string::npos);
  q.send("RECORD rtsp://127.0.0.1/live/rec RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(q.reply().rfind("RTSP/1.0 403 Forbidden", 0), 0u);
  loop.mgr->unsubscribe("live/rec", *sub);
  p.s.close();
  for (int i = 0; i < 100 && loop.mgr->get_publisher("live/rec"); ++i) std::this_thread::sleep_for(10ms);
  auto pub = loop.mgr->get_publisher("live/rec");
  EXPECT_TRUE(!pub || pub->read()->state() != 0) << "the recording's end gives the stream back";
}

TEST(RtspServer, RecordWithoutASetUpTrackIsRefusedAndPublishesNothing) {
  Loop loop;
  Peer p(loop.port);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=control:streamid=0\r\n";
  p.send("ANNOUNCE rtsp://127.0.0.1/live/opus RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp);
  ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
  p.send("SETUP rtsp://127.0.0.1/live/opus/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
  EXPECT_EQ(p.reply().rfind("RTSP/1.0 404", 0), 0u);
  p.send("RECORD rtsp://127.0.0.1/live/opus RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(p.reply().rfind("RTSP/1.0 455 Method Not Valid in This State", 0), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(loop.mgr->has_stream("live/opus"));
}

// A track announced with clock rate 0 cannot be timed: its SETUP is refused and RECORD is
// answered (455 when nothing else was set up) instead of the connection being dropped.
TEST(RtspServer, TrackWithClockRateZeroIsRefusedAtSetup) {
  struct Case {
    const char* name;
    std::string media;       // the m= sections
    bool video_ok;           // whether a valid video track is set up besides
    const char* record_status;
  };
  const std::vector<Case> cases = {
      {"video at 0", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\na=control:streamid=0\r\n", false, "455"},
      {"audio at 0 beside good video",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=1\r\n"
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/0/2\r\na=fmtp:97 mode=AAC-hbr;config=1190\r\n"
       "a=control:streamid=0\r\n",
       true, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Peer p(loop.port);
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n" + c.media;
    p.send("ANNOUNCE rtsp://127.0.0.1/live/zero RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n\r\n" + sdp);
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
    p.send("SETUP rtsp://127.0.0.1/live/zero/streamid=0 RTSP/1.0\r\nCSeq: 2\r\n"
           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
    const std::string setup = p.reply();
    EXPECT_EQ(setup.rfind("RTSP/1.0 400 Bad Request", 0), 0u) << setup;
    EXPECT_NE(setup.find("CSeq: 2"), std::string::npos);
    if (c.video_ok) {
      p.send("SETUP rtsp://127.0.0.1/live/zero/streamid=1 RTSP/1.0\r\nCSeq: 3\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n\r\n");
      ASSERT_NE(p.reply().find("200 OK"), std::string::npos);
    }
    p.send("RECORD rtsp://127.0.0.1/live/zero RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    const std::string record = p.reply();
    EXPECT_EQ(record.rfind(std::string("RTSP/1.0 ") + c.record_status, 0), 0u) << record;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loop.mgr->has_stream("live/zero"), c.video_ok);
    if (c.video_ok) {
      // Only the track that can be timed is published.
      auto pub = loop.mgr->get_publisher("live/zero");
      ASSERT_TRUE(pub);
      EXPECT_FALSE(pub->read()->audio_config());
    }
  }
}

}  // namespace
}  // namespace rtsp_test

namespace rtsp_test {
namespace {

TEST(RtspServer, ListenerAndSessionsAreTasksOfThePlugin) {
  auto work = std::make_shared<FakeWork>();
  Loop loop(60, 0, work);
  auto listener = work->find("TCPListener");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->started);
  Peer p(loop.port);
  const std::string name = "RTSP:127.0.0.1:" + std::to_string(p.s.local_endpoint().port());
  p.send("OPTIONS rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_NE(p.reply().find("200 OK"), std::string::npos);
  auto session = work->find(name);
  ASSERT_TRUE(session) << name;
  EXPECT_TRUE(session->started);
  EXPECT_FALSE(session->token.is_cancelled());
  // Stopping the session's task ends the connection.
  session->token.cancel();
  EXPECT_TRUE(p.closed_by_server());
  // Stopping the listener's task closes the listener; the plugin's stop ends the task as well.
  EXPECT_FALSE(listener->token.is_cancelled());
  listener->token.cancel();
  std::this_thread::sleep_for(200ms);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), loop.port}, ec);
  EXPECT_TRUE(ec) << "the listener still accepts";
}

TEST(RtspServer, BindFailuresKeepTheirCause) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  struct Case {
    std::string addr;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:" + std::to_string(port), "Failed to bind RTSP server to 127.0.0.1:" + std::to_string(port) +
                                                     ": Address already in use"},
           {"192.0.2.1:9", "Failed to bind RTSP server to 192.0.2.1:9: Cannot assign requested address"}}) {
    ms::StreamManagerConfig cfg;
    asio::io_context run;
    auto mgr = ms::StreamManager::create(cfg, run.get_executor(), nullptr, false);
    auto conf = std::make_shared<JsonConfig>();
    conf->sections["rtsp"] = {{"tcp", {{"listen_addr", c.addr}}}};
    plugin_rtsp::RtspPlugin plugin;
    std::optional<ostrivel::sdk::PluginResult> started;
    asio::co_spawn(run, [&]() -> asio::awaitable<void> {
      (void)co_await plugin.init(mgr, conf);
      started = co_await plugin.start(ostrivel::async::CancellationToken());
    }, asio::detached);
    run.run_for(2s);
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_NE(started->error().to_string().find(c.text), std::string::npos) << started->error().to_string();
    EXPECT_EQ(plugin.state(), ostrivel::sdk::PluginState::Initialized);
  }
}

// A UDP port range whose minimum is above its maximum holds no port: the start refuses it, naming
// the field, and nothing listens.
TEST(RtspServer, AnEmptyUdpPortRangeIsRefusedByTheStart) {
  struct Range {
    std::uint16_t min, max;
    bool ok;
  };
  for (const auto& r : std::vector<Range>{{26000, 25199, false}, {26000, 26000, true}, {10000, 20000, true}}) {
    auto c = plugin_rtsp::RtspPluginConfig::defaults();
    c.udp_port_min = r.min;
    c.udp_port_max = r.max;
    EXPECT_EQ(c.check().ok(), r.ok) << r.min << "-" << r.max;
  }
  ms::StreamManagerConfig cfg;
  asio::io_context run;
  auto mgr = ms::StreamManager::create(cfg, run.get_executor(), nullptr, false);
  auto conf = std::make_shared<JsonConfig>();
  conf->sections["rtsp"] = {{"tcp", {{"listen_addr", "127.0.0.1:0"}}}, {"udp_port_min", 26000}, {"udp_port_max", 25199}};
  plugin_rtsp::RtspPlugin plugin;
  std::optional<ostrivel::sdk::PluginResult> started;
  ostrivel::testing::LogCapture cap;
  asio::co_spawn(run, [&]() -> asio::awaitable<void> {
    (void)co_await plugin.init(mgr, conf);
    started = co_await plugin.start(ostrivel::async::CancellationToken());
  }, asio::detached);
  run.run_for(2s);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_NE(started->error().to_string().find("`udp_port_min`"), std::string::npos) << started->error().to_string();
  EXPECT_NE(started->error().to_string().find("26000-25199"), std::string::npos);
  EXPECT_FALSE(cap.contains("RTSP server listening"));
}

}  // namespace
}  // namespace rtsp_test

namespace rtsp_test {
namespace {

// One interleaved packet's payload (its RTP header taken off), or nothing at the end.
std::optional<std::vector<uint8_t>> next_rtp(Peer& p, uint8_t channel) {
  for (int i = 0; i < 1000; ++i) {
    uint8_t h[4];
    boost::system::error_code ec;
    pollfd ready{p.s.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 3000) != 1) return std::nullopt;
    asio::read(p.s, asio::buffer(h, 1), ec);
    if (ec) return std::nullopt;
    if (h[0] != '$') {
      (void)p.reply();  // a reply between the packets
      continue;
    }
    asio::read(p.s, asio::buffer(h + 1, 3), ec);
    std::vector<uint8_t> pkt((h[2] << 8) | h[3]);
    asio::read(p.s, asio::buffer(pkt), ec);
    if (ec) return std::nullopt;
    if (h[1] != channel || pkt.size() < 12) continue;
    return std::vector<uint8_t>(pkt.begin() + 12, pkt.end());
  }
  return std::nullopt;
}

// A PLAY that waits across a publisher's gap gets, in front of the new publisher's first key
// frame, the parameter sets of that publisher (whichever way it gave them), not the described
// ones of the publisher before, and not none because it subscribed before they came.
TEST(RtspServer, APlayWaitingAcrossARepublishGetsTheNewPublishersParameterSets) {
  const codec::Bytes sps_a = test_sps(), pps_a = test_pps();
  std::vector<uint8_t> b = sps_a.to_vector();
  b.back() ^= 0x5A;  // another picture size
  const codec::Bytes sps_b(std::move(b)), pps_b(std::vector<uint8_t>{0x68, 0xCE, 0x06, 0xE2});
  enum class Sets { frame_config, publisher_only, in_band };
  struct Case {
    const char* name;
    Sets sets;
  };
  for (const auto& c : std::vector<Case>{{"on the frames' configuration", Sets::frame_config},
                                         {"on the publisher alone", Sets::publisher_only},
                                         {"in band in the key frame", Sets::in_band}}) {
    Loop loop;
    const std::string path = "live/gap";
    auto publish = [&](const codec::Bytes& sps, const codec::Bytes& pps, Sets how) {
      auto pub = *loop.mgr->publish_as_plugin(path, "test");
      pub->write()->add_video_track();
      auto r = pub->read();
      codec::VideoCodecConfig vc;
      vc.codec = codec::VideoCodec::H264;
      if (how == Sets::frame_config) vc.record = codec::build_avc_decoder_config(sps.span(), pps.span());
      if (how != Sets::in_band) {
        r->set_h264_params(sps, pps);
        r->set_video_config(vc);
      }
      return pub;
    };
    auto write_idr = [&](ostrivel::sdk::SharedPublisherHandle& pub, const codec::Bytes& sps, const codec::Bytes& pps,
                         bool in_band, uint64_t ms) {
      std::vector<codec::Bytes> nals;
      if (in_band) nals = {sps, pps};
      nals.push_back(nal_of(0x65, 400, 3));
      (void)pub->read()->write_video_nalus(codec::FrameType::IDR, codec::Duration::from_millis(ms),
                                           codec::Duration::from_millis(ms), std::move(nals));
    };
    auto a = publish(sps_a, pps_a, Sets::frame_config);
    for (int i = 0; i < 10; ++i) write_idr(a, sps_a, pps_a, false, i * 40);
    Peer p(loop.port, 5000);
    p.send("DESCRIBE rtsp://127.0.0.1/" + path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos) << c.name;
    p.send("SETUP rtsp://127.0.0.1/" + path + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos) << c.name;
    // The publisher goes; the PLAY waits for the next one.
    a.reset();
    ASSERT_TRUE(loop.mgr->unpublish(path)) << c.name;
    for (int i = 0; i < 100 && loop.mgr->has_stream(path); ++i) std::this_thread::sleep_for(10ms);
    p.send("PLAY rtsp://127.0.0.1/" + path + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_NE(p.reply().find("200 OK"), std::string::npos) << c.name;
    std::this_thread::sleep_for(200ms);
    // The next publisher's sets come with (or just before) its first key frame, after the PLAY
    // has found the stream again.
    auto next = publish(sps_b, pps_b, c.sets == Sets::in_band ? Sets::in_band : Sets::publisher_only);
    std::this_thread::sleep_for(100ms);
    if (c.sets == Sets::frame_config) {
      codec::VideoCodecConfig vc;
      vc.codec = codec::VideoCodec::H264;
      vc.record = codec::build_avc_decoder_config(sps_b.span(), pps_b.span());
      next->read()->set_video_config(vc);
    }
    // One key frame at a time, each after the player has had time to take the one before.
    for (int i = 0; i < 3; ++i) {
      write_idr(next, sps_b, pps_b, c.sets == Sets::in_band, 1000 + i * 40);
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::vector<uint8_t>> first;
    for (int i = 0; i < 4; ++i) {
      auto pkt = next_rtp(p, 0);
      ASSERT_TRUE(pkt) << c.name << ": packet " << i;
      first.push_back(*pkt);
    }
    EXPECT_EQ(codec::Bytes(first[0]), sps_b) << c.name;
    EXPECT_EQ(codec::Bytes(first[1]), pps_b) << c.name;
    EXPECT_EQ(first[2][0], 0x65) << c.name;
    // Further key frames of the same publisher go without them (an in-band source's own only).
    EXPECT_EQ(first[3][0], c.sets == Sets::in_band ? 0x67 : 0x65) << c.name;
  }
}

}  // namespace
}  // namespace rtsp_test
