#pragma once
// The in-memory snapshot of every enabled item, which the unified configuration reads without
// touching the database. A forced refresh rebuilds it from the store (at start, after each save, on
// reload requests); sealed values are opened on the way in, so readers see plain values.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/store.hpp"
#include "config_store/encryptor.hpp"
#include "config_store/repository.hpp"

namespace ostrivel::config_store {

struct SnapshotEntry {
  UtcTime loaded_at{};
  std::int32_t version = 0;
};

struct ConfigSnapshot {
  std::map<std::string, ConfigValue> values;
  std::map<std::string, SnapshotEntry> entries;
  std::uint64_t version = 0;
  std::chrono::steady_clock::time_point loaded_at{};
};

class HotReloadManager final : public config::ConfigStore {
 public:
  HotReloadManager(std::shared_ptr<ConfigRepository> repo, std::shared_ptr<ValueEncryptor> encryptor,
                   std::string environment = std::string(kDefaultEnvironment));

  // One forced refresh; when it fails the manager is not running and the error is returned.
  StoreTask<void> start(std::chrono::seconds interval);
  void stop();
  bool is_running() const { return running_.load(); }

  std::shared_ptr<const ConfigSnapshot> snapshot() const { return snapshot_.load(); }
  std::optional<ConfigValue> get_value(const std::string& key) const;
  std::map<std::string, ConfigValue> get_values(const std::vector<std::string>& keys) const;
  // Reads every enabled item of the environment (all pages) and publishes the new snapshot. A
  // refresh that started before another one finished never replaces the newer result.
  StoreTask<void> force_refresh();
  UtcTime last_refresh() const;

  // config::ConfigStore
  std::optional<config::StoreValue> get(const std::string& key) const override;
  // Each published snapshot counts one on from the one before it.
  std::uint64_t generation() const override { return snapshot_.load()->version; }

 private:
  std::shared_ptr<ConfigRepository> repo_;
  std::shared_ptr<ValueEncryptor> encryptor_;
  std::string environment_;
  std::atomic<std::shared_ptr<const ConfigSnapshot>> snapshot_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> tickets_{0};
  mutable std::mutex publish_mu_;
  std::uint64_t published_ticket_ = 0;
  UtcTime last_refresh_{};
  std::chrono::seconds interval_{5};
};

}  // namespace ostrivel::config_store
