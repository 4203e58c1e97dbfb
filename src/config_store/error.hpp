#pragma once
// The one error value of the configuration store: every operation of the repository, the item
// service, the encryptor and the hot-reload manager fails with it.
#include <cstdint>
#include <string>

namespace ostrivel::config_store {

struct ConfigStoreError {
  enum class Kind : std::uint8_t {
    NotFound,
    KeyExists,
    ConcurrentModification,
    Validation,
    Database,
    Degraded,
    PermissionDenied,
    Internal,
    Parse,
    Encryption,
    HotReloadAlreadyRunning,
    HotReloadNotRunning,
  };
  Kind kind = Kind::Internal;
  std::string message;

  static ConfigStoreError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ConfigStoreError key_exists(std::string m) { return {Kind::KeyExists, std::move(m)}; }
  static ConfigStoreError concurrent() { return {Kind::ConcurrentModification, {}}; }
  static ConfigStoreError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static ConfigStoreError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static ConfigStoreError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static ConfigStoreError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static ConfigStoreError encryption(std::string m) { return {Kind::Encryption, std::move(m)}; }

  // The display text ("config not found: {}" and so on).
  std::string to_string() const;
};

}  // namespace ostrivel::config_store
