#include "config_store/secrets.hpp"

#include <array>

#include "base/strings.hpp"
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

Value mask_secrets(const Value& v) {
  auto f = [](const Value& leaf, std::string_view key, std::string_view parent) -> StoreResult<Value> {
    const Value& u = leaf.untagged();
    if (!u.is_string() || u.as_string().empty()) return leaf;
    if (is_sealed(u.as_string()) || is_secret_field(key, parent)) return Value::string(std::string(kSecretMask));
    // Any other text may be or hold a URL or an address with credentials.
    std::string shown = sdk::mask_value_secrets(u.as_string());
    return shown == u.as_string() ? leaf : Value::string(std::move(shown));
  };
  return map_leaves(v, {}, {}, f).value();
}

nlohmann::json mask_secrets(const nlohmann::json& v) {
  auto f = [](const nlohmann::json& leaf, std::string_view key, std::string_view parent) -> StoreResult<nlohmann::json> {
    if (!leaf.is_string() || leaf.get_ref<const std::string&>().empty()) return leaf;
    const std::string& s = leaf.get_ref<const std::string&>();
    if (is_sealed(s) || is_secret_field(key, parent)) return nlohmann::json(kSecretMask);
    return nlohmann::json(sdk::mask_value_secrets(s));
  };
  return map_json(v, {}, {}, f).value();
}

namespace {

const Value* child_of(const Value* parent_value, const Value& key) {
  if (!parent_value) return nullptr;
  const Value& p = parent_value->untagged();
  if (!p.is_mapping()) return nullptr;
  for (const auto& e : p.entries())
    if (e.key == key) return &e.value;
  return nullptr;
}

const Value* item_of(const Value* parent_value, std::size_t i) {
  if (!parent_value) return nullptr;
  const Value& p = parent_value->untagged();
  if (!p.is_sequence() || i >= p.items().size()) return nullptr;
  return &p.items()[i];
}

// A text sent back exactly as a view showed the current one (a URL with its password or a
// secret argument masked) stands for the current text.
bool shown_form_of(const Value& incoming, const Value* current) {
  if (!current) return false;
  const Value& in = incoming.untagged();
  const Value& cur = current->untagged();
  if (!in.is_string() || !cur.is_string() || in.as_string() == cur.as_string()) return false;
  return sdk::mask_value_secrets(cur.as_string()) == in.as_string();
}

Value keep_rec(const Value& in, const Value* cur, std::string_view parent);

Value keep_items(const Value& in, const Value* cur, std::string_view key) {
  std::vector<Value> items;
  const auto& given = in.untagged().items();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Value* c = item_of(cur, i);
    const Value& item = given[i].untagged();
    if (shown_form_of(item, c)) items.push_back(*c);
    else if (item.is_mapping()) items.push_back(keep_rec(item, c, key));
    else if (item.is_sequence()) items.push_back(keep_items(item, c, key));
    else items.push_back(given[i]);
  }
  return Value::sequence(std::move(items));
}

Value keep_rec(const Value& in, const Value* cur, std::string_view parent) {
  const Value& u = in.untagged();
  if (!u.is_mapping()) return in;
  Value out = Value::mapping();
  for (const auto& e : u.entries()) {
    const Value* c = child_of(cur, e.key);
    const std::string_view key = key_text(e.key);
    const Value& ev = e.value.untagged();
    if (ev.is_string() && ev.as_string() == kSecretMask && (is_secret_field(key, parent) || is_dsn_field(key))) {
      if (c) out.push_back(e.key, *c);
      continue;
    }
    if (shown_form_of(ev, c)) {
      out.push_back(e.key, *c);
      continue;
    }
    if (ev.is_mapping()) {
      out.push_back(e.key, keep_rec(e.value, c, key));
      continue;
    }
    if (ev.is_sequence()) {
      out.push_back(e.key, keep_items(e.value, c, key));
      continue;
    }
    out.push_back(e.key, e.value);
  }
  return out;
}

}  // namespace

Value keep_masked_secrets(const Value& incoming, const std::optional<Value>& current) {
  return keep_rec(incoming, current ? &*current : nullptr, {});
}

}  // namespace ostrivel::config_store
