#pragma once
// Merging a configuration layer over another where some maps are taken whole.
#include <string>
#include <vector>

#include "yaml/value.hpp"

namespace ostrivel::yaml {

// A path of keys, each key whole (a key may hold a dot).
using KeyPath = std::vector<std::string>;

// As deep_merge, except that a mapping of the overlay at one of the `whole` paths replaces the
// base's there instead of merging into it: a map of user-named entries that the overlay states
// holds exactly the entries it states.
Value deep_merge(const Value& base, const Value& overlay, const std::vector<KeyPath>& whole);

}  // namespace ostrivel::yaml
