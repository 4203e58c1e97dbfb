/*
 * Offers storage at two levels: plain functions that run on a connection the caller supplies, and
 * coroutine methods that need no connection from their caller. ConfigRepository is the abstract
 * side, and SqlConfigRepository implements it over a shared pool. A method passes its work to the
 * private run helper, which returns the outcome as an awaitable. Both levels report failure as a
 * ConfigStoreError inside the result, and concurrent updates are told apart by the item's version
 * number.
 */
#pragma once
// The configuration-store repository: the only code that reads and writes the store's tables.
// Every statement binds its values as parameters. The two change operations write an item, its
// version row and its audit row in one transaction, so a failure leaves no half-change.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config_store/records.hpp"
#include "db/connection.hpp"

namespace ostrivel::db {
// A forward declaration is enough because this header holds DbPool only through a shared_ptr. Code
// that calls the pool's members needs its full definition.
class DbPool;
}

namespace ostrivel::config_store {

// Fixes the error type for the whole store. With an optional as T there are three outcomes: an
// error, success with no value, and success with one, so test the result before the optional.
template <typename T>
using StoreResult = Result<T, ConfigStoreError>;
// An asio awaitable is lazy: calling a method starts nothing until the result is co_awaited or
// spawned.
template <typename T>
using StoreTask = boost::asio::awaitable<StoreResult<T>>;

// The statements, each on one connection (the repository runs them on a pool worker).
namespace repo_sql {
// The connection is passed in because statements that share a transaction must run on the same
// one.
StoreResult<std::int64_t> insert(db::Connection& c, const ConfigItem& item);
StoreResult<std::optional<ConfigItem>> get_by_id(db::Connection& c, std::int64_t id);
StoreResult<std::optional<ConfigItem>> get_by_key(db::Connection& c, const std::string& key, const std::string& env);
// The item carries its version already raised by one; the row must hold that version minus one.
StoreResult<bool> update(db::Connection& c, const ConfigItem& item);
StoreResult<bool> soft_delete(db::Connection& c, std::int64_t id);
StoreResult<ConfigSearchResult> search(db::Connection& c, const ConfigSearchQuery& q);
// SQL cannot bind a column name as a parameter, so column must be a fixed name chosen by code,
// never request text; only value may come from a caller.
StoreResult<std::vector<ConfigItem>> list_by(db::Connection& c, std::string_view column, const std::string& value);
StoreResult<std::vector<ConfigChange>> get_changes_since(db::Connection& c, UtcTime since);
StoreResult<std::optional<UtcTime>> get_last_update_time(db::Connection& c);
StoreResult<void> save_version(db::Connection& c, const ConfigVersion& v);
StoreResult<std::vector<ConfigVersion>> get_version_history(db::Connection& c, std::int64_t config_id);
StoreResult<std::optional<ConfigVersion>> get_version(db::Connection& c, std::int64_t config_id, std::int32_t version);
StoreResult<void> save_audit_log(db::Connection& c, const ConfigAuditLog& a);
StoreResult<AuditLogPage> query_audit_logs(db::Connection& c, const AuditLogQuery& q);
StoreResult<void> upsert_node_status(db::Connection& c, const ConfigNodeStatus& s);
StoreResult<std::vector<ConfigNodeStatus>> get_node_status(db::Connection& c, std::int64_t config_id);
// Item, optional version row and audit row in one transaction; the rows get the new item's id.
StoreResult<std::int64_t> create_with_history(db::Connection& c, const ConfigItem& item,
                                              std::optional<ConfigVersion> version, ConfigAuditLog audit);
// With no bool in the result, a version mismatch cannot be reported as false the way update can.
StoreResult<void> update_with_history(db::Connection& c, const ConfigItem& item, ConfigVersion version,
                                      ConfigAuditLog audit);
// Row decoders over the column lists the statements select.
StoreResult<ConfigItem> decode_item(const db::Row& row);
StoreResult<ConfigVersion> decode_version(const db::Row& row);
}  // namespace repo_sql

// Arguments are taken by value because a coroutine may still need them after the calling
// expression has ended, when a reference to a temporary would dangle. The repo_sql functions can
// take references since they finish before they return.
class ConfigRepository {
 public:
  virtual ~ConfigRepository() = default;
  virtual StoreTask<std::int64_t> insert(ConfigItem item) = 0;
  virtual StoreTask<std::optional<ConfigItem>> get_by_id(std::int64_t id) = 0;
  virtual StoreTask<std::optional<ConfigItem>> get_by_key(std::string key, std::string environment) = 0;
  // Raise the version before calling: an item read at version 4 is passed with 5, and the row must
  // still hold 4. If two writers both read 4, only the first one matches.
  virtual StoreTask<bool> update(ConfigItem item) = 0;
  virtual StoreTask<bool> soft_delete(std::int64_t id) = 0;
  virtual StoreTask<ConfigSearchResult> search(ConfigSearchQuery query) = 0;
  virtual StoreTask<std::vector<ConfigItem>> list_by_category(std::string category) = 0;
  virtual StoreTask<std::vector<ConfigItem>> list_by_app_module(std::string module) = 0;
  virtual StoreTask<std::vector<ConfigChange>> get_changes_since(UtcTime since) = 0;
  virtual StoreTask<std::optional<UtcTime>> get_last_update_time() = 0;
  virtual StoreTask<std::vector<std::int64_t>> batch_insert(std::vector<ConfigItem> items) = 0;
  // One number covers the whole batch, so it does not say which items were updated.
  virtual StoreTask<std::uint64_t> batch_update(std::vector<ConfigItem> items) = 0;
  // Writes a version row on its own; use the with_history methods when it must stand or fall with
  // the item's change.
  virtual StoreTask<void> save_version(ConfigVersion version) = 0;
  virtual StoreTask<std::vector<ConfigVersion>> get_version_history(std::int64_t config_id) = 0;
  virtual StoreTask<std::optional<ConfigVersion>> get_version(std::int64_t config_id, std::int32_t version) = 0;
  virtual StoreTask<void> save_audit_log(ConfigAuditLog log) = 0;
  virtual StoreTask<AuditLogPage> query_audit_logs(AuditLogQuery query) = 0;
  virtual StoreTask<void> upsert_node_status(ConfigNodeStatus status) = 0;
  virtual StoreTask<std::vector<ConfigNodeStatus>> get_node_status(std::int64_t config_id) = 0;
  // The id exists only after the insert, so callers cannot fill it into the version and audit rows
  // beforehand. Pass nullopt to write no version row.
  virtual StoreTask<std::int64_t> create_with_history(ConfigItem item, std::optional<ConfigVersion> version,
                                                      ConfigAuditLog audit) = 0;
  virtual StoreTask<void> update_with_history(ConfigItem item, ConfigVersion version, ConfigAuditLog audit) = 0;
};

// Holds no items and no lock, so ordering concurrent saves is left to the version check and to
// callers, for example through SaveTurns.
class SqlConfigRepository final : public ConfigRepository {
 public:
  explicit SqlConfigRepository(std::shared_ptr<db::DbPool> pool) : pool_(std::move(pool)) {}
  StoreTask<std::int64_t> insert(ConfigItem item) override;
  StoreTask<std::optional<ConfigItem>> get_by_id(std::int64_t id) override;
  StoreTask<std::optional<ConfigItem>> get_by_key(std::string key, std::string environment) override;
  StoreTask<bool> update(ConfigItem item) override;
  StoreTask<bool> soft_delete(std::int64_t id) override;
  StoreTask<ConfigSearchResult> search(ConfigSearchQuery query) override;
  StoreTask<std::vector<ConfigItem>> list_by_category(std::string category) override;
  StoreTask<std::vector<ConfigItem>> list_by_app_module(std::string module) override;
  StoreTask<std::vector<ConfigChange>> get_changes_since(UtcTime since) override;
  StoreTask<std::optional<UtcTime>> get_last_update_time() override;
  StoreTask<std::vector<std::int64_t>> batch_insert(std::vector<ConfigItem> items) override;
  StoreTask<std::uint64_t> batch_update(std::vector<ConfigItem> items) override;
  StoreTask<void> save_version(ConfigVersion version) override;
  StoreTask<std::vector<ConfigVersion>> get_version_history(std::int64_t config_id) override;
  StoreTask<std::optional<ConfigVersion>> get_version(std::int64_t config_id, std::int32_t version) override;
  StoreTask<void> save_audit_log(ConfigAuditLog log) override;
  StoreTask<AuditLogPage> query_audit_logs(AuditLogQuery query) override;
  StoreTask<void> upsert_node_status(ConfigNodeStatus status) override;
  StoreTask<std::vector<ConfigNodeStatus>> get_node_status(std::int64_t config_id) override;
  StoreTask<std::int64_t> create_with_history(ConfigItem item, std::optional<ConfigVersion> version,
                                              ConfigAuditLog audit) override;
  StoreTask<void> update_with_history(ConfigItem item, ConfigVersion version, ConfigAuditLog audit) override;

  // Returns a reference to the member; copy the shared_ptr to keep the pool beyond the
  // repository's lifetime.
  const std::shared_ptr<db::DbPool>& pool() const { return pool_; }

 private:
  // T appears only in the return type, so it cannot be deduced and must be spelled out, as in
  // run<bool>(f). The template's body must be visible wherever it is instantiated.
  template <typename T, typename F>
  StoreTask<T> run(F f);
  std::shared_ptr<db::DbPool> pool_;
};

}  // namespace ostrivel::config_store
