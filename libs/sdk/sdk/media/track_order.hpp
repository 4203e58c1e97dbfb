#pragma once
// Keeps the two tracks of a stream in timestamp order for one player for the whole play, not
// only in the backlog it starts with. Frames arrive per track as the publisher wrote them; a
// frame leaves once the other track has caught up with it (a frame of that track at or after
// it has been seen), once it has waited `max_wait`, or at once when the other track shows
// nothing (a stream with one track, or a track that has gone quiet). Players judge lip sync and
// feed bounded demuxer queues by these timestamps, so a tag stamped before the one sent ahead
// of it stalls or drops media.
//
// Held frames leave with a later call (the next frame of the stream) or with `drain` at the
// end of the play. One player's loop owns an instance; nothing is shared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrivel::sdk {

enum class TrackKind : std::uint8_t { Video = 0, Audio = 1 };

template <typename Frame>
class TrackOrder {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a frame waits for the other track at most.
  static constexpr std::chrono::milliseconds kDefaultWait{200};
  // A track that delivered nothing for this long is not waited for.
  static constexpr std::chrono::milliseconds kQuietAfter{1000};

  explicit TrackOrder(std::chrono::milliseconds max_wait = kDefaultWait) : max_wait_(max_wait) {}

  // A frame of `kind` stamped `ms` (video: decoding time; audio: presentation time), read at `now`.
  void push(TrackKind kind, std::uint64_t ms, Frame frame, Clock::time_point now) {
    Track& t = tracks_[index(kind)];
    t.held.push_back(Held{ms, now, std::move(frame)});
    t.last_push = now;
    t.pushed = true;
  }

  // Hands every frame that may leave now to `out(TrackKind, Frame&&)`, in timestamp order
  // (video first at equal times).
  template <typename Out>
  void release(Clock::time_point now, Out&& out) {
    for (;;) {
      Track& v = tracks_[0];
      Track& a = tracks_[1];
      const bool hv = v.head < v.held.size();
      const bool ha = a.head < a.held.size();
      if (hv && ha) {
        emit(v.held[v.head].ms <= a.held[a.head].ms ? 0 : 1, out);
        continue;
      }
      if (!hv && !ha) break;
      const int k = hv ? 0 : 1;
      if (!may_leave_alone(k, now)) break;
      emit(k, out);
    }
    compact();
  }

  // Everything held, in timestamp order (the play ends).
  template <typename Out>
  void drain(Out&& out) {
    for (;;) {
      Track& v = tracks_[0];
      Track& a = tracks_[1];
      const bool hv = v.head < v.held.size();
      const bool ha = a.head < a.held.size();
      if (!hv && !ha) break;
      emit(hv && (!ha || v.held[v.head].ms <= a.held[a.head].ms) ? 0 : 1, out);
    }
    compact();
  }

  bool empty() const { return held(TrackKind::Video) == 0 && held(TrackKind::Audio) == 0; }
  // As many frames held on each track as `o` holds.
  bool holds_as_many(const TrackOrder& o) const {
    return held(TrackKind::Video) == o.held(TrackKind::Video) && held(TrackKind::Audio) == o.held(TrackKind::Audio);
  }
  std::size_t held(TrackKind kind) const {
    const Track& t = tracks_[index(kind)];
    return t.held.size() - t.head;
  }

 private:
  struct Held {
    std::uint64_t ms;
    Clock::time_point at;
    Frame frame;
  };
  struct Track {
    // Frames from `head` on are held; the vector keeps its room between calls.
    std::vector<Held> held;
    std::size_t head = 0;
    std::uint64_t last_sent_ms = 0;
    bool sent = false;
    bool pushed = false;
    Clock::time_point last_push{};
  };

  static constexpr std::size_t index(TrackKind k) { return static_cast<std::size_t>(k); }

  // The head of track `k` while the other track holds nothing.
  bool may_leave_alone(int k, Clock::time_point now) const {
    const Track& t = tracks_[k];
    const Track& other = tracks_[1 - k];
    const Held& h = t.held[t.head];
    if (!other.pushed || now - other.last_push >= kQuietAfter) return true;
    // The other track's next frame comes at or after the last one sent.
    if (other.sent && h.ms <= other.last_sent_ms) return true;
    return now - h.at >= max_wait_;
  }

  template <typename Out>
  void emit(int k, Out& out) {
    Track& t = tracks_[k];
    Held& h = t.held[t.head++];
    t.last_sent_ms = h.ms;
    t.sent = true;
    out(k == 0 ? TrackKind::Video : TrackKind::Audio, std::move(h.frame));
  }

  void compact() {
    for (Track& t : tracks_) {
      if (t.head == 0) continue;
      if (t.head == t.held.size()) {
        t.held.clear();
        t.head = 0;
      } else if (t.head >= 32 && t.head * 2 >= t.held.size()) {
        t.held.erase(t.held.begin(), t.held.begin() + static_cast<std::ptrdiff_t>(t.head));
        t.head = 0;
      }
    }
  }

  std::chrono::milliseconds max_wait_;
  Track tracks_[2];
};

}  // namespace ostrivel::sdk
