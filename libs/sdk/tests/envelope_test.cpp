/*
 * Builds JSON replies and compares them byte for byte with the expected text. The envelope helpers
 * make the value, json_response writes it into a reply that already has its status and headers,
 * and json_error does both steps for a failure. Object keys come out in byte order, without
 * spaces, so equal values give equal bodies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::sdk::http {
namespace {

using nlohmann::json;

TEST(JsonEnvelope, SortedCompactBytes) {
  struct Case {
    json value;
    const char* bytes;
  };
  // The keys go in as message, code, data and are expected as code, data, message, so an object
  // that kept insertion order would fail the first case.
  json inserted_out_of_order = json::object();
  inserted_out_of_order["message"] = "success";
  inserted_out_of_order["code"] = 0;
  inserted_out_of_order["data"] = json{{"b", 1}, {"a", json::array({1, 2.5, "t\"\\\n"})}};
  const Case cases[] = {
      {inserted_out_of_order, R"({"code":0,"data":{"a":[1,2.5,"t\"\\\n"],"b":1},"message":"success"})"},
      {success_envelope(json{{"id", 7}}), R"({"code":0,"data":{"id":7},"message":"success"})"},
      {list_envelope(json::array({"x"}), 1), R"({"code":0,"data":["x"],"message":"success","total":1})"},
      {error_envelope(404, "Stream not found"), R"({"code":404,"message":"Stream not found"})"},
      {json{{"Z", 1}, {"a", 2}, {"_", 3}}, R"({"Z":1,"_":3,"a":2})"},  // byte order
      {json{{"x", 0.1}, {"y", 1e21}, {"u", "\xC3\xA9"}}, "{\"u\":\"\xC3\xA9\",\"x\":0.1,\"y\":1e+21}"},
  };
  for (const auto& c : cases) {
    auto r = json_response(HttpResponse::ok(), c.value);
    EXPECT_EQ(r.body.view(), c.bytes);
  }
}

TEST(JsonEnvelope, KeepsStatusAndAddsContentType) {
  auto r = json_response(HttpResponse::created().with_header("X-Id", "1"), json::object());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
  // An earlier Content-Type is replaced, not doubled.
  auto t = json_response(HttpResponse::ok().with_text("x"), json(1));
  ASSERT_EQ(t.headers.size(), 1u);
  EXPECT_EQ(t.headers.at("Content-Type"), "application/json");
}

// One value that is not UTF-8 (a name as a device gave it) does not fail the reply: each invalid
// sequence is written as U+FFFD, the rest as it is.
TEST(JsonEnvelope, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // Must exist before the replies are made, as the last check relies on it having seen their log
  // lines.
  testing::LogCapture cap;
  // The number of replacements follows from where a sequence breaks. E4 B8 is a good start of a
  // three-byte character, so the cut pair gives one U+FFFD. In ED A0 80 the A0 may not follow ED,
  // so each of the three bytes is invalid by itself and gives its own.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xD6\xD0\xD6\xD0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok\xE4\xB8", "ok\xEF\xBF\xBD"},                 // cut mid-character
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                  // valid text stays
  };
  for (const auto& c : cases) {
    auto r = json_response(HttpResponse::created().with_header("X-Id", "1"), json{{"name", c.in}, {"id", 7}});
    EXPECT_EQ(r.status, 201) << c.in;
    EXPECT_EQ(r.headers.at("X-Id"), "1");
    EXPECT_EQ(r.body, std::string(R"({"id":7,"name":")") + c.out + "\"}") << c.in;
    std::string text;
    EXPECT_TRUE(serialize_json(json{c.in}, text));
    EXPECT_EQ(text, std::string("[\"") + c.out + "\"]");
  }
  // ordered_json keeps insertion order, so b stays ahead of a here, unlike in the sorted bodies
  // above.
  EXPECT_EQ(json_text(nlohmann::ordered_json{{"b", "\xFF"}, {"a", 1}}), "{\"b\":\"\xEF\xBF\xBD\",\"a\":1}");
  EXPECT_FALSE(cap.contains("JSON response serialization failed"));
}

// The status appears twice, on the reply and as code in the body, and the two must agree; an error
// body has no data key.
TEST(JsonEnvelope, ErrorReplyCarriesStatus) {
  auto r = json_error(409, "already exists");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.reason, "Conflict");
  EXPECT_EQ(r.body, R"({"code":409,"message":"already exists"})");
}

}  // namespace
}  // namespace ostrivel::sdk::http
