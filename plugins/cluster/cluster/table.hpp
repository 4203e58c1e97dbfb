#pragma once
// A map under one lock: every operation is one step (a lookup and the insert it decides on
// cannot be split by another caller), and callers get copies, never references into it.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace plugin_cluster {

template <typename K, typename V>
class Table {
 public:
  // True when `k` was not there before.
  bool insert(const K& k, V v) {
    std::lock_guard lk(mu_);
    return m_.insert_or_assign(k, std::move(v)).second;
  }
  std::optional<V> get(const K& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(const K& k) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  // Runs `f` on the stored value (inserting `make()` first when absent); returns a copy after.
  template <typename Make, typename F>
  V upsert(const K& k, Make make, F f) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) it = m_.emplace(k, make()).first;
    f(it->second);
    return it->second;
  }
  // Runs `f` on the stored value when present; false when absent.
  template <typename F>
  bool update(const K& k, F f) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    f(it->second);
    return true;
  }
  template <typename F>
  void for_each_mut(F f) {
    std::lock_guard lk(mu_);
    for (auto& [k, v] : m_) f(k, v);
  }
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard lk(mu_);
    return {m_.begin(), m_.end()};
  }
  std::vector<V> values() const {
    std::lock_guard lk(mu_);
    std::vector<V> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }
  // Makes the table hold exactly `entries`.
  void replace_all(std::map<K, V> entries) {
    std::lock_guard lk(mu_);
    m_ = std::move(entries);
  }
  void clear() {
    std::lock_guard lk(mu_);
    m_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> m_;
};

}  // namespace plugin_cluster
