/*
 * Feeds SDP offers through the codec summary and through the WHIP scan built for the same offers,
 * and checks what each one picks. Text goes into parse_sdp_codec_info with an optional limit on
 * codec names, and the summary is compared in its debug_string form, whose exact wording has a
 * test of its own. The same Chromium and aiortc texts, plus small offers put together from video()
 * and audio(), then go through scan_whip_offer, which fills in channel counts and gathers the
 * feedback for the chosen video payload type. The tests share only constants, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/sdp_codec_info.hpp"
#include "webrtc/whip.hpp"

namespace plugin_webrtc {
namespace {

// Offers as the publishers write them (ICE and DTLS lines shortened).
const std::string kChromium =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xk3d\r\na=ice-pwd:ybC5cXQ9WqzUm0k1aF7Hh2pL\r\n"
    "a=fingerprint:sha-256 4F:1A:00:6B:9C:2D:11:AA:4F:1A:00:6B:9C:2D:11:AA:4F:1A:00:6B:9C:2D:11:AA:4F:1A:00:6B:9C:2D:11:AA\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=sendonly\r\n"
    "a=msid:- 6f2c1d9e-audio\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\na=ssrc:1001 cname:abc\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 98 99 116 117 118\r\n"
    "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:105 rtx/90000\r\na=fmtp:105 apt=104\r\na=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 rtx/90000\r\na=fmtp:107 apt=106\r\na=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\na=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=127\r\na=rtpmap:39 H264/90000\r\n"
    "a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f\r\n"
    "a=rtpmap:40 rtx/90000\r\na=fmtp:40 apt=39\r\na=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n"
    "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\na=rtpmap:116 red/90000\r\na=rtpmap:117 rtx/90000\r\n"
    "a=fmtp:117 apt=116\r\na=rtpmap:118 ulpfec/90000\r\na=ssrc-group:FID 2001 2002\r\n";

// Firefox writes every fmtp line of a section before its rtpmap lines.
const std::string kFirefox =
    "v=0\r\no=mozilla...THIS_IS_SDPARTA-99.0 5018335574254893186 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 2C:4B:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"
    "a=group:BUNDLE 0 1\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\n"
    "a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1\r\na=fmtp:101 0-15\r\n"
    "a=ice-pwd:0b7b5b2d2b4f\r\na=ice-ufrag:8a3c\r\na=mid:0\r\na=rtcp-mux\r\n"
    "a=rtpmap:109 opus/48000/2\r\na=rtpmap:9 G722/8000/1\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=setup:actpass\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98 123 122 119\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\n"
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
    "a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1\r\na=fmtp:120 max-fs=12288;max-fr=60\r\n"
    "a=fmtp:124 apt=120\r\na=fmtp:121 max-fs=12288;max-fr=60\r\na=fmtp:125 apt=121\r\na=fmtp:127 apt=126\r\n"
    "a=fmtp:98 apt=97\r\na=fmtp:119 apt=122\r\na=mid:1\r\na=rtcp-fb:120 nack\r\na=rtcp-fb:126 nack pli\r\n"
    "a=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:120 VP8/90000\r\na=rtpmap:124 rtx/90000\r\na=rtpmap:121 VP9/90000\r\n"
    "a=rtpmap:125 rtx/90000\r\na=rtpmap:126 H264/90000\r\na=rtpmap:127 rtx/90000\r\na=rtpmap:97 H264/90000\r\n"
    "a=rtpmap:98 rtx/90000\r\na=rtpmap:123 ulpfec/90000\r\na=rtpmap:122 red/90000\r\na=rtpmap:119 rtx/90000\r\n"
    "a=setup:actpass\r\n";

// aiortc with H.264 preferred, bare LF line ends as Python writes them when joined by hand.
const std::string kAiortc =
    "v=0\no=- 3911000000 3911000000 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0 1\na=msid-semantic:WMS *\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 99 100 101 102\nc=IN IP4 0.0.0.0\na=sendonly\na=mid:0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\na=rtcp-mux\na=ssrc-group:FID 11 12\n"
    "a=rtpmap:99 H264/90000\na=rtcp-fb:99 nack\na=rtcp-fb:99 nack pli\na=rtcp-fb:99 goog-remb\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n"
    "a=rtpmap:100 rtx/90000\na=fmtp:100 apt=99\na=rtpmap:101 H264/90000\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:102 rtx/90000\na=fmtp:102 apt=101\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\nc=IN IP4 0.0.0.0\na=sendonly\na=mid:1\na=rtcp-mux\n"
    "a=rtpmap:111 opus/48000/2\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\n"
    "a=ice-ufrag:m0tq\na=ice-pwd:3y9n0yW5Qn0xw3Bv7H1d4l\na=fingerprint:sha-256 AA:BB\na=setup:actpass\n";

// Starts a whole offer: the v=0 line, then one video section whose payload types are `m`, written
// as they stand in the m= line. Since it brings its own v=0, it has to be the first piece of a
// joined offer. Each entry of `lines` gets its CRLF here, so callers pass it without one.
std::string video(std::string_view m, std::initializer_list<std::string_view> lines) {
  std::string s = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + std::string(m) + "\r\n";
  for (auto l : lines) s += std::string(l) + "\r\n";
  return s;
}
// One audio section without a v=0 line, so it can follow video() or an explicit "v=0\r\n". A call
// with "0 8" writes "m=audio 9 UDP/TLS/RTP/SAVPF 0 8" and then the given lines.
std::string audio(std::string_view m, std::initializer_list<std::string_view> lines) {
  std::string s = "m=audio 9 UDP/TLS/RTP/SAVPF " + std::string(m) + "\r\n";
  for (auto l : lines) s += std::string(l) + "\r\n";
  return s;
}

// Builds an expected summary by position: payload type, codec, clock rate and fmtp for video, then
// the same for audio with the channel count before the fmtp. The braces fill SdpCodecInfo in its
// declaration order, so these parameters have to follow that order. Several fields share a type,
// and a swapped pair could compile and merely compare wrongly.
SdpCodecInfo info(std::optional<std::uint8_t> vpt, std::optional<std::string> vc, std::optional<std::uint32_t> vr,
                  std::optional<std::string> vf, std::optional<std::uint8_t> apt, std::optional<std::string> ac,
                  std::optional<std::uint32_t> ar, std::optional<std::uint8_t> ach, std::optional<std::string> af) {
  return {vpt, std::move(vc), vr, std::move(vf), apt, std::move(ac), ar, ach, std::move(af)};
}
// Converts to whichever optional the parameter needs, which keeps the rows of expected values
// short.
constexpr std::nullopt_t none = std::nullopt;
// Upper case, while the offers write "opus" and one even "h264": names are matched without regard
// to case. VP8, VP9 and G722 are not listed, which is why Chromium's offer gives 96 without the
// limit and 102 with it.
constexpr std::string_view kWhipVideo[] = {"H264", "H265"};
constexpr std::string_view kWhipAudio[] = {"OPUS", "PCMA", "PCMU"};

// For video the first acceptable rtpmap wins and later ones change nothing. In Chromium's offer
// under the WHIP names, 96 is VP8 and not listed, 97 is rtx, and 102 is the first H264, so 104,
// 106 and the rest are passed over. An fmtp line counts only if it names the payload type already
// chosen: fmtp:102 is kept, and fmtp:104 does not overwrite it.
TEST(SdpCodecInfo, SummaryOfAnOffer) {
  struct Case {
    const char* name;
    std::string offer;
    bool whip_names;  // limited to the codecs WHIP receives
    // An empty {} expects all nine fields to be absent, as for an offer with no audio or video
    // section.
    SdpCodecInfo want;
  };
  // For audio the first usable codec is only provisional, because an Opus line replaces whatever
  // was taken before it, even another Opus. With 111 opus/48000/2 and then 112 OPUS/48000 the
  // result is 112 with no channel count, so the 2 is not carried over. Numbers are read leniently:
  // in opus/+48000/-2 the rate is 48000 and the channels are absent, while H264/x keeps the codec
  // and loses just the rate. An rtpmap is used only if the current m= line lists its payload type,
  // and an m= line too short to read leaves the section before it current.
  const std::vector<Case> cases = {
      {"Chromium, every name", kChromium, false,
       info(96, "VP8", 90000, none, 111, "OPUS", 48000, 2, "minptime=10;useinbandfec=1")},
      {"Chromium, WHIP names: its first H.264", kChromium, true,
       info(102, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 111, "OPUS",
            48000, 2, "minptime=10;useinbandfec=1")},
      {"Firefox: fmtp lines before their rtpmap count for nothing", kFirefox, true,
       info(126, "H264", 90000, none, 109, "OPUS", 48000, 2, none)},
      {"aiortc, bare LF", kAiortc, true,
       info(99, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 111, "OPUS",
            48000, 2, none)},
      {"no m= line", "v=0\r\na=rtpmap:96 H264/90000\r\n", false, {}},
      {"only a data section", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=rtpmap:96 H264/90000\r\n",
       false, {}},
      {"the first real video codec wins",
       video("96 97 98 99", {"a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000", "a=rtpmap:98 H264/90000"}), false,
       info(96, "VP8", 90000, none, none, none, none, none, none)},
      {"rtx, red and ulpfec are skipped",
       video("97 116 118 98", {"a=rtpmap:97 RTX/90000", "a=rtpmap:116 red/90000", "a=rtpmap:118 ulpfec/90000",
                               "a=rtpmap:98 H264/90000"}),
       false, info(98, "H264", 90000, none, none, none, none, none, none)},
      {"the offer's order, not packetization mode 1",
       video("104 102", {"a=rtpmap:104 H264/90000", "a=fmtp:104 packetization-mode=0", "a=rtpmap:102 H264/90000",
                         "a=fmtp:102 packetization-mode=1"}),
       true, info(104, "H264", 90000, "packetization-mode=0", none, none, none, none, none)},
      {"Opus after PCMU; telephone-event never",
       "v=0\r\n" + audio("0 101 111", {"a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                                      "a=rtpmap:111 opus/48000/2"}),
       false, info(none, none, none, none, 111, "OPUS", 48000, 2, none)},
      {"PCMU's fmtp stays when a later Opus has none",
       "v=0\r\n" + audio("0 111", {"a=rtpmap:0 PCMU/8000", "a=fmtp:0 foo=1", "a=rtpmap:111 opus/48000/2"}), false,
       info(none, none, none, none, 111, "OPUS", 48000, 2, "foo=1")},
      {"the first of the other audio codecs, not PCMA before PCMU",
       "v=0\r\n" + audio("0 8", {"a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000"}), true,
       info(none, none, none, none, 0, "PCMU", 8000, none, none)},
      {"a later Opus replaces an earlier one",
       "v=0\r\n" + audio("111 112", {"a=rtpmap:111 opus/48000/2", "a=rtpmap:112 OPUS/48000"}), false,
       info(none, none, none, none, 112, "OPUS", 48000, none, none)},
      {"a payload type missing from the m= line is ignored",
       video("98", {"a=rtpmap:96 H264/90000", "a=rtpmap:98 H265/90000"}), false,
       info(98, "H265", 90000, none, none, none, none, none, none)},
      {"an fmtp before its rtpmap is ignored, a later one replaces",
       video("96", {"a=fmtp:96 early=1", "a=rtpmap:96 h264/90000", "a=fmtp:96 a=1", "a=fmtp:96 b=2"}), false,
       info(96, "H264", 90000, "b=2", none, none, none, none, none)},
      {"a clock rate that is no number leaves it absent",
       video("96", {"a=rtpmap:96 H264/x"}) + audio("111", {"a=rtpmap:111 opus/+48000/-2"}), false,
       info(96, "H264", none, none, 111, "OPUS", 48000, none, none)},
      {"an m= line of three fields keeps the previous section",
       video("96", {}) + "m=audio 9 RTP/AVP\r\na=rtpmap:96 H264/90000\r\n", false,
       info(96, "H264", 90000, none, none, none, none, none, none)},
      {"payload numbers above 255 are dropped",
       video("256 96", {"a=rtpmap:256 H265/90000", "a=rtpmap:96 H264/90000"}), false,
       info(96, "H264", 90000, none, none, none, none, none, none)},
      {"spaces, tabs and no-break spaces around lines",
       "v=0\n \tm=video 9 UDP/TLS/RTP/SAVPF 96\t\n\xC2\xA0" "a=rtpmap:96 H264/90000  \na=fmtp:96 x=1 \n", false,
       info(96, "H264", 90000, "x=1", none, none, none, none, none)},
      {"a last line without LF counts", video("96", {}) + "a=rtpmap:96 H264/90000", false,
       info(96, "H264", 90000, none, none, none, none, none, none)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default-made names set no limit, yet rtx, red, ulpfec and telephone-event are still skipped,
    // since they carry no codec of their own to receive.
    const SdpCodecNames names = c.whip_names ? SdpCodecNames{kWhipVideo, kWhipAudio} : SdpCodecNames{};
    // Comparing the rendered text makes a failed row print both summaries field by field. None and
    // Some(...) differ in it, so an absent value cannot pass for a zero.
    EXPECT_EQ(debug_string(parse_sdp_codec_info(c.offer, names)), debug_string(c.want));
  }
  // CRLF and bare LF give the same summary.
  std::string lf = kChromium;
  // Erases just the CR of each pair and leaves its LF. The loop ends because every pass removes
  // one CRLF and creates none.
  for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  // No names are passed, so VP8 is chosen and has no fmtp. The Opus fmtp,
  // "minptime=10;useinbandfec=1", is the value in which a leftover CR would show up.
  EXPECT_EQ(parse_sdp_codec_info(lf), parse_sdp_codec_info(kChromium));
}

TEST(SdpCodecInfo, DebugRendering) {
  // Strings are quoted and numbers are bare. Payload types and channels are 8-bit values, which a
  // plain stream insertion would print as characters, so 96 has to come out as digits. The table
  // above compares in this form, so a change of wording belongs here first.
  EXPECT_EQ(debug_string(info(96, "H264", 90000, none, 111, "OPUS", none, 2, "a=1")),
            "SdpCodecInfo { video_payload_type: Some(96), video_codec: Some(\"H264\"), video_clock_rate: Some(90000), "
            "video_fmtp: None, audio_payload_type: Some(111), audio_codec: Some(\"OPUS\"), audio_clock_rate: None, "
            "audio_channels: Some(2), audio_fmtp: Some(\"a=1\") }");
}

// What WHIP receives: the offer's own payload types and parameters, Opus in stereo by default,
// G.711 in mono; nothing it cannot depacketise.
TEST(SdpCodecInfo, WhipReceivesWhatTheSummaryNames) {
  // The scan applies the WHIP name limit itself, so it is given the offer alone.
  auto c = scan_whip_offer(kChromium);
  // ASSERT leaves the test at once, so the lines below never dereference an empty result.
  ASSERT_TRUE(c.video);
  EXPECT_EQ(c.video->name, "H264");
  EXPECT_EQ(c.video->payload_type, 102);
  EXPECT_EQ(c.video->clock_rate, 90000u);
  EXPECT_EQ(c.video->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  ASSERT_TRUE(c.audio);
  // Opus is named in lower case here, although the summary of the same offer says "OPUS". H264 and
  // PCMA keep their capitals.
  EXPECT_EQ(c.audio->name, "opus");
  EXPECT_EQ(c.audio->payload_type, 111);
  EXPECT_EQ(c.audio->clock_rate, 48000u);
  EXPECT_EQ(c.audio->channels, 2u);
  EXPECT_EQ(c.audio->fmtp, "minptime=10;useinbandfec=1");
  // video() comes first because it writes the v=0 line. G722 stands ahead of PCMA in the offer but
  // is not among the WHIP names, so 8 is taken and not 9.
  auto g711 = scan_whip_offer(video("98", {"a=rtpmap:98 H265/90000"}) + audio("9 8", {"a=rtpmap:9 G722/8000",
                                                                                       "a=rtpmap:8 PCMA/8000/2"}));
  ASSERT_TRUE(g711.video);
  EXPECT_EQ(g711.video->name, "H265");
  ASSERT_TRUE(g711.audio);
  EXPECT_EQ(g711.audio->name, "PCMA");
  EXPECT_EQ(g711.audio->payload_type, 8);
  // The offer says PCMA/8000/2, and the 2 is overridden: G.711 is taken as one channel.
  EXPECT_EQ(g711.audio->channels, 1u);
  EXPECT_EQ(g711.audio->clock_rate, 8000u);
  // No channel count in this rtpmap, which the summary would report as absent. The scan turns that
  // into 2, so its callers get a usable number.
  auto opus = scan_whip_offer(video("96", {"a=rtpmap:96 H264/90000"}) + audio("111", {"a=rtpmap:111 opus/48000"}));
  ASSERT_TRUE(opus.audio);
  EXPECT_EQ(opus.audio->channels, 2u);
  // An offer with nothing to receive still yields a result, with the media left empty. The caller
  // has to test each one before using it.
  EXPECT_FALSE(scan_whip_offer(video("96", {"a=rtpmap:96 VP8/90000"})).video);
  EXPECT_FALSE(scan_whip_offer(video("96", {"a=rtpmap:96 VP8/90000"}) + audio("9", {"a=rtpmap:9 G722/8000"})).audio);
}

// The answer's video feedback: what the offer gives the chosen payload type (or "*") among
// what we take, in our order, whatever the case and spacing of the offer's lines.
TEST(SdpCodecInfo, WhipVideoFeedbackIsWhatBothSidesTake) {
  using V = std::vector<std::string>;
  struct Case {
    std::string offer;
    // Compared as a whole, so both the order and the absence of repeats count.
    V feedback;
  } cases[] = {
      {kAiortc, {"nack", "nack pli", "goog-remb"}},
      {kChromium, {"nack pli"}},
      {video("102 96", {"a=rtpmap:102 H264/90000", "a=rtcp-fb:102 transport-cc", "a=rtcp-fb:102 goog-remb",
                        "a=rtcp-fb:102 NACK  PLI", "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 nack", "a=rtcp-fb:102 rrtr",
                        "a=rtcp-fb:96 ccm tmmbr", "a=rtcp-fb:102 nack sli", "a=rtcp-fb:102 nack"}),
       {"nack", "nack pli", "ccm fir", "goog-remb", "transport-cc"}},
      {video("96", {"a=rtpmap:96 H264/90000", "a=rtcp-fb:* nack", "a=rtcp-fb:97 nack pli"}), {"nack"}},
      // Audio's feedback is not video's.
      {"v=0\r\n" + audio("111", {"a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 nack"}) +
           "m=video 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 H264/90000\r\n",
       {}},
  };
  for (const auto& c : cases) {
    auto w = scan_whip_offer(c.offer);
    // The offer is printed on failure because these rows have no names. A missing video ends the
    // whole test, later rows included.
    ASSERT_TRUE(w.video) << c.offer;
    // In the third row 102 offers transport-cc, goog-remb, "NACK  PLI", ccm fir, nack, rrtr, nack
    // sli and nack again. Case and the double space are evened out, rrtr and nack sli are dropped
    // as not ours, the second nack adds nothing, and the rest is put in our order: nack, nack pli,
    // ccm fir, goog-remb, transport-cc. The line for 96 belongs to another payload type. In the
    // last row both sections use 111, so the number alone is not enough: feedback has to come from
    // the video section.
    EXPECT_EQ(w.video->feedback, c.feedback) << c.offer;
  }
}

}  // namespace
}  // namespace plugin_webrtc
