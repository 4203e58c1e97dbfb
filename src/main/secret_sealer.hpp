#pragma once
// The server's secret sealing offered to plugins: the configuration store's key and stored form.
#include <memory>

#include "sdk/services/secret_sealer.hpp"

namespace ostrivel::config_store {
class ValueEncryptor;
}

namespace ostrivel::main_app {

std::shared_ptr<sdk::SecretSealer> make_secret_sealer(std::shared_ptr<config_store::ValueEncryptor> encryptor);

}  // namespace ostrivel::main_app
