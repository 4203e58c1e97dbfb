#include "main/schema_fields.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string_view>

namespace ostrivel::main_app {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;

// The spellings the readers take of a field: as named (snake_case), CamelCase, camelCase and all
// lower case. Any other (CHUNK_SIZE, Chunk_Size, c_hunk_size) is read by nothing and is named.
std::vector<std::string> spellings(std::string_view name) {
  std::string lower, camel;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    camel.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  std::string dromedary = camel;
  if (!dromedary.empty() && dromedary[0] >= 'A' && dromedary[0] <= 'Z') dromedary[0] = static_cast<char>(dromedary[0] - 'A' + 'a');
  return {std::string(name), std::move(lower), std::move(camel), std::move(dromedary)};
}

// Short names older configurations use, that the readers still take, by the field they name.
const std::map<std::string, std::vector<std::string>, std::less<>>& older_names() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> older{
      {"jitter_buffer_max_ms", {"jitter_buffer_max"}},
      {"jitter_buffer_min_ms", {"jitter_buffer_min"}},
      {"db", {"database"}},
  };
  return older;
}

struct Node {
  bool open = false;  // whatever lies below is the user's own
  std::map<std::string, Node> children;     // by the field's own name
  std::map<std::string, std::string> named;  // every spelling taken -> the field's own name
  // The members of each element of a list, or of each entry of a map, whose items are objects of
  // known members (the entries' keys stay the user's).
  std::unique_ptr<Node> item;
  bool item_is_map = false;

  Node& child(std::string_view name) {
    auto [it, fresh] = children.try_emplace(std::string(name));
    if (fresh) {
      for (auto& spelt : spellings(name)) named.emplace(std::move(spelt), it->first);
      if (auto old = older_names().find(name); old != older_names().end())
        for (const auto& o : old->second)
          for (auto& spelt : spellings(o)) named.emplace(std::move(spelt), it->first);
    }
    return it->second;
  }
  const Node* find(const std::string& key) const {
    auto it = named.find(key);
    if (it == named.end()) return nullptr;
    return &children.at(it->second);
  }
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
      // Items that are objects of known members are judged member by member; any other item
      // (a text, a number, an object without members) is the user's own.
      if (type.item.size() == 1 && type.item.front().kind == FieldType::Kind::Object &&
          !type.item.front().fields.empty()) {
        at.item = std::make_unique<Node>();
        at.item_is_map = type.kind == FieldType::Kind::Map;
        add_type(*at.item, type.item.front());
      } else {
        at.open = true;
      }
      break;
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
    at = &at->child(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  add_type(*at, f.type);
}

// The defaults the server registers for a plugin are fields it reads, whether or not its page shows
// them; an empty map, a list or null there is the user's to fill, unless the schema knows the
// members of its items (the defaults' own items then add theirs).
void add_defaults(Node& at, const nlohmann::json& defaults) {
  for (const auto& [k, v] : defaults.items()) {
    Node& child = at.child(k);
    if (child.item) {
      if (v.is_array())
        for (const auto& element : v)
          if (element.is_object()) add_defaults(*child.item, element);
      continue;
    }
    if (v.is_object() && !v.empty()) add_defaults(child, v);
    else if (v.is_object() || v.is_array() || v.is_null()) child.open = true;
  }
}

void walk(const Node& node, const nlohmann::json& v, const std::string& prefix, std::vector<std::string>& out);

void walk_items(const Node& node, const nlohmann::json& v, const std::string& path, std::vector<std::string>& out) {
  if (node.item_is_map ? !v.is_object() : !v.is_array()) return;  // its shape is the bounds check's to judge
  if (node.item_is_map) {
    for (const auto& [k, entry] : v.items()) walk(*node.item, entry, path + "." + k + ".", out);
  } else {
    std::size_t i = 0;
    for (const auto& element : v) walk(*node.item, element, fmt::format("{}[{}].", path, i++), out);
  }
}

void walk(const Node& node, const nlohmann::json& v, const std::string& prefix, std::vector<std::string>& out) {
  if (node.open || !v.is_object()) return;
  for (const auto& [k, inner] : v.items()) {
    const Node* known = node.find(k);
    if (!known) {
      out.push_back(prefix + k);
      continue;
    }
    if (known->item) walk_items(*known, inner, prefix + k, out);
    else if (!known->children.empty() || known->open) walk(*known, inner, prefix + k + ".", out);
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

Result<void, std::string> refuse_oversized_config(const nlohmann::json& after) {
  const std::size_t size = after.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (size <= kMaxStoredConfigBytes) return Result<void, std::string>{};
  return Err(fmt::format("the stored configuration would hold {} bytes, more than the {} it may hold", size,
                         kMaxStoredConfigBytes));
}

}  // namespace ostrivel::main_app
