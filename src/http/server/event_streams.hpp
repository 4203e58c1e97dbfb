#pragma once
// The event streams the server answers itself are open for as long as their client likes, each with
// a connection and a timer: how many may be open at once, in all and from one address. When all
// are taken, a newcomer's place comes from the address holding the most streams (never from one
// holding no more than the newcomer's will): its oldest stream is closed. A newcomer of the
// address holding the most is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "sdk/network/source_holdings.hpp"

namespace ostrivel::http {

class EventStreamSlots : public std::enable_shared_from_this<EventStreamSlots> {
 public:
  static constexpr std::size_t kDefaultTotal = 256;
  static constexpr std::size_t kDefaultPerAddress = 8;

  static std::shared_ptr<EventStreamSlots> create(std::size_t total = kDefaultTotal,
                                                  std::size_t per_address = kDefaultPerAddress);

  // An open stream's place, given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

    // While the stream runs, it may give way to a newcomer: `close` is then called once, from the
    // newcomer's thread under the pool's lock (it must only end the stream's connection, from any
    // thread), and the place is the newcomer's at once. Until the returned guard goes: it must go
    // before what `close` uses.
    class Offered {
     public:
      Offered(Offered&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
      Offered(const Offered&) = delete;
      Offered& operator=(const Offered&) = delete;
      Offered& operator=(Offered&&) = delete;
      ~Offered();

     private:
      friend class Slot;
      explicit Offered(Slot* s) : slot_(s) {}
      Slot* slot_;
    };
    [[nodiscard]] Offered may_give_way(std::function<void()> close);
    bool gave_way() const;

   private:
    friend class EventStreamSlots;
    Slot(std::shared_ptr<EventStreamSlots> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<EventStreamSlots> owner_;
    std::uint64_t id_ = 0;
  };

  enum class Refusal { None, Address, Total };
  // A place for a stream from `address`, or why there is none (`refusal` says which bound).
  Slot take(const std::string& address, Refusal& refusal);

  std::size_t open() const;
  // Streams closed so far to make room for a newcomer.
  std::uint64_t gave_way() const;

 private:
  EventStreamSlots(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
  void give_back(std::uint64_t id);
  void offer(std::uint64_t id, std::function<void()> close);
  void withdraw(std::uint64_t id);

  struct Entry {
    std::string source;
    std::function<void()> close;  // while offered
    bool gave_way = false;
  };

  const std::size_t total_;
  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::uint64_t gave_way_ = 0;
  std::unordered_map<std::uint64_t, Entry> streams_;
  sdk::network::SourceHoldings<std::string> held_;
  // The streams that may give way, per source, oldest first.
  std::unordered_map<std::string, std::set<std::uint64_t>> offered_;
};

}  // namespace ostrivel::http
