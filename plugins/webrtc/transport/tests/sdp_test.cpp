/*
 * Feeds hand-written SDP text to the offer parser, the candidate parser and formatter, and the
 * functions that rewrite an answer, then compares the results with literal expectations. Offers
 * are mostly assembled by offer_with, which gives a fixed video section, plus kCreds, which adds
 * what that section still lacks to be accepted. A refusal case usually adds or withholds a line or
 * two. Most tests loop over a table of named cases and print the name or text on failure. They
 * share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "transport/sdp.hpp"

namespace plugin_webrtc::transport {
namespace {

// 32 bytes, as SHA-256 needs. The first sixteen are written with lower-case hex letters and the
// last sixteen with upper-case ones, so a test can see whether the parser unifies the case.
const std::string kFp =
    "sha-256 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Text in session_extra lands before the m= line and so applies to the whole session; media_extra
// lands at the end of the video section. Both must bring their own line endings. With neither
// argument filled, the offer has no ICE credentials or fingerprint and would be refused.
std::string offer_with(const std::string& media_extra, const std::string& session_extra = {}) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_extra +
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\n" +
         media_extra;
}
// Must stay below kFp: globals in one source file are constructed in order, and this one copies
// kFp's text while being built.
const std::string kCreds = "a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:" + kFp + "\r\n";

TEST(SdpOffer, ReadsWhatTheTransportNeeds) {
  // The candidate line ends in a bare \n while the other lines end in \r\n, so both endings have
  // to be accepted within one offer. Its trailing "generation 0" must not get it refused either.
  auto o = parse_offer(offer_with(kCreds + "a=setup:actpass\r\n"
                                  "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host generation 0\n"));
  ASSERT_TRUE(o) << o.error();
  ASSERT_EQ(o->media.size(), 1u);
  const auto& m = o->media[0];
  EXPECT_EQ(m.kind, "video");
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(m.direction, SdpDirection::RecvOnly);
  EXPECT_TRUE(m.rtcp_mux);
  EXPECT_EQ(m.ice_ufrag, "abcd");
  ASSERT_EQ(m.fingerprints.size(), 1u);
  EXPECT_EQ(m.fingerprints[0].algorithm, "sha-256");
  // Each byte takes three characters with its colon, so offset 27 is byte 9. The input there reads
  // 99:aa:bb, which shows that the parser turns the hex digits into upper case.
  EXPECT_EQ(m.fingerprints[0].value.substr(27, 8), "99:AA:BB");
  EXPECT_EQ(m.setup, "actpass");
  ASSERT_EQ(m.codecs.size(), 2u);
  EXPECT_EQ(m.codecs[0].name, "H264");
  EXPECT_EQ(m.codecs[0].clock_rate, 90000u);
  EXPECT_EQ(m.codecs[0].fmtp, "packetization-mode=1;profile-level-id=42e01f");
  // Only the payload type is split off: "nack pli" stays one entry, distinct from plain "nack".
  EXPECT_EQ(m.codecs[0].feedback, (std::vector<std::string>{"nack", "nack pli"}));
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_EQ(m.candidates[0].port, 5000);
  // Credentials at session level serve every section.
  auto s = parse_offer(offer_with("", kCreds));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->media[0].ice_pwd, "aaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(SdpOffer, MalformedOrOversizedOffersAreRefused) {
  auto many = [](const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  std::string many_codecs;
  // Payload types 0 to 69 are all different and avoid 96 and 97, which offer_with already maps, so
  // the rule against duplicate rtpmap lines cannot be what refuses this offer.
  for (int i = 0; i < 70; ++i) many_codecs += "a=rtpmap:" + std::to_string(i) + " X/90000\r\n";
  struct Case {
    std::string name, text;
  };
  // Several entries depend on sizes. "too large" adds 70 lines of 1006 bytes, 70420 in all, while
  // each line stays far shorter than the one in "line too long". "too many fingerprints" makes
  // five, since kCreds already holds one. "binary" passes its length, 8, because a plain literal
  // would end at the NUL.
  std::vector<Case> cases = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"no v=0 first", "s=-\r\nv=0\r\nm=audio 9 X 0\r\n"},
      {"no media", "v=0\r\ns=-\r\n" + kCreds},
      {"no credentials", offer_with("a=fingerprint:" + kFp + "\r\n")},
      {"no fingerprint", offer_with("a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n")},
      {"ufrag too short", offer_with("a=ice-ufrag:ab\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:" + kFp + "\r\n")},
      {"ufrag too long", offer_with("a=ice-ufrag:" + std::string(300, 'u') + "\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n")},
      {"pwd bad chars", offer_with("a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa;;\r\n")},
      {"fingerprint length", offer_with(kCreds + "a=fingerprint:sha-256 00:11\r\n")},
      {"fingerprint algorithm", offer_with("a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:md5 00\r\n")},
      {"too many fingerprints", offer_with(kCreds + many("a=fingerprint:" + kFp + "\r\n", 4))},
      {"too many candidates",
       offer_with(kCreds + many("a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n", 65))},
      {"bad candidate", offer_with(kCreds + "a=candidate:1 1 udp 1 127.0.0.1 99999 typ host\r\n")},
      {"too many codecs", offer_with(kCreds + many_codecs)},
      {"bad payload type", offer_with(kCreds + "a=rtpmap:200 X/90000\r\n")},
      {"duplicate rtpmap", offer_with(kCreds + "a=rtpmap:96 VP8/90000\r\n")},
      {"fmtp too long", offer_with(kCreds + "a=fmtp:96 " + std::string(600, 'x') + "\r\n")},
      {"line too long", offer_with(kCreds + "a=x:" + std::string(3000, 'x') + "\r\n")},
      {"too large", offer_with(kCreds + many("a=x:" + std::string(1000, 'x') + "\r\n", 70))},
      {"too many sections", "v=0\r\n" + kCreds + many("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", 17)},
      {"bad m= port", "v=0\r\n" + kCreds + "m=audio x UDP/TLS/RTP/SAVPF 111\r\n"},
      {"unknown kind", "v=0\r\n" + kCreds + "m=text 9 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"garbage line", offer_with(kCreds + "garbage\r\n")},
      {"binary", std::string("v=0\r\n\0\xff\xfe", 8)},
  };
  for (const auto& c : cases) {
    auto r = parse_offer(c.text);
    EXPECT_FALSE(r) << c.name;
    // The guard keeps error() from being read when an offer was wrongly accepted; the loop then
    // still reports the remaining cases.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_LT(r.error().size(), 80u) << c.name;  // never echoes the input
    }
  }
}

// The SSRCs a section names, each once, from a=ssrc and the members of its groups, at most
// kMaxSsrcsPerMedia of them; a line that is not an SSRC refuses the offer.
TEST(SdpOffer, NamedSsrcsAreKeptWithinTheBound) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "a=ssrc:" + std::to_string(1000 + i) + " cname:x\r\n";
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::uint32_t> want;
  };
  // A source named several times is kept once: 11 appears three times in "stream and repair" and
  // yields one entry. Too many SSRCs do not refuse the offer, unlike too many candidates or
  // codecs: of 1000 to 1039 the first eight stay and the rest are dropped.
  std::vector<Case> cases = {
      {"none", "", {}},
      {"stream and repair",
       "a=ssrc-group:FID 11 12\r\na=ssrc:11 cname:a\r\na=ssrc:11 msid:s t\r\na=ssrc:12 cname:a\r\n",
       {11, 12}},
      {"the largest", "a=ssrc:4294967295 cname:a\r\n", {4294967295u}},
      {"FEC group", "a=ssrc-group:FEC-FR 5 6\r\n", {5, 6}},
      {"forty lines", many, {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}},
  };
  for (const auto& c : cases) {
    auto o = parse_offer(offer_with(kCreds + c.lines));
    ASSERT_TRUE(o) << c.name << ": " << o.error();
    EXPECT_EQ(o->media[0].ssrcs, c.want) << c.name;
  }
  // 4294967296 is one more than 32 bits hold, next to the largest value accepted above. A group
  // needs at least one member, and one bad member refuses the offer even when another is valid.
  for (const char* bad : {"a=ssrc:x cname:a\r\n", "a=ssrc:4294967296 cname:a\r\n", "a=ssrc-group:FID\r\n",
                          "a=ssrc-group:FID 1 y\r\n"})
    EXPECT_FALSE(parse_offer(offer_with(kCreds + bad))) << bad;
}

TEST(SdpCandidate, ParsesTheAttributeForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string formatted;
  };
  // The accepted forms show what formatting settles: the a= prefix and line ending go, UDP becomes
  // lower case, and "generation 0" is dropped while raddr, rport and tcptype survive. Among the
  // refused ones, component 0 is below the valid range, the priority 4294967296 overflows 32 bits,
  // and raddr has no address after it.
  std::vector<Case> cases = {
      {"candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host", true,
       "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host"},
      {"a=candidate:2 1 udp 1694498815 192.0.2.1 3478 typ srflx raddr 10.0.0.1 rport 50000\r\n", true,
       "candidate:2 1 udp 1694498815 192.0.2.1 3478 typ srflx raddr 10.0.0.1 rport 50000"},
      {"candidate:3 1 tcp 1 ::1 9 typ host tcptype active generation 0", true,
       "candidate:3 1 tcp 1 ::1 9 typ host tcptype active"},
      {"candidate:x", false, ""},
      {"", false, ""},
      {"candidate:1 1 sctp 1 127.0.0.1 1 typ host", false, ""},
      {"candidate:1 1 udp 4294967296 127.0.0.1 1 typ host", false, ""},
      {"candidate:1 1 udp 1 127.0.0.1 1 typ bogus", false, ""},
      {"candidate:1 0 udp 1 127.0.0.1 1 typ host", false, ""},
      {"candidate:1 1 udp 1 127.0.0.1 1 typ host raddr", false, ""},
      {"candidate:1 1 udp 1 127.0.0.1 1 typ host " + std::string(600, 'x'), false, ""},
      {"ice-ufrag:abcd", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_candidate(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    // Both conditions are needed: a refused result has no candidate to format, and a wrongly
    // accepted one has no expected text to compare with.
    if (r && c.ok) {
      EXPECT_EQ(format_candidate(*r), c.formatted);
    }
  }
}

TEST(SdpAnswer, ReplaceAttributeTouchesOnlyWholeLines) {
  // Lines are trimmed before they are compared, so the indented one is replaced too. The match is
  // case-sensitive and covers the whole line, which leaves "a=sendonly:x" and "a=SENDONLY" alone.
  // The result is joined with \r\n and has none at its end.
  EXPECT_EQ(replace_sdp_attribute("v=0\na=sendonly\r\n  a=sendonly \na=sendonly:x\na=SENDONLY\n", "sendonly", "recvonly"),
            "v=0\r\na=recvonly\r\na=recvonly\r\na=sendonly:x\r\na=SENDONLY");
}

TEST(SdpAnswer, NormaliseRewrites) {
  struct Case {
    std::string name, in, out;
  };
  // Setup lines are removed in any letter case, and a passive one goes before each fingerprint
  // inside a media section, but not before the session-level one. The rrtr line follows the last
  // feedback line of its payload type: 96 gets it after "nack pli", 98 gets none because it has
  // RRTR already, and "* nack rrtr" does not count as having it. Blank lines survive in the middle
  // but not at the end.
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"only endings", "\r\n\n  \n", ""},
      {"line endings", "v=0\ns=- \n\nt=0 0\n\n\n", "v=0\r\ns=-\r\n\r\nt=0 0\r\n"},
      {"setup passive",
       "v=0\r\na=setup:actpass\r\na=fingerprint:sha-256 AA\r\nm=audio 9 X 0\r\nA=SETUP:ACTIVE\r\n"
       "a=fingerprint:sha-256 AA\r\na=fingerprint:sha-1 BB\r\nm=video 9 X 96\r\na=mid:1\r\n",
       "v=0\r\na=fingerprint:sha-256 AA\r\nm=audio 9 X 0\r\na=setup:passive\r\na=fingerprint:sha-256 AA\r\n"
       "a=setup:passive\r\na=fingerprint:sha-1 BB\r\nm=video 9 X 96\r\na=mid:1\r\n"},
      {"extmap",
       "m=video 9 X 96\r\na=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
       "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
       "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
       "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=extmap-allow-mixed\r\n",
       "m=video 9 X 96\r\na=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=extmap-allow-mixed\r\n"},
      {"rrtr",
       "v=0\r\na=rtcp-fb:96 nack\r\nm=video 9 X 96 97 98\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=rtcp-fb:97 nack\r\na=rtcp-fb:98 RRTR\r\na=rtcp-fb:98 nack\r\na=rtcp-fb:* nack rrtr\r\na=rtcp-fb:\r\n",
       "v=0\r\na=rtcp-fb:96 nack\r\nm=video 9 X 96 97 98\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=rtcp-fb:96 rrtr\r\na=rtcp-fb:97 nack\r\na=rtcp-fb:97 rrtr\r\na=rtcp-fb:98 RRTR\r\na=rtcp-fb:98 nack\r\n"
       "a=rtcp-fb:* nack rrtr\r\na=rtcp-fb:* rrtr\r\na=rtcp-fb:\r\n"},
  };
  for (const auto& c : cases) {
    auto once = normalize_answer_sdp(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    // A second pass must change nothing, so a rewrite has to recognise its own output: an rrtr
    // line added by the first pass must not be added again.
    EXPECT_EQ(normalize_answer_sdp(once), once) << c.name;
  }
  // A lone \r is not a line ending and stays inside its line, while an unterminated last line
  // gains \r\n.
  EXPECT_EQ(normalize_line_endings("a\rb\nc"), "a\rb\r\nc\r\n");
}

}  // namespace
}  // namespace plugin_webrtc::transport
