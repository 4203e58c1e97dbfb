#pragma once
// Secret fields inside a plugin's or section's configuration: passwords, passphrases, API keys,
// stream keys and secrets, tokens, and the password inside a database address. Secret leaves are
// sealed in place before a configuration is stored, opened again when it is loaded, and shown as
// the mask everywhere else (replies, audit rows, logs). A save that sends the mask back keeps the
// value it had.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "yaml/value.hpp"
#include "config_store/encryptor.hpp"

namespace ostrivel::config_store {

// `key` is the leaf's own key, `parent` the key of the mapping holding it (empty at the top).
bool is_secret_field(std::string_view key, std::string_view parent);

// Every non-empty secret text leaf sealed (already sealed texts stay).
StoreResult<yaml::Value> seal_secrets(const yaml::Value& v, const ValueEncryptor& enc);
// Every sealed text leaf, secret or not, opened.
StoreResult<yaml::Value> open_secrets(const yaml::Value& v, const ValueEncryptor& enc);
StoreResult<nlohmann::json> open_secrets(const nlohmann::json& v, const ValueEncryptor& enc);
// Secret leaves (and sealed texts) replaced by the mask; a database address keeps all but its password.
yaml::Value mask_secrets(const yaml::Value& v);
nlohmann::json mask_secrets(const nlohmann::json& v);
// Every text of `incoming` that holds the mask takes back the stored value of `current` it masks,
// matched by what it says (the value at the same place when it masks that one, else the one value
// anywhere in `current` it masks and not yet given back; a bare "****" only at its own place). A
// masked form that two different stored values share, away from both their places, is refused. A text that holds the mask
// but masks no stored value is refused, naming the field ("`outputs[1]`: send the whole value to
// change a masked secret"), so the mask is never stored.
Result<yaml::Value, std::string> keep_masked_secrets(const yaml::Value& incoming, const std::optional<yaml::Value>& current);

}  // namespace ostrivel::config_store
