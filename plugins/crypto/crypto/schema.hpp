#pragma once
// Stream encryption exists as configuration only: the "crypto" section is published and kept,
// nothing reads it and no stream is encrypted. secret.key and secret.iv are secrets of the
// configuration store (sealed at rest, masked when shown); none is built in.
#include <cstdint>
#include <string>

#include "sdk/config/schema.hpp"

namespace plugin_crypto {

struct CryptoSecret {
  std::string key;
  std::string iv;
};

struct CryptoConfig {
  bool is_static = false;
  std::string algo;
  std::uint64_t encrypt_len = 0;
  CryptoSecret secret;
};

ostrivel::sdk::config::PluginSchemaRecord crypto_config_schema();

}  // namespace plugin_crypto
