#include "sdk/http/json_reader.hpp"

#include <fmt/format.h>

#include <utility>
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

// Builds the document as the library's own reader does, and judges the depth and the member names
// as each event arrives, so that what a text costs is linear in its bytes whatever its shape: a
// member's name is looked up once in the object being filled, and nothing already built is walked
// again when a container closes.
class Builder {
 public:
  using json = nlohmann::json;
  Builder(json& root, const JsonReadOptions& options) : root_(root), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (judges_names() && object.contains(name))
      throw Refused{{JsonReadError::Kind::Duplicate, fmt::format("duplicate field `{}`", name), 0}};
    // A name given again (where that is allowed) takes its last value, as the library's reader does.
    slot_ = &object[std::move(name)];
    return true;
  }
  // The library's own exception, with its type (a number out of range is not a syntax error).
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  bool judges_names() const {
    return options_.duplicates == DuplicateKeys::Refused ||
           (options_.duplicates == DuplicateKeys::TopLevel && open_.size() == 1);
  }

  template <class V>
  json* place(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
      return &parent.get_ref<json::array_t&>().back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t kind) {
    // The containers already open around this one.
    if (open_.size() >= options_.max_depth)
      throw Refused{{JsonReadError::Kind::TooDeep, "recursion limit exceeded", 0}};
    // A container's address holds while it is open: its parent only grows after it has closed.
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  const JsonReadOptions& options_;
  std::vector<json*> open_;
  json* slot_ = nullptr;  // the member whose name was read last
};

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
  if (text.size() > options.max_bytes)
    return Err{JsonReadError{JsonReadError::Kind::TooLarge,
                             fmt::format("body too large: {} bytes, at most {}", text.size(), options.max_bytes), 0}};
  nlohmann::json doc;
  Builder builder(doc, options);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return doc;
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
  // A body was sent: saying it is missing would send its client looking in the wrong place.
  if (!text && !request.body.empty()) return Err{HttpResponse::bad_request().with_text("body is not UTF-8")};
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
