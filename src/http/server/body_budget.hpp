#pragma once
// Request bodies are read whole before a handler sees them, and before any handler could judge the
// login: what the bodies being read at once may hold, in all and from one address, so that a flood
// of large bodies from anonymous clients cannot take the machine's memory.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrivel::http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // With the default largest body (16 MiB): sixteen such bodies at once, four from one address.
  static std::shared_ptr<BodyBudget> for_largest_body(std::uint64_t max_body_bytes);
  static std::shared_ptr<BodyBudget> create(std::uint64_t total, std::uint64_t per_address);

  // What one request's body holds of the budget, given back when the request is done.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Whether the body may grow to `bytes`; the hold is unchanged when it may not.
    bool grow_to(std::uint64_t bytes);
    std::uint64_t held() const { return held_; }
    void release();

   private:
    friend class BodyBudget;
    Hold(std::shared_ptr<BodyBudget> owner, std::string address) : owner_(std::move(owner)), address_(std::move(address)) {}
    std::shared_ptr<BodyBudget> owner_;
    std::string address_;
    std::uint64_t held_ = 0;
  };

  // An address is held as its share key: an IPv4-mapped peer as IPv4, an IPv6 peer by its /64.
  Hold hold(std::string_view address);
  std::uint64_t in_use() const;

 private:
  BodyBudget(std::uint64_t total, std::uint64_t per_address) : total_(total), per_address_(per_address) {}
  bool take(const std::string& address, std::uint64_t more);
  void give_back(const std::string& address, std::uint64_t bytes);

  const std::uint64_t total_;
  const std::uint64_t per_address_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_address_;
};

}  // namespace ostrivel::http
