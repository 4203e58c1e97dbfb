#pragma once
// The event streams the server answers itself are open for as long as their client likes, each with
// a connection and a timer: how many may be open at once, in all and from one address.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class EventStreamSlots;
    Slot(std::shared_ptr<EventStreamSlots> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    std::shared_ptr<EventStreamSlots> owner_;
    std::string address_;
  };

  enum class Refusal { None, Address, Total };
  // A place for a stream from `address`, or why there is none (`refusal` says which bound).
  Slot take(const std::string& address, Refusal& refusal);

  std::size_t open() const;

 private:
  EventStreamSlots(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
  void give_back(const std::string& address);

  const std::size_t total_;
  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_address_;
};

}  // namespace ostrivel::http
