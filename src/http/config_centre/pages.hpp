#pragma once
// The configuration centre's HTML: the main page with one tab per part, the edit page of the global
// configuration and of each plugin, the notice pages, and the page script. Every value written into
// markup is HTML-escaped (the apostrophe too), and every value handed to the script travels as JSON
// whose "<", ">", "&" and line separators are escaped, so no name or value can run script.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/config_centre/state.hpp"

namespace ostrivel::http {

std::string escape_html(std::string_view s);
// JSON text safe inside a script element and inside an HTML attribute.
std::string script_json(const nlohmann::json& j);

std::pair<std::string, std::string> plugin_page_title(std::string_view name);
std::pair<std::string, std::string> config_group_title(std::string_view name);
std::optional<std::pair<std::string, std::string>> config_group_description(std::string_view name);
// "specific" first, the other groups by name (stable).
void sort_config_groups(std::vector<nlohmann::json>& groups);
// "enable" (the header switch), the global settings proper and the administrator settings are not
// shown on plugin pages.
bool is_hidden_config_field(std::string_view name);

// One field block: the bilingual label (built-in tables of the scope, then the schema's own), the
// control of the field's kind filled with its current value, and the help text.
std::string render_config_form_html(const nlohmann::json& field, const nlohmann::json& values, std::string_view scope);

std::string render_main_page(const std::vector<std::string>& names);
// The page of "global" or of a plugin; a notice page when there is no schema.
std::string render_config_page(const ConfigCenterState& state, const std::string& name);

}  // namespace ostrivel::http
