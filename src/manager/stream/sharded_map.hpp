#pragma once
// A concurrent map split into shards, each an ordinary hash table under its own reader-writer
// lock. No operation holds a shard lock while it calls out, except the visitors, which run under
// the lock of the shard they visit and must not block.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrivel::manager::stream {

template <typename V, std::size_t Shards = 16>
class ShardedMap {
 public:
  using Key = std::string;

  std::optional<V> get(const Key& k) const {
    auto& s = shard(k);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs f(value) under the shard's read lock when the key is present.
  template <typename F>
  bool with(const Key& k, F&& f) const {
    auto& s = shard(k);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  bool contains(const Key& k) const {
    auto& s = shard(k);
    std::shared_lock lk(s.mu);
    return s.map.count(k) != 0;
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(const Key& k, V v) {
    auto& s = shard(k);
    std::optional<V> old;
    std::unique_lock lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(k, std::move(v));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(v);
    }
    return old;
  }

  // Inserts only when the key is absent; returns whether it did.
  bool insert_new(const Key& k, V v) {
    auto& s = shard(k);
    std::unique_lock lk(s.mu);
    return s.map.try_emplace(k, std::move(v)).second;
  }

  std::optional<V> remove(const Key& k) {
    auto& s = shard(k);
    std::optional<V> old;
    std::unique_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return old;
    old.emplace(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Removes the key only while pred(value) holds, under one write lock.
  template <typename P>
  std::optional<V> remove_if(const Key& k, P&& pred) {
    auto& s = shard(k);
    std::optional<V> old;
    std::unique_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end() || !pred(it->second)) return old;
    old.emplace(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Runs f(value&) under the shard's write lock, creating a default value when absent.
  template <typename F>
  void upsert(const Key& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lk(s.mu);
    f(s.map[k]);
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

  std::vector<Key> keys() const {
    std::vector<Key> out;
    for (auto& s : shards_) {
      std::shared_lock lk(s.mu);
      for (auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }

  // f(key, value) for every entry, shard by shard under each read lock.
  template <typename F>
  void for_each(F&& f) const {
    for (auto& s : shards_) {
      std::shared_lock lk(s.mu);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }

  // f(key, value&) -> keep? for every entry, shard by shard under each write lock.
  template <typename F>
  void retain(F&& f) {
    for (auto& s : shards_) {
      std::unique_lock lk(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (f(it->first, it->second)) {
          ++it;
        } else {
          it = s.map.erase(it);
        }
      }
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, V> map;
  };
  Shard& shard(const Key& k) const { return shards_[std::hash<Key>{}(k) % Shards]; }
  mutable std::array<Shard, Shards> shards_;
};

}  // namespace ostrivel::manager::stream
