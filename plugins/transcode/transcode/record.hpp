#pragma once
// The shared shape of the plugin's records read from JSON: an object member by member (other
// names ignored, names exact), or an array holding the fields in declaration order.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace plugin_transcode {

std::string describe_json(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& v, std::string_view expected, std::string_view where);

// Calls `read(index, value)` for each field present; the first error it returns ends the walk.
// An array longer than the record, or any value that is neither object nor array, is an error.
template <typename F>
std::optional<std::string> for_fields(const nlohmann::json& v, std::span<const std::string_view> names,
                                      std::string_view record, std::string_view where, F&& read) {
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(std::string(names[i]));
      if (it == v.end()) continue;
      if (auto e = read(i, *it)) return e;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() > names.size())
      return fmt::format("invalid length {}, expected struct {} with {} elements at {}", v.size(), record, names.size(),
                         where);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = read(i, v[i])) return e;
    return std::nullopt;
  }
  return invalid_type(v, fmt::format("struct {}", record), where);
}

}  // namespace plugin_transcode
