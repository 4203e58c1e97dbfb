#pragma once
// One read a pass for the players of a stream on one event loop that stand at the same place in
// it. The first of them (the reader) reads its own source for all, orders both tracks once and
// leaves what it built in a log; each other member only takes what it has not yet taken from the
// log. A member that leaves takes what is left for it and the frames still held, and goes on
// from its own source, passing over what it already had (`TrackPlace::skip`); another member
// reads for the rest when the reader leaves or its source stops; one that lags too far behind
// goes on by itself.
//
// A protocol gives the group its types and how a member is reached, as `Traits`:
//   using Member = ...;  // the player
//   using Entry = ...;   // one log entry (the bytes built for a released frame)
//   using Order = ...;   // the frames read but not released yet (default constructible,
//                        // copyable, `holds_as_many(const Order&)`: as many held on each track)
//   static std::size_t& follow_index(Member&);  // SIZE_MAX while not in the group
//   static bool source_closed(const Member&);
//   static void go_alone(Member&);  // takes what is left for it, then leaves (`leave`)
// and, when the member's source can go on from a place (optional):
//   static void resume(Member&, const TrackPlace& video, const TrackPlace& audio);
// and for `serve_follower`:
//   static void advance(Member&);  // the group's read of this pass (`advance`)
//   static void take(Member&);     // what the member has not taken yet, into its batch (`take`)
// Everything runs on the loop's thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace ostrivel::fanout {

// Where a reader stands in one track: the last frame it read, by its number in the track and
// its identity (an address, never followed). After a source was not read for a while (its
// frames came from elsewhere meanwhile), `skip` passes over what it gives up to that frame.
struct TrackPlace {
  uint64_t seq = 0;
  const void* frame = nullptr;  // nullptr before the first
  bool skip = false;

  // Whether the frame numbered `sequence` with identity `identity` is news here (the place
  // moves to it); false for a frame to pass over.
  bool take(uint64_t sequence, const void* identity) {
    // Sequences far apart are another run of the stream, not frames already had.
    constexpr uint64_t kSameRun = uint64_t{1} << 20;
    if (skip) {
      if (sequence < seq ? seq - sequence < kSameRun : sequence == seq && identity == frame) return false;
      skip = false;
    }
    seq = sequence;
    frame = identity;
    return true;
  }
  bool same(const TrackPlace& o) const { return seq == o.seq && frame == o.frame; }
  // The number of the last frame read, if one was.
  std::optional<uint64_t> last() const { return frame ? std::optional<uint64_t>(seq) : std::nullopt; }
};

template <class Traits>
class SharedRead {
 public:
  using Member = typename Traits::Member;
  using Entry = typename Traits::Entry;
  using Order = typename Traits::Order;
  using Log = std::deque<Entry>;
  using Iter = typename Log::const_iterator;

  // A member that has not taken this many entries (seconds of media) goes on by itself.
  static constexpr std::size_t kMaxLog = 512;

  // What the log and `order` hold up to; the reader's read moves them.
  TrackPlace video, audio;
  Order order;

  bool empty() const { return followers_.empty(); }
  std::size_t size() const { return followers_.size(); }
  static bool member_of(Member& m) { return Traits::follow_index(m) != SIZE_MAX; }
  // Log index one past the newest entry.
  uint64_t end() const { return base_ + log_.size(); }

  // The reader's read for pass `pass`, once a pass: `read(reader)` reads the reader's source
  // at `video`/`audio` into `order` and `push`es what it releases. A reader whose source stopped
  // hands the reading to a member whose source has not. Then the log lets go of what every
  // member has taken; a member too far behind goes on by itself first.
  template <class Read>
  void advance(uint64_t pass, Read&& read) {
    if (followers_.empty() || read_pass_ == pass) return;
    read_pass_ = pass;
    if (Traits::source_closed(*followers_.front().member)) {
      for (std::size_t i = 1; i < followers_.size(); ++i) {
        if (Traits::source_closed(*followers_[i].member)) continue;
        std::swap(followers_.front(), followers_[i]);
        Traits::follow_index(*followers_.front().member) = 0;
        Traits::follow_index(*followers_[i].member) = i;
        video.skip = audio.skip = true;
        resume(*followers_.front().member, video, audio);
        break;
      }
    }
    read(*followers_.front().member);
    uint64_t oldest = oldest_next();
    if (end() - oldest > kMaxLog) {
      std::vector<Member*> slow;
      for (const auto& f : followers_)
        if (end() - f.next > kMaxLog / 2) slow.push_back(f.member);
      for (auto* m : slow) Traits::go_alone(*m);
      oldest = oldest_next();
    }
    while (base_ < oldest && !log_.empty()) {
      log_.pop_front();
      ++base_;
    }
  }

  // The start of a member's collect in a pass. A member in the group leaves first when
  // `leave_now` (its play ends, or it is no longer settled in the pass); one that stays has the
  // group read and takes its share. True when it was served from the log and has nothing more
  // to do this pass; false when it reads its own source.
  static bool serve_follower(Member& m, bool leave_now) {
    if (member_of(m) && leave_now) Traits::go_alone(m);
    if (!member_of(m)) return false;
    Traits::advance(m);
    if (!member_of(m)) return false;
    Traits::take(m);
    return true;
  }

  // Adds a released entry to the log (from `advance`'s read).
  void push(Entry e) { log_.push_back(std::move(e)); }

  // What `m` has not taken yet, as `take(first, last)`; it counts as taken then.
  template <class Take>
  void take(Member& m, Take&& take) {
    auto& next = followers_[Traits::follow_index(m)].next;
    const uint64_t e = end();
    if (next >= e) return;
    const auto first = log_.cbegin() + static_cast<std::ptrdiff_t>(next - base_);
    next = e;
    take(first, log_.cend());
  }

  // `m`, not a member, standing at `at_video`/`at_audio` with `own` held, joins when it stands
  // where the group does (or starts the group, which takes over `own`). `pass`: the pass it is
  // collected in (a group it starts has read in it).
  bool join(Member& m, const TrackPlace& at_video, const TrackPlace& at_audio, Order& own, uint64_t pass) {
    if (member_of(m) || at_video.skip || at_audio.skip) return false;
    if (followers_.empty()) {
      video = at_video;
      audio = at_audio;
      order = std::move(own);
      own = Order();
      read_pass_ = pass;
      clear_log();
    } else {
      // Same frames read on both tracks, and as many of them still held, so the same ones.
      if (!video.same(at_video) || !audio.same(at_audio) || !order.holds_as_many(own)) return false;
      own = Order();
    }
    Traits::follow_index(m) = followers_.size();
    followers_.push_back({&m, end()});
    return true;
  }

  // `m` goes on by itself from where the group stands for it (it has taken its entries): its
  // place and the frames still held become its own.
  void leave(Member& m, TrackPlace& at_video, TrackPlace& at_audio, Order& own) {
    const bool reader = Traits::follow_index(m) == 0;
    own = order;
    at_video = video;
    at_audio = audio;
    // The reader's source stands there (unless it has only just taken over the reading and
    // still passes over frames); any other one passes over what came from the log.
    if (!reader) {
      at_video.skip = at_audio.skip = true;
      resume(m, at_video, at_audio);
    }
    drop(m);
  }

  // `m` goes (its player is gone): another member reads for the rest.
  void drop(Member& m) {
    std::size_t& index = Traits::follow_index(m);
    const std::size_t i = index;
    index = SIZE_MAX;
    followers_[i] = followers_.back();
    followers_.pop_back();
    if (i < followers_.size()) Traits::follow_index(*followers_[i].member) = i;
    if (followers_.empty()) {
      order = Order();
      clear_log();
      read_pass_ = UINT64_MAX;
      return;
    }
    // Another member reads from now on: its source passes over what the log had.
    if (i == 0) {
      video.skip = audio.skip = true;
      resume(*followers_.front().member, video, audio);
    }
  }

 private:
  // A source that was not read while the group read for it goes on from the group's place where
  // it can, rather than from wherever the stream put it meanwhile (a source the stream has
  // overtaken would start again at the newest keyframe, past frames the group has not read yet).
  static void resume(Member& m, const TrackPlace& at_video, const TrackPlace& at_audio) {
    if constexpr (requires { Traits::resume(m, at_video, at_audio); }) Traits::resume(m, at_video, at_audio);
  }

  struct Follower {
    Member* member;
    uint64_t next;  // log index of the first entry it has not taken
  };

  uint64_t oldest_next() const {
    uint64_t oldest = end();
    for (const auto& f : followers_) oldest = std::min(oldest, f.next);
    return oldest;
  }
  void clear_log() {
    base_ += log_.size();
    log_.clear();
  }

  std::vector<Follower> followers_;  // [0] reads for all
  Log log_;
  uint64_t base_ = 0;                // log index of log_.front()
  uint64_t read_pass_ = UINT64_MAX;  // the pass it last read in
};

}  // namespace ostrivel::fanout
