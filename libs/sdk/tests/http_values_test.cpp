/*
 * Checks the plain value types of the HTTP layer without any network or event loop. Requests are
 * built by hand to see how query parameters are decoded and when a body counts as text. Responses
 * are built through chained calls, and the tests look at the headers, reason and body that result,
 * including what a repeated call replaces and what a copy shares.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {
namespace {

HttpRequest with_query(std::optional<std::string> q) {
  HttpRequest r;
  r.query = std::move(q);
  return r;
}

// An expected value of nullopt means the parameter is absent, while an empty string means it is
// present without a value. The two must stay distinct for bare flags.
struct QueryCase {
  std::optional<std::string> query;
  std::string name;
  std::optional<std::string> expected;
};

class QueryParam : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryParam, DecodesFirstMatch) {
  const auto& c = GetParam();
  EXPECT_EQ(with_query(c.query).query_param(c.name), c.expected);
}

// In the second row the plus in the name and %20 in the value both become spaces, while %zz (not
// hex) and %4 (cut short) stay as written. UTF-8 is judged after unescaping: %FF yields a lone
// invalid byte, which comes back as U+FFFD, the three bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryParam,
    ::testing::Values(QueryCase{"a=1&a=2", "a", "1"},                         // first occurrence wins
                      QueryCase{"first+name=a%20b%zz%4", "first name", "a b%zz%4"},  // plus and escapes
                      QueryCase{"&&flag&&", "flag", ""},                      // bare name
                      QueryCase{"&&flag&&", "", std::nullopt},                // empty pieces are skipped
                      QueryCase{std::nullopt, "a", std::nullopt},             // no query
                      QueryCase{"k=%FF", "k", "\xEF\xBF\xBD"},                // invalid UTF-8 replaced
                      QueryCase{"x=%E4%BD%A0", "x", "\xE4\xBD\xA0"},          // valid multibyte
                      QueryCase{"a=1", "A", std::nullopt}));                  // exact names

// An empty body and an undecodable one both give nullopt, so callers can't tell them apart from
// this result alone. FF and FE never occur in UTF-8; C3 A9 is one two-byte character.
TEST(HttpRequestBody, TextOnlyForValidNonEmptyUtf8) {
  HttpRequest r;
  EXPECT_EQ(r.body_text(), std::nullopt);
  r.body = Bytes(std::string("\xFF\xFE"));
  EXPECT_EQ(r.body_text(), std::nullopt);
  r.body = Bytes(std::string("h\xC3\xA9llo"));
  EXPECT_EQ(r.body_text(), "h\xC3\xA9llo");
}

// A fresh response carries no headers and no body, so anything found there later was put there by
// a chained call.
TEST(HttpResponseBuilders, StatusAndReason) {
  struct Case {
    HttpResponse r;
    std::uint16_t status;
    const char* reason;
  };
  const Case cases[] = {{HttpResponse::ok(), 200, "OK"},
                        {HttpResponse::created(), 201, "Created"},
                        {HttpResponse::no_content(), 204, "No Content"},
                        {HttpResponse::bad_request(), 400, "Bad Request"},
                        {HttpResponse::unauthorized(), 401, "Unauthorized"},
                        {HttpResponse::forbidden(), 403, "Forbidden"},
                        {HttpResponse::not_found(), 404, "Not Found"},
                        {HttpResponse::method_not_allowed(), 405, "Method Not Allowed"},
                        {HttpResponse::conflict(), 409, "Conflict"},
                        {HttpResponse::internal_server_error(), 500, "Internal Server Error"},
                        {HttpResponse::not_implemented(), 501, "Not Implemented"},
                        {HttpResponse::service_unavailable(), 503, "Service Unavailable"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_EQ(c.r.reason, c.reason);
    EXPECT_TRUE(c.r.headers.empty());
    EXPECT_TRUE(c.r.body.empty());
  }
}

TEST(HttpResponseBuilders, WithText) {
  auto r = HttpResponse::ok().with_text("hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  // The assertion stops the test before at(), which would throw on a missing name.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.at("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "hello");
}

// Setting a name again overwrites its value, but names that differ in case are separate entries,
// although HTTP itself ignores case. Three calls therefore leave two headers.
TEST(HttpResponseBuilders, HeaderNamesAreExact) {
  auto r = HttpResponse::ok().with_header("X-A", "1").with_header("X-A", "2").with_header("x-a", "3");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.at("X-A"), "2");
  EXPECT_EQ(r.headers.at("x-a"), "3");
}

TEST(HttpResponseBuilders, CorsAnyReplacesOrigin) {
  auto r = HttpResponse::ok().with_cors("https://a.example").with_cors_any();
  // Still four headers after two CORS calls: the second overwrites the first one's origin instead
  // of adding to it.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers.at("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.at("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.headers.at("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(r.headers.at("Access-Control-Expose-Headers"), "Location");
}

TEST(HttpResponseBuilders, CopiesShareTheBody) {
  auto a = HttpResponse::ok().with_text(std::string(1000, 'x'));
  HttpResponse b = a;
  EXPECT_TRUE(a.body.shares_with(b.body));
}

TEST(SocketAddrText, BracketsIpv6) {
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. Brackets set the address's own colons apart from the one before the port.
  EXPECT_EQ((SocketAddr{"127.0.0.1", 80}).to_string(), "127.0.0.1:80");
  EXPECT_EQ((SocketAddr{"::1", 8080}).to_string(), "[::1]:8080");
}

}  // namespace
}  // namespace ostrivel::sdk::http
