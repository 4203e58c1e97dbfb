/*
 * Wraps a config store encryptor for plugins; a failed seal or unseal becomes nullopt, so its
 * error text is dropped.
 */
#include "main/secret_sealer.hpp"

#include "config_store/encryptor.hpp"

namespace ostrivel::main_app {
namespace {

class EncryptorSealer final : public sdk::SecretSealer {
 public:
  explicit EncryptorSealer(std::shared_ptr<config_store::ValueEncryptor> enc) : enc_(std::move(enc)) {}
  std::optional<std::string> seal(std::string_view plain) const override {
    auto r = config_store::seal(*enc_, plain);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }
  std::optional<std::string> open(std::string_view sealed) const override {
    // Text without the sealed form is refused, not handed back as if it had been opened.
    if (!config_store::is_sealed(sealed)) return std::nullopt;
    auto r = config_store::unseal(*enc_, sealed);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

 private:
  std::shared_ptr<config_store::ValueEncryptor> enc_;
};

}  // namespace

std::shared_ptr<sdk::SecretSealer> make_secret_sealer(std::shared_ptr<config_store::ValueEncryptor> encryptor) {
  // A null encryptor gives a null sealer, so seal and open can dereference enc_ unchecked.
  if (!encryptor) return nullptr;
  return std::make_shared<EncryptorSealer>(std::move(encryptor));
}

}  // namespace ostrivel::main_app
