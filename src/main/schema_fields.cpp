#include "main/schema_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

namespace ostrivel::main_app {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;

struct Node {
  bool open = false;  // whatever lies below is the user's own
  std::map<std::string, Node> children;     // by the field's own name
  std::map<std::string, std::string> named;  // every key its reader takes -> the field's own name
  // The members of each element of a list, or of each entry of a map, whose items are objects of
  // known members (the entries' keys stay the user's).
  std::unique_ptr<Node> item;
  bool item_is_map = false;

  // A field is known by its own name only; the other keys its reader takes come from the
  // reader's key table (take_keys).
  Node& child(std::string_view name) {
    auto [it, fresh] = children.try_emplace(std::string(name));
    if (fresh) named.emplace(it->first, it->first);
    return it->second;
  }
  Node* existing(std::string_view name) {
    auto it = children.find(std::string(name));
    return it == children.end() ? nullptr : &it->second;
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

// The keys a reader's table gives a field, at the field's place: the field is known whether or
// not the schema shows it. A shared record's table (`in_section`) counts only where the schema has
// the section the record is read from ("publish").
void take_keys(Node& root, const sdk::config::FieldKeys& field, bool in_section) {
  std::string_view path = field.path;
  Node* at = &root;
  bool top = true;
  while (true) {
    const auto dot = path.find('.');
    if (dot == std::string_view::npos) break;
    std::string_view head = path.substr(0, dot);
    path.remove_prefix(dot + 1);
    const bool list = head.ends_with("[]"), map = head.ends_with("{}");
    if (list || map) head.remove_suffix(2);
    Node* next = in_section && top ? at->existing(head) : &at->child(head);
    top = false;
    if (!next || next->open) return;
    if (list || map) {
      if (!next->item) {
        next->item = std::make_unique<Node>();
        next->item_is_map = map;
      }
      next = next->item.get();
    }
    at = next;
  }
  if (in_section && top) return;
  at->child(field.name());
  for (const auto& key : field.keys) at->named.emplace(key, field.name());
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
                                               const nlohmann::json& config, const nlohmann::json& defaults,
                                               const ReaderKeys& keys) {
  Node root;
  // Whether a plugin runs is the core's to read, in every section.
  root.child("enable");
  for (const auto& f : record.fields) add_field(root, f, false);
  if (defaults.is_object()) add_defaults(root, defaults);
  if (keys.own)
    for (const auto& f : *keys.own) take_keys(root, f, false);
  if (keys.shared)
    for (const auto& f : *keys.shared) take_keys(root, f, true);
  std::vector<std::string> out;
  walk(root, config, "", out);
  return out;
}

Result<void, std::string> refuse_unknown_fields(const sdk::config::PluginSchemaRecord& record,
                                                const nlohmann::json& fields, const nlohmann::json& defaults,
                                                const ReaderKeys& keys) {
  const auto unknown = unknown_schema_fields(record, fields, defaults, keys);
  if (unknown.empty()) return Result<void, std::string>{};
  // The reply names the first few: a save of a hundred thousand stray keys is not answered with
  // all of them again.
  std::string list;
  const std::size_t named = std::min(unknown.size(), kMaxNamedUnknownFields);
  for (std::size_t i = 0; i < named; ++i) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", unknown[i]);
  if (unknown.size() > named) list += fmt::format(" and {} more", unknown.size() - named);
  return Err(fmt::format("unknown field{} {}", unknown.size() > 1 ? "s" : "", list));
}

Result<void, std::string> refuse_oversized_config(const nlohmann::json& after) {
  const std::size_t size = after.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (size <= kMaxStoredConfigBytes) return Result<void, std::string>{};
  return Err(fmt::format("the stored configuration would hold {} bytes, more than the {} it may hold", size,
                         kMaxStoredConfigBytes));
}

Result<void, std::string> refuse_stray_config(const std::string& plugin, const std::set<std::string>& stray_stored) {
  if (stray_stored.size() < kMaxStrayConfigs || stray_stored.count(plugin)) return Result<void, std::string>{};
  return Err(fmt::format("no plugin is named '{}', and the store already holds the {} configurations it keeps under "
                         "names no plugin has",
                         plugin, kMaxStrayConfigs));
}

}  // namespace ostrivel::main_app
