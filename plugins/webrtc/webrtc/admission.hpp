#pragma once
// How many WebRTC sessions may exist at once, and how many of them may still be setting up (ICE
// and DTLS not done). An offer past the sessions bound is turned away before anything is made for
// it, so anonymous offers cannot pile up sockets and memory; one that finds only the setting-up
// places full waits a bounded time for one (the waiting offers count as sessions), so a crowd
// joining at once within max_sessions is taken in turn. Each source address keeps to its share of
// both bounds (its sessions, waiting offers included, and its setting-up places), so one address
// cannot take every place nor the whole waiting line; a waiting offer whose address holds its
// share of setting-up places lets the offers behind it pass. The offers turned away are counted
// in one line at most every 10 s, and once more when a burst of sessions has ended; an address
// past its share is told once, then counted. At max_sessions an offer's place comes from the
// address holding the most (more than the offer's will), from its oldest session that keeps no
// media going: a publisher under the floor rate, a viewer whose media is not taken
// (sdk/network/earned_places.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log_repeats.hpp"
#include "base/result.hpp"
#include "sdk/network/earned_places.hpp"

namespace plugin_webrtc {

struct SessionLimits {
  std::size_t max_sessions = 2000;
  std::size_t max_pending = 500;
  // How long an offer that finds every setting-up place taken waits for one before it is turned
  // away: viewers who join at once within max_sessions are taken in turn, not refused.
  std::chrono::milliseconds pending_wait{15000};
  // What one source address may hold of each bound; 0: a tenth of the bound (at least one).
  std::size_t max_per_address = 0;
  std::size_t max_pending_per_address = 0;
  // What a session must do to keep its place at max_sessions.
  ostrivel::sdk::network::EarnedPlaces::Rules keep{};
};

class SessionAdmission;

// One admitted session's place. It counts as setting up until established(); destroying it
// gives the place back.
class SessionTicket {
 public:
  SessionTicket(std::shared_ptr<SessionAdmission> owner, std::string source)
      : owner_(std::move(owner)), source_(std::move(source)) {}
  ~SessionTicket();
  SessionTicket(const SessionTicket&) = delete;
  SessionTicket& operator=(const SessionTicket&) = delete;
  // The connection is up; later calls change nothing.
  void established();
  // The session exists: from now on it keeps its place at max_sessions by what it does, and
  // `close` ends it (posting to its own executor) when it is to give way. Once; none for an
  // offer made in-process.
  void hold_place(std::function<void()> close);
  // Media moved since the last sample: received by a publisher, sent to (and taken by) a viewer.
  void moved(std::uint64_t bytes, bool publisher);

 private:
  std::shared_ptr<SessionAdmission> owner_;
  const std::string source_;  // the share's key; empty for an offer made in-process
  std::atomic<bool> pending_{true};
  std::shared_ptr<ostrivel::sdk::network::EarnedPlaces::Place> place_;  // set once, before any sample
};

class SessionAdmission : public std::enable_shared_from_this<SessionAdmission> {
 public:
  // Share: the offer's address holds its share of the sessions.
  enum class Refusal : std::uint8_t { Pending, Full, Share };
  // The count that ends a burst is written on `executor`.
  SessionAdmission(SessionLimits limits, boost::asio::any_io_executor executor);

  // `source`: the offer's address; an offer made in-process (empty) keeps to the bounds in all only.
  ostrivel::Result<std::shared_ptr<SessionTicket>, Refusal> admit(std::string_view source = {});
  // The same, but an offer that finds the setting-up places full (and the sessions not) waits
  // up to `limits().pending_wait` for one, in the order the offers came.
  boost::asio::awaitable<ostrivel::Result<std::shared_ptr<SessionTicket>, Refusal>> admit_waiting(
      std::string source = {});
  // Offers waiting for a setting-up place.
  std::size_t waiting() const;
  std::size_t sessions() const;
  std::size_t pending() const;
  // What the address `source` holds: its sessions (waiting offers not included), its setting-up
  // places and its waiting offers.
  struct Held {
    std::size_t sessions = 0, pending = 0, waiting = 0;
    friend bool operator==(const Held&, const Held&) = default;
  };
  Held held_by(std::string_view source) const;
  // The shares in force.
  std::size_t per_address() const { return per_address_; }
  std::size_t pending_per_address() const { return pending_per_address_; }
  const SessionLimits& limits() const { return limits_; }

  // How long no session may have ended before the refusals not yet told are counted, and the
  // longest it waits for such a pause while sessions keep ending.
  static constexpr std::chrono::milliseconds kQuiet{2000};
  static constexpr std::chrono::milliseconds kLongestWait{30000};

 private:
  friend class SessionTicket;
  struct Waiter;
  enum class Step : std::uint8_t { Admit, Wait, Refuse };
  // The offer's place taken now, its wait begun, or the reason it is turned away.
  Step take_locked(const std::string& key, bool may_wait, Refusal& why);
  void log_share(const std::string& key, std::string_view source);
  Refusal refuse_locked(Refusal why, std::size_t& refused, std::size_t& sessions, std::size_t& pending);
  // Hands the places that have come free to the offers that wait for them, first come first.
  void grant_locked();
  void settled(const std::string& key);
  void left(const std::string& key, bool was_pending);
  void log_refusals(std::size_t refused, std::size_t sessions, std::size_t pending) const;
  static boost::asio::awaitable<void> count_when_quiet(std::shared_ptr<SessionAdmission> self);

  const SessionLimits limits_;
  const std::size_t per_address_;
  const std::size_t pending_per_address_;
  boost::asio::any_io_executor executor_;
  // The sessions' places by what they do; its lock is taken under mu_, never the other way.
  ostrivel::sdk::network::EarnedPlaces places_;
  mutable std::mutex mu_;
  std::size_t sessions_ = 0;
  std::size_t pending_ = 0;
  // Offers waiting for a setting-up place; they count against max_sessions as sessions do.
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // Per source key, entries dropped when they hold nothing.
  std::unordered_map<std::string, Held> by_source_;
  // An address past its share: once per address, then counted.
  ostrivel::RepeatLog::Keyed share_lines_{1024, std::chrono::seconds(60)};
  // The turned-away offers: a line at most every 10 s, the others counted into the next.
  ostrivel::RepeatLog::Windowed refusals_;
  // Sessions ended since the refusals were last counted, the first and latest of those ends.
  bool quiet_armed_ = false;
  std::chrono::steady_clock::time_point first_left_{}, last_left_{};
};

}  // namespace plugin_webrtc
