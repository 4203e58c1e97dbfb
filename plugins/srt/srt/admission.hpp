#pragma once
// Which SRT callers may go on with their handshake, decided in libsrt's listen callback, where a
// refusal costs no buffers. A caller let through there gets its buffers when libsrt answers it,
// before libsrt checks its passphrase: such a handshake is counted as pending until the caller is
// accepted or libsrt lets the socket go. Pending handshakes count against the connection cap and
// have a bound of their own, in all and per address: that bound is what callers with a wrong or
// missing passphrase can cost, however often they call. An address is never refused for its
// failures: a caller with the right passphrase behind the same NAT, or one that fixed a typo, gets
// in at once.
// The cap keeps a share per address as the TCP doors' caps do (a tenth of it unless configured;
// an IPv6 caller's share is its /64's): one address holding its share, connected or under way,
// leaves the places of the cap to the others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace plugin_srt {

class SrtAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_connections = 10000;
    // 0: the TCP doors' default share of max_connections. Never more than the cap.
    std::size_t max_connections_per_address = 0;
    std::size_t max_pending = 256;            // handshakes under way at once
    std::size_t max_pending_per_source = 32;  // of them from one address
    Clock::duration max_pending_age = std::chrono::seconds(30);  // a pending entry never seen to end
  };
  enum class Verdict { admit, over_cap, address_share, busy };

  explicit SrtAdmission(Limits limits) : limits_(limits) {}

  // A caller's handshake reached the listen callback; `open`: the connections now served. On
  // admit the socket is pending from now.  `source`: the caller's address, without its port.
  // `room_made`: a holder at the cap is giving its place to this caller (the cap is not asked).
  Verdict admit(int sock, const std::string& source, std::size_t open, Clock::time_point now = Clock::now(),
                bool room_made = false);
  // The handshake completed and libsrt handed the socket over: no longer pending, open from
  // `source` until closed(source).
  void accepted(int sock, const std::string& source);
  // An accepted connection from `source` ended.
  void closed(const std::string& source);
  // The share of the cap one address may hold.
  std::size_t max_connections_per_address() const;
  // Connections open and handshakes under way from `source` (for the tests).
  std::size_t held_by(const std::string& source) const;
  // Ends the pending handshakes that `gone` says libsrt has let go (failed); returns how many
  // failed. `gone` is called without the lock held (it asks libsrt, whose locks may be held by the
  // listen callback while it waits for this lock).
  std::size_t sweep(const std::function<bool(int)>& gone, Clock::time_point now = Clock::now());
  std::size_t pending() const;
  // The listener closed: every handshake under way went with it.
  void forget_pending();

 private:
  struct Pending {
    std::string source;
    Clock::time_point since;
  };

  std::size_t held_locked(const std::string& key) const;

  Limits limits_;
  mutable std::mutex mu_;
  std::map<int, Pending> pending_;  // sources are share keys
  std::map<std::string, std::size_t> open_by_source_;
};

}  // namespace plugin_srt
