#include "sdk/http/json_reader.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace ostrivel::sdk::http {
namespace {

struct Refused {
  JsonReadError error;
};

// The library's reason without the text it last read ("...; last read: '\"s3cr'"): that is a
// piece of the body (a passphrase, a key), and the reason goes back to the sender and into logs.
// What it expected instead is one of the library's own names, and is kept.
std::string reason_without_body(std::string what) {
  const auto read = what.find("; last read: ");
  if (read == std::string::npos) return what;
  static constexpr std::string_view kExpected[] = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
      "number literal",  "'['",          "'{'",           "']'",          "'}'",
      "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  std::string expected;
  if (const auto e = what.rfind("; expected "); e != std::string::npos && e > read) {
    const std::string_view name = std::string_view(what).substr(e + 11);
    for (const auto known : kExpected)
      if (name == known) expected = what.substr(e);
  }
  what.resize(read);
  return what + expected;
}

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

Result<nlohmann::json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  using E = nlohmann::json::parse_event_t;
  if (text.size() > options.max_bytes)
    return Err{JsonReadError{JsonReadError::Kind::TooLarge,
                             fmt::format("body too large: {} bytes, at most {}", text.size(), options.max_bytes), 0}};
  // One set of member names per open container (arrays keep an unused one), only when asked.
  std::vector<std::set<std::string>> open;
  const bool track = options.duplicates != DuplicateKeys::Allowed;
  auto check = [&](int depth, E event, nlohmann::json& parsed) {
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the containers already open around this one.
        if (static_cast<std::size_t>(depth) >= options.max_depth)
          throw Refused{{JsonReadError::Kind::TooDeep, "recursion limit exceeded", 0}};
        if (track) open.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (track && !open.empty()) open.pop_back();
        break;
      case E::key:
        if (track && !open.empty() &&
            (options.duplicates == DuplicateKeys::Refused ||
             (options.duplicates == DuplicateKeys::TopLevel && depth == 1))) {
          auto name = parsed.get<std::string>();
          if (!open.back().insert(name).second)
            throw Refused{{JsonReadError::Kind::Duplicate, fmt::format("duplicate field `{}`", name), 0}};
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return Err{r.error};
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // The library's own text starts with "[json.exception.parse_error.101] parse error at ...: ".
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    what = reason_without_body(std::move(what));
    if (what.find("; expected end of input") != std::string::npos) what = "trailing characters";
    return Err{JsonReadError{JsonReadError::Kind::Syntax, std::move(what), e.byte}};
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for any type (1e400): a refusal like any other, never an escape.
    return Err{JsonReadError{JsonReadError::Kind::Syntax, "number out of range", text.size()}};
  } catch (const nlohmann::json::exception& e) {
    return Err{JsonReadError{JsonReadError::Kind::Syntax, e.what(), 0}};
  }
}

Result<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request, const JsonReadOptions& options) {
  if (request.body.size() > options.max_bytes)
    return Err{HttpResponse::bad_request().with_text(
        fmt::format("Invalid JSON: body too large: {} bytes, at most {}", request.body.size(), options.max_bytes))};
  auto text = request.body_text();
  if (!text) return Err{HttpResponse::bad_request().with_text("Missing request body")};
  auto r = read_json(*text, options);
  if (!r) {
    const auto& e = r.error();
    auto where = e.kind == JsonReadError::Kind::Syntax ? " at " + json_position(*text, e.offset) : std::string();
    return Err{HttpResponse::bad_request().with_text(fmt::format("Invalid JSON: {}{}", e.text, where))};
  }
  return std::move(r).value();
}

}  // namespace ostrivel::sdk::http
