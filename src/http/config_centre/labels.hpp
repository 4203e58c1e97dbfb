#pragma once
// The built-in bilingual labels and help texts of configuration fields: a row for a plugin's own
// field (by page scope and field name) wins over a row for a field every plugin shares (by name),
// and either wins over the schema record's own label and description.
#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrivel::http {

struct FieldLabel {
  std::string_view zh;
  std::string_view en;
  std::string_view zh_help;
  std::string_view en_help;
};

// The scope is "global" on the global page, else the plugin name.
std::optional<FieldLabel> builtin_field_label(std::string_view scope, std::string_view name);
std::size_t scoped_field_label_count();
std::size_t common_field_label_count();

}  // namespace ostrivel::http
