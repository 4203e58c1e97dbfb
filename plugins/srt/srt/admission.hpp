#pragma once
// Which SRT callers may go on with their handshake, decided in libsrt's listen callback, where a
// refusal costs no buffers. A caller let through there gets its buffers when libsrt answers it,
// before libsrt checks its passphrase: such a handshake is counted as pending until the caller is
// accepted or libsrt lets the socket go. Pending handshakes count against the connection cap and
// have a bound of their own; a caller address whose admitted handshakes keep failing (a wrong or
// missing passphrase) is refused in the callback for a while, so that calling again and again
// from one address costs the server nothing but the callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    std::size_t max_pending = 256;          // handshakes under way at once
    std::size_t max_pending_per_source = 32;  // of them from one address
    std::size_t failures_per_source = 8;    // failed handshakes of one address within the window
    Clock::duration failure_window = std::chrono::seconds(30);
    std::size_t max_sources = 4096;         // addresses with failures remembered
    Clock::duration max_pending_age = std::chrono::seconds(30);  // a pending entry never seen to end
  };
  enum class Verdict { admit, over_cap, busy, failing };

  explicit SrtAdmission(Limits limits) : limits_(limits) {}

  // A caller's handshake reached the listen callback; `open`: the connections now served. On
  // admit the socket is pending from now.
  Verdict admit(int sock, const std::string& source, std::size_t open, Clock::time_point now = Clock::now());
  // The handshake completed and libsrt handed the socket over: no longer pending.
  void accepted(int sock);
  // Ends the pending handshakes that `gone` says libsrt has let go (failed), each a failure of its
  // address; returns how many failed. `gone` is called without the lock held (it asks libsrt,
  // whose locks may be held by the listen callback while it waits for this lock).
  std::size_t sweep(const std::function<bool(int)>& gone, Clock::time_point now = Clock::now());
  std::size_t pending() const;
  // The listener closed: every handshake under way went with it (its failures are not counted).
  void forget_pending();

 private:
  struct Pending {
    std::string source;
    Clock::time_point since;
  };
  bool failing_locked(const std::string& source, Clock::time_point now);
  void fail_locked(const std::string& source, Clock::time_point now);

  Limits limits_;
  mutable std::mutex mu_;
  std::map<int, Pending> pending_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;  // per address, oldest first
};

}  // namespace plugin_srt
