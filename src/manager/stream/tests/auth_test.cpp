/*
 * Checks signed-request authentication end to end against a fixed clock, so expiry outcomes do not
 * depend on when the tests run. The helpers build settings and a matching query, and check()
 * reduces the result to "ok" or the displayed error, so a case also pins which refusal came first.
 * Further tests cover configured argument names, query parsing and a hook that replaces the
 * signature check.
 */
#include <gtest/gtest.h>

#include "manager/stream/auth.hpp"
#include "sdk/services/stream_manager.hpp"

namespace ms = ostrivel::manager::stream;

namespace {

constexpr std::int64_t kNow = 0x65000000;

// The two keys differ so that a signature made for playing cannot pass as one for publishing, or
// the reverse.
ms::AuthSettings enabled() {
  ms::AuthSettings s;
  s.enable_auth = true;
  s.publish_key = "pubkey";
  s.subscribe_key = "playkey";
  return s;
}

std::string hex(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<long long>(v));
  return buf;
}

// The digest covers key, path and expiry text joined without separators, for example
// "pubkeylive/test65000001" for an expiry of kNow + 1. The expiry must be the same text in the
// digest and in the query.
std::string signed_query(const std::string& key, const std::string& path, const std::string& expire) {
  return "secret=" + ms::md5_hex(key + path + expire) + "&expire=" + expire;
}

std::string check(const ms::AuthSettings& s, std::optional<std::string> q, bool publish = true,
                  ostrivel::sdk::AuthHook* hook = nullptr, std::string path = "live/test") {
  std::optional<std::string_view> qv;
  // The view points into the by-value parameter q, which outlives the call below.
  if (q) qv = *q;
  auto r = ms::check_signed_request(s, "rtmp", path, qv, publish, kNow, hook);
  return r.ok() ? "ok" : ms::display(r.error());
}

TEST(ManagerSignedUrl, Md5MatchesKnownDigest) {
  EXPECT_EQ(ms::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ms::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ManagerSignedUrl, RefusalsAndAcceptances) {
  const std::string fut = hex(kNow + 1);
  const std::string past = hex(kNow - 1);
  const std::string good = ms::md5_hex("pubkey" + std::string("live/test") + fut);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto blank_key = enabled();
  // A key made only of whitespace, including the non-ASCII U+3000, counts as no key: the request
  // passes even without a query.
  blank_key.publish_key = " \t\u3000";
  auto disabled = enabled();
  disabled.enable_auth = false;
  const std::string pre = "invalid input: ";
  // Together the rows fix the order of refusals: missing secret, missing expiry, expired, wrong
  // length, wrong digest. "short secret expired" has both a two-character secret and a past
  // expiry, and must report the expiry. An expiry equal to kNow still passes.
  struct Case {
    const char* what;
    ms::AuthSettings s;
    std::optional<std::string> q;
    std::string want;
  } cases[] = {
      {"disabled", disabled, std::nullopt, "ok"},
      {"blank key", blank_key, std::nullopt, "ok"},
      {"no query", enabled(), std::nullopt, pre + "auth failed missing secret"},
      {"no expiry", enabled(), "secret=" + good, pre + "auth failed missing expire"},
      {"expiry not hex", enabled(), "secret=" + good + "&expire=zz", pre + "auth failed expired"},
      {"negative expiry", enabled(), "secret=" + good + "&expire=-1", pre + "auth failed expired"},
      {"expiry in the past", enabled(), signed_query("pubkey", "live/test", past), pre + "auth failed expired"},
      {"expiry now", enabled(), signed_query("pubkey", "live/test", hex(kNow)), "ok"},
      {"expiry ahead", enabled(), signed_query("pubkey", "live/test", fut), "ok"},
      {"secret 31", enabled(), "secret=" + good.substr(1) + "&expire=" + fut, pre + "auth failed secret length must be 32"},
      {"secret 33", enabled(), "secret=" + good + "a&expire=" + fut, pre + "auth failed secret length must be 32"},
      {"short secret expired", enabled(), "secret=ab&expire=" + past, pre + "auth failed expired"},
      {"upper case digest", enabled(), "secret=" + upper + "&expire=" + fut, "ok"},
      {"wrong key", enabled(), signed_query("playkey", "live/test", fut), pre + "auth failed invalid secret"},
  };
  for (auto& c : cases) EXPECT_EQ(check(c.s, c.q), c.want) << c.what;
}

TEST(ManagerSignedUrl, PlayUsesSubscribeKeyAndConfiguredArgNames) {
  auto s = enabled();
  // Configured names are trimmed, so this one matches "sig"; the blank one below falls back to
  // "expire".
  s.secret_arg_name = "  sig ";
  s.expire_arg_name = " ";
  const std::string fut = hex(kNow + 60);
  const std::string q = "sig=" + ms::md5_hex("playkey" + std::string("live/test") + fut) + "&expire=" + fut;
  EXPECT_EQ(check(s, q, false), "ok");
  // The same query fails as a publish because the digest is then computed with "pubkey".
  EXPECT_EQ(check(s, q, true), "invalid input: auth failed invalid secret");
  EXPECT_EQ(check(s, std::string("x=1"), false), "invalid input: auth failed missing sig");
}

TEST(ManagerSignedUrl, QueryParsing) {
  auto a = ms::parse_auth_query(std::string_view("a=1&&b"));
  // The empty piece between the two ampersands adds no entry, and a name without "=" gets the
  // value "true".
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a["a"], "1");
  EXPECT_EQ(a["b"], "true");
  EXPECT_EQ(ms::parse_auth_query(std::string_view("x=%41"))["x"], "A");
  // The byte 0xFF is not valid UTF-8, and the value reads as empty.
  EXPECT_EQ(ms::parse_auth_query(std::string_view("x=%FF"))["x"], "");
  // The last duplicate wins, and the cut-off escape "%2" stays as written.
  EXPECT_EQ(ms::parse_auth_query(std::string_view("x=a+b&x=c%2"))["x"], "c%2");
  EXPECT_EQ(ms::parse_auth_query(std::string_view("x=a+b"))["x"], "a+b");
  EXPECT_TRUE(ms::parse_auth_query(std::nullopt).empty());
}

struct RecordingHook : ostrivel::sdk::AuthHook {
  std::optional<ostrivel::sdk::StreamAuthRequest> seen;
  bool refuse = false;
  ostrivel::Result<void, ostrivel::codec::MediaError> authenticate(const ostrivel::sdk::StreamAuthRequest& r) override {
    seen = r;
    if (refuse) return ostrivel::Err{ms::err_internal("nope")};
    return {};
  }
};

TEST(ManagerSignedUrl, HookDecidesInsteadOfSignature) {
  RecordingHook hook;
  // The signature check is enabled and no query is given, yet the hook's acceptance is enough.
  EXPECT_EQ(check(enabled(), std::nullopt, true, &hook), "ok");
  ASSERT_TRUE(hook.seen.has_value());
  EXPECT_EQ(hook.seen->plugin_name, "rtmp");
  EXPECT_FALSE(hook.seen->query.has_value());
  EXPECT_TRUE(hook.seen->is_publish);
  hook.refuse = true;
  // A hook's refusal reaches the caller wrapped as invalid input, with its own text kept.
  EXPECT_EQ(check(enabled(), std::string("k=v"), false, &hook), "invalid input: internal error: nope");
  EXPECT_EQ(hook.seen->args.at("k"), "v");
  EXPECT_FALSE(hook.seen->is_publish);
}

}  // namespace
