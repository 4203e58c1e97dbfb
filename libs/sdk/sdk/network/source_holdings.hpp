#pragma once
// What each source holds of one pool that clients share (a door's places, the bodies being read,
// the password checks waiting, gRPC's calls waiting for their message, the event streams), and
// who gives way when that pool is full: the source that holds the most, and only while it holds
// more than the newcomer's source will once the newcomer is in. A full pool is so shared out
// among its sources instead of being kept by whoever came first or stays a little busier than
// the rest, and a source that holds no more than the newcomer's is never the one asked.
//
//   SourceHoldings<std::string> held;            // kept under the pool's own lock
//   held.add(source);                            // a place (or `units` bytes) taken
//   held.remove(source);                         // and given back
//   if (pool_full) {
//     // Sources in the order they give way; the pool picks the holder inside one (its oldest
//     // that is not playing, publishing or answering) and returns true once it has one.
//     if (!held.give_way_to(newcomer, 1, [&](const std::string& s) { return close_oldest_quiet(s); }))
//       refuse(newcomer);
//   }
//
// Holdings are counted in the pool's own units (places, bytes). Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrivel::sdk::network {

template <typename Key = std::string, typename Hash = std::hash<Key>>
class SourceHoldings {
 public:
  void add(const Key& source, std::uint64_t units = 1) {
    if (units == 0) return;
    auto [it, fresh] = held_.try_emplace(source, 0);
    if (!fresh) order_.erase({it->second, source});
    it->second += units;
    order_.insert({it->second, source});
    total_ += units;
  }

  // Giving back more than the source holds gives back what it holds.
  void remove(const Key& source, std::uint64_t units = 1) {
    auto it = held_.find(source);
    if (it == held_.end() || units == 0) return;
    order_.erase({it->second, source});
    const std::uint64_t gone = units < it->second ? units : it->second;
    it->second -= gone;
    total_ -= gone;
    if (it->second == 0) {
      held_.erase(it);
    } else {
      order_.insert({it->second, source});
    }
  }

  std::uint64_t held(const Key& source) const {
    auto it = held_.find(source);
    return it == held_.end() ? 0 : it->second;
  }
  std::uint64_t total() const { return total_; }
  std::size_t sources() const { return held_.size(); }

  // The source holding the most, with what it holds (none while nothing is held).
  std::optional<std::pair<Key, std::uint64_t>> most() const {
    if (order_.empty()) return std::nullopt;
    return std::make_pair(order_.begin()->second, order_.begin()->first);
  }

  // Whether a source other than the newcomer's holds more than the newcomer's will once it has
  // taken `units`: only such a source may be asked to give way.
  bool may_give_way(const Key& giver, const Key& newcomer, std::uint64_t units = 1) const {
    if (giver == newcomer) return false;
    return held(giver) > held(newcomer) + units;
  }

  // Offers the sources that may give way to a newcomer of `newcomer` for `units`, the one holding
  // the most first, until `take` returns true (it found a holder there to end). Returns whether
  // one did; false means the newcomer is refused. `take` must not change these holdings itself.
  bool give_way_to(const Key& newcomer, std::uint64_t units, const std::function<bool(const Key&)>& take) const {
    const std::uint64_t floor = held(newcomer) + units;
    for (const auto& [count, source] : order_) {
      if (count <= floor) break;
      if (source == newcomer) continue;
      if (take(source)) return true;
    }
    return false;
  }

  // The source a newcomer's `units` would come from, without asking anyone (the most's, or none).
  std::optional<Key> giver_for(const Key& newcomer, std::uint64_t units = 1) const {
    std::optional<Key> found;
    give_way_to(newcomer, units, [&](const Key& s) {
      found = s;
      return true;
    });
    return found;
  }

 private:
  struct MostFirst {
    bool operator()(const std::pair<std::uint64_t, Key>& a, const std::pair<std::uint64_t, Key>& b) const {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    }
  };
  std::unordered_map<Key, std::uint64_t, Hash> held_;
  std::set<std::pair<std::uint64_t, Key>, MostFirst> order_;
  std::uint64_t total_ = 0;
};

}  // namespace ostrivel::sdk::network
