#include "config_store/secrets.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/strings.hpp"
#include "yaml/json.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::config_store {
namespace {

using yaml::Value;

bool is_dsn_field(std::string_view key) {
  const std::string k = base::to_lower(key);
  return k == "dsn" || base::ends_with(k, "_dsn");
}

std::string_view key_text(const Value& key) {
  const Value& k = key.untagged();
  return k.is_string() ? std::string_view(k.as_string()) : std::string_view();
}

// A leaf that must never be shown or stored in clear.
bool secret_leaf(std::string_view key, std::string_view parent, const Value& leaf) {
  const Value& v = leaf.untagged();
  if (!v.is_string() || v.as_string().empty()) return false;
  if (is_secret_field(key, parent)) return true;
  if (is_dsn_field(key)) return sdk::mask_value_secrets(v.as_string()) != v.as_string();
  return false;
}

template <typename F>
StoreResult<Value> map_leaves(const Value& v, std::string_view key, std::string_view parent, F& f) {
  if (v.is_tagged()) {
    auto inner = map_leaves(v.inner(), key, parent, f);
    if (!inner) return inner;
    return Value::tagged(v.tag(), std::move(inner).value());
  }
  if (v.is_mapping()) {
    Value out = Value::mapping();
    for (const auto& e : v.entries()) {
      auto child = map_leaves(e.value, key_text(e.key), key, f);
      if (!child) return child;
      out.push_back(e.key, std::move(child).value());
    }
    return out;
  }
  if (v.is_sequence()) {
    std::vector<Value> items;
    for (const auto& i : v.items()) {
      auto child = map_leaves(i, key, parent, f);
      if (!child) return child;
      items.push_back(std::move(child).value());
    }
    return Value::sequence(std::move(items));
  }
  return f(v, key, parent);
}

template <typename F>
StoreResult<nlohmann::json> map_json(const nlohmann::json& v, std::string_view key, std::string_view parent, F& f) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, child] : v.items()) {
      auto c = map_json(child, k, key, f);
      if (!c) return c;
      out[k] = std::move(c).value();
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : v) {
      auto c = map_json(child, key, parent, f);
      if (!c) return c;
      out.push_back(std::move(c).value());
    }
    return out;
  }
  return f(v, key, parent);
}

}  // namespace

bool is_secret_field(std::string_view key, std::string_view parent) {
  const std::string k = base::to_lower(key);
  if (k.empty()) return false;
  // Names of things ("secret_arg_name": the URL argument that carries a signature) are not secrets.
  if (base::ends_with(k, "_name") || base::ends_with(k, "_arg")) return false;
  static constexpr std::array<std::string_view, 12> kParts = {"password", "passwd",     "passphrase", "secret",
                                                              "credential", "api_key",  "apikey",     "access_key",
                                                              "private_key", "stream_key", "token",   "pass_phrase"};
  for (auto p : kParts)
    if (k.find(p) != std::string::npos) return true;
  // Request headers sent to outside services carry their credentials; the values of
  // room.private_rooms are the room passwords.
  const std::string p = base::to_lower(parent);
  if (p == "headers" || base::ends_with(p, "_headers") || p == "private_rooms") return true;
  // publish.key and subscribe.key are the stream keys that sign URLs; secret.key and secret.iv
  // are the stream-encryption key and vector.
  if (k == "key") return p.empty() || p == "publish" || p == "subscribe" || p == "secret";
  if (k == "iv") return p == "secret";
  // A HomeKit accessory's setup code and the secret half of its pairing identity.
  if (k == "pairing_code" || k == "ltsk") return true;
  return false;
}

StoreResult<Value> seal_secrets(const Value& v, const ValueEncryptor& enc) {
  auto f = [&enc](const Value& leaf, std::string_view key, std::string_view parent) -> StoreResult<Value> {
    if (!secret_leaf(key, parent, leaf) || is_sealed(leaf.untagged().as_string())) return leaf;
    auto s = seal(enc, leaf.untagged().as_string());
    if (!s) return Err(s.error());
    return Value::string(std::move(s).value());
  };
  return map_leaves(v, {}, {}, f);
}

StoreResult<Value> open_secrets(const Value& v, const ValueEncryptor& enc) {
  auto f = [&enc](const Value& leaf, std::string_view, std::string_view) -> StoreResult<Value> {
    const Value& u = leaf.untagged();
    if (!u.is_string() || !is_sealed(u.as_string())) return leaf;
    auto s = unseal(enc, u.as_string());
    if (!s) return Err(s.error());
    return Value::string(std::move(s).value());
  };
  return map_leaves(v, {}, {}, f);
}

StoreResult<nlohmann::json> open_secrets(const nlohmann::json& v, const ValueEncryptor& enc) {
  auto f = [&enc](const nlohmann::json& leaf, std::string_view, std::string_view) -> StoreResult<nlohmann::json> {
    if (!leaf.is_string() || !is_sealed(leaf.get_ref<const std::string&>())) return leaf;
    auto s = unseal(enc, leaf.get_ref<const std::string&>());
    if (!s) return Err(s.error());
    return nlohmann::json(std::move(s).value());
  };
  return map_json(v, {}, {}, f);
}

namespace {

// What a view shows of a text leaf: the mask for a secret field or a sealed text, the text with its
// URLs' and addresses' credentials masked otherwise.
std::string shown_text(const std::string& s, std::string_view key, std::string_view parent) {
  if (is_sealed(s) || is_secret_field(key, parent)) return std::string(kSecretMask);
  return sdk::mask_value_secrets(s);
}

// A secret is known by its key, whatever its value's shape: under a secret key every leaf but a
// null, a switch (`password_verify_enabled`) or an empty text is the mask (a mapping keeps its
// keys, a list its length).
Value all_masked(const Value& v) {
  if (v.is_tagged()) return Value::tagged(v.tag(), all_masked(v.inner()));
  if (v.is_mapping()) {
    Value out = Value::mapping();
    for (const auto& e : v.entries()) out.push_back(e.key, all_masked(e.value));
    return out;
  }
  if (v.is_sequence()) {
    std::vector<Value> items;
    for (const auto& i : v.items()) items.push_back(all_masked(i));
    return Value::sequence(std::move(items));
  }
  if (v.is_null() || v.is_bool() || (v.is_string() && v.as_string().empty())) return v;
  return Value::string(std::string(kSecretMask));
}

nlohmann::json all_masked(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, child] : v.items()) out[k] = all_masked(child);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : v) out.push_back(all_masked(child));
    return out;
  }
  if (v.is_null() || v.is_boolean() || (v.is_string() && v.get_ref<const std::string&>().empty())) return v;
  return nlohmann::json(std::string(kSecretMask));
}

Value shown_value(const Value& v, std::string_view key, std::string_view parent) {
  if (!key.empty() && is_secret_field(key, parent) && !v.untagged().is_string() && !v.untagged().is_bool())
    return all_masked(v);
  if (v.is_tagged()) return Value::tagged(v.tag(), shown_value(v.inner(), key, parent));
  if (v.is_mapping()) {
    Value out = Value::mapping();
    for (const auto& e : v.entries()) out.push_back(e.key, shown_value(e.value, key_text(e.key), key));
    return out;
  }
  if (v.is_sequence()) {
    std::vector<Value> items;
    for (const auto& i : v.items()) items.push_back(shown_value(i, key, parent));
    return Value::sequence(std::move(items));
  }
  if (!v.is_string() || v.as_string().empty()) return v;
  std::string shown = shown_text(v.as_string(), key, parent);
  return shown == v.as_string() ? v : Value::string(std::move(shown));
}

nlohmann::json shown_json(const nlohmann::json& v, std::string_view key, std::string_view parent) {
  if (!key.empty() && is_secret_field(key, parent) && !v.is_string() && !v.is_boolean()) return all_masked(v);
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, child] : v.items()) out[k] = shown_json(child, k, key);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : v) out.push_back(shown_json(child, key, parent));
    return out;
  }
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return v;
  return nlohmann::json(shown_text(v.get_ref<const std::string&>(), key, parent));
}

}  // namespace

Value mask_secrets(const Value& v) { return shown_value(v, {}, {}); }

nlohmann::json mask_secrets(const nlohmann::json& v) { return shown_json(v, {}, {}); }

namespace {

using Kept = Result<Value, std::string>;

// A text leaf of the stored configuration whose view hides something, by what the view shows.
struct ShownSecret {
  std::string shown;
  const Value* value;
};

void collect_shown(const Value& v, std::string_view key, std::string_view parent, std::vector<ShownSecret>& out) {
  const Value& u = v.untagged();
  if (u.is_mapping()) {
    for (const auto& e : u.entries()) collect_shown(e.value, key_text(e.key), key, out);
  } else if (u.is_sequence()) {
    for (const auto& i : u.items()) collect_shown(i, key, parent, out);
  } else if (u.is_string() && !u.as_string().empty()) {
    std::string shown = shown_text(u.as_string(), key, parent);
    if (shown != u.as_string()) out.push_back({std::move(shown), &v});
  }
}

bool holds_mask(const Value& v) {
  const Value& u = v.untagged();
  if (u.is_string()) return u.as_string().find(kSecretMask) != std::string::npos;
  if (u.is_mapping()) {
    for (const auto& e : u.entries())
      if (holds_mask(e.value)) return true;
  } else if (u.is_sequence()) {
    for (const auto& i : u.items())
      if (holds_mask(i)) return true;
  }
  return false;
}

const Value* child_of(const Value* parent_value, const Value& key) {
  if (!parent_value) return nullptr;
  const Value& p = parent_value->untagged();
  if (!p.is_mapping()) return nullptr;
  for (const auto& e : p.entries())
    if (e.key == key) return &e.value;
  return nullptr;
}

std::string refusal(const std::string& field, std::string_view why) { return "`" + field + "`: " + std::string(why); }

// Puts back, into what a save sends, the secrets its masked texts stand for. A masked text is
// matched by what it says, not by where it comes back: the stored value at the same place when
// it masks that one, else the one stored value anywhere in the plugin's configuration it masks
// (an output moved to another place of its list, a URL moved to another key). Each stored value
// is given back once at most, and a masked form that two different stored values share stands
// for neither of them away from their places. A bare mask can only stand for the value at its
// own place. What holds the mask but masks no stored value (its
// other parts edited) is refused, so the mask itself is never stored.
class MaskedSecretKeeper {
 public:
  explicit MaskedSecretKeeper(const Value* current) {
    if (current) collect_shown(*current, {}, {}, stored_);
  }

  Kept keep(const Value& in, const Value* cur, std::string_view key, std::string_view parent, const std::string& field) const {
    const Value& u = in.untagged();
    if (u.is_mapping()) return keep_mapping(u, cur, key, field);
    if (u.is_sequence()) return keep_items(u, cur, key, parent, field);
    if (u.is_string() && u.as_string().find(kSecretMask) != std::string::npos) return keep_text(in, cur, field);
    return in;
  }

 private:
  Kept keep_mapping(const Value& u, const Value* cur, std::string_view key, const std::string& field) const {
    Value out = Value::mapping();
    // The stored entries by their text keys, looked up once per entry sent: a wide save costs its
    // own size, not its size times the stored one's.
    std::unordered_map<std::string_view, const Value*> stored_by_key;
    if (cur && cur->untagged().is_mapping())
      for (const auto& e : cur->untagged().entries())
        if (e.key.is_string()) stored_by_key.emplace(e.key.as_string(), &e.value);
    for (const auto& e : u.entries()) {
      const std::string_view k = key_text(e.key);
      const std::string name = field.empty() ? std::string(k) : field + "." + std::string(k);
      const Value* stored = nullptr;
      if (!e.key.is_string()) {
        stored = child_of(cur, e.key);
      } else if (auto it = stored_by_key.find(e.key.as_string()); it != stored_by_key.end()) {
        stored = it->second;
      }
      auto child = keep(e.value, stored, k, key, name);
      if (!child) return child;
      out.push_back(e.key, std::move(child).value());
    }
    return out;
  }

  Kept keep_items(const Value& u, const Value* cur, std::string_view key, std::string_view parent,
                  const std::string& field) const {
    const Value* cur_list = cur && cur->untagged().is_sequence() ? &cur->untagged() : nullptr;
    const auto& given = u.items();
    const std::size_t stored_count = cur_list ? cur_list->items().size() : 0;
    // What the view showed of each stored item, compared as JSON, where the order of an object's
    // keys and the kind of a number's text say nothing.
    std::vector<std::optional<nlohmann::json>> shown(stored_count);
    for (std::size_t s = 0; s < stored_count; ++s) {
      auto j = yaml::to_json(shown_value(cur_list->items()[s], key, parent));
      if (j) shown[s] = std::move(j).value();
    }
    std::vector<std::optional<nlohmann::json>> sent(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (!cur_list || !holds_mask(given[i])) continue;
      auto j = yaml::to_json(given[i]);
      if (j) sent[i] = std::move(j).value();
    }
    // An item sent back as the view showed a stored item stands for that item. Two stored items
    // may show alike (URLs that differ only in their passwords): the one at the item's own place
    // is taken first, and each stored item is given back at most once.
    std::vector<const Value*> same(given.size(), nullptr);
    std::vector<bool> taken(stored_count, false);
    for (std::size_t i = 0; i < given.size() && i < stored_count; ++i) {
      if (sent[i] && shown[i] && *sent[i] == *shown[i]) {
        same[i] = &cur_list->items()[i];
        taken[i] = true;
      }
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (same[i] || !sent[i]) continue;
      std::optional<std::size_t> found;
      for (std::size_t s = 0; s < stored_count; ++s) {
        if (taken[s] || !shown[s] || *shown[s] != *sent[i]) continue;
        // Another stored item that shows alike but holds something else: nothing tells which one
        // this is, and guessing would swap two secrets.
        if (found && cur_list->items()[*found].untagged() != cur_list->items()[s].untagged())
          return Err(refusal(field + "[" + std::to_string(i) + "]",
                             "the masked value stands for more than one stored secret; send the whole value"));
        if (!found) found = s;
      }
      if (found) {
        same[i] = &cur_list->items()[*found];
        taken[*found] = true;
      }
    }
    std::vector<Value> items;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const std::string name = field + "[" + std::to_string(i) + "]";
      if (same[i]) {
        mark_used(*same[i], key, parent);
        items.push_back(*same[i]);
        continue;
      }
      // Otherwise an item pairs with the one at its place only while the list keeps its length
      // (an edit in place); after an insertion or a removal places say nothing.
      const Value* c = cur_list && stored_count == given.size() ? &cur_list->items()[i] : nullptr;
      auto item = keep(given[i], c, key, parent, name);
      if (!item) return item;
      items.push_back(std::move(item).value());
    }
    return Value::sequence(std::move(items));
  }

  Kept keep_text(const Value& in, const Value* cur, const std::string& field) const {
    const std::string& text = in.untagged().as_string();
    // The mask of the value at its own place (a secret field's "****", a URL with its password
    // masked), or that value sent back unchanged.
    if (cur && cur->untagged().is_string()) {
      const std::string& now = cur->untagged().as_string();
      if (now == text) return in;
      for (const auto& s : stored_)
        if (s.value == cur && s.shown == text) {
          used_.push_back(cur);
          return *cur;
        }
    }
    if (text != kSecretMask) {
      const Value* found = nullptr;
      for (const auto& s : stored_) {
        // A stored secret already given back stands for nothing more.
        if (s.shown != text || std::find(used_.begin(), used_.end(), s.value) != used_.end()) continue;
        if (found && found->untagged() != s.value->untagged())
          return Err(refusal(field, "the masked value stands for more than one stored secret; send the whole value"));
        found = s.value;
      }
      if (found) {
        used_.push_back(found);
        return *found;
      }
    }
    return Err(refusal(field, "send the whole value to change a masked secret"));
  }

  void mark_used(const Value& stored_item, std::string_view key, std::string_view parent) const {
    std::vector<ShownSecret> inner;
    collect_shown(stored_item, key, parent, inner);
    for (const auto& s : inner) used_.push_back(s.value);
  }

  std::vector<ShownSecret> stored_;
  mutable std::vector<const Value*> used_;
};

}  // namespace

Result<Value, std::string> keep_masked_secrets(const Value& incoming, const std::optional<Value>& current) {
  const MaskedSecretKeeper keeper(current ? &*current : nullptr);
  return keeper.keep(incoming, current ? &*current : nullptr, {}, {}, {});
}

}  // namespace ostrivel::config_store
