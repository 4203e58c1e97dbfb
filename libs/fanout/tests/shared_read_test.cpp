#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fanout/shared_read.hpp"

namespace ostrivel::fanout {
namespace {

// A frame of the stream: its number in its track and in the whole stream.
struct Frame {
  bool video = true;
  uint64_t seq = 0;
  uint64_t index = 0;
};

// Holds the newest frame pushed until a later one comes (as a player's track order holds a
// frame for the other track), so leaving hands over held frames too.
struct HoldOne {
  std::vector<const Frame*> held;
  void push(const Frame* f) { held.push_back(f); }
  template <class Out>
  void release(Out&& out) {
    if (held.size() < 2) return;
    for (std::size_t i = 0; i + 1 < held.size(); ++i) out(held[i]);
    held.erase(held.begin(), held.end() - 1);
  }
  template <class Out>
  void drain(Out&& out) {
    for (const auto* f : held) out(f);
    held.clear();
  }
  bool holds_as_many(const HoldOne& o) const { return held.size() == o.held.size(); }
};

struct Player;

struct Traits {
  using Member = Player;
  using Entry = const Frame*;
  using Order = HoldOne;
  static std::size_t& follow_index(Player& p);
  static bool source_closed(const Player& p);
  static void go_alone(Player& p);
  static void resume(Player& p, const TrackPlace& video, const TrackPlace& audio);
};
using Group = SharedRead<Traits>;

// One player of the rig: its own source (a subscriber reading the stream from where it
// started), its place, held frames and what it was given.
struct Player {
  Group* group = nullptr;
  const std::deque<Frame>* stream = nullptr;
  std::size_t* reads = nullptr;
  std::size_t follow = SIZE_MAX;
  std::size_t source_at = 0;  // next frame its source gives
  bool closed = false;
  // A source the stream overtook by more than `ring` frames starts again at the newest keyframe
  // (every fourth video frame), as a stream's ring reader does; `resumable`: it can be placed.
  std::size_t ring = SIZE_MAX;
  bool resumable = true;
  TrackPlace video, audio;
  HoldOne own;
  std::vector<uint64_t> got;

  // Reads its source at `v`/`a` into `order`.
  void read(Player& reader, TrackPlace& v, TrackPlace& a, HoldOne& order) {
    ++*reads;
    if (stream->size() - reader.source_at > reader.ring)
      for (std::size_t i = stream->size(); i-- > 0;)
        if ((*stream)[i].video && (*stream)[i].seq % 4 == 0) {
          reader.source_at = i;
          break;
        }
    for (; reader.source_at < stream->size(); ++reader.source_at) {
      const Frame& f = (*stream)[reader.source_at];
      if ((f.video ? v : a).take(f.seq, &f)) order.push(&f);
    }
  }
  void take() {
    group->take(*this, [&](Group::Iter first, Group::Iter last) {
      for (auto it = first; it != last; ++it) got.push_back((*it)->index);
    });
  }
  void go_alone() {
    take();
    group->leave(*this, video, audio, own);
  }
  void advance(uint64_t pass) {
    group->advance(pass, [&](Player& reader) {
      read(reader, group->video, group->audio, group->order);
      group->order.release([&](const Frame* f) { group->push(f); });
    });
  }
  // One pass; `in_pass` false: it goes on by itself this time.
  void collect(uint64_t pass, bool in_pass) {
    if (Group::member_of(*this) && !in_pass) go_alone();
    if (Group::member_of(*this)) {
      advance(pass);
      if (Group::member_of(*this)) {
        take();
        return;
      }
    }
    if (in_pass && !group->empty()) advance(pass);
    read(*this, video, audio, own);
    own.release([&](const Frame* f) { got.push_back(f->index); });
    if (in_pass) group->join(*this, video, audio, own, pass);
  }
  // The play ends: what is left for it and what it holds.
  void finish() {
    if (Group::member_of(*this)) go_alone();
    own.drain([&](const Frame* f) { got.push_back(f->index); });
  }
  void gone() {
    if (Group::member_of(*this)) group->drop(*this);
  }
};

std::size_t& Traits::follow_index(Player& p) { return p.follow; }
bool Traits::source_closed(const Player& p) { return p.closed; }
void Traits::go_alone(Player& p) { p.go_alone(); }
// Just after the later of the two frames, where the ring still holds it.
void Traits::resume(Player& p, const TrackPlace& video, const TrackPlace& audio) {
  if (!p.resumable) return;
  std::size_t after = 0;
  for (std::size_t i = 0; i < p.stream->size(); ++i) {
    const Frame& f = (*p.stream)[i];
    if (&f == (f.video ? video.frame : audio.frame)) after = std::max(after, i + 1);
  }
  if (after > 0 && p.stream->size() - after <= p.ring) p.source_at = after;
}

// Frames `from`, `from` + 1, ... (`n` of them).
std::vector<uint64_t> run(uint64_t from, std::size_t n) {
  std::vector<uint64_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = from + k;
  return out;
}

// What happens to one player of a case.
struct Plan {
  uint64_t start = 0;                 // the pass it starts in (its source reads from there)
  uint64_t stop = UINT64_MAX;         // the pass its source stops in (it is gone after it)
  uint64_t stall_from = UINT64_MAX;   // not collected in [stall_from, stall_to)
  uint64_t stall_to = 0;
  uint64_t alone_from = UINT64_MAX;   // collected out of the pass in [alone_from, alone_to)
  uint64_t alone_to = 0;
};

struct Case {
  std::string name;
  uint64_t passes;
  std::vector<Plan> players;
  bool fewer_reads;  // fewer source reads than collected players
};

// Members join, follow, leave mid-log and come back, the reader leaves or its source stops,
// one falls more than the log's bound behind: every player gets every frame from its start
// exactly once and in order, and the group reads its sources less often than it has members.
TEST(SharedRead, EveryMemberGetsEveryFrameOnceInOrder) {
  const std::vector<Case> cases = {
      {"all from the start", 40, {{}, {}, {}, {}, {}}, true},
      {"joining later", 40, {{}, {.start = 3}, {.start = 3}, {.start = 10}}, true},
      {"a follower goes alone mid-log and comes back", 60,
       {{}, {}, {.alone_from = 10, .alone_to = 20}, {}}, true},
      {"the reader goes alone", 60, {{.alone_from = 5, .alone_to = 30}, {}, {}, {}}, true},
      {"the reader leaves", 60, {{.stop = 20}, {}, {}, {.start = 30}}, true},
      {"the reader's source stops, then another's", 60, {{.stop = 10}, {}, {.stop = 25}, {}}, true},
      {"one stalls past the log's bound", 700, {{}, {.stall_from = 20, .stall_to = 400}, {}}, true},
      {"one stalls within the bound", 200, {{}, {.stall_from = 20, .stall_to = 60}, {}}, true},
      {"only one player", 30, {{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Frame> stream;
    Group group;
    std::size_t reads = 0;
    std::size_t collected = 0;
    std::vector<std::unique_ptr<Player>> players;
    std::vector<uint64_t> first(c.players.size(), 0);
    for (std::size_t i = 0; i < c.players.size(); ++i) {
      auto p = std::make_unique<Player>();
      p->group = &group;
      p->stream = &stream;
      p->reads = &reads;
      players.push_back(std::move(p));
    }
    uint64_t video_seq = 0, audio_seq = 0;
    for (uint64_t pass = 0; pass < c.passes; ++pass) {
      for (std::size_t i = 0; i < c.players.size(); ++i)
        if (c.players[i].start == pass) {
          players[i]->source_at = stream.size();
          first[i] = stream.size();
        }
      // Two frames a pass, one of each track.
      stream.push_back({true, ++video_seq, stream.size()});
      stream.push_back({false, ++audio_seq, stream.size()});
      for (std::size_t i = 0; i < c.players.size(); ++i)
        if (c.players[i].stop == pass) players[i]->closed = true;
      // A different player goes first each pass.
      for (std::size_t k = 0; k < c.players.size(); ++k) {
        const std::size_t i = (k + pass) % c.players.size();
        const Plan& plan = c.players[i];
        Player& p = *players[i];
        if (pass < plan.start || pass >= plan.stop) continue;
        if (pass >= plan.stall_from && pass < plan.stall_to) continue;
        ++collected;
        p.collect(pass, !(pass >= plan.alone_from && pass < plan.alone_to));
      }
      for (std::size_t i = 0; i < c.players.size(); ++i)
        if (c.players[i].stop == pass) players[i]->gone();
    }
    for (std::size_t i = 0; i < c.players.size(); ++i) {
      SCOPED_TRACE(i);
      const Plan& plan = c.players[i];
      Player& p = *players[i];
      if (plan.stop != UINT64_MAX) {
        // It left on the way: what it had came in order, from its start.
        EXPECT_EQ(p.got, run(first[i], p.got.size()));
        continue;
      }
      p.finish();
      EXPECT_EQ(p.got, run(first[i], stream.size() - first[i]));
    }
    if (c.fewer_reads) {
      EXPECT_LT(reads, collected);
    }
    for (auto& p : players) p->gone();
    EXPECT_TRUE(group.empty());
  }
}

// The reader leaves while the others' sources, not read for a while, were overtaken by the
// stream; the frames after the group's last read include a keyframe. The new reader goes on
// from the group's place: nobody loses the frames before that keyframe. A source that cannot be
// placed starts at the keyframe and loses them (what the placing is for).
TEST(SharedRead, ANewReaderOvertakenByTheStreamGoesOnFromTheGroupsPlace) {
  for (const bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "placed" : "not placed");
    std::deque<Frame> stream;
    Group group;
    std::size_t reads = 0;
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_unique<Player>();
      p->group = &group;
      p->stream = &stream;
      p->reads = &reads;
      p->ring = 6;
      p->resumable = resumable;
      players.push_back(std::move(p));
    }
    uint64_t video_seq = 0, audio_seq = 0;
    const uint64_t leave = 10;
    for (uint64_t pass = 0; pass < 20; ++pass) {
      // Two frames of each track a pass: a keyframe lands between reads every other pass.
      for (int k = 0; k < 2; ++k) {
        stream.push_back({true, ++video_seq, stream.size()});
        stream.push_back({false, ++audio_seq, stream.size()});
      }
      for (std::size_t i = 0; i < players.size(); ++i) {
        if (i == 0 && pass > leave) continue;
        players[i]->collect(pass, true);
      }
      if (pass == leave) {
        ASSERT_EQ(Traits::follow_index(*players[0]), 0u) << "the first player reads for the group";
        players[0]->gone();
      }
    }
    for (std::size_t i = 1; i < players.size(); ++i) {
      players[i]->finish();
      if (resumable) EXPECT_EQ(players[i]->got, run(0, stream.size())) << i;
      else EXPECT_NE(players[i]->got, run(0, stream.size())) << i;
    }
    for (auto& p : players) p->gone();
  }
}

// A player stalled past the log's bound goes on by itself: the log does not keep more for it.
TEST(SharedRead, AFollowerFarBehindGoesOnByItself) {
  std::deque<Frame> stream;
  Group group;
  std::size_t reads = 0;
  Player a, b;
  for (auto* p : {&a, &b}) {
    p->group = &group;
    p->stream = &stream;
    p->reads = &reads;
  }
  uint64_t seq = 0;
  bool left = false;
  for (uint64_t pass = 0; pass < 2 * Group::kMaxLog; ++pass) {
    stream.push_back({true, ++seq, stream.size()});
    a.collect(pass, true);
    if (pass < 2) b.collect(pass, true);
    if (!Group::member_of(b) && pass > 2) left = true;
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(group.size(), 1u);
  // What it was owed up to then came with its leaving; the rest comes from its own source.
  b.collect(2 * Group::kMaxLog, true);
  b.finish();
  EXPECT_EQ(b.got, run(0, stream.size()));
  a.gone();
  b.gone();
}

// A source that was not read while its player took frames from the others' read passes over
// what its player already had (and only that), then goes on as before.
TEST(SharedRead, PlacePassesOverWhatWasTakenElsewhere) {
  const Frame last{true, 100, 0}, older{true, 40, 0}, same_seq_other{true, 100, 0}, newer{true, 101, 0};
  struct Case {
    const char* name;
    const Frame* frame;
    bool skip;
    bool news;
  };
  const Case cases[] = {
      {"older, passing over", &older, true, false},
      {"the very frame had last", &last, true, false},
      {"another frame of that number", &same_seq_other, true, true},
      {"newer", &newer, true, true},
      {"older, not passing over", &older, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlace p;
    EXPECT_TRUE(p.take(last.seq, &last));
    p.skip = c.skip;
    EXPECT_EQ(p.take(c.frame->seq, c.frame), c.news);
    EXPECT_EQ(p.skip, c.skip && !c.news);
  }
  // Far below the place: the stream started over, so it is news.
  TrackPlace p;
  const Frame far{true, uint64_t{1} << 30, 0}, other_run{true, 3, 0};
  EXPECT_TRUE(p.take(far.seq, &far));
  p.skip = true;
  EXPECT_TRUE(p.take(other_run.seq, &other_run));
}

}  // namespace
}  // namespace ostrivel::fanout
