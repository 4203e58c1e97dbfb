/*
 * Checks the bcrypt helpers and the way seed settings become named migration parameters. Settings
 * come from an injected lookup; seed_parameters then turns them into a password hash and one
 * stream key per room, filling in random values where nothing was set.
 */
#include <gtest/gtest.h>

#include "db/seed.hpp"

using namespace ostrivel::db;

TEST(Bcrypt, HashAndVerify) {
  auto h = bcrypt_hash("s3cret");
  ASSERT_TRUE(h);
  EXPECT_TRUE(looks_like_bcrypt(*h));
  // The prefix fixes the bcrypt variant 2b and cost 10.
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(bcrypt_verify("s3cret", *h));
  EXPECT_FALSE(bcrypt_verify("other", *h));
}

TEST(SeedParameters, PlainPasswordIsStoredOnlyAsHash) {
  SeedSettings s;
  s.admin_password = "pa55word";
  s.stream_keys["100002"] = "abcdefghijklmn";
  auto p = seed_parameters(s);
  ASSERT_TRUE(p);
  auto hash = std::get<std::string>(p->at("admin_password_hash"));
  EXPECT_NE(hash, "pa55word");
  EXPECT_TRUE(bcrypt_verify("pa55word", hash));
  EXPECT_EQ(std::get<std::string>(p->at("stream_key_100002")), "abcdefghijklmn");
  // Only room 100002 was configured; the others still need a generated key of the same length, 14.
  for (auto room : {"100001", "100003", "100004"})
    EXPECT_EQ(std::get<std::string>(p->at(std::string("stream_key_") + room)).size(), 14u);
}

// Text that is not a bcrypt hash is refused, so a plain password put into the wrong setting cannot
// reach the database.
TEST(SeedParameters, HashSettingMustBeBcrypt) {
  SeedSettings s;
  s.admin_password_hash = "plain-text";
  EXPECT_FALSE(seed_parameters(s));
}

TEST(SeedParameters, WithoutSettingsARandomUnknownPasswordIsHashed) {
  auto a = seed_parameters({});
  auto b = seed_parameters({});
  ASSERT_TRUE(a && b);
  auto ha = std::get<std::string>(a->at("admin_password_hash"));
  EXPECT_TRUE(looks_like_bcrypt(ha));
  EXPECT_NE(ha, std::get<std::string>(b->at("admin_password_hash")));
  EXPECT_NE(std::get<std::string>(a->at("stream_key_100001")), std::get<std::string>(b->at("stream_key_100001")));
}

TEST(SeedSettings, ReadFromInjectedEnvironment) {
  // The lookup is passed in, so the test leaves the process environment untouched.
  auto s = seed_settings_from_env([](std::string_view n) -> std::optional<std::string> {
    if (n == "OSTRIVEL_SEED_ADMIN_PASSWORD") return "pw";
    if (n == "OSTRIVEL_SEED_STREAM_KEY_100004") return "k4";
    if (n == "OSTRIVEL_SEED_STREAM_KEY_100003") return "";
    return std::nullopt;
  });
  EXPECT_EQ(s.admin_password, "pw");
  EXPECT_FALSE(s.admin_password_hash);
  EXPECT_EQ(s.stream_keys.size(), 1u);
  EXPECT_EQ(s.stream_keys.at("100004"), "k4");
}
