// Layers of a configuration laid one over another, as a save and a start lay the store over the
// file and the defaults: two YAML documents (split at the first "\n---\n" line), merged plainly and
// with whole maps, each result checked against a key-by-key scan of the entries.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "yaml/merge.hpp"
#include "yaml/value.hpp"

namespace yaml = ostrivel::yaml;

namespace {

// The merge as its definition states it: each overlay key is looked for among the entries so far.
yaml::Value scanned(const yaml::Value& base, const yaml::Value& overlay, const std::vector<yaml::KeyPath>& whole,
                    std::size_t depth) {
  if (!base.is_mapping() || !overlay.is_mapping()) return overlay;
  yaml::Value out = base;
  for (const auto& e : overlay.entries()) {
    std::vector<yaml::KeyPath> inner;
    bool replace = false;
    if (e.key.is_string())
      for (const auto& p : whole) {
        if (p.size() <= depth || p[depth] != e.key.as_string()) continue;
        if (p.size() == depth + 1) replace = true;
        else inner.push_back(p);
      }
    bool found = false;
    for (auto& b : out.entries())
      if (b.key == e.key) {
        b.value = replace ? e.value : scanned(b.value, e.value, inner, depth + 1);
        found = true;
        break;
      }
    if (!found) out.entries().push_back(e);
  }
  return out;
}

// Equal as trees, a NaN equal to a NaN (which == never says, so that a NaN key is never found and
// each one is appended, by either merge).
bool same(const yaml::Value& a, const yaml::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case yaml::Kind::Float:
      return (std::isnan(a.as_float()) && std::isnan(b.as_float())) || a == b;
    case yaml::Kind::Sequence:
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i)
        if (!same(a.items()[i], b.items()[i])) return false;
      return true;
    case yaml::Kind::Mapping:
      if (a.entries().size() != b.entries().size()) return false;
      for (std::size_t i = 0; i < a.entries().size(); ++i)
        if (!same(a.entries()[i].key, b.entries()[i].key) || !same(a.entries()[i].value, b.entries()[i].value))
          return false;
      return true;
    case yaml::Kind::Tagged:
      return a.tag() == b.tag() && same(a.inner(), b.inner());
    default:
      return a == b;
  }
}

// The string keys of the first two levels of `v` as whole paths.
void paths(const yaml::Value& v, yaml::KeyPath& at, std::vector<yaml::KeyPath>& out) {
  if (!v.is_mapping() || at.size() >= 2 || out.size() >= 8) return;
  for (const auto& e : v.entries()) {
    if (!e.key.is_string()) continue;
    at.push_back(e.key.as_string());
    if (at.size() == 2 || (out.size() & 1)) out.push_back(at);
    paths(e.value, at, out);
    at.pop_back();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find("\n---\n");
  if (cut == std::string_view::npos) return 0;
  auto base = yaml::parse(text.substr(0, cut));
  auto overlay = yaml::parse(text.substr(cut + 5));
  if (!base || !overlay) return 0;
  if (!same(yaml::deep_merge(*base, *overlay), scanned(*base, *overlay, {}, 0))) std::abort();
  std::vector<yaml::KeyPath> whole;
  yaml::KeyPath at;
  paths(*overlay, at, whole);
  if (!same(yaml::deep_merge(*base, *overlay, whole), scanned(*base, *overlay, whole, 0))) std::abort();
  // A layer over itself is itself.
  if (!same(yaml::deep_merge(*overlay, *overlay), scanned(*overlay, *overlay, {}, 0))) std::abort();
  return 0;
}
