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

TEST(JsonEnvelope, SerialisationFailureIsBare500) {
  testing::LogCapture cap;
  auto r = json_response(HttpResponse::created().with_header("X-Id", "1"), json{{"bad", "\xFF"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, "JSON serialization failed");
  EXPECT_TRUE(cap.contains("JSON response serialization failed: "));
}

TEST(JsonEnvelope, ErrorReplyCarriesStatus) {
  auto r = json_error(409, "already exists");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.reason, "Conflict");
  EXPECT_EQ(r.body, R"({"code":409,"message":"already exists"})");
}

}  // namespace
}  // namespace ostrivel::sdk::http
