// The head of an HTTP request as a client sends it, before any route sees it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/server/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto head = ostrivel::http::parse_head(std::string_view(reinterpret_cast<const char*>(data), size));
  if (head.valid && head.path.size() > head.target.size()) __builtin_trap();
  return 0;
}
