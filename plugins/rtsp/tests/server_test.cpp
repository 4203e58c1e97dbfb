// The server through its sockets: limits, time-outs, SETUP rules and what DESCRIBE describes.
#include <gtest/gtest.h>

#include "loop_support.hpp"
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
  // The server's UDP port can be bound again: the session gave it back.
  asio::io_context io;
  boost::system::error_code ec;
  for (int i = 0; i < 20; ++i) {
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind({asio::ip::udp::v4(), port}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ec) << ec.message() << " port " << port;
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
      {"h264-opus", codec::VideoCodec::H264, opus, {"H264/90000"}, {"m=audio"}},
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
  // Interleaved packets: SPS, PPS, then the slices; the marker only on the picture's last packet.
  std::vector<std::pair<uint8_t, bool>> firsts;  // payload's first byte, marker
  for (int i = 0; i < 8; ++i) {
    uint8_t h[4];
    asio::read(p.s, asio::buffer(h));
    ASSERT_EQ(h[0], '$');
    std::vector<uint8_t> pkt((h[2] << 8) | h[3]);
    asio::read(p.s, asio::buffer(pkt));
    ASSERT_GE(pkt.size(), 13u);
    firsts.emplace_back(pkt[12], (pkt[1] & 0x80) != 0);
  }
  EXPECT_EQ(firsts[0].first, 0x67);
  EXPECT_EQ(firsts[1].first, 0x68);
  EXPECT_EQ(firsts[2].first, 0x65);
  EXPECT_FALSE(firsts[2].second);
  EXPECT_EQ(firsts[3].first & 0x1F, 28);  // FU-A of the second slice
  p.send("TEARDOWN rtsp://127.0.0.1/live/src RTSP/1.0\r\nCSeq: 4\r\n\r\n");
}

}  // namespace
}  // namespace rtsp_test
