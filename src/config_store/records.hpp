/*
 * Plain data carried between the configuration-store tables and their callers. The repository
 * fills these structs from rows and binds their fields back into statements; an empty optional is
 * written as SQL NULL. In the query structs an empty optional means no condition, and the filters
 * that are set must all match. The page structs report the page and size actually used, after
 * clamping.
 */
#pragma once
// The records of the configuration-store tables: items, versions, audit rows and node states,
// with the filters and pages of the searches.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_store/value.hpp"
#include "db/timestamp.hpp"

namespace ostrivel::config_store {

using db::UtcTime;

inline constexpr std::string_view kDefaultEnvironment = "default";

// config_key and environment together name an item, and insert looks up the new id by that pair.
// An update must carry the stored version plus one, or it is refused as concurrent.
struct ConfigItem {
  std::int64_t id = 0;
  std::string config_key;
  std::string config_name;
  Category category = Category::System;
  std::optional<std::string> app_module;
  std::string environment{kDefaultEnvironment};
  ValueType value_type = ValueType::String;
  ConfigValue config_value;
  // Also empty when the stored default does not parse as value_type.
  std::optional<ConfigValue> default_value;
  std::optional<std::string> description;
  bool is_encrypted = false;
  bool is_sensitive = false;
  bool require_approval = false;
  // Stored as the text of a JSON array; text that is not an array of strings reads as no tags.
  std::vector<std::string> tags;
  bool enabled = true;  // the status column: 1 enabled, 0 disabled
  std::int32_t version = 1;
  std::optional<std::string> created_by;
  UtcTime created_at{};
  std::optional<std::string> updated_by;
  UtcTime updated_at{};
  // Set by a soft delete; the item lookups, lists and searches skip such rows.
  std::optional<UtcTime> deleted_at;
};

struct ConfigVersion {
  std::int64_t id = 0;
  std::int64_t config_id = 0;
  std::int32_t version = 0;
  std::string config_value;  // the stored text (a version row does not know the value type)
  std::optional<std::string> change_reason;
  ChangeType change_type = ChangeType::Update;
  std::optional<std::string> created_by;
  UtcTime created_at{};
  std::optional<std::string> client_ip;
};

struct ConfigAuditLog {
  std::int64_t id = 0;
  std::optional<std::int64_t> config_id;
  std::optional<std::string> config_key;
  AuditOperation operation = AuditOperation::View;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::string operator_name;
  UtcTime operation_time{};
  std::string client_ip;
  std::optional<std::string> user_agent;
  bool result = true;
  std::optional<std::string> error_msg;
  std::string request_id;
};

// What one node reports for one item; a new report for the same config_id and node_id replaces the
// old one.
struct ConfigNodeStatus {
  std::int64_t id = 0;
  std::int64_t config_id = 0;
  std::string node_id;
  std::optional<std::string> node_name;
  std::int32_t version = 0;
  NodeApplyStatus status = NodeApplyStatus::Pending;
  std::optional<UtcTime> applied_at;
  std::optional<std::string> error_msg;
  UtcTime updated_at{};
};

struct ConfigSearchQuery {
  std::optional<std::string> keyword;  // matched literally inside config_key or config_name
  std::optional<Category> category;
  std::optional<std::string> app_module;
  std::optional<std::string> environment;
  std::optional<bool> enabled;
  std::optional<std::string> sort_by;  // a column of config_items; else updated_at
  bool descending = false;
  std::optional<std::uint32_t> page;       // 1-based
  std::optional<std::uint32_t> page_size;  // default 20, 1 to 100
};

struct ConfigSearchResult {
  std::vector<ConfigItem> items;
  // Counts all matching rows, including unreadable ones that are left out of items.
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::uint32_t total_pages = 1;
};

struct AuditLogQuery {
  std::optional<std::string> operator_name;
  // Compared as text, so an unknown operation finds nothing rather than failing.
  std::optional<std::string> operation;
  std::optional<std::string> config_key;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  // Both time bounds are inclusive.
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
};

struct AuditLogPage {
  std::vector<ConfigAuditLog> items;
  std::int64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::uint32_t total_pages = 1;
};

struct ConfigChange {
  std::string config_key;
  std::string change_type = "UPDATE";
  UtcTime updated_at{};
};

// Page arithmetic shared by both searches: size 0 becomes 1, above 100 becomes 100, page 0 is page 1.
std::uint32_t clamp_page_size(std::optional<std::uint32_t> size);
std::uint32_t effective_page(std::optional<std::uint32_t> page);
// At least 1, even for no rows: 41 rows at 20 a page give 3, 0 rows give 1.
std::uint32_t total_pages(std::uint64_t total, std::uint32_t page_size);

}  // namespace ostrivel::config_store
