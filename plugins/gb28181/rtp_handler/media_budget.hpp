#pragma once
// What the media sessions that devices open themselves (their own INVITEs, made without anyone
// asking) may hold at once while they reassemble access units: a total in bytes, and a share of
// it per source address, so that anonymous devices can make the server hold no more than the
// total, and one address no more than its share. A session holds the room of its pending access
// unit and the room its demultiplexer keeps for the next packet; what it holds past its share is
// dropped by the session. At the total, as every shared pool does, the address holding the most
// (more than the newcomer's will) gives way: its session whose unit has been in assembly longest
// loses that unit, so that units trickled for ever by a few addresses do not keep every later
// address's units out. Shared by the receive threads; each session's hold is used by its own
// thread only, and a session that gave way is told on its own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/network/source_holdings.hpp"

namespace plugin_gb28181::rtp_handler {

class MediaBudget : public std::enable_shared_from_this<MediaBudget> {
 public:
  static constexpr std::uint64_t kDefaultTotal = 256ull * 1024 * 1024;

  struct Limits {
    std::uint64_t total = kDefaultTotal;
    // What the sessions of one address may hold (0: a tenth of `total`). Never more than `total`.
    std::uint64_t per_source = 0;
  };

  // GaveWay: what the session held went to a newcomer at the total; the session drops its unit in
  // assembly (it holds nothing now), then holds again what it keeps.
  enum class Refusal : std::uint8_t { None, Share, Total, GaveWay };

  struct Entry;

  // What one session holds of the budget, given back when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Holds `bytes` in all from now on, or says why it may not (the hold is unchanged then, but
    // for GaveWay: it holds nothing). Shrinking always succeeds.
    Refusal hold_bytes(std::uint64_t bytes);
    std::uint64_t held() const;
    // What the hold could grow by now (its source's share and the total allowing).
    std::uint64_t room() const;
    const std::string& source() const { return source_; }
    const std::shared_ptr<MediaBudget>& budget() const { return owner_; }
    // How the session learns that it gave way: called at most once per giving, on the thread of
    // the newcomer and outside the budget's lock, so it must hand the work to the session's own
    // thread (where the next hold_bytes answers GaveWay).
    void on_give_way(std::function<void()> tell);
    // The session's next unit begins (the last one ended): the unit in assembly longest gives way
    // first. No lock.
    void unit_began();
    void release();

   private:
    friend class MediaBudget;
    Hold(std::shared_ptr<MediaBudget> owner, std::string source, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), source_(std::move(source)), entry_(std::move(entry)) {}
    std::shared_ptr<MediaBudget> owner_;
    std::string source_;
    std::shared_ptr<Entry> entry_;
    std::uint64_t held_ = 0;  // as this session last held it (the budget's own count may be 0 since)
  };

  static std::shared_ptr<MediaBudget> create(Limits limits);

  // A session's hold for media from `source`, an address (held as its share key: an IPv4-mapped
  // peer as IPv4, an IPv6 peer by its /64).
  Hold hold(std::string_view source);
  std::uint64_t in_use() const;
  std::uint64_t held_by(std::string_view source) const;
  // Units taken from their sessions for a newcomer at the total, so far.
  std::uint64_t given_way() const { return given_way_.load(std::memory_order_relaxed); }
  // With the share worked out.
  const Limits& limits() const { return limits_; }

 private:
  explicit MediaBudget(Limits limits);
  Refusal take(Entry& e, std::uint64_t to);
  std::uint64_t room_of(const std::string& source) const;
  // Under mu_: one session of a source that may give way (holding the most, past `newcomer`'s
  // share after `more`) gives up all it holds; false when none may.
  bool make_room(const Entry& newcomer, std::uint64_t more, std::vector<std::function<void()>>& tell);
  void forget(const std::shared_ptr<Entry>& e);

  const Limits limits_;
  mutable std::mutex mu_;
  ostrivel::sdk::network::SourceHoldings<std::string> holdings_;
  // Each source's sessions, for the choice of the one that gives way.
  std::map<std::string, std::list<Entry*>, std::less<>> entries_;
  std::atomic<std::uint64_t> given_way_{0};
};

}  // namespace plugin_gb28181::rtp_handler
