#pragma once
// The write path of the versioned store: read an item by key, create it, update it under its
// version. Each change writes the item, its version row and its audit row in one transaction;
// encrypted values are sealed, and audit rows never carry a secret.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store/encryptor.hpp"
#include "config_store/repository.hpp"

namespace ostrivel::config_store {

struct CreateConfigRequest {
  std::string config_key;
  std::string config_name;
  std::string config_value;
  ValueType value_type = ValueType::String;
  Category category = Category::System;
  std::optional<std::string> app_module;
  std::optional<std::string> environment;
  std::optional<std::string> default_value;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  bool is_encrypted = false;
  bool is_sensitive = false;
  bool require_approval = false;
};

struct UpdateConfigRequest {
  std::optional<std::int32_t> version;  // the version the caller read
  std::optional<std::string> config_name;
  std::optional<std::string> config_value;
  std::optional<std::string> default_value;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> change_reason;
  std::optional<bool> is_sensitive;
  std::optional<bool> require_approval;
  std::optional<bool> enabled;
};

// What a caller may see of an item: a sensitive or encrypted value is masked, and secret fields
// inside structured values are masked.
struct ConfigItemView {
  ConfigItem item;
  std::string display_value;
  nlohmann::json value;
  static ConfigItemView from_item(const ConfigItem& item);
  nlohmann::json to_json() const;
};

// Checks of a new item: key (1 to 128 bytes of letters, digits, ".", "_", "-"), name (1 to 256 bytes),
// and a non-empty value.
StoreResult<void> validate_config_key(const CreateConfigRequest& req);
// Why `key` cannot be an item's key (empty, longer than 128 bytes, or holding a byte other than
// letters, digits, dots, underscores and hyphens); none when it can.
std::optional<std::string> config_key_refusal(std::string_view key);
// The audit form of a value: the mask for sensitive or encrypted items, secret fields masked inside
// structured values, otherwise the value's JSON text.
std::string audit_text(const ConfigItem& item, const ConfigValue& value);

class ConfigItemService {
 public:
  ConfigItemService(std::shared_ptr<ConfigRepository> repo, std::shared_ptr<ValueEncryptor> encryptor)
      : repo_(std::move(repo)), encryptor_(std::move(encryptor)) {}

  // The live item in the environment "default" (not masked; callers show it through ConfigItemView).
  StoreTask<std::optional<ConfigItem>> get_item(std::string key);
  StoreTask<std::optional<ConfigItemView>> get_config_record(std::string key);
  StoreTask<ConfigItemView> create_config_record(CreateConfigRequest req, std::string operator_name, std::string client_ip);
  StoreTask<ConfigItemView> update_config_record(std::string key, UpdateConfigRequest req, std::string operator_name,
                                                 std::string client_ip);

  const std::shared_ptr<ConfigRepository>& repository() const { return repo_; }
  const std::shared_ptr<ValueEncryptor>& encryptor() const { return encryptor_; }

 private:
  std::shared_ptr<ConfigRepository> repo_;
  std::shared_ptr<ValueEncryptor> encryptor_;
};

}  // namespace ostrivel::config_store
