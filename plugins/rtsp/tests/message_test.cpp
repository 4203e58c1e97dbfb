// The text layer, authentication, configuration and SETUP's transport rules.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"

#include "rtsp/auth.hpp"
#include "rtsp/client.hpp"
#include "rtsp/factory.hpp"
#include "rtsp/message.hpp"
#include "rtsp/plugin.hpp"
#include "rtsp/session.hpp"
#include "sdk/testing/secret_urls.hpp"

namespace plugin_rtsp {
namespace {

TEST(RtspMessages, RequestsAndResponses) {
  // One input gathers several tolerated oddities: repeated spaces and a surplus word in the
  // request line, a space before a header's colon, and a colon inside a value. The value is what
  // follows the first colon, hence "ab:cd".
  auto r = RtspServerRequest::parse("SETUP  rtsp://h/live/cam?a=1   RTSP/1.0 extra\r\nCSeq : 4\r\nSession: ab:cd\r\n\r\n",
                                    "v=0\r\ns=x\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "SETUP");
  EXPECT_EQ(*r->cseq(), 4u);
  EXPECT_EQ(*r->header("Session"), "ab:cd");
  // Request header names are matched with their case, unlike those of responses, where "CSEQ"
  // finds "CSeq" further down.
  EXPECT_FALSE(r->header("session"));
  // The body is normalised: CRLF becomes LF and the last line break is dropped.
  EXPECT_EQ(*r->body, "v=0\ns=x");
  // A CSeq must be a whole number that fits 32 bits; 4294967296 is 2^32, one too many. The last
  // entry has a good number and fails only through the case of its name.
  for (const char* bad : {"CSeq: 4294967296", "CSeq: -1", "CSeq: 1.0", "cseq: 2"}) {
    auto q = RtspServerRequest::parse(std::string("OPTIONS * RTSP/1.0\r\n") + bad + "\r\n\r\n", "");
    EXPECT_FALSE(q->cseq()) << bad;
  }
  // A request line needs three words; here the version is missing.
  EXPECT_EQ(RtspServerRequest::parse("PLAY rtsp://x\r\n\r\n", "").error().to_string(), "Parse error: Invalid request line");
  // The path comes without credentials, host, port or leading slash, and the query is returned
  // separately.
  EXPECT_EQ(parse_stream_path("rtsp://u:p@host:8554/live/cam?a=1").first, "live/cam");
  EXPECT_EQ(*parse_stream_path("rtsp://host/live/cam?a=1").second, "a=1");
  // The trailing slash is kept, so this names a different stream path from "live/cam".
  EXPECT_EQ(parse_stream_path("rtsp://host/live/cam/").first, "live/cam/");

  auto resp = RtspResponse::parse("RTSP/1.0 404 Stream Not Found\r\nCSeq : 2\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", "");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 404u);
  // The reason is everything after the status code, spaces included, not just one word.
  EXPECT_EQ(resp->reason, "Stream Not Found");
  EXPECT_EQ(*resp->get_header("CSEQ"), "2");
  // Challenges are collected in a list because a server may offer several schemes;
  // RtspAuth::from_challenges takes such a list.
  EXPECT_EQ(resp->www_authenticate.size(), 1u);
  EXPECT_EQ(RtspResponse::parse("RTSP/1.0 abc OK\r\n\r\n", "").error().to_string(), "Protocol error: Invalid status code");
  // 2^32 overflows the status code and gives the same error as text that is no number.
  EXPECT_EQ(RtspResponse::parse("RTSP/1.0 4294967296 OK\r\n\r\n", "").error().to_string(),
            "Protocol error: Invalid status code");
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD. The literals
  // are split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// Where a request's body ends: a Content-Length that cannot be read frames nothing.
TEST(RtspMessages, ContentLengthValues) {
  using Len = std::optional<std::uint64_t>;
  // Empty `want` means the length is unreadable, which differs from 0: a head without the field
  // has a body of length 0.
  struct Case {
    std::string fields;
    Len want;
  };
  // Field names match in any case here. Equal duplicates are accepted and conflicting ones
  // refused. 18446744073709551615 is the largest 64-bit value; 18446744073709551617 is two more
  // and would wrap to 1, framing a single byte of the body, so overflow has to be detected.
  for (const auto& c : std::vector<Case>{{"", Len(0)},
                                         {"Content-Length: 0\r\n", Len(0)},
                                         {"Content-Length: 5\r\n", Len(5)},
                                         {"content-LENGTH:12\r\n", Len(12)},
                                         {"Content-Length : 7 \r\n", Len(7)},
                                         {"Content-Length: 5\r\nContent-Length: 5\r\n", Len(5)},
                                         {"Content-Length: 18446744073709551615\r\n", Len(18446744073709551615ull)},
                                         {"Content-Length: -1\r\n", std::nullopt},
                                         {"Content-Length: 18446744073709551617\r\n", std::nullopt},
                                         {"Content-Length: 5, 6\r\n", std::nullopt},
                                         {"Content-Length: +5\r\n", std::nullopt},
                                         {"Content-Length: 5x\r\n", std::nullopt},
                                         {"Content-Length: abc\r\n", std::nullopt},
                                         {"Content-Length: 5:6\r\n", std::nullopt},
                                         {"Content-Length:\r\n", std::nullopt},
                                         {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt}}) {
    // Each row brings its own line ends, so the final CRLF closes the head even when `fields` is
    // empty.
    EXPECT_EQ(content_length_of("ANNOUNCE rtsp://h/live/x RTSP/1.0\r\nCSeq: 1\r\n" + c.fields + "\r\n"), c.want)
        << c.fields;
  }
  // The 400 echoes the request's CSeq when its head has one.
  const auto r = bad_length_response("ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 7\r\nContent-Length: -1\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  // The comparison covers the whole response, so an added header would fail here.
  EXPECT_EQ(r.to_bytes(), "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n\r\n");
}

TEST(RtspAuth, DigestVectorsAndRefusals) {
  // RFC 2617 section 3.5 (MD5, qop auth) and RFC 7616 section 3.9.1 (SHA-256).
  auto md5 = RtspAuth::from_challenges(
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      "Mufasa", "Circle Of Life");
  // Two levels are checked: the outer one says that no error occurred, the inner one that a usable
  // challenge was found.
  ASSERT_TRUE(md5 && *md5);
  // The third argument fixes the client nonce. The digest depends on it, so the published response
  // can be compared only when it is given.
  std::string h = (*md5)->authorization("GET", "/dir/index.html", "0a4f113b");
  EXPECT_NE(h.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << h;
  // Of the offered "auth,auth-int" the plain "auth" is chosen, and opaque is returned unchanged.
  EXPECT_NE(h.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""),
            std::string::npos)
      << h;
  // The nonce count belongs to the object and rises with each call, so this second call must stay
  // after the first.
  EXPECT_NE((*md5)->authorization("GET", "/", "x").find("nc=00000002"), std::string::npos);
  auto sha = RtspAuth::from_challenges(
      {"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
      "Mufasa", "Circle of Life");
  ASSERT_TRUE(sha && *sha);
  h = (*sha)->authorization("GET", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  EXPECT_NE(h.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
            std::string::npos)
      << h;
  // The algorithm is named in the answer when the challenge named it. The first challenge names
  // none, and MD5 was used.
  EXPECT_NE(h.find("algorithm=SHA-256"), std::string::npos);
  // Values are written as quoted strings with their quotes escaped.
  auto q = RtspAuth::from_challenges({"Digest realm=\"r\\\"x\", nonce=\"n\""}, "a\"b", "p");
  // The user a"b and the realm r"x each contain a quote; unescaped, it would end the quoted string
  // early.
  EXPECT_NE((*q)->authorization("DESCRIBE", "rtsp://h/x").find("username=\"a\\\"b\", realm=\"r\\\"x\""),
            std::string::npos);
  auto other = RtspAuth::from_challenges({"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, "a", "b");
  // An unknown digest algorithm is an error, unlike the unknown scheme in the next case, which is
  // passed over.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Unsupported digest algorithm: SHA-512-256");
  // NTLM is skipped and "basic" is matched without regard to case. The result is the base64 form
  // of user, colon and password.
  auto basic = RtspAuth::from_challenges({"NTLM", "basic"}, "Aladdin", "open sesame");
  EXPECT_EQ((*basic)->authorization("OPTIONS", "*"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A digest challenge without a nonce cannot be answered. That is no error: the outer result
  // succeeds and holds nothing.
  EXPECT_FALSE(*RtspAuth::from_challenges({"Digest realm=\"r\""}, "a", "b"));
}

TEST(RtspConfig, ListenAddressesAndReading) {
  struct Addr {
    std::string text;
    std::string expected;  // empty: refused
  };
  // Port 554 is replaced by 8554 only when it is the entire port: the 554 inside the IPv6 address
  // and port 5540 stay as they are. A missing host means all IPv4 interfaces, and "localhost"
  // becomes 127.0.0.1.
  for (const auto& c : std::vector<Addr>{{":554", "0.0.0.0:8554"},
                                         {":9554", "0.0.0.0:9554"},
                                         {"127.0.0.1:554", "127.0.0.1:8554"},
                                         {"[::]:554", "[::]:8554"},
                                         {"[2001:db8::554]:554", "[2001:db8::554]:8554"},
                                         {"[2001:db8::554]:5540", "[2001:db8::554]:5540"},
                                         {"localhost:8554", "127.0.0.1:8554"},
                                         {"", ""}}) {
    auto ep = resolve_listen_addr(c.text);
    // A refused address is turned into an empty string so that it can be compared with `expected`.
    EXPECT_EQ(ep ? endpoint_text(*ep) : std::string(), c.expected) << c.text;
  }
  using nlohmann::json;
  // Keys are recognised without regard to case or underscores, so both spellings reach
  // udp_port_min and udp_port_max.
  auto c = RtspPluginConfig::from_json(json{{"UDPPortMin", 30000}, {"udpportmax", 30010}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->udp_port_min, 30000);
  EXPECT_EQ(c->udp_port_max, 30010);
  // No `tcp` mapping: RTSP's own port, not the shared (RTMP) network default.
  EXPECT_EQ(endpoint_text(*resolve_listen_addr(c->network.tcp.listen_addr)), "0.0.0.0:8554");
  auto own = RtspPluginConfig::from_json(json{{"tcp", {{"listen_addr", "127.0.0.1:7554"}}}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->network.tcp.listen_addr, "127.0.0.1:7554");
  // 70000 does not fit 16 bits. It is refused, not cut down to 4464.
  EXPECT_FALSE(RtspPluginConfig::from_json(json{{"udp_port_min", 70000}}));
  // Two spellings of one setting are refused, so neither silently wins.
  EXPECT_FALSE(RtspPluginConfig::from_json(json{{"pull_mode", true}, {"PullMode", false}}));
  // Leaving out `tcp` is fine, but a `tcp` mapping without a listen address is not.
  EXPECT_FALSE(RtspPluginConfig::from_json(json{{"tcp", json::object()}}));
  // The default keeps the port as written; the change to 8554 happens in resolve_listen_addr.
  EXPECT_EQ(RtspPluginConfig::defaults().network.tcp.listen_addr, ":554");
}

TEST(RtspSetup, TransportAndTrackChoice) {
  struct Case {
    std::string value;
    // Selects the fallback channels: 0 and 1 for video, 2 and 3 for audio.
    bool video;
    bool ok;
    bool tcp;
    int a, b;  // channels, or client ports for UDP
  };
  // For TCP, a channel choice that is incomplete (4 alone) or does not fit a byte (300-301) is
  // replaced by the track's fallback pair. For UDP, a single port gets the next one for RTCP: 7000
  // gives 7000 and 7001, and 65534 just fits, while 65535 has no successor and is refused. An
  // interleaved parameter makes plain RTP/AVP count as TCP.
  for (const auto& c : std::vector<Case>{{"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, true, 0, 1},
                                         {"RTP/AVP/TCP;unicast", false, true, true, 2, 3},
                                         {"RTP/AVP/TCP;interleaved=4", true, true, true, 0, 1},
                                         {"RTP/AVP/TCP;interleaved=300-301", false, true, true, 2, 3},
                                         {"RTP/AVP;unicast;client_port=5000-5001", true, true, false, 5000, 5001},
                                         {"RTP/AVP;unicast; client_port=5000-5001", true, true, false, 5000, 5001},
                                         {"RTP/AVP;unicast;client_port=7000", true, true, false, 7000, 7001},
                                         {"RTP/AVP;unicast;client_port=65534", true, true, false, 65534, 65535},
                                         // Not a pair of unicast ports: 461 Unsupported Transport.
                                         {"RTP/AVP;unicast", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=0-1", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=5000-0", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=65535", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=65535-0", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=70000-70001", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=abc-def", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=", true, false, false, 0, 0},
                                         {"RTP/AVP;unicast;client_port=5000-5001-5002", true, false, false, 0, 0},
                                         {"RTP/AVP;multicast;client_port=5000-5001", true, false, false, 0, 0},
                                         {"RTP/AVP/UDP;unicast;client_port=6000-6001", true, true, false, 6000, 6001},
                                         {"RTP/AVP;interleaved=2-3", true, true, true, 2, 3},
                                         {"RTP/SAVP;unicast", true, false, false, 0, 0},
                                         // A list: TCP wherever it is offered, else the first UDP choice with a pair.
                                         {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP;multicast", true, true, false, 5000, 5001},
                                         {"RTP/AVP;multicast,RTP/AVP;unicast;client_port=5000-5001", true, true, false, 5000, 5001},
                                         {"RTP/AVP;unicast;client_port=0-1, RTP/AVP;unicast;client_port=6000-6001", true, true, false, 6000, 6001},
                                         {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=4-5", true, true, true, 4, 5},
                                         {"RTP/AVP/TCP;interleaved=4-5,RTP/AVP;unicast;client_port=5000-5001", false, true, true, 4, 5},
                                         {"RTP/AVP;unicast;client_port=0-1,RTP/SAVP;unicast;client_port=5000-5001", true, false, false, 0, 0}}) {
    auto t = parse_transport(c.value, c.video);
    ASSERT_EQ(t.has_value(), c.ok) << c.value;
    // Refused rows end here, since there is no transport to compare.
    if (!t) continue;
    EXPECT_EQ(t->tcp, c.tcp) << c.value;
    // `tcp` decides which pair of fields is meaningful: channels for TCP, client ports for UDP.
    EXPECT_EQ(c.tcp ? t->t.rtp_channel : t->t.client_rtp_port, c.a) << c.value;
    EXPECT_EQ(c.tcp ? t->t.rtcp_channel : t->t.client_rtcp_port, c.b) << c.value;
  }
  // `video` is left at its default for the first track, and the checks below rely on that default
  // being true.
  TrackInfo v, a;
  v.control = "trackID=0";
  a.video = false;
  a.control = "trackID=1";
  std::vector<TrackInfo> tracks{v, a};
  EXPECT_TRUE(track_for_uri(tracks, "rtsp://h/live/x/trackID=0")->video);
  EXPECT_FALSE(track_for_uri(tracks, "rtsp://h/live/x/trackID=1")->video);
  // Neither control string contains "streamid"; the number 1 alone leads to the audio track.
  EXPECT_FALSE(track_for_uri(tracks, "rtsp://h/live/x/streamid=1")->video);
  // A URI that names no track gives nothing, with no fallback to the first one.
  EXPECT_FALSE(track_for_uri(tracks, "rtsp://h/live/x"));
}

// UDP server ports go by pairs, RTP on the even port: the cursor moves by two and wraps within
// the range; an odd lower bound is rounded up.
TEST(RtspSetup, UdpPortPairs) {
  struct Case {
    uint16_t min, max;
    std::vector<std::optional<uint16_t>> ports;  // successive allocations from a fresh cursor
  };
  // In 10000-10006 the port after 10004 would be 10006, but its RTCP partner 10007 lies outside,
  // so the cursor wraps to 10000. In 10001-10007 the start is rounded up to 10002 and 10006 still
  // has its partner. A range of one even port yields that port again and again. Rounding 65535 up
  // leaves the 16-bit range, so there is nothing to give.
  for (const auto& c : std::vector<Case>{{10000, 10006, {10000, 10002, 10004, 10000}},
                                         {10001, 10007, {10002, 10004, 10006, 10002}},
                                         {10000, 10000, {10000, 10000}},
                                         {65534, 65535, {65534, 65534}},
                                         {65535, 65535, {std::nullopt}}}) {
    // The cursor starts below all the ranges, so the first allocation also shows that it is
    // brought up to the lower bound. It is renewed for each row to keep the sequences independent.
    std::atomic<uint16_t> cursor{0};
    for (std::size_t i = 0; i < c.ports.size(); ++i)
      EXPECT_EQ(next_udp_port_pair(cursor, c.min, c.max), c.ports[i]) << c.min << "-" << c.max << " #" << i;
  }
}

TEST(RtspPuller, UrlsAndSettings) {
  // The password contains an encoded "@", which must be decoded only after the credentials are
  // split from the host.
  auto u = parse_rtsp_url("rtsp://admin:se%40cret@[::1]:8554/Streaming/101?x=1");
  ASSERT_TRUE(u);
  // An IPv6 host keeps its brackets; without them the port could not be told from the address.
  EXPECT_EQ(u->address(), "[::1]:8554");
  EXPECT_EQ(*u->username, "admin");
  EXPECT_EQ(*u->password, "se@cret");
  // The URL used in requests drops the credentials but keeps port, path and query.
  EXPECT_EQ(u->request_url, "rtsp://[::1]:8554/Streaming/101?x=1");
  EXPECT_EQ(parse_rtsp_url("rtsp://cam/x")->port, 554);
  EXPECT_EQ(parse_rtsp_url("http://cam/x").error().to_string(),
            "Protocol error: Invalid scheme: http, expected rtsp or rtsps");
  RtspPullerFactory f;
  EXPECT_TRUE(f.supports("rtsp://camera/stream"));
  EXPECT_TRUE(f.supports("rtsps://camera/stream"));
  // The factory compares the scheme with its case and wants the full "://", so "rtsp:/x" fails
  // too.
  EXPECT_FALSE(f.supports("RTSP://camera/stream"));
  EXPECT_FALSE(f.supports("rtsp:/x"));
  using nlohmann::json;
  auto c = read_client_config("rtsp://x", json{{"timeout_ms", 2500}, {"username", ""}, {"password", ""}});
  EXPECT_EQ(c.timeout.count(), 2500);
  // An empty user name counts as none, whereas an empty password is kept as an empty string.
  EXPECT_FALSE(c.username);
  EXPECT_EQ(*c.password, "");
  // A negative, fractional or textual time-out, or a null configuration, falls back to 10000 ms
  // without an error.
  for (const json& bad : {json{{"timeout_ms", -1}}, json{{"timeout_ms", 2.5}}, json{{"timeout_ms", "2500"}}, json(nullptr)})
    EXPECT_EQ(read_client_config("rtsp://x", bad).timeout.count(), 10000);
}

}  // namespace
}  // namespace plugin_rtsp

namespace plugin_rtsp {
namespace {

// The puller factory logs the URL it is given through the masking helper: none of the table's
// secrets reaches the log.
TEST(RtspMessages, LoggedUrlsHideSecrets) {
  // The level is shared by the process, so it is remembered here and put back at the end for the
  // tests that follow.
  const auto before = ostrivel::log_level();
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  boost::asio::io_context io;
  RtspPullerFactory f;
  for (const auto& s : ostrivel::sdk::testing::kSecretUrls) {
    // A new capture for each URL keeps the lines of earlier rows out of the checks.
    ostrivel::testing::LogCapture cap;
    bool created = false;
    // The coroutine refers to locals of this iteration. That holds because io.run() below finishes
    // it before they go out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await f.create(std::string(s.url), "live/x", nlohmann::json::object(), nullptr, {});
          created = static_cast<bool>(r);
        },
        boost::asio::detached);
    io.run();
    // run() leaves the context stopped when it runs out of work. Without a restart the next run()
    // would return at once and `created` would stay false.
    io.restart();
    ASSERT_TRUE(created);
    // The masked line must be present first; otherwise the search for the secret would also pass
    // on an empty log.
    EXPECT_TRUE(cap.contains("Creating RTSP puller: url=" + std::string(s.masked))) << s.url;
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find(s.secret), std::string::npos) << line;
  }
  ostrivel::set_log_level(before);
}

}  // namespace
}  // namespace plugin_rtsp
