#pragma once
// The places of a door whose holders are no TCP connections of the accept loop (WebRTC sessions,
// SRT callers), and who gives way when the door is full: as at the TCP doors, the source holding
// the most (SourceHoldings is the order), only while it holds more than the newcomer's source
// will, gives its oldest place that does not do what it says. A place keeps itself by what its
// holder does now: a publisher by media at a floor rate (`earn`, bytes), a viewer by media it
// takes (`busy_for`); a place that has earned nothing for its last window may give way. A new
// place has a grace of its own to start in.
//
//   EarnedPlaces places({"SRT", log});
//   auto place = places.hold(source, [=] { end_the_session(); });  // under the door's own count
//   place->earn(n, now);             // a publisher's media, from its own thread
//   place->busy_for(10s);            // a viewer's media taken
//   ... when the door is full:
//   if (places.give_way_to(newcomer)) admit(newcomer); else refuse(newcomer);
//   ... at the session's end:
//   places.release(place);
//
// The closed holder's line is written once per address a minute, then counted. Thread-safe:
// marking takes no lock; holding, releasing and giving way take the object's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/source_holdings.hpp"

namespace ostrivel::sdk::network {

class EarnedPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    // What a publisher must keep up, averaged over `window`: about a fifth of the lowest real
    // stream, an audio-only one (64 kbit/s AAC or Opus sends about 8 KiB/s), still well above a
    // trickle kept alive on purpose (a packet or two a second).
    std::uint64_t floor_bytes_per_second = 2 * 1024;
    Clock::duration window = std::chrono::seconds(10);
    // How long a new place is kept before it has to earn: its handshake and first media.
    Clock::duration grace = std::chrono::seconds(10);
  };
  struct Texts {
    std::string door;  // "WebRTC", "SRT"
    Logger log{"ostrivel::sdk::network"};
  };

  class Place {
   public:
    // `bytes` of media the holder moved now: at the floor rate they keep the place for the
    // window. Called from one thread (the holder's).
    void earn(std::uint64_t bytes, Clock::time_point now = Clock::now());
    // The holder does what it says for `for_how_long` from now (a viewer taking its media).
    void busy_for(Clock::duration for_how_long, Clock::time_point now = Clock::now());
    // Whether it may give way at `now`.
    bool lapsed(Clock::time_point now = Clock::now()) const;
    const std::string& source() const { return source_; }

   private:
    friend class EarnedPlaces;
    std::atomic<std::int64_t> busy_until_{0};
    std::uint64_t floor_ = 0;
    std::int64_t grace_until_ = 0;  // set at hold, before the holder's thread earns
    Clock::duration window_{};
    std::string source_;
    std::function<void()> close_;         // under the places' lock
    std::list<Place*>::iterator at_;      // under the places' lock
    bool closing_ = false;                // under the places' lock
  };

  EarnedPlaces(Texts texts, Rules rules);
  EarnedPlaces(Texts texts) : EarnedPlaces(std::move(texts), Rules{}) {}

  // A place for a holder from `source` (its address's key); `close` ends the holder (at most once,
  // from the thread of a newcomer, without the places' lock; it must end the holder from its own
  // thread and do nothing once it has ended), which then calls `release`.
  std::shared_ptr<Place> hold(const std::string& source, std::function<void()> close,
                              Clock::time_point now = Clock::now());
  void release(const std::shared_ptr<Place>& place);
  // At the door's cap: the oldest lapsed place of the source holding the most (past what the
  // newcomer's will hold) is closed, and counts as the newcomer's from now. False: none may.
  bool give_way_to(const std::string& newcomer, Clock::time_point now = Clock::now());

  std::uint64_t held(const std::string& source) const;
  std::uint64_t displaced() const { return displaced_.load(std::memory_order_relaxed); }

 private:
  Texts texts_;
  Rules rules_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::list<Place*>> places_;  // oldest first
  // What each source holds, less the places closing (the newcomers' already).
  SourceHoldings<std::string> holdings_;
  std::atomic<std::uint64_t> displaced_{0};
  RepeatLog::Keyed lines_{1024, std::chrono::seconds(60)};
};

}  // namespace ostrivel::sdk::network
