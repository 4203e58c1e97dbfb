#pragma once
// Request bodies are read whole before a handler sees them: what the bodies being read at once may
// hold, in all and from one address, so that a flood of large bodies from anonymous clients can
// take neither the machine's memory nor the room everyone else needs. Anonymous large bodies
// share what is left of the budget past a reserve, each source within a small share of it, so
// that many addresses are needed to fill it; small bodies (offers, saves) and the bodies of
// callers whose login was verified on the head may also take the reserve.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrivel::http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // Bodies announced at most this long are small: an SDP offer, a configuration save.
  static constexpr std::uint64_t kSmallBody = 64 * 1024;

  struct Limits {
    std::uint64_t total = 0;
    // What one source's anonymous large bodies may hold at once.
    std::uint64_t per_source = 0;
    // The part of `total` anonymous large bodies never take.
    std::uint64_t reserve = 0;
    // What one source's small bodies may hold at once (0: `per_source`).
    std::uint64_t small_per_source = 0;
  };

  enum class Kind : std::uint8_t {
    Anonymous,  // a large body (or one of unknown length) of a caller that proved nothing
    Small,      // announced at most kSmallBody
    Verified,   // the caller's login was verified on the head
  };

  // With the default largest body (16 MiB): sixteen such bodies at once, one from one address
  // and twelve from anonymous sources in all; small bodies 4 MiB per source.
  static std::shared_ptr<BodyBudget> for_largest_body(std::uint64_t max_body_bytes);
  static std::shared_ptr<BodyBudget> create(Limits limits);
  // No reserve: every body is held as anonymous.
  static std::shared_ptr<BodyBudget> create(std::uint64_t total, std::uint64_t per_address) {
    return create(Limits{total, per_address, 0, 0});
  }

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
    Hold(std::shared_ptr<BodyBudget> owner, std::string address, Kind kind)
        : owner_(std::move(owner)), address_(std::move(address)), kind_(kind) {}
    std::shared_ptr<BodyBudget> owner_;
    std::string address_;
    Kind kind_ = Kind::Anonymous;
    std::uint64_t held_ = 0;
  };

  // An address is held as its share key: an IPv4-mapped peer as IPv4, an IPv6 peer by its /64.
  Hold hold(std::string_view address, Kind kind = Kind::Anonymous);
  // The kind of a body announced `content_length` long (none: chunked, of unknown length).
  static Kind kind_of(bool verified, bool length_known, std::uint64_t content_length) {
    if (verified) return Kind::Verified;
    return length_known && content_length <= kSmallBody ? Kind::Small : Kind::Anonymous;
  }
  std::uint64_t in_use() const;
  const Limits& limits() const { return limits_; }

 private:
  explicit BodyBudget(Limits limits) : limits_(limits) {}
  bool take(const std::string& address, Kind kind, std::uint64_t more);
  void give_back(const std::string& address, Kind kind, std::uint64_t bytes);

  struct Held {
    std::uint64_t anonymous = 0;
    std::uint64_t small = 0;
  };

  const Limits limits_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::map<std::string, Held, std::less<>> by_address_;
};

}  // namespace ostrivel::http
