/*
 * Checks the contract of hash_password and verify_password: new hashes have a fixed format and
 * their own salt, hashes under other version markers verify too, and an unreadable stored hash (an
 * error) stays distinct from a wrong password (a result holding false).
 */
#include <gtest/gtest.h>

#include "user_system/password.hpp"

using namespace ostrivel::user_system;

TEST(Password, HashIsBcrypt2bCost12AndVerifies) {
  auto a = hash_password("pw1");
  auto b = hash_password("pw1");
  ASSERT_TRUE(a && b);
  // 7 characters of prefix, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(a.value().size(), 60u);
  EXPECT_EQ(a.value().substr(0, 7), "$2b$12$");
  EXPECT_NE(a.value(), b.value());  // a new salt each time
  EXPECT_TRUE(verify_password("pw1", a.value()).value());
  EXPECT_FALSE(verify_password("pw2", a.value()).value());
}

TEST(Password, EmptyPasswordHashesLikeAnyOther) {
  auto h = hash_password("");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_password("", h.value()).value());
  EXPECT_FALSE(verify_password(" ", h.value()).value());
}

TEST(Password, HashesMadeElsewhereVerify) {
  // The published bcrypt test vector, and the same hash under the other version markers.
  const std::string v = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The cost 05 comes from the stored text, so it need not match the 12 of new hashes.
  EXPECT_TRUE(verify_password("U*U", v).value());
  EXPECT_FALSE(verify_password("U*V", v).value());
  for (const char* version : {"$2b$", "$2y$"}) {
    std::string other = v;
    other.replace(0, 4, version);
    EXPECT_TRUE(verify_password("U*U", other).value()) << version;
  }
}

TEST(Password, MalformedHashesAreErrorsNotMismatches) {
  // After the first three, each entry spoils one field of the valid vector: version 3a, cost xx,
  // costs 03 and 32 just outside bcrypt's 4 to 31, and a ! outside its base64 alphabet.
  for (const char* stored : {"plain-password", "", "$2a$05$short", "$3a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$xx$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$05$CCCC!CCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
    EXPECT_FALSE(verify_password("U*U", stored).ok()) << stored;
  }
}
