#include <gtest/gtest.h>

#include "sdk/config/json_record.hpp"

namespace {
using nlohmann::json;
using ostrivel::sdk::config::read_all_fields;
using ostrivel::sdk::config::read_json_value;

TEST(JsonRecord, IntegerWidthsListsAndOptionals) {
  struct Case {
    json v;
    bool i32, u32;
  } cases[] = {
      {json(0), true, true},
      {json(-5), true, false},
      {json(2147483647), true, true},
      {json(2147483648LL), false, true},
      {json(-2147483648LL), true, false},
      {json(4294967296LL), false, false},
      {json(30.0), false, false},
      {json("30"), false, false},
      {json(nullptr), false, false},
  };
  for (const auto& c : cases) {
    std::int32_t i = 0;
    std::uint32_t u = 0;
    EXPECT_EQ(read_json_value(c.v, i), c.i32) << c.v.dump();
    EXPECT_EQ(read_json_value(c.v, u), c.u32) << c.v.dump();
  }
  std::vector<std::string> list;
  EXPECT_TRUE(read_json_value(json::array(), list));
  EXPECT_TRUE(read_json_value(json{"a", "b"}, list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_json_value(json{"a", 1}, list));
  EXPECT_FALSE(read_json_value(json(nullptr), list));
  std::optional<std::int32_t> o = 3;
  EXPECT_TRUE(read_json_value(json(nullptr), o));
  EXPECT_FALSE(o);
  std::optional<std::uint32_t> width;
  EXPECT_FALSE(read_json_value(json(-1), width));
  EXPECT_TRUE(read_json_value(json(7), width));
  EXPECT_EQ(width, 7u);
}

TEST(JsonRecord, PositionalRecordsHoldEveryField) {
  static constexpr const char* kKeys[] = {"a", "b"};
  std::string a;
  std::optional<bool> b;
  EXPECT_TRUE(read_all_fields(json::array({"x", true}), kKeys, 1, a, b));
  EXPECT_FALSE(read_all_fields(json::array({"x"}), kKeys, 1, a, b));
  EXPECT_TRUE(read_all_fields(json{{"a", "y"}}, kKeys, 1, a, b));
  EXPECT_FALSE(read_all_fields(json{{"b", true}}, kKeys, 1, a, b));
}

}  // namespace
