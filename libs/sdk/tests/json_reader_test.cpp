/*
 * Feeds generated and hand-written JSON to read_json and read_json_body and checks what is
 * accepted and how refusals are worded. The helpers nested, wide and open_end build texts that are
 * deep, broad or cut off, and the tables combine them to reach the limits on depth, size and
 * repeated keys. Accepted documents are compared with nlohmann's own parse. The last tests check
 * the 400 replies made from the same errors, whose text must not leak the body.
 */
#include "sdk/http/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace {

using namespace ostrivel::sdk::http;
using Kind = JsonReadError::Kind;

// Builds depth containers inside one another: nested(2, '[', ']') gives [[]] and nested(2, '{',
// '}') gives {"a":{"a":1}}. An object needs a value after its last key, hence the 1 when inner is
// empty. Containers within inner add to the total depth.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"a\":";
  }
  s += inner.empty() ? (open == '{' ? "1" : "") : std::string(inner);
  s.append(depth, close);
  return s;
}

TEST(JsonReader, DepthIsBoundedInArraysAndObjectsAlike) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The deepest accepted text has 127 containers, whether arrays or objects, and the 128th is
  // refused. The unclosed text must also count as too deep and not as a syntax error, because the
  // limit is met long before the text ends.
  const Case cases[] = {
      {"127 arrays", nested(127, '[', ']'), true},
      {"128 arrays", nested(128, '[', ']'), false},
      {"127 objects", nested(127, '{', '}'), true},
      {"128 objects", nested(128, '{', '}'), false},
      {"200000 arrays", nested(200000, '[', ']'), false},
      {"200000 unclosed arrays", std::string(200000, '['), false},
      {"arrays in an object", "{\"speed\":" + nested(200000, '[', ']') + "}", false},
      {"positional record of arrays", "[" + nested(5000, '[', ']') + ", 1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    // Only the long texts have their kind checked; the two with 128 levels are under 1000 bytes
    // and are checked for refusal alone.
    if (!r.ok() && c.text.size() > 1000) {
      EXPECT_EQ(r.error().kind, Kind::TooDeep);
    }
  }
}

// `n` members or elements of one value, "{"k0":V,"k1":V,...}" or "[V,V,...]".
std::string wide(std::size_t n, char open, std::string_view value) {
  std::string s(1, open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    // Numbering keeps the keys unique, so a wide object has no duplicates of its own. The last of
    // 100000 is k99999, which a refusal case below repeats on purpose.
    if (open == '{') s += fmt::format("\"k{}\":", i);
    s += value;
  }
  s += open == '{' ? '}' : ']';
  return s;
}

// The text without its last (closing) character.
std::string open_end(const std::string& s) { return s.substr(0, s.size() - 1); }

// Wide and nested shapes, read as the library's plain reader reads them: the same document,
// every member and element in its place, whatever the containers hold.
TEST(JsonReader, WideAndNestedShapesReadAsThePlainReaderDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t members;  // of the outer value
  };
  // The row of 127 levels sits exactly at the depth limit: 125 from nested, one for the wide
  // object and one for its empty members. In the row with repeated members the outer object has
  // size 2, since the second "a" replaces the first instead of adding a member.
  const Case cases[] = {
      {"100000 empty objects in an object", wide(100000, '{', "{}"), 100000},
      {"100000 empty arrays in an object", wide(100000, '{', "[]"), 100000},
      {"100000 numbers in an object", wide(100000, '{', "1"), 100000},
      {"100000 empty objects in an array", wide(100000, '[', "{}"), 100000},
      {"100000 empty arrays in an array", wide(100000, '[', "[]"), 100000},
      {"100000 objects of one member in an array", wide(100000, '[', R"({"a":{"b":[]}})"), 100000},
      {"metrics of 100000 empty objects", "{\"metrics\":" + wide(100000, '[', "{}") + "}", 1},
      {"127 levels of wide objects", nested(125, '{', '}', wide(1000, '{', "{}")), 1},
      {"one long string", "[\"" + std::string(1 << 20, 'x') + "\"]", 1},
      {"scalars of every kind", R"({"a":null,"b":true,"c":false,"d":-1,"e":18446744073709551615,"f":1.5e3,"g":"\u00e9"})", 7},
      {"a member given twice takes its last value", R"({"a":1,"b":{"c":1,"c":{"d":2}},"a":[3]})", 2},
      {"a lone scalar", "  42 ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json(c.text);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const auto plain = nlohmann::json::parse(c.text);
    EXPECT_EQ(r.value(), plain);
    // A lone scalar counts as one, to match the table.
    EXPECT_EQ(r.value().is_structured() ? r.value().size() : 1, c.members);
  }
}

// Every refusal of a wide or nested value is the one it was in a small one, wherever it lies.
TEST(JsonReader, RefusalsInWideValues) {
  struct Case {
    const char* name;
    std::string text;
    DuplicateKeys duplicates;
    Kind kind;
    std::string reason;
  };
  const std::string many = wide(100000, '{', "{}");
  // open_end removes the closing bracket so that a row can append one more item and close the text
  // itself. The 129 levels are the object, the array in it and 127 nested arrays. In the row for
  // the 100000th element, 99999 empty objects come first and the one with the repeated key is
  // appended.
  const Case cases[] = {
      {"the last of 100000 members given again", open_end(many) + ",\"k99999\":{}}",
       DuplicateKeys::Refused, Kind::Duplicate, "duplicate field `k99999`"},
      {"the same at the top level", open_end(many) + ",\"k5\":1}", DuplicateKeys::TopLevel,
       Kind::Duplicate, "duplicate field `k5`"},
      {"a repeat inside the 100000th element", open_end(wide(99999, '[', "{}")) + R"(,{"x":1,"x":2}])",
       DuplicateKeys::Refused, Kind::Duplicate, "duplicate field `x`"},
      {"129 levels beside 100000 members", "{\"a\":" + open_end(wide(99999, '[', "{}")) + "," + nested(127, '[', ']') + "]}",
       DuplicateKeys::Allowed, Kind::TooDeep, "recursion limit exceeded"},
      {"an unclosed wide object", open_end(many), DuplicateKeys::Allowed, Kind::Syntax,
       "syntax error while parsing object - unexpected end of input; expected '}'"},
      {"text after the value", many + " {}", DuplicateKeys::Allowed, Kind::Syntax, "trailing characters"},
      {"a number beyond any type", open_end(wide(1000, '[', "1")) + ",1e400]", DuplicateKeys::Allowed, Kind::Syntax,
       "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReadOptions o;
    o.duplicates = c.duplicates;
    auto r = read_json(c.text, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().text, c.reason);
    }
  }
}

TEST(JsonReader, SizeDuplicatesAndSyntax) {
  JsonReadOptions small;
  small.max_bytes = 8;
  // The text is 11 bytes long, over the limit of 8.
  auto big = read_json("[1,2,3,4,5]", small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, Kind::TooLarge);

  const std::string dup = R"({"a":1,"b":{"c":1,"c":2},"a":2})";
  EXPECT_TRUE(read_json(dup).ok());
  JsonReadOptions top;
  top.duplicates = DuplicateKeys::TopLevel;
  // The repeat of "c" lies one level down, so TopLevel lets it pass; the next text also repeats
  // "a" in the outer object and is refused.
  auto t = read_json(R"({"b":{"c":1,"c":2}})", top);
  EXPECT_TRUE(t.ok());
  t = read_json(dup, top);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "duplicate field `a`");
  JsonReadOptions all;
  all.duplicates = DuplicateKeys::Refused;
  auto a = read_json(dup, all);
  ASSERT_FALSE(a.ok());
  // Both "c" and "a" are repeated here, but the inner repeat comes first in the text and is the
  // one reported.
  EXPECT_EQ(a.error().text, "duplicate field `c`");

  auto bad = read_json("{\n  \"a\": tru }");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::Syntax);
  EXPECT_EQ(json_position("{\n  \"a\": tru }", bad.error().offset).substr(0, 6), "line 2");
}

// A refused body comes back as a complete response, ready to send. An empty body and one that is
// not UTF-8 get their own messages, without the "Invalid JSON" prefix.
TEST(JsonReader, RequestBodiesAnswer400WithAClearText) {
  HttpRequest req;
  req.body = ostrivel::sdk::Bytes(nested(200000, '[', ']'));
  auto r = read_json_body(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().body.to_string(), "Invalid JSON: recursion limit exceeded");
  req.body = ostrivel::sdk::Bytes(std::string());
  EXPECT_EQ(read_json_body(req).error().body.to_string(), "Missing request body");
  req.body = ostrivel::sdk::Bytes(std::string("{\"title\":\"\xB0\xA1\"}"));  // GBK, not UTF-8
  EXPECT_EQ(read_json_body(req).error().body.to_string(), "body is not UTF-8");
  req.body = ostrivel::sdk::Bytes(std::string(R"({"a":[1,2]})"));
  ASSERT_TRUE(read_json_body(req).ok());
}

// The reason of a malformed body goes back to its sender and into logs: it never quotes the body
// (a passphrase cut off, a key in a bad literal), and keeps what was expected there.
TEST(JsonReader, TheReasonNeverQuotesTheBody) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Columns count from 1 and point at the character where reading stopped. In the first row that
  // is 32, the last character of the text, as the closing quote never comes; in the second it is
  // 15, the first letter of the unquoted word; in the third it is also 15, the closing quote of
  // the unexpected string.
  const Case cases[] = {
      {R"({"name":"x","passphrase":"s3cr3t)",
       "Invalid JSON: syntax error while parsing value - invalid string: missing closing quote at line 1 column 32"},
      {R"({"passphrase":s3cr3t})",
       "Invalid JSON: syntax error while parsing value - invalid literal at line 1 column 15"},
      {R"({"a":1 "s3cr3t":2})",
       "Invalid JSON: syntax error while parsing object - unexpected string literal; expected '}' at line 1 column 15"},
      {"{\"a\":\"s3cr3t\x01\"}",
       "Invalid JSON: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be "
       "escaped to \\u0001 at line 1 column 13"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.body = ostrivel::sdk::Bytes(c.body);
    auto r = read_json_body(req);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().body.to_string(), c.reply) << c.body;
    // Searching for the first letters alone also catches a secret that was quoted only in part.
    EXPECT_EQ(r.error().body.to_string().find("s3cr"), std::string::npos) << c.body;
  }
}

}  // namespace
