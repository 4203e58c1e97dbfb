#pragma once
// Request bodies are read whole before a handler sees them: what the bodies being read at once may
// hold, in all and from one address, so that a flood of bodies from anonymous clients can take
// neither the machine's memory nor the room everyone else needs. Each body holds the bytes it has
// received. Anonymous large bodies share what is left of the budget past a reserve, each source
// within a small share of it, so that many addresses are needed to fill it; small bodies (offers,
// saves) may also take that reserve, all but a part of it that only the bodies of callers whose
// login was verified on the head take.
//
// When the part a body may take is full, the room comes from the source that holds the most of
// the anonymous bodies (never from one holding no more than the newcomer's will): its oldest body
// still being read gives way, answered as refused. A newcomer of the source holding the most is
// the one refused, with one counted line per source.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/network/source_holdings.hpp"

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
    // The part of `reserve` that only verified callers take (no anonymous body, small or large).
    std::uint64_t verified_reserve = 0;
  };

  enum class Kind : std::uint8_t {
    Anonymous,  // a large body (or one of unknown length) of a caller that proved nothing
    Small,      // announced at most kSmallBody
    Verified,   // the caller's login was verified on the head
  };

  // With the default largest body (16 MiB): sixteen such bodies at once, one from one address
  // and twelve from anonymous sources in all; small bodies 4 MiB per source and two of the
  // sixteen kept for verified callers.
  static std::shared_ptr<BodyBudget> for_largest_body(std::uint64_t max_body_bytes);
  static std::shared_ptr<BodyBudget> create(Limits limits);
  // No reserve: every body is held as anonymous.
  static std::shared_ptr<BodyBudget> create(std::uint64_t total, std::uint64_t per_address) {
    return create(Limits{total, per_address, 0, 0, 0});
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

    // Whether the body may grow to `bytes`; the hold is unchanged when it may not (and never
    // grows again once it gave way).
    bool grow_to(std::uint64_t bytes);
    std::uint64_t held() const;
    void release();

    // While its body is being read, an anonymous hold may give way to a newcomer: its bytes are
    // then the newcomer's at once, and `give_way` is called once, from the newcomer's thread
    // under the budget's lock (it must only wake the reader, which then finds gave_way()); after
    // read_done() it is never called.
    void may_give_way(std::function<void()> give_way);
    // The body is read whole (or its reading has ended): it no longer gives way.
    void read_done();
    // Whether the hold gave its bytes to a newcomer.
    bool gave_way() const;

   private:
    friend class BodyBudget;
    Hold(std::shared_ptr<BodyBudget> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<BodyBudget> owner_;
    std::uint64_t id_ = 0;
  };

  // An address is held as its share key: an IPv4-mapped peer as IPv4, an IPv6 peer by its /64.
  Hold hold(std::string_view address, Kind kind = Kind::Anonymous);
  // The kind of a body announced `content_length` long (none: chunked, of unknown length).
  static Kind kind_of(bool verified, bool length_known, std::uint64_t content_length) {
    if (verified) return Kind::Verified;
    return length_known && content_length <= kSmallBody ? Kind::Small : Kind::Anonymous;
  }
  std::uint64_t in_use() const;
  // What the anonymous bodies of `address` hold (small and large).
  std::uint64_t held_by(std::string_view address) const;
  // Bodies refused for the budget, and bodies that gave way to a newcomer, so far.
  std::uint64_t refused() const;
  std::uint64_t gave_way() const;
  const Limits& limits() const { return limits_; }

 private:
  explicit BodyBudget(Limits limits) : limits_(limits) {}

  struct Entry {
    std::string source;
    Kind kind = Kind::Anonymous;
    std::uint64_t held = 0;
    std::function<void()> give_way;  // set while its body is read
    bool gave_way = false;
  };
  struct Held {
    std::uint64_t anonymous = 0;
    std::uint64_t small = 0;
  };

  bool take(std::uint64_t id, std::uint64_t more);
  void give_back(std::uint64_t id);
  // Takes the bytes of `e` out of every count (under the lock).
  void uncount(std::uint64_t id, Entry& e);
  // The room `kind` may still take (under the lock).
  std::uint64_t room_for(Kind kind) const;
  void refusal_line(const std::string& source);

  const Limits limits_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::uint64_t next_id_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t gave_way_ = 0;
  std::unordered_map<std::uint64_t, Entry> holds_;
  std::map<std::string, Held, std::less<>> by_address_;
  // The anonymous bodies' bytes per source, which decide who gives way.
  sdk::network::SourceHoldings<std::string> held_;
  // The holds that may give way, per source, oldest first.
  std::unordered_map<std::string, std::set<std::uint64_t>> reading_;
};

}  // namespace ostrivel::http
