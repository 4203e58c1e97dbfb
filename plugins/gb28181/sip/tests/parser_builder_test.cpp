/*
 * Pins down how SIP text is read and written. Peer input goes through SipMessage::parse, which is
 * expected to accept odd messages and leave unset what it cannot use, while incomplete SDP and
 * malformed device ids are refused. Much of the builder output is fed back through the same
 * parser, so those tests depend on parsing too. The PTZ and playback-time checks stand apart from
 * both.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "sip/builder.hpp"
#include "sip/parser.hpp"

using namespace plugin_gb28181::sip;

namespace {
// Two Via lines with different branches, so a test can tell which one was read and whether both
// were echoed.
const std::string kRegister =
    "REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa\r\n"
    "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bKb\r\n"
    "From: <sip:34020000001320000001@3402000000>;tag=1\r\n"
    "To: <sip:34020000001320000001@3402000000>\r\n"
    "Call-ID: c1\r\nCSeq: 1 REGISTER\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";

// An empty method or status means the parser must leave that field unset, not that it goes
// unchecked. For a failure only `error` is compared.
struct ParseCase {
  const char* name;
  std::string input;
  bool ok;
  std::string error;  // display text on failure
  std::optional<SipMethod> method;
  std::optional<std::uint16_t> status;
  std::string body;
};
}  // namespace

TEST(SipParser, Table) {
  std::string many_headers = "MESSAGE sip:a@b SIP/2.0\r\n";
  // The `<=` writes one line more than the bound, so the last X-H and the X-New after it both
  // arrive when the limit is already reached.
  for (std::size_t i = 0; i <= kMaxSipHeaders; ++i) many_headers += "X-H: v" + std::to_string(i) + "\r\n";
  many_headers += "X-New: lost\r\n\r\nbody";
  // 6 + 4 + 7 = 17 bytes on the wire but 15 characters, the length its row declares; the body is
  // expected whole.
  const std::string catalog = "<Name>\xD6\xD0\xCE\xC4</Name>";  // GB2312, 2 characters of 4 bytes
  const std::string R = "\xEF\xBF\xBD";
  // Content-Length neither cuts nor waits: 2 before abcdef keeps all six bytes, 50 before abc
  // keeps three. A lower-case method, or a status of 70000, too big for 16 bits, leaves its field
  // empty without failing the parse. With no empty line the body is every line, the start line
  // included. A line end that closes the body is dropped.
  const ParseCase cases[] = {
      {"empty", "", false, "protocol error: Empty SIP message", {}, {}, ""},
      {"single crlf", "\r\n", true, "", {}, {}, ""},
      {"register", kRegister, true, "", SipMethod::Register, {}, ""},
      {"lower-case method", "register sip:a@b SIP/2.0\r\n\r\n", true, "", {}, {}, ""},
      {"status 200", "SIP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "", {}, 200, "ok"},
      {"status too big", "SIP/2.0 70000 X\r\n\r\n", true, "", {}, {}, ""},
      {"status alone", "SIP/2.0\r\n\r\n", true, "", {}, {}, ""},
      {"bare LF", "MESSAGE sip:a@b SIP/2.0\nContent-Length: 3\n\nabc", true, "", SipMethod::Message, {}, "abc"},
      {"content-length short", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 2\r\n\r\nabcdef", true, "",
       SipMethod::Message, {}, "abcdef"},
      {"content-length long", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 50\r\n\r\nabc", true, "",
       SipMethod::Message, {}, "abc"},
      {"content-length without body", "REGISTER sip:a@b SIP/2.0\r\nContent-Length: 50\r\n\r\n", true, "",
       SipMethod::Register, {}, ""},
      {"content-length negative", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: -1\r\n\r\n", true, "",
       SipMethod::Message, {}, ""},
      {"content-length overflow", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 99999999999999999999999\r\n\r\nx",
       true, "", SipMethod::Message, {}, "x"},
      {"GB2312 counted in characters", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 15\r\n\r\n" + catalog, true, "",
       SipMethod::Message, {}, "<Name>" + R + R + R + R + "</Name>"},
      {"body lines joined by LF", "MESSAGE sip:a@b SIP/2.0\r\n\r\nab\r\ncd\r\n", true, "", SipMethod::Message, {},
       "ab\ncd"},
      {"empty lines in the body kept", "MESSAGE sip:a@b SIP/2.0\r\n\r\nab\r\n\r\ncd", true, "",
       SipMethod::Message, {}, "ab\n\ncd"},
      {"no empty line: all lines", "MESSAGE sip:a@b SIP/2.0\r\nCall-ID: c\r\n", true, "", SipMethod::Message, {},
       "MESSAGE sip:a@b SIP/2.0\nCall-ID: c"},
      {"one line", "OPTIONS sip:a@b SIP/2.0", true, "", SipMethod::Options, {}, "OPTIONS sip:a@b SIP/2.0"},
      {"many headers", many_headers, true, "", SipMethod::Message, {}, "body"},
      {"large", std::string("MESSAGE sip:a@b SIP/2.0\r\n\r\n") + std::string(70000, 'x'), true, "",
       SipMethod::Message, {}, std::string(70000, 'x')},
      {"unicode spaces", "\xC2\xA0MESSAGE\xE3\x80\x80sip:a@b\xC2\xA0SIP/2.0\r\n\r\n", true, "",
       SipMethod::Message, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SipMessage::parse(c.input);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->body, c.body);
    // raw keeps the line ends as they came, unlike body; only ill-formed bytes are replaced.
    EXPECT_EQ(r->raw, ostrivel::base::utf8_lossy(c.input));
    EXPECT_LE(r->headers.size(), kMaxSipHeaders);
  }
  // Past the bound a known name takes its last value; a new one is not kept.
  auto many = SipMessage::parse(many_headers).value();
  EXPECT_EQ(many.header("x-h"), "v" + std::to_string(kMaxSipHeaders));
  EXPECT_FALSE(many.header("x-new"));
}

// Names and values are trimmed of Unicode White_Space; the URI is the second token.
TEST(SipParser, TrimsUnicodeSpace) {
  // The literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // the C of Call-ID would join \x80. The blank before the name is trimmed, not read as a
  // continuation of the line above.
  auto m = SipMessage::parse("MESSAGE\xC2\xA0sip:a@b SIP/2.0\r\n \xE3\x80\x80" "Call-ID\xC2\xA0:\xE2\x80\x83" "c1\xC2\x85\r\n"
                             "\r\nx")
               .value();
  EXPECT_EQ(m.uri, "sip:a@b");
  EXPECT_EQ(m.header("call-id"), "c1");
  // CRLF and LF ends read the same but for the raw text.
  auto crlf = SipMessage::parse("MESSAGE sip:a@b SIP/2.0\r\nCall-ID: c\r\n\r\nl1\r\nl2\r\n").value();
  auto lf = SipMessage::parse("MESSAGE sip:a@b SIP/2.0\nCall-ID: c\n\nl1\nl2\n").value();
  EXPECT_EQ(crlf.headers, lf.headers);
  EXPECT_EQ(crlf.body, lf.body);
  EXPECT_EQ(crlf.body, "l1\nl2");
  EXPECT_NE(crlf.raw, lf.raw);
}

TEST(SipParser, HeadersAndDeviceId) {
  auto m = SipMessage::parse(kRegister).value();
  // A repeated header answers with its last value; header_all is needed to see both.
  EXPECT_EQ(m.header("via").value(), "SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bKb");
  EXPECT_EQ(m.header_all("via").size(), 2u);
  EXPECT_EQ(m.device_id().value(), "34020000001320000001");
  EXPECT_EQ(m.require_header("x-none").error().to_string(), "protocol error: Missing SIP header: x-none");
  // In turn 19 digits, 19 digits and a letter, and 20 digits with no @; all three give the same
  // error.
  for (const char* from : {"<sip:3402000000132000000@x>", "<sip:3402000000132000000a@x>", "<sip:34020000001320000001>"}) {
    SipMessage b;
    b.headers.emplace_back("from", from);
    EXPECT_EQ(b.device_id().error().to_string(), "protocol error: Invalid device ID in SIP message") << from;
  }
}

// Every header value, the request URI and the body are UTF-8 once parsed, whatever bytes came:
// each ill-formed sequence (and a NUL) one U+FFFD; the Content-Length frames nothing.
TEST(SipParser, PeerTextIsLossyUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  std::string high;
  // The counter is an int because an 8-bit one could never pass 0xFF, and the loop would not end.
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
  // How many U+FFFD come out depends on where a sequence breaks. E4 B8 is a proper start of a
  // character, so the pair counts as one; in ED A0 80 the second byte cannot follow ED, so each of
  // the three counts alone.
  const struct {
    const char* what;
    std::string header;  // the value of X-Text as sent
    std::string want;
  } cases[] = {
      {"bytes 0x80-0xFF", high, ""},  // checked for validity only
      {"GB18030", "\xD6\xD0\xD6\xD0", R + R + R + R},
      {"overlong '/'", "a\xC0\xAF" "b", "a" + R + R + "b"},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"cut mid-character", "x\xE4\xB8", "x" + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"a NUL", std::string("a\0b", 3), "a" + R + "b"},
      {"valid text stays", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = "<N>" + c.header + "</N>";
    // Bad bytes also go into the URI and a header name, so every row covers those places. The
    // length counts the body as sent, before any replacement.
    const std::string text = "MESSAGE sip:a\xFF@b SIP/2.0\r\nX-Text: " + c.header + "\r\nX-\xFE: v\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body + "tail past the length";
    auto m = SipMessage::parse(text);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const auto value = m->header("x-text").value();
    EXPECT_TRUE(ostrivel::base::is_valid_utf8(value));
    // NUL is valid UTF-8, so the check above would let one through.
    EXPECT_EQ(value.find('\0'), std::string::npos);
    if (!c.want.empty()) {
      EXPECT_EQ(value, c.want);
      EXPECT_EQ(m->body, "<N>" + c.want + "</N>tail past the length");
    }
    EXPECT_TRUE(ostrivel::base::is_valid_utf8(m->body));
    EXPECT_TRUE(ostrivel::base::is_valid_utf8(m->raw));
    EXPECT_EQ(m->uri, "sip:a" + R + "@b");
    EXPECT_TRUE(m->header("x-" + R));
  }
}

TEST(SipParser, NulReferencesInXmlBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  // Decimal and hex references count with one zero or several, but need a digit and the closing
  // semicolon. A stray & or &# before a real reference is kept and does not hide it.
  const std::pair<std::string, std::string> cases[] = {
      {"<N>&#0;</N>", "<N>" + R + "</N>"},
      {"a&#000;b&#x0;c&#X00;d", "a" + R + "b" + R + "c" + R + "d"},
      {"&#48;&#x30;&#10;&#;&#x;&#00&#0x;&#0", "&#48;&#x30;&#10;&#;&#x;&#00&#0x;&#0"},  // not NUL, or no reference
      {"&&#0;&#&#0;", "&" + R + "&#" + R},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xml_without_nul_references(in), want) << in;
}

TEST(SipParser, Sdp) {
  auto s = gb_sdp_parse("v=0\r\nc=IN IP4 10.1.1.1\r\nm=video 30000 RTP/AVP 96\r\ny=0100000001\r\n").value();
  EXPECT_EQ(s.ip, "10.1.1.1");
  EXPECT_EQ(s.port, 30000);
  EXPECT_EQ(s.ssrc, "0100000001");
  // No c= line, port 0 and a port that is not a number all count as missing.
  for (const char* bad : {"m=video 30000 RTP/AVP 96\r\n", "c=IN IP4 1.1.1.1\r\nm=video 0 RTP/AVP\r\n",
                          "c=IN IP4 1.1.1.1\r\nm=video x RTP/AVP\r\n"}) {
    EXPECT_EQ(gb_sdp_parse(bad).error().to_string(), "protocol error: Failed to parse SDP: missing IP or port");
  }
}

TEST(SipBuilder, ResponseEchoesEveryViaAndTags) {
  auto req = SipMessage::parse(kRegister).value();
  // The last argument asks for a tag on To; with false, further down, To must be echoed unchanged.
  auto r = build_response(req, 200, "OK", true).value();
  auto parsed = SipMessage::parse(r).value();
  EXPECT_EQ(parsed.status_code, 200);
  auto vias = parsed.header_all("via");
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_NE(vias[0].find("10.0.0.9"), std::string::npos);
  auto to = parsed.header("to").value();
  auto tag = to.substr(to.find(";tag=") + 5);
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_EQ(build_response(req, 200, "OK", false).value().find("To: <sip:34020000001320000001@3402000000>\r\n") == std::string::npos, false);
  SipMessage no_cseq = req;
  // Parsed header names are held in lower case, so cseq is the spelling to compare.
  std::erase_if(no_cseq.headers, [](auto& h) { return h.first == "cseq"; });
  EXPECT_EQ(build_response(no_cseq, 200, "OK", false).error().to_string(), "protocol error: Missing SIP header: cseq");
}

TEST(SipBuilder, AckAndRequests) {
  auto ok = SipMessage::parse(
                "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=f1\r\n"
                "To: <sip:34020000001310000001@1.2.3.5:5060>;tag=t1\r\nCall-ID: k\r\nCSeq: 7 INVITE\r\n\r\n")
                .value();
  // The ACK takes its URI from inside the brackets of To, port included, and keeps the number of
  // the INVITE: 7 INVITE becomes 7 ACK.
  auto ack = build_ack_request(ok).value();
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK sip:34020000001310000001@1.2.3.5:5060 SIP/2.0");
  EXPECT_NE(ack.find("CSeq: 7 ACK\r\n"), std::string::npos);
  EXPECT_NE(ack.find("To: <sip:34020000001310000001@1.2.3.5:5060>;tag=t1\r\n"), std::string::npos);

  SipServerSettings cfg;
  cfg.network = SipNetwork::Tcp;
  Endpoint dev(boost::asio::ip::make_address("127.0.0.1"), 5070);
  // One three-byte character makes this 10 bytes but 8 characters, so a length counted in
  // characters would show.
  auto body = std::string("<a>\xE4\xB8\xAD</a>");
  auto msg = SipMessage::parse(build_sip_message_request(cfg, "34020000001320000001", dev, body)).value();
  EXPECT_EQ(msg.header("content-length").value(), std::to_string(body.size()));
  EXPECT_NE(msg.header("via")->find("SIP/2.0/TCP"), std::string::npos);
  auto msg2 = SipMessage::parse(build_sip_message_request(cfg, "34020000001320000001", dev, body)).value();
  EXPECT_NE(msg.header("call-id"), msg2.header("call-id"));

  auto reg = build_register_request(cfg, false, dev, "reg_1", 3, std::string("Digest x"));
  // Searched in the raw text because this pins the order: Authorization directly before
  // Content-Length.
  EXPECT_NE(reg.find("Authorization: Digest x\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(reg.find("Expires: 3600\r\n"), std::string::npos);
}

TEST(SipBuilder, PtzAndPlaybackTime) {
  // Eight bytes in hex, the last being the sum of the seven before it modulo 256. For left at
  // 0x10, A5+0F+01+02+10 = C7; for zoomout at 0x1F, A5+0F+01+20+F0 = 1C5, kept as C5. Names match
  // by case: LEFT gives the stop code and its speed is dropped.
  EXPECT_EQ(ptz_command_code("stop", 0), "A50F0100000000B5");
  EXPECT_EQ(ptz_command_code("left", 0x10), "A50F0102100000C7");
  EXPECT_EQ(ptz_command_code("zoomout", 0x1F), "A50F01200000F0C5");
  EXPECT_EQ(ptz_command_code("LEFT", 0x10), "A50F0100000000B5");
  // Read as UTC with no zone shift: midnight of that day is 1704153600, and 03:04:05 adds 11045. A
  // trailing Z is refused.
  EXPECT_EQ(parse_playback_time("2024-01-02T03:04:05"), 1704164645);
  EXPECT_EQ(parse_playback_time("2024-01-02 03:04:05"), 1704164645);
  EXPECT_EQ(parse_playback_time("20240102T030405"), 1704164645);
  EXPECT_FALSE(parse_playback_time("2024-01-02T03:04:05Z"));
}
