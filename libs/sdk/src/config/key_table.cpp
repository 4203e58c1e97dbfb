/*
 * Resolves the alternative spellings of configuration keys with a table whose entries pair a
 * dotted path with the accepted keys. The readers look a field up under any of its keys,
 * two_spellings reports a field given twice, and under_own_names and own_name_path rewrite a
 * document or a path to the table's own names. The two document functions share at_parents, which
 * finds the objects a path's last key belongs to.
 */
#include "sdk/config/key_table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>

namespace ostrivel::sdk::config {
namespace {

// The objects at the parent of `path` inside `root` (several when the path steps into a list).
template <typename J, typename Fn>
void at_parents(J& root, std::string_view path, Fn&& fn) {
  // For "servers[].tls.port" the walk enters each element of "servers", then "tls", and calls `fn`
  // on that object; the last key is never looked up here. A missing step or one of another type
  // ends the walk without an error.
  const auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    if (root.is_object()) fn(root);
    return;
  }
  std::string_view head = path.substr(0, dot);
  const std::string_view rest = path.substr(dot + 1);
  // "[]": each element of a list; "{}": each entry of a map of user-named records.
  const bool items = head.size() > 2 && (head.ends_with("[]") || head.ends_with("{}"));
  if (items) head.remove_suffix(2);
  if (!root.is_object()) return;
  auto it = root.find(std::string(head));
  if (it == root.end()) return;
  if (!items) {
    at_parents(*it, rest, fn);
  } else if (it->is_array() || it->is_object()) {
    for (auto& element : *it) at_parents(element, rest, fn);
  }
}

}  // namespace

// The reference points into `table`, which must outlive it. A path without an entry is a
// programming mistake and throws, unlike bad input, which the readers report through Result.
const FieldKeys& field_keys(const KeyTable& table, std::string_view path) {
  for (const auto& f : table)
    if (f.path == path) return f;
  throw std::logic_error(fmt::format("no key table entry for `{}`", path));
}

// A non-object counts as having no fields. The returned pointer refers into `j`.
Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, const FieldKeys& field) {
  const nlohmann::json* found = nullptr;
  if (!j.is_object()) return found;
  for (const auto& k : field.keys) {
    auto it = j.find(k);
    if (it == j.end()) continue;
    if (found) return Err{fmt::format("duplicate field `{}`", field.name())};
    found = &*it;
  }
  return found;
}

Result<std::optional<bool>, std::string> read_bool_field(const nlohmann::json& j, const FieldKeys& field) {
  auto v = find_field(j, field);
  if (!v) return Err{v.error()};
  if (!*v) return std::optional<bool>{};
  if (!(*v)->is_boolean()) return Err{fmt::format("invalid type for `{}`", field.name())};
  return std::optional<bool>{(*v)->get<bool>()};
}

Result<std::optional<std::uint64_t>, std::string> read_uint_field(const nlohmann::json& j, const FieldKeys& field,
                                                                  std::uint64_t max) {
  auto v = find_field(j, field);
  if (!v) return Err{v.error()};
  if (!*v) return std::optional<std::uint64_t>{};
  const auto& x = **v;
  // Floating-point numbers such as 5.0 are refused here, even when their value is whole.
  if (!x.is_number_integer()) return Err{fmt::format("invalid type for `{}`", field.name())};
  if (!x.is_number_unsigned() && x.get<std::int64_t>() < 0)
    return Err{fmt::format("invalid value for `{}`", field.name())};
  const auto n = x.get<std::uint64_t>();
  if (n > max) return Err{fmt::format("invalid value for `{}`", field.name())};
  return std::optional<std::uint64_t>{n};
}

std::optional<std::string> two_spellings(const nlohmann::json& change, const KeyTable& table) {
  std::optional<std::string> out;
  for (const auto& f : table) {
    if (f.keys.size() < 2) continue;
    at_parents(change, f.path, [&](const nlohmann::json& parent) {
      // at_parents cannot be stopped midway, so once a conflict is found the remaining parents are
      // skipped here and the first message is kept.
      if (out) return;
      const std::string* first = nullptr;
      for (const auto& k : f.keys) {
        if (!parent.contains(k)) continue;
        if (!first) {
          first = &k;
          continue;
        }
        // Members of a JSON object come sorted: name the two in that order.
        const auto& [a, b] = *first < k ? std::pair{*first, k} : std::pair{k, *first};
        out = fmt::format("duplicate field `{}`: `{}` and `{}` name one field", f.name(), a, b);
        return;
      }
    });
    if (out) break;
  }
  return out;
}

// Entries are applied in table order and paths are matched literally, so a record that has aliases
// must be listed before its members: it is renamed first, and the members' paths then lead into
// it.
nlohmann::json under_own_names(nlohmann::json j, const KeyTable& table) {
  for (const auto& f : table) {
    if (f.keys.size() < 2) continue;
    at_parents(j, f.path, [&](nlohmann::json& parent) {
      if (parent.contains(f.name())) return;
      const std::string* given = nullptr;
      for (const auto& k : f.keys)
        if (parent.contains(k)) {
          if (given) return;  // two spellings: the reader refuses it, and so it is shown
          given = &k;
        }
      if (!given) return;
      // The value is taken out before the erase destroys its slot, and the new key is inserted
      // last.
      nlohmann::json v = std::move(parent[*given]);
      parent.erase(*given);
      parent[f.name()] = std::move(v);
    });
  }
  return j;
}

std::string own_name_path(std::string_view path, const KeyTable& table) {
  std::string out;
  std::size_t i = 0;
  // The "<=" lets an empty last key through, so a trailing dot survives: "a." comes back as "a.".
  while (i <= path.size()) {
    const auto dot = path.find('.', i);
    std::string key(path.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    for (const auto& f : table) {
      const auto last = f.path.rfind('.');
      const std::string_view parent = last == std::string::npos ? std::string_view() : std::string_view(f.path).substr(0, last);
      // `out` already holds own names, so parents are compared in that form. With keys "addr" and
      // "listen" for "tcp.addr", whose name is "addr", "tcp.listen" becomes "tcp.addr".
      if (parent != out) continue;
      if (std::find(f.keys.begin(), f.keys.end(), key) != f.keys.end()) {
        key = f.name();
        break;
      }
    }
    // Testing `i` as well as `out` keeps a leading dot, where the first key is empty but a
    // separator is still due.
    out += (out.empty() && i == 0 ? "" : ".") + key;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return out;
}

}  // namespace ostrivel::sdk::config
