// The one reader of request bodies and WebSocket messages against the library's plain reader: the
// first byte picks the duplicate rule and the depth bound, the rest is the text. Whatever the
// reader admits is the document the plain reader builds; whatever the plain reader refuses, it
// refuses too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/http/json_reader.hpp"

using namespace ostrivel::sdk::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  JsonReadOptions options;
  options.duplicates = static_cast<DuplicateKeys>(data[0] % 3);
  options.max_depth = data[0] & 0x80 ? 4 : kMaxJsonDepth;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto read = read_json(text, options);
  if (read.ok()) {
    (void)read.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto plain = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (plain.is_discarded() || plain != read.value()) std::abort();
  } else if (read.error().kind == JsonReadError::Kind::Syntax) {
    if (nlohmann::json::accept(text.begin(), text.end())) std::abort();
    (void)json_position(text, read.error().offset);
  }
  return 0;
}
