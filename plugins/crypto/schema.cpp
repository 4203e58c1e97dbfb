/*
 * Builds the configuration document for the crypto section from a default CryptoConfig, which
 * supplies both the field defaults and the defaults object. The three plain settings become
 * labelled fields in one group.
 */
#include "crypto/schema.hpp"

#include <nlohmann/json.hpp>

namespace plugin_crypto {

ostrivel::sdk::config::PluginSchemaRecord crypto_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::FieldType;
  const CryptoConfig d;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Crypto Plugin Configuration";
  r.description = "Video stream encryption plugin";
  const auto field = ostrivel::sdk::config::labelled_field;
  r.fields = {field("is_static", FieldType::boolean(), "Static Key", "Use static encryption key", d.is_static),
              field("algo", FieldType::string(), "Algorithm", "Encryption algorithm (aes_ctr, xor_s, xor_c)", d.algo),
              field("encrypt_len", FieldType::integer(), "Encrypt Length", "Number of bytes to encrypt", d.encrypt_len)};
  // These names repeat the field names by hand, so a field added or renamed above needs the same
  // change here.
  r.groups = std::vector<ostrivel::sdk::config::SchemaGroup>{
      {"specific", "专属配置", std::nullopt, {"is_static", "algo", "encrypt_len"}}};
  // The secret pair appears only in this object, nested under "secret"; it has no field and no
  // place in the group.
  r.defaults = nlohmann::json{{"is_static", d.is_static},
                              {"algo", d.algo},
                              {"encrypt_len", d.encrypt_len},
                              {"secret", {{"key", d.secret.key}, {"iv", d.secret.iv}}}};
  return r;
}

}  // namespace plugin_crypto
