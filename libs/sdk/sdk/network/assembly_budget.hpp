#pragma once
// What the units clients have begun and not finished may hold at once while they are assembled
// (an RTMP message, an RTSP or WHIP picture, an RTSP body, a SIP message, a device's access unit):
// a total in bytes, charged by the bytes received, and a share of it per source address, so that
// anonymous clients can make the server hold no more than the total, and one address no more
// than its share. At the total, as every shared pool does (`SourceHoldings` is the order), the
// address holding the most (more than the newcomer's will) gives way: its hold whose unit has
// been in assembly longest loses what it holds (the unit is dropped), so that units trickled for
// ever by a few addresses do not keep every later address's units out.
//
//   auto hold = AssemblyBudget::in_assembly()->hold(peer_address, "RTMP message");
//   hold.on_give_way([weak, ex] { post(ex, [weak] { drop the units in assembly; hold(0) }); });
//   if (hold.hold_bytes(bytes_in_assembly) != Refusal::None) drop the unit that grew;
//
// A hold is used by its own thread only; growing and shrinking within the share and the total
// costs a few atomic operations (no lock), the budget's lock is taken when a hold is made or
// ends and when a growth finds the total or the share full. A hold of a kind writes one line per
// address and kind when its unit is dropped (refused, or given way), then counts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/network/source_holdings.hpp"

namespace ostrivel::sdk::network {

class AssemblyBudget : public std::enable_shared_from_this<AssemblyBudget> {
 public:
  static constexpr std::uint64_t kDefaultTotal = 256ull * 1024 * 1024;

  struct Limits {
    std::uint64_t total = kDefaultTotal;
    // What the holds of one address may hold (0: a tenth of `total`). Never more than `total`.
    std::uint64_t per_source = 0;
  };

  // GaveWay: what the hold held went to a newcomer at the total; its holder drops its units in
  // assembly (it holds nothing now), then holds again what it keeps.
  enum class Refusal : std::uint8_t { None, Share, Total, GaveWay };

  struct Entry;
  struct Source;

  // What one holder (a connection, a session) holds of the budget, given back when it ends.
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
    const std::shared_ptr<AssemblyBudget>& budget() const { return owner_; }
    explicit operator bool() const { return entry_ != nullptr; }
    // How the holder learns that it gave way: called at most once per giving, on the thread of
    // the newcomer and outside the budget's lock, so it must hand the work to the holder's own
    // thread (where the next hold_bytes answers GaveWay).
    void on_give_way(std::function<void()> tell);
    // The holder's next unit begins (the last one ended): the unit in assembly longest gives way
    // first. No lock.
    void unit_began();
    void release();

   private:
    friend class AssemblyBudget;
    Hold(std::shared_ptr<AssemblyBudget> owner, std::string source, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), source_(std::move(source)), entry_(std::move(entry)) {}
    std::shared_ptr<AssemblyBudget> owner_;
    std::string source_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<AssemblyBudget> create(Limits limits);
  // The budget the doors share for what clients have sent and not finished (kDefaultTotal, a
  // tenth of it per address).
  static const std::shared_ptr<AssemblyBudget>& in_assembly();

  // A hold for units from `source`, an address (held as its share key: an IPv4-mapped peer as
  // IPv4, an IPv6 peer by its /64). `kind` names its units in the log ("RTMP message"); a hold
  // without one writes nothing (its holder tells).
  Hold hold(std::string_view source, std::string_view kind = {});
  std::uint64_t in_use() const { return total_.load(std::memory_order_relaxed); }
  std::uint64_t held_by(std::string_view source) const;
  // Units taken from their holders for a newcomer at the total, so far.
  std::uint64_t given_way() const { return given_way_.load(std::memory_order_relaxed); }
  // Growths refused at the share or the total, so far.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // With the share worked out.
  const Limits& limits() const { return limits_; }

 private:
  explicit AssemblyBudget(Limits limits);
  Refusal take(Entry& e, std::uint64_t to);
  Refusal grow_slowly(Entry& e, std::uint64_t from, std::uint64_t to);
  // Under mu_: one hold of a source that may give way (holding the most, past `newcomer`'s share
  // after `more`) gives up all it holds; false when none may.
  bool make_room(SourceHoldings<std::string>& order, const Entry& newcomer, std::uint64_t more,
                 std::vector<std::function<void()>>& tell, std::vector<const Entry*>& gave);
  void forget(const std::shared_ptr<Entry>& e);
  void refusal_line(const Entry& e, Refusal why) const;
  void gave_way_line(const std::string& kind, const std::string& source) const;

  const Limits limits_;
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> total_{0};
  // Each source's holds and what they hold together; an entry is kept while one of its holds is.
  std::map<std::string, std::shared_ptr<Source>, std::less<>> sources_;
  std::atomic<std::uint64_t> given_way_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace ostrivel::sdk::network
