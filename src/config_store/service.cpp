/*
 * Creates and updates configuration items and turns stored items into the masked forms that
 * replies and audit rows show. A change runs in a fixed order: check the request, look the item
 * up, parse the text into its type, seal it if the item is encrypted, build the version and audit
 * rows, then hand everything to the repository in one call. Sealing comes before the rows are
 * built, so an encrypted value reaches history only as sealed text. Errors come back as results,
 * and a failure at any step ends the coroutine before the later ones run.
 */
#include "config_store/service.hpp"

#include <fmt/format.h>

#include "config_store/secrets.hpp"

namespace ostrivel::config_store {
namespace {

// Unicode letters and digits pass: bytes of multi-byte characters are accepted as letters.
bool key_char_ok(unsigned char c) {
  // The high-byte test comes first, so isalnum decides only ASCII bytes. "é" arrives as C3 A9 and
  // passes on both bytes. The parameter is unsigned because isalnum is undefined for negative
  // values other than EOF.
  return c >= 0x80 || std::isalnum(c) || c == '.' || c == '_' || c == '-';
}

StoreResult<void> check_name(const std::string& name) {
  if (name.empty()) return Err(ConfigStoreError::validation("config name must not be empty"));
  // size() counts bytes, so a name made of two-byte letters reaches the limit at 128 of them.
  if (name.size() > 256) return Err(ConfigStoreError::validation("config name must not exceed 256 characters"));
  return {};
}

// A structured value with its secret fields masked, as text of the same kind.
std::optional<std::string> masked_structured_text(const ConfigValue& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw in
  // the middle of a read or a save.
  if (v.type == ValueType::Json) return mask_secrets(v.json).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (v.type == ValueType::Yaml) {
    auto parsed = yaml::parse(v.text);
    // Secret fields cannot be located in text that does not parse, so the whole value is masked.
    if (!parsed) return std::string(kSecretMask);
    return yaml::emit(mask_secrets(parsed.value()));
  }
  // No result means the value is neither JSON nor YAML, and the caller picks the plain form
  // itself.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> config_key_refusal(std::string_view key) {
  if (key.empty()) return std::string("config key must not be empty");
  if (key.size() > 128) return std::string("config key must not exceed 128 characters");
  // Iterating as unsigned char keeps bytes from 0x80 up positive, which key_char_ok relies on.
  for (unsigned char c : key)
    if (!key_char_ok(c)) return std::string("config key may contain only letters, digits, dots, underscores and hyphens");
  return std::nullopt;
}

StoreResult<void> validate_config_key(const CreateConfigRequest& req) {
  if (auto why = config_key_refusal(req.config_key)) return Err(ConfigStoreError::validation(*why));
  if (auto n = check_name(req.config_name); !n) return n;
  // This looks at the raw text, before any parsing by type.
  if (req.config_value.empty()) return Err(ConfigStoreError::validation("config value must not be empty"));
  return {};
}

std::string audit_text(const ConfigItem& item, const ConfigValue& value) {
  // The item's flags outrank the value's type: a flagged JSON value is reduced to the bare mask
  // and does not even show its field names.
  if (item.is_sensitive || item.is_encrypted) return nlohmann::json(kSecretMask).dump();
  if (auto masked = masked_structured_text(value)) {
    // A masked JSON dump is already JSON text, while masked YAML has to be quoted as a JSON
    // string. Quoting both would turn a JSON object into a string.
    if (value.type == ValueType::Json) return *masked;
    return nlohmann::json(*masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return value.to_json_text();
}

namespace {

// The version and audit rows that go into one transaction with a change of `item`; `before` is
// the stored state an update replaces.
std::pair<ConfigVersion, ConfigAuditLog> history_rows(const ConfigItem& item, const ConfigItem* before,
                                                      const std::string& operator_name, const std::string& client_ip) {
  // The caller must have set the new version, the timestamps and any sealed value on `item` first,
  // since they are copied from it here.
  ConfigVersion version;
  version.version = item.version;
  version.config_value = item.config_value.to_text();
  version.change_type = before ? ChangeType::Update : ChangeType::Create;
  version.created_by = operator_name;
  version.created_at = before ? item.updated_at : item.created_at;
  version.client_ip = client_ip;
  ConfigAuditLog audit;
  audit.config_key = item.config_key;
  audit.operation = before ? AuditOperation::Update : AuditOperation::Create;
  // Masked under the flags the item had before the change. On create the old value stays unset.
  if (before) audit.old_value = audit_text(*before, before->config_value);
  audit.new_value = audit_text(item, item.config_value);
  // Secrets are masked in the audit, so a change of a secret alone would read as no change at all:
  // the row says that one changed (never which value it took).
  if (before && audit.old_value == audit.new_value && before->config_value.to_text() != item.config_value.to_text()) {
    const std::string note = "# a masked secret changed";
    // Parsing with exceptions off yields a discarded value on bad input instead of throwing.
    auto text = nlohmann::json::parse(*audit.new_value, nullptr, false);
    // The note must leave the audit value valid JSON. A string such as masked YAML gets it as an
    // extra last line, where "# " reads as a YAML comment. Any other JSON is wrapped, so {"a":1}
    // becomes {"note":"a masked secret changed","value":{"a":1}}, with substr(2) dropping the "#
    // ".
    audit.new_value = text.is_string() ? nlohmann::json(text.get<std::string>() + "\n" + note).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                       : nlohmann::json{{"value", std::move(text)}, {"note", note.substr(2)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  audit.operator_name = operator_name;
  audit.operation_time = db::utc_now();
  audit.client_ip = client_ip;
  // The row is written together with the change, so it can only exist when the change succeeded.
  audit.result = true;
  audit.request_id = new_request_id();
  return {std::move(version), std::move(audit)};
}

}  // namespace

ConfigItemView ConfigItemView::from_item(const ConfigItem& item) {
  ConfigItemView v;
  v.item = item;
  if (item.is_sensitive || item.is_encrypted) {
    // The mask is made from the stored text, which for an encrypted item is the sealed text, so
    // nothing is decrypted to show it.
    v.display_value = mask_sensitive_value(item.config_value.to_text());
    v.value = v.display_value;
    // The view carries a copy of the item, so the raw value and the default must be removed there
    // as well.
    v.item.config_value = ConfigValue::string(v.display_value);
    v.item.default_value.reset();
  } else if (auto masked = masked_structured_text(item.config_value)) {
    v.display_value = *masked;
    // JSON stays structured for the caller, while YAML is given as one string.
    v.value = item.config_value.type == ValueType::Json ? mask_secrets(item.config_value.json) : nlohmann::json(*masked);
  } else {
    v.display_value = item.config_value.to_text();
    v.value = item.config_value.to_json();
  }
  return v;
}

// The configuration value comes from display_value and value as from_item prepared them, not from
// item.config_value. Unset optionals are written as null, so the set of keys is the same for every
// item.
nlohmann::json ConfigItemView::to_json() const {
  nlohmann::json j;
  j["id"] = item.id;
  j["config_key"] = item.config_key;
  j["config_name"] = item.config_name;
  j["category"] = to_text(item.category);
  j["app_module"] = item.app_module ? nlohmann::json(*item.app_module) : nlohmann::json(nullptr);
  j["environment"] = item.environment;
  j["value_type"] = to_text(item.value_type);
  j["display_value"] = display_value;
  j["value"] = value;
  j["default_value"] = item.default_value ? item.default_value->to_json() : nlohmann::json(nullptr);
  j["description"] = item.description ? nlohmann::json(*item.description) : nlohmann::json(nullptr);
  j["is_encrypted"] = item.is_encrypted;
  j["is_sensitive"] = item.is_sensitive;
  j["require_approval"] = item.require_approval;
  j["status"] = item.enabled ? 1 : 0;
  j["tags"] = item.tags;
  j["version"] = item.version;
  j["created_by"] = item.created_by ? nlohmann::json(*item.created_by) : nlohmann::json(nullptr);
  j["updated_by"] = item.updated_by ? nlohmann::json(*item.updated_by) : nlohmann::json(nullptr);
  j["created_at"] = db::format_timestamp(item.created_at);
  j["updated_at"] = db::format_timestamp(item.updated_at);
  return j;
}

// The key is taken by value because the coroutine can outlive the caller's string, and the local
// repo pointer keeps the repository alive while the call is suspended.
StoreTask<std::optional<ConfigItem>> ConfigItemService::get_item(std::string key) {
  auto repo = repo_;
  auto op1 = repo->get_by_key(std::move(key), std::string(kDefaultEnvironment));
  co_return co_await std::move(op1);
}

StoreTask<std::optional<ConfigItemView>> ConfigItemService::get_config_record(std::string key) {
  auto op2 = get_item(std::move(key));
  auto r = co_await std::move(op2);
  if (!r) co_return Err(r.error());
  // An absent item is a success with an empty optional; update_config_record reports the same case
  // as not_found.
  if (!r.value()) co_return std::optional<ConfigItemView>{};
  co_return std::optional<ConfigItemView>{ConfigItemView::from_item(*r.value())};
}

StoreTask<ConfigItemView> ConfigItemService::create_config_record(CreateConfigRequest req, std::string operator_name,
                                                                  std::string client_ip) {
  if (auto v = validate_config_key(req); !v) co_return Err(v.error());
  auto repo = repo_;
  auto op3 = repo->get_by_key(req.config_key, std::string(kDefaultEnvironment));
  auto existing = co_await std::move(op3);
  if (!existing) co_return Err(existing.error());
  // The lookup has three outcomes: a failed read, a taken key, and an empty optional, which alone
  // lets the create go on.
  if (existing.value()) co_return Err(ConfigStoreError::key_exists(req.config_key));
  auto value = parse_config_value(req.config_value, req.value_type);
  if (!value) co_return Err(value.error());
  std::optional<ConfigValue> def;
  if (req.default_value) {
    // The default is parsed under the same type as the value, so a default that does not fit
    // refuses the whole create.
    auto d = parse_config_value(*req.default_value, req.value_type);
    if (!d) co_return Err(d.error());
    def = std::move(d).value();
  }
  ConfigItem item;
  item.config_key = req.config_key;
  item.config_name = req.config_name;
  item.category = req.category;
  item.value_type = req.value_type;
  item.config_value = std::move(value).value();
  item.default_value = std::move(def);
  item.app_module = req.app_module;
  item.environment = req.environment.value_or(std::string(kDefaultEnvironment));
  item.description = req.description;
  item.is_encrypted = req.is_encrypted;
  item.is_sensitive = req.is_sensitive;
  item.require_approval = req.require_approval;
  item.tags = req.tags.value_or(std::vector<std::string>{});
  item.created_by = operator_name;
  item.updated_by = operator_name;
  item.created_at = item.updated_at = db::utc_now();
  // Parsing has already checked the plain text against its type. The sealed text no longer has
  // that form, so it is held as a string while value_type keeps the declared type. encryptor_ is
  // read after a suspension, so the service must outlive the task.
  if (item.is_encrypted) {
    auto sealed = seal(*encryptor_, item.config_value.to_text());
    if (!sealed) co_return Err(sealed.error());
    item.config_value = ConfigValue::string(std::move(sealed).value());
  }
  // The first version row makes the history complete: every stored state has one.
  auto rows = history_rows(item, nullptr, operator_name, client_ip);
  auto op4 = repo->create_with_history(item, std::move(rows.first), std::move(rows.second));
  auto id = co_await std::move(op4);
  if (!id) co_return Err(id.error());
  // The id is known only after the insert and has to be set before the view is built.
  item.id = id.value();
  co_return ConfigItemView::from_item(item);
}

StoreTask<ConfigItemView> ConfigItemService::update_config_record(std::string key, UpdateConfigRequest req,
                                                                  std::string operator_name, std::string client_ip) {
  if (!req.version) co_return Err(ConfigStoreError::validation("version is required for optimistic locking"));
  if (req.config_name) {
    if (auto n = check_name(*req.config_name); !n) co_return Err(n.error());
  }
  auto repo = repo_;
  auto op5 = repo->get_by_key(key, std::string(kDefaultEnvironment));
  auto found = co_await std::move(op5);
  if (!found) co_return Err(found.error());
  if (!found.value()) co_return Err(ConfigStoreError::not_found(key));
  ConfigItem item = std::move(*found.value());
  // If the caller read version 3 and another save has since made it 4, 3 != 4 refuses this update
  // instead of overwriting that save.
  if (item.version != *req.version) co_return Err(ConfigStoreError::concurrent());
  // Copied before the first edit, because history_rows compares the old state with the new one.
  const ConfigItem before = item;
  if (req.config_name) item.config_name = *req.config_name;
  if (req.config_value) {
    // The stored type decides how the text is parsed; a request can change neither the type nor
    // is_encrypted.
    auto v = parse_config_value(*req.config_value, item.value_type);
    if (!v) co_return Err(v.error());
    item.config_value = std::move(v).value();
    if (item.is_encrypted) {
      auto sealed = seal(*encryptor_, item.config_value.to_text());
      if (!sealed) co_return Err(sealed.error());
      item.config_value = ConfigValue::string(std::move(sealed).value());
    }
  }
  if (req.default_value) {
    auto d = parse_config_value(*req.default_value, item.value_type);
    if (!d) co_return Err(d.error());
    item.default_value = std::move(d).value();
  }
  // An unset field keeps its stored value, and an empty description is stored as empty text, not
  // as null.
  if (req.description) item.description = *req.description;
  if (req.is_sensitive) item.is_sensitive = *req.is_sensitive;
  if (req.require_approval) item.require_approval = *req.require_approval;
  if (req.tags) item.tags = *req.tags;
  if (req.enabled) item.enabled = *req.enabled;
  // Raised only after the version check and before the rows are built, so an update of version 3
  // records its history under 4.
  item.version += 1;
  item.updated_by = operator_name;
  item.updated_at = db::utc_now();
  auto rows = history_rows(item, &before, operator_name, client_ip);
  // The reason exists only on updates, so it is added here, before the row is moved away.
  rows.first.change_reason = req.change_reason;
  auto op6 = repo->update_with_history(item, std::move(rows.first), std::move(rows.second));
  auto u = co_await std::move(op6);
  if (!u) co_return Err(u.error());
  co_return ConfigItemView::from_item(item);
}

}  // namespace ostrivel::config_store
