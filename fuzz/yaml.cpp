// YAML documents as configuration files and stored values hold them: parse, write, read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yaml/value.hpp"

namespace yaml = ostrivel::yaml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto v = yaml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  const std::string text = yaml::emit(*v);
  (void)yaml::parse(text);
  (void)yaml::deep_merge(*v, *v);
  return 0;
}
