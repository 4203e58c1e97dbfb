/*
 * Serves configuration values from an immutable in-memory snapshot. force_refresh reads the
 * enabled items of one environment, opens their secrets, builds a new snapshot aside and swaps it
 * in whole, so readers see the old set or the new one, not a mixture. start claims the running
 * flag and makes the first load.
 */
#include "config_store/hot_reload.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "config_store/secrets.hpp"

namespace ostrivel::config_store {
namespace {

const Logger log{"ostrivel::config::db::domain::hot_reload"};

// The value readers get: sealed values and sealed fields opened.
StoreResult<ConfigValue> readable_value(const ConfigItem& item, const ValueEncryptor& enc) {
  const ConfigValue& v = item.config_value;
  // A sealed value is held as String whatever the item's real type, so item.value_type decides how
  // the opened text is read: a Json item that opens to {"a":1} is parsed, a String item is
  // returned as it is.
  if (v.type == ValueType::String && is_sealed(v.text)) {
    auto plain = unseal(enc, v.text);
    if (!plain) return Err(plain.error());
    if (item.value_type == ValueType::String) return ConfigValue::string(std::move(plain).value());
    return parse_config_value(plain.value(), item.value_type);
  }
  // Text without "ENC:" skips the parse and keeps its formatting and comments; other YAML is
  // emitted afresh.
  if (v.type == ValueType::Yaml && v.text.find("ENC:") != std::string::npos) {
    auto parsed = yaml::parse(v.text);
    if (!parsed) return v;
    auto opened = open_secrets(parsed.value(), enc);
    if (!opened) return Err(opened.error());
    return ConfigValue::yaml(yaml::emit(opened.value()));
  }
  if (v.type == ValueType::Json) {
    auto opened = open_secrets(v.json, enc);
    if (!opened) return Err(opened.error());
    return ConfigValue::json_value(std::move(opened).value());
  }
  return v;
}

}  // namespace

HotReloadManager::HotReloadManager(std::shared_ptr<ConfigRepository> repo, std::shared_ptr<ValueEncryptor> encryptor,
                                   std::string environment)
    : repo_(std::move(repo)), encryptor_(std::move(encryptor)), environment_(std::move(environment)) {
  // Readers dereference the snapshot without a null check, so an empty one must exist from the
  // start.
  snapshot_.store(std::make_shared<const ConfigSnapshot>());
}

StoreTask<void> HotReloadManager::start(std::chrono::seconds interval) {
  // exchange tests and claims in one step, so of two concurrent calls only one goes on.
  if (running_.exchange(true)) co_return Err(ConfigStoreError{ConfigStoreError::Kind::HotReloadAlreadyRunning, {}});
  interval_ = interval;
  auto r = co_await force_refresh();
  if (!r) {
    // Releases the claim so that start can be tried again after a failed first load.
    running_.store(false);
    co_return r;
  }
  log.info("配置热加载管理器已启动，轮询间隔: {}s", interval.count());
  co_return StoreResult<void>{};
}

// The snapshot stays, so readers keep getting the last loaded values.
void HotReloadManager::stop() {
  running_.store(false);
  log.info("配置热加载管理器已停止");
}

std::optional<ConfigValue> HotReloadManager::get_value(const std::string& key) const {
  // The local pointer keeps this snapshot alive while a refresh replaces it.
  auto snap = snapshot_.load();
  auto it = snap->values.find(key);
  if (it == snap->values.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ConfigValue> HotReloadManager::get_values(const std::vector<std::string>& keys) const {
  // One load for all keys, so the values come from the same refresh. Unknown keys are left out.
  auto snap = snapshot_.load();
  std::map<std::string, ConfigValue> out;
  for (const auto& k : keys) {
    auto it = snap->values.find(k);
    if (it != snap->values.end()) out.emplace(k, it->second);
  }
  return out;
}

std::optional<config::StoreValue> HotReloadManager::get(const std::string& key) const {
  auto v = get_value(key);
  if (!v) return std::nullopt;
  return v->to_store_value();
}

UtcTime HotReloadManager::last_refresh() const {
  std::lock_guard lk(publish_mu_);
  return last_refresh_;
}

StoreTask<void> HotReloadManager::force_refresh() {
  // Taken before reading, so tickets follow the order in which refreshes began. If refresh 2
  // publishes first, refresh 1 fails the 1 > 2 test below and its older data is dropped.
  const std::uint64_t ticket = tickets_.fetch_add(1) + 1;
  auto repo = repo_;
  std::vector<ConfigItem> items;
  std::uint64_t total = 0;
  // Every page: a snapshot that held only the first page would silently drop later items.
  for (std::uint32_t page = 1;; ++page) {
    ConfigSearchQuery q;
    q.enabled = true;
    q.environment = environment_;
    // A fixed order keeps items from moving between pages from one query to the next.
    q.sort_by = "id";
    q.page = page;
    q.page_size = 100;
    auto op1 = repo->search(q);
    auto r = co_await std::move(op1);
    if (!r) co_return Err(r.error());
    total = r->total;
    // 250 items end on the short third page; 200 items end on page 2, which is full but the last
    // one reported.
    const bool last = r->items.size() < r->page_size || page >= r->total_pages;
    for (auto& it : r->items) items.push_back(std::move(it));
    if (last) break;
  }
  auto snap = std::make_shared<ConfigSnapshot>();
  const UtcTime now = db::utc_now();
  for (const auto& item : items) {
    auto v = readable_value(item, *encryptor_);
    // One unreadable item is logged and left out; the others are still published.
    if (!v) {
      log.error("配置 {} 解密失败: {}", item.config_key, v.error().to_string());
      continue;
    }
    snap->values.emplace(item.config_key, std::move(v).value());
    snap->entries.emplace(item.config_key, SnapshotEntry{now, item.version});
  }
  snap->loaded_at = std::chrono::steady_clock::now();
  {
    // Held only for the swap. The version must be read under the same lock, or two refreshes could
    // publish the same number.
    std::lock_guard lk(publish_mu_);
    if (ticket > published_ticket_) {
      snap->version = snapshot_.load()->version + 1;
      snapshot_.store(std::move(snap));
      published_ticket_ = ticket;
      last_refresh_ = now;
    }
  }
  log.info("配置快照已强制刷新，加载了 {} 个配置", total);
  co_return StoreResult<void>{};
}

}  // namespace ostrivel::config_store
