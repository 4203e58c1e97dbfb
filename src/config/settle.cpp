#include "config/settle.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/env_override.hpp"
#include "yaml/json.hpp"

namespace ostrivel::config {

namespace {

using Path = std::vector<std::string>;

std::string join(const Path& p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < p.size(); ++i) {
    if (i) out += '.';
    out += p[i];
  }
  return out;
}

// Every place the reader meets a value of its own: the members of mappings, at any depth; a list,
// a scalar and an empty mapping are one value each.
void leaves(const yaml::Value& v, Path& at, std::vector<Path>& out) {
  const yaml::Value& u = v.untagged();
  if (u.is_mapping() && !u.entries().empty()) {
    for (const auto& e : u.entries()) {
      if (!e.key.untagged().is_string()) continue;
      at.push_back(e.key.untagged().as_string());
      leaves(e.value, at, out);
      at.pop_back();
    }
    return;
  }
  if (!at.empty()) out.push_back(at);
}

const yaml::Value* lookup(const yaml::Value& root, const Path& p, std::size_t n) {
  const yaml::Value* v = &root;
  for (std::size_t i = 0; i < n; ++i) {
    const yaml::Value& u = v->untagged();
    if (!u.is_mapping()) return nullptr;
    v = u.find(p[i]);
    if (!v) return nullptr;
  }
  return v;
}

yaml::Value* lookup(yaml::Value& root, const Path& p, std::size_t n) {
  yaml::Value* v = &root;
  for (std::size_t i = 0; i < n; ++i) {
    yaml::Value& u = v->untagged();
    if (!u.is_mapping()) return nullptr;
    v = u.find(p[i]);
    if (!v) return nullptr;
  }
  return v;
}

struct Candidate {
  yaml::Value value;
  Path at;
  std::optional<yaml::Value> in_force;
  yaml::Value written;
};

// The section with the value at `leaf` back at its default: the nearest place above it that the
// defaults know is set to theirs (a record the defaults leave empty goes back whole); where they
// know only the mapping around it, the key is left out.
std::optional<Candidate> reset(const yaml::Value& section, const yaml::Value& defaults, const Path& leaf) {
  for (std::size_t k = leaf.size(); k >= 1; --k) {
    const yaml::Value* current = lookup(section, leaf, k);
    if (!current) return std::nullopt;
    if (const yaml::Value* d = lookup(defaults, leaf, k)) {
      if (*current == *d) return std::nullopt;
      Candidate c{section, Path(leaf.begin(), leaf.begin() + static_cast<std::ptrdiff_t>(k)), *d, *current};
      *lookup(c.value, leaf, k) = *d;
      return c;
    }
    const yaml::Value* parent = lookup(defaults, leaf, k - 1);
    const bool parent_known = k == 1 || (parent && parent->untagged().is_mapping());
    if (!parent_known) continue;
    Candidate c{section, Path(leaf.begin(), leaf.begin() + static_cast<std::ptrdiff_t>(k)), std::nullopt, *current};
    yaml::Value* holder = lookup(c.value, leaf, k - 1);
    if (!holder || !holder->untagged().is_mapping()) return std::nullopt;
    auto& entries = holder->untagged().entries();
    std::erase_if(entries, [&](const yaml::MapEntry& e) {
      return e.key.untagged().is_string() && e.key.untagged().as_string() == leaf[k - 1];
    });
    return c;
  }
  return std::nullopt;
}

// The names the complaint quotes (`chunk_size`, `tcp.listen_addr`).
std::vector<std::string> quoted_names(const std::string& error) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto open = error.find('`', at);
    if (open == std::string::npos) break;
    const auto close = error.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(error.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

bool named(const Path& leaf, const std::vector<std::string>& names) {
  const std::string full = join(leaf, leaf.size());
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (n == full || n == leaf.back()) return true;
    if (full.size() > n.size() && full.ends_with(n) && full[full.size() - n.size() - 1] == '.') return true;
  }
  return false;
}

bool kept(const Path& at, const SettleOptions& options) {
  const std::string text = join(at, at.size());
  for (const auto& k : options.kept)
    if (k == text || k.starts_with(text + ".")) return true;
  return false;
}

// A secret (a key, a password, a passphrase) whose default is none: putting the default in its
// place would switch a check off rather than take a default.
bool none(const yaml::Value* v) {
  if (!v) return true;
  const yaml::Value& d = v->untagged();
  return d.is_null() || (d.is_string() && d.as_string().empty()) || (d.is_mapping() && d.entries().empty());
}

// Whether `written` (a record) holds a secret that `in_force` does not: a TLS record back to its
// default of none would serve the same address in plain text.
bool drops_secret(const yaml::Value& written, const yaml::Value* in_force) {
  const yaml::Value& w = written.untagged();
  if (!w.is_mapping()) return false;
  for (const auto& e : w.entries()) {
    const yaml::Value& key = e.key.untagged();
    if (!key.is_string()) continue;
    const yaml::Value* d = nullptr;
    if (in_force && in_force->untagged().is_mapping()) d = in_force->untagged().find(key.as_string());
    if (is_secret_field(key.as_string()) && !none(&e.value) && none(d)) return true;
    if (drops_secret(e.value, d)) return true;
  }
  return false;
}

bool weakens(const Path& leaf, const Candidate& c) {
  if (drops_secret(c.written, c.in_force ? &*c.in_force : nullptr)) return true;
  if (!is_secret_field(leaf.back())) return false;
  return none(c.in_force ? &*c.in_force : nullptr);
}

// `listen_addr`, `ListenAddr`, `listen_addr_tls`, ...: the readers take these spellings.
bool names_address(std::string_view key) {
  std::string k;
  for (char ch : key)
    if (ch != '_') k += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return k == "listenaddr" || k == "listenaddrtls";
}

bool holds_address(const yaml::Value& v) {
  const yaml::Value& u = v.untagged();
  if (!u.is_mapping()) return false;
  for (const auto& e : u.entries()) {
    const yaml::Value& key = e.key.untagged();
    if (key.is_string() && names_address(key.as_string())) return true;
    if (holds_address(e.value)) return true;
  }
  return false;
}

// Whether putting the default at `at` would replace a listen address the section holds, or put one
// there that the section does not name (`tcp: [1]` back to `{listen_addr: ':1935'}`).
bool moves_address(const yaml::Value& section, const Candidate& c) {
  const Path& at = c.at;
  if (at.empty()) return false;
  if (names_address(at.back())) return true;
  if (c.in_force && holds_address(*c.in_force)) return true;
  const yaml::Value* v = lookup(section, at, at.size());
  return v && holds_address(*v);
}

}  // namespace

bool holds_listen_address(const yaml::Value& v) { return holds_address(v); }

std::string SettledField::path_text() const { return join(path, path.size()); }

std::string settled_field_text(std::string_view section, const SettledField& field, std::string_view whose) {
  const std::string in_place = whose.empty() ? std::string() : fmt::format(" in place of {}", whose);
  if (!field.in_force)
    return fmt::format("The value of `{}` in section '{}' does not read; it is left out, and the built-in default is in force{}",
                       field.path_text(), section, in_place);
  const auto shown = yaml::to_json(*field.in_force);
  return fmt::format("The value of `{}` in section '{}' does not read; its default {} is in force{}", field.path_text(),
                     section, shown ? shown->dump() : yaml::emit(*field.in_force), in_place);
}

Settled settle_fields(yaml::Value section, const yaml::Value& defaults, const SectionReader& read,
                      const SettleOptions& options) {
  Settled out;
  std::size_t reads = 1;
  std::optional<std::string> error = read(section);
  std::size_t budget = options.max_reads;
  while (error && reads < budget) {
    std::vector<Path> all;
    Path at;
    leaves(section, at, all);
    // Each read costs about the section's size: a wide section gets fewer of them.
    if (!all.empty()) budget = std::min(budget, std::max<std::size_t>(64, options.max_work / all.size()));
    const auto names = quoted_names(*error);
    std::stable_partition(all.begin(), all.end(), [&](const Path& p) { return named(p, names); });

    std::optional<Candidate> chosen;
    std::optional<std::string> next_error;
    // A reset that only moves the complaint on: the first one whose default is a value (rather
    // than a key left out, which may itself be what the reader misses).
    std::optional<Candidate> moved;
    std::optional<std::string> moved_error;
    for (const auto& leaf : all) {
      if (reads >= budget) break;
      // A reset copies the section as a read walks it: one that is then passed over costs the same.
      ++reads;
      auto c = reset(section, defaults, leaf);
      if (!c || kept(leaf, options) || kept(c->at, options) || weakens(leaf, *c) || moves_address(section, *c))
        continue;
      auto e = read(c->value);
      if (!e) {
        chosen = std::move(c);
        break;
      }
      if (*e == *error) continue;
      if (named(leaf, names)) {
        chosen = std::move(c);
        next_error = std::move(e);
        break;
      }
      if (!moved || (!moved->in_force && c->in_force)) {
        moved = std::move(c);
        moved_error = std::move(e);
      }
    }
    if (!chosen && moved) {
      chosen = std::move(moved);
      next_error = std::move(moved_error);
    }
    if (!chosen) break;
    out.fields.push_back(SettledField{chosen->at, *error, std::move(chosen->written), std::move(chosen->in_force)});
    section = std::move(chosen->value);
    error = std::move(next_error);
  }
  out.reads = !error;
  if (error) out.complaint_names = quoted_names(*error);
  if (error) {
    // What the complaint names that was never reset: the owner must not take defaults for it.
    std::vector<Path> all;
    Path at;
    leaves(section, at, all);
    const auto names = quoted_names(*error);
    // A complaint need not name its field ("expected a string"): a value never reset holds the
    // section back also when its default would have let the reader through or moved it on.
    std::size_t tried = 0;
    std::size_t walked = 0;
    for (const auto& leaf : all) {
      if (++walked > budget) break;
      auto c = reset(section, defaults, leaf);
      const bool never = kept(leaf, options) || names_address(leaf.back()) ||
                         (c && (kept(c->at, options) || weakens(leaf, *c) || moves_address(section, *c)));
      if (!never) continue;
      bool holds = named(leaf, names);
      if (!holds && c && tried < 64) {
        ++tried;
        const auto e = read(c->value);
        holds = !e || *e != *error;
      }
      // Named by the place a reset would have taken (`tcp.listen_addr`, not a key inside it).
      const Path& place = c && !names_address(leaf.back()) ? c->at : leaf;
      if (holds && std::find(out.held.begin(), out.held.end(), join(place, place.size())) == out.held.end())
        out.held.push_back(join(place, place.size()));
    }
  }
  out.value = std::move(section);
  return out;
}

}  // namespace ostrivel::config
