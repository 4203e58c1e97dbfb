/*
 * Pins down the pure helpers around the user repository, without a database. Query strings go in
 * raw and come out undecoded, role metadata is read leniently and written back in one canonical
 * form, and hand-built rows pass through from_row and then a view function to show the JSON a
 * client would get. Optionals keep an absent value apart from an empty one throughout.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "user_system/repository.hpp"

using namespace ostrivel::user_system;

namespace {
std::optional<std::string> s(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }
}  // namespace

// A piece yields a value only with exactly one equals sign: a bare size and a=b=c both give
// nothing, while q= gives the empty text. Percent escapes stay as written, and of two x pieces the
// first is taken.
TEST(QueryReaders, RawValuesFirstPieceDecides) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"page=2&size", "size", std::nullopt},
      {"a=b=c", "a", std::nullopt},
      {"name=a%20b", "name", "a%20b"},
      {"q=", "q", ""},
      {"x=1&x=2", "x", "1"},
      {"", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(s(c.query), c.name), c.want) << c.query;
  EXPECT_EQ(query_param(std::nullopt, "x"), std::nullopt);
}

// The first page piece is final even when it is no number, so page=x&page=2 gives nothing rather
// than 2. One leading sign is accepted, two are not, and a 20-digit value beyond the 64-bit range
// is refused instead of clamped.
TEST(QueryReaders, Integers) {
  struct Case {
    const char* query;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"page=x&page=2", std::nullopt}, {"page=-3", -3}, {"page=+7", 7},   {"page=", std::nullopt},
      {"page=1e3", std::nullopt},      {"page=++1", std::nullopt},       {"page=99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param_i64(s(c.query), "page"), c.want) << c.query;
}

// Looser than query_param: a second equals sign cuts the value (ab=cd gives ab) instead of voiding
// it, and a bare keyword piece is passed over in favour of a later one with a value.
TEST(QueryReaders, Keyword) {
  EXPECT_EQ(keyword_param(s("keyword=ab=cd")), "ab");
  EXPECT_EQ(keyword_param(s("keyword&keyword=x")), "x");
  EXPECT_EQ(keyword_param(s("keyword=")), "");
  EXPECT_EQ(keyword_param(s("keyword")), std::nullopt);
  EXPECT_EQ(keyword_param(s("keyword=a%20b")), "a%20b");
}

TEST(QueryReaders, TrimOptional) {
  EXPECT_EQ(trim_optional(s("  Bob  ")), "Bob");
  EXPECT_EQ(trim_optional(s("   ")), std::nullopt);
  // The literal is split because the A of Ann is a hex digit and would otherwise be read as part
  // of the \x80 escape.
  EXPECT_EQ(trim_optional(s("\xE3\x80\x80" "Ann\xC2\xA0")), "Ann");  // ideographic and no-break spaces
  EXPECT_EQ(trim_optional(std::nullopt), std::nullopt);
}

// Only a JSON array under roles counts, compared case-sensitively. Elements that are not strings
// are skipped, and unreadable metadata means no role rather than an error.
TEST(MetadataRoles, HasRole) {
  EXPECT_FALSE(metadata_has_role(std::nullopt, "live_host"));
  EXPECT_FALSE(metadata_has_role(s("  "), "live_host"));
  EXPECT_FALSE(metadata_has_role(s("not json"), "live_host"));
  EXPECT_FALSE(metadata_has_role(s(R"({"roles":"live_host"})"), "live_host"));
  EXPECT_FALSE(metadata_has_role(s(R"({"roles":["Live_Host"]})"), "live_host"));
  EXPECT_TRUE(metadata_has_role(s(R"( {"roles":[1,"live_host"]} )"), "live_host"));
}

// Keys are sorted at every depth (x before y inside a) and other members survive. Entries of roles
// that are not strings are dropped, a role already present is not added twice, and input that is
// no JSON object is replaced by a new one.
TEST(MetadataRoles, AddRoleRewritesCompactAndSorted) {
  struct Case {
    std::optional<std::string> in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":{"y":2,"x":3}})", R"({"a":{"x":3,"y":2},"b":1,"roles":["live_host"]})"},
      {R"({"roles":[1,"customer_agent",null]})", R"({"roles":["customer_agent","live_host"]})"},
      {R"({"roles":"live_host"})", R"({"roles":["live_host"]})"},
      {"   ", R"({"roles":["live_host"]})"},
      {"not json", R"({"roles":["live_host"]})"},
      {"[1,2]", R"({"roles":["live_host"]})"},
      {std::nullopt, R"({"roles":["live_host"]})"},
      {R"({ "roles" : [ "live_host" ] })", R"({"roles":["live_host"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_role_to_metadata(c.in, "live_host"), c.want) << c.in.value_or("<none>");
}

TEST(AppUserRow, UnreadableColumnsTakeFallbacks) {
  using ostrivel::db::Null;
  using ostrivel::db::Row;
  // Columns are read by position, so the order here matters. No value in this row is "active" or
  // empty text: the status and username expected below are fallbacks.
  Row row{std::int64_t{7}, std::string("u1"), Null{}, std::string("Nick"), std::int64_t{5}, Null{}, Null{}, Null{}, Null{},
          Null{}, Null{}, Null{}, Null{}, std::string("2024-05-01 10:00:00"), std::string("garbage"), Null{}};
  const AppUser u = AppUser::from_row(row);
  EXPECT_EQ(u.id, 7);
  EXPECT_EQ(u.username, "");
  EXPECT_EQ(u.avatar, std::nullopt);
  EXPECT_EQ(u.status, "active");
  const auto view = app_user_view(u);
  EXPECT_EQ(view["created_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_TRUE(view["last_login"].is_null());
  EXPECT_FALSE(view.contains("username"));
  EXPECT_FALSE(view.contains("password_hash"));
  // The expected list is not alphabetical, so the view has to keep its insertion order; a
  // key-sorting JSON object would fail here.
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "nickname", "avatar", "email", "phone", "external_id",
                                            "external_type", "metadata", "status", "last_login", "created_at",
                                            "updated_at"}));
}

// History times end in Z, whereas app_user_view writes +00:00 for the same kind of stored UTC
// time. A missing title or leaving time appears as a JSON null.
TEST(AppUserRow, HistoryTimesEndInZ) {
  using ostrivel::db::Null;
  using ostrivel::db::Row;
  Row row{std::int64_t{1}, std::string("u1"), std::string("r1"), std::string("meeting"), Null{}, std::string("host"),
          std::string("2024-05-01 08:30:00"), Null{}, Null{}};
  const auto v = history_view(UserRoomHistoryRecord::from_row(row));
  EXPECT_EQ(v["joined_at"], "2024-05-01T08:30:00Z");
  EXPECT_TRUE(v["room_title"].is_null());
  EXPECT_TRUE(v["left_at"].is_null());
}
