#include "http/json_body.hpp"

#include "sdk/http/json_reader.hpp"

namespace ostrivel::http {

Result<nlohmann::json, std::string> parse_json_body(std::string_view text) {
  sdk::http::JsonReadOptions options;
  options.duplicates = sdk::http::DuplicateKeys::Refused;
  auto r = sdk::http::read_json(text, options);
  if (!r) return Err{std::move(r).error().text};
  return std::move(r).value();
}

}  // namespace ostrivel::http
