/*
 * Checks both ends of Digest authentication: reading a challenge and computing the answer to it,
 * then issuing a challenge and verifying what comes back. The first half runs on fixed strings and
 * known hashes and keeps no state. The second shares one NonceStore between the challenge and the
 * verifications, and its checks must stay in order, because an accepted request changes what the
 * next one gets.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sip/auth.hpp"

using namespace plugin_gb28181::sip;
using namespace std::chrono_literals;

namespace {
SipMessage with_header(std::string name, std::string value) {
  SipMessage m;
  m.status_code = 401;
  m.headers.emplace_back(std::move(name), std::move(value));
  return m;
}
}  // namespace

TEST(Digest, ParseTable) {
  struct Case {
    const char* value;
    bool ok;
    std::string error;
    std::string realm;
    std::optional<std::string> qop;
    bool stale;
  };
  // A comma inside quotes belongs to the value, so "a,b" is one realm. From a qop list auth is
  // picked even when it comes second, while auth-int alone parses but selects nothing. An
  // upper-case DIGEST is not reported as an invalid header: it fails as a missing realm.
  const Case cases[] = {
      {"Basic", false, "Invalid digest challenge header: Basic", "", {}, false},
      {"Digest realm=\"a,b\", nonce=\"n\"", true, "", "a,b", {}, false},
      {"Digest realm=r,nonce=n,qop=\"auth-int,auth\"", true, "", "r", "auth", false},
      {"Digest realm=r, nonce=n, qop=auth-int", true, "", "r", {}, false},
      {"Digest nonce=n", false, "Digest challenge missing realm", "", {}, false},
      {"Digest realm=r", false, "Digest challenge missing nonce", "", {}, false},
      {"DIGEST realm=r, nonce=n", false, "Digest challenge missing realm", "", {}, false},
      {"Digest realm=r, nonce=n, stale=TRUE", true, "", "r", {}, true},
      {"Digest realm=r, nonce=n, stale=yes", true, "", "r", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = gb_digest_parse(with_header("www-authenticate", c.value));
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    EXPECT_EQ(r->realm, c.realm);
    EXPECT_EQ(r->qop_selected, c.qop);
    EXPECT_EQ(r->stale, c.stale);
  }
  EXPECT_EQ(gb_digest_parse(SipMessage{}).error().reason(), "missing_www_authenticate");
}

TEST(Digest, KnownAnswers) {
  // RFC 2617 section 3.5 example (HTTP GET, qop=auth).
  DigestInput in{DigestAlgorithm::Md5, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                 "dcd98b7102dd2f0e8b11d0f600bfb0c093", std::string("auth"), "00000001", "0a4f113b"};
  EXPECT_EQ(compute_digest_response(in), "6629fae49393a05397450978507c4ef1");
  // RFC 7616 section 3.9.1, SHA-256.
  DigestInput s{DigestAlgorithm::Sha256, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
                "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", std::string("auth"), "00000001",
                "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
  EXPECT_EQ(compute_digest_response(s), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  EXPECT_FALSE(parse_digest_algorithm("SHA-512-256"));
  auto h = build_authorization_header(in, "MD5", "x", std::string("o"));
  // algorithm, qop and nc are expected bare, cnonce and opaque in quotes.
  EXPECT_NE(h.find("algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\", opaque=\"o\""), std::string::npos);
}

TEST(Digest, ServerVerifiesOnceAndGoesStale) {
  // The nonce lifetime of one second is what the 1100 ms sleep below outlasts.
  NonceStore nonces(1s);
  auto challenge = make_challenge("3402000000", nonces, false);
  auto p = parse_digest_params(challenge);
  // Signs with the nonce of the challenge above; only the count and the password vary between
  // calls.
  auto request = [&](std::string nc, std::string password) {
    DigestInput in{DigestAlgorithm::Md5, "34020000001320000001", "3402000000", password, "REGISTER",
                   "sip:34020000002000000001@3402000000", p["nonce"], std::string("auth"), nc, "abc"};
    SipMessage m;
    m.method = SipMethod::Register;
    m.headers.emplace_back("authorization", build_authorization_header(in, "MD5", compute_digest_response(in), {}));
    return m;
  };
  EXPECT_EQ(verify_request_digest(SipMessage{}, "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Missing);
  EXPECT_EQ(verify_request_digest(request("00000001", "wrong"), "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Invalid);
  // The wrong password above came with the same count and did not spend it; this success does, so
  // the repeat is Invalid and the next request needs 00000002.
  EXPECT_EQ(verify_request_digest(request("00000001", "pw"), "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Ok);
  EXPECT_EQ(verify_request_digest(request("00000001", "pw"), "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Invalid);
  EXPECT_EQ(verify_request_digest(request("00000002", "pw"), "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Ok);
  // Count 00000003 is still unused here, so the refusal comes from the realm, and the same count
  // can serve for the stale check.
  EXPECT_EQ(verify_request_digest(request("00000003", "pw"), "REGISTER", "other", "pw", nonces), AuthOutcome::Invalid);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(verify_request_digest(request("00000003", "pw"), "REGISTER", "3402000000", "pw", nonces), AuthOutcome::Stale);
}
