#include "main/schema_fields.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>

namespace ostrivel::main_app {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;

// The readers take a field as snake_case, CamelCase or all lower case: one key for all three.
std::string spelling_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Short names older configurations use, that the readers still take.
  static const std::map<std::string, std::string, std::less<>> older{
      {"jitterbuffermax", "jitterbuffermaxms"},
      {"jitterbuffermin", "jitterbufferminms"},
      {"database", "db"},
  };
  if (auto it = older.find(out); it != older.end()) return it->second;
  return out;
}

struct Node {
  bool open = false;  // whatever lies below is the user's own
  std::map<std::string, Node> children;
};

void add_field(Node& root, const ConfigFieldSchema& f, bool nested);

void add_type(Node& at, const FieldType& type) {
  switch (type.kind) {
    case FieldType::Kind::Object:
      if (type.fields.empty()) at.open = true;
      for (const auto& member : type.fields) add_field(at, member, true);
      break;
    case FieldType::Kind::Map:
    case FieldType::Kind::Array:
    case FieldType::Kind::MultiSelect:
      at.open = true;
      break;
    default:
      break;
  }
}

// A top-level name is a path of keys ("publish.max_count"); inside an object field only the last
// key counts, since nested names repeat their parents' ("meeting.enable" inside "meeting").
void add_field(Node& root, const ConfigFieldSchema& f, bool nested) {
  std::string_view name = f.name;
  if (nested) {
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  Node* at = &root;
  while (true) {
    const auto dot = name.find('.');
    at = &at->children[spelling_key(name.substr(0, dot))];
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  add_type(*at, f.type);
}

// The defaults the server registers for a plugin are fields it reads, whether or not its page shows
// them; an empty map, a list or null there is the user's to fill.
void add_defaults(Node& at, const nlohmann::json& defaults) {
  for (const auto& [k, v] : defaults.items()) {
    Node& child = at.children[spelling_key(k)];
    if (v.is_object() && !v.empty()) add_defaults(child, v);
    else if (v.is_object() || v.is_array() || v.is_null()) child.open = true;
  }
}

void walk(const Node& node, const nlohmann::json& v, const std::string& prefix, std::vector<std::string>& out) {
  if (node.open || !v.is_object()) return;
  for (const auto& [k, inner] : v.items()) {
    auto it = node.children.find(spelling_key(k));
    if (it == node.children.end()) {
      out.push_back(prefix + k);
      continue;
    }
    if (!it->second.children.empty() || it->second.open) walk(it->second, inner, prefix + k + ".", out);
  }
}

}  // namespace

std::vector<std::string> unknown_schema_fields(const sdk::config::PluginSchemaRecord& record,
                                               const nlohmann::json& config, const nlohmann::json& defaults) {
  Node root;
  for (const auto& f : record.fields) add_field(root, f, false);
  if (defaults.is_object()) add_defaults(root, defaults);
  std::vector<std::string> out;
  walk(root, config, "", out);
  return out;
}

Result<void, std::string> refuse_unknown_fields(const sdk::config::PluginSchemaRecord& record,
                                                const nlohmann::json& fields, const nlohmann::json& defaults) {
  const auto unknown = unknown_schema_fields(record, fields, defaults);
  if (unknown.empty()) return Result<void, std::string>{};
  std::string list;
  for (const auto& name : unknown) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
  return Err(fmt::format("unknown field{} {}", unknown.size() > 1 ? "s" : "", list));
}

}  // namespace ostrivel::main_app
