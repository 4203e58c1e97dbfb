#pragma once
// Encryption of stored secrets. Values are sealed with AES-256-GCM under a 32-byte key and kept as
// "ENC:AES-256-GCM:1:<Base64 of nonce, ciphertext and tag>", so each one opens again with the same
// key. Rows written by the pass-through encoder ("ENC:NOOP:0:<Base64 of the text>") still read.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/error.hpp"
#include "config_store/repository.hpp"
#include "base/base64.hpp"

namespace ostrivel::config_store {

struct EncryptedValue {
  std::string ciphertext;  // Base64 of the ciphertext followed by the 16-byte tag
  std::string iv;          // Base64 of the 12-byte nonce; "noop" for the pass-through encoder
  std::string algorithm;
  std::int32_t key_version = 0;
};

class ValueEncryptor {
 public:
  virtual ~ValueEncryptor() = default;
  virtual StoreResult<EncryptedValue> encrypt(std::string_view plain) const = 0;
  virtual StoreResult<std::string> decrypt(const EncryptedValue& value) const = 0;
  virtual std::int32_t key_version() const = 0;
  virtual std::string_view algorithm() const = 0;
  StoreResult<std::vector<EncryptedValue>> encrypt_batch(const std::vector<std::string>& plain) const;
  StoreResult<std::vector<std::string>> decrypt_batch(const std::vector<EncryptedValue>& values) const;
};

class AesGcmEncryptor final : public ValueEncryptor {
 public:
  // The key setting: standard Base64 (with padding) of exactly 32 bytes.
  static StoreResult<std::shared_ptr<AesGcmEncryptor>> from_base64(std::string_view key_text);
  explicit AesGcmEncryptor(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  StoreResult<EncryptedValue> encrypt(std::string_view plain) const override;
  StoreResult<std::string> decrypt(const EncryptedValue& value) const override;
  std::int32_t key_version() const override { return 1; }
  std::string_view algorithm() const override { return "AES-256-GCM"; }

 private:
  std::array<std::uint8_t, 32> key_;
};

// Base64 only: for reading rows written before real encryption existed.
class NoopEncryptor final : public ValueEncryptor {
 public:
  StoreResult<EncryptedValue> encrypt(std::string_view plain) const override;
  StoreResult<std::string> decrypt(const EncryptedValue& value) const override;
  std::int32_t key_version() const override { return 0; }
  std::string_view algorithm() const override { return "NOOP"; }
};

// The stored form.
bool is_sealed(std::string_view text);
StoreResult<std::string> seal(const ValueEncryptor& enc, std::string_view plain);
// Opens both stored forms; NOOP rows need no key.
StoreResult<std::string> unseal(const ValueEncryptor& enc, std::string_view stored);

// What a view shows of a sensitive value: nothing of it.
inline constexpr std::string_view kSecretMask = "****";
std::string mask_sensitive_value(std::string_view text);

// Where the key comes from: the setting when given, else the key file, created once with a fresh
// random key and owner-only permissions. `key_file` empty (an in-memory database) gives a key that
// lives as long as the process.
struct KeySource {
  std::optional<std::string> setting;  // OSTRIVEL_CONFIG_ENCRYPTION_KEY
  std::string key_file;
};
inline constexpr std::string_view kEncryptionKeyVariable = "OSTRIVEL_CONFIG_ENCRYPTION_KEY";
StoreResult<std::shared_ptr<ValueEncryptor>> load_encryptor(const KeySource& source);
// The key file beside a SQLite database file ("<file>.key"); empty for in-memory databases.
std::string key_file_for_database(std::string_view database_path);

using base::base64_decode;
using base::base64_encode;
inline std::string base64_encode(const std::uint8_t* data, std::size_t n) { return base::base64_encode(std::span(data, n)); }

// A random version-4 UUID, lower-case and hyphenated.
std::string new_request_id();

}  // namespace ostrivel::config_store
