#pragma once
// The publisher's subscriber registry: a small sharded map from subscriber id to the record
// of what the subscriber asked for. Each shard has its own lock, held only for one lookup or
// change; the size is the sum over the shards.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrivel::core::publisher_tracks {

struct SubscriberEntry {
  std::string name;
  std::uint64_t buffer_time_ns = 0;
  std::chrono::steady_clock::time_point since{};
};

class SubscriberMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Inserts or replaces the entry under `id`.
  void insert(std::uint64_t id, SubscriberEntry e) {
    auto& s = shard(id);
    std::lock_guard lk(s.mu);
    s.map.insert_or_assign(id, std::move(e));
  }
  // Removes the entry; returns it when it was present.
  std::optional<SubscriberEntry> remove(std::uint64_t id) {
    auto& s = shard(id);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    auto e = std::move(it->second);
    s.map.erase(it);
    return e;
  }
  std::optional<SubscriberEntry> get(std::uint64_t id) const {
    auto& s = shard(id);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::uint64_t id) const {
    auto& s = shard(id);
    std::lock_guard lk(s.mu);
    return s.map.count(id) != 0;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      s.map.clear();
    }
  }
  // A copy of every entry, shard by shard.
  std::vector<std::pair<std::uint64_t, SubscriberEntry>> entries() const {
    std::vector<std::pair<std::uint64_t, SubscriberEntry>> out;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      for (auto& kv : s.map) out.emplace_back(kv.first, kv.second);
    }
    return out;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, SubscriberEntry> map;
  };
  Shard& shard(std::uint64_t id) { return shards_[id % kShards]; }
  const Shard& shard(std::uint64_t id) const { return shards_[id % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace ostrivel::core::publisher_tracks
