#pragma once
// Decoding times for video that carries only presentation times (RTP): pictures arrive in
// decoding order, and with B-frames their presentation times do not rise one by one.
//
// With a reorder depth D (no picture has more than D earlier-decoded pictures that present after
// it), the (D+1)-th largest presentation time seen so far is a valid decoding time for the newest
// picture: it never exceeds the picture's own presentation time, and no later picture can present
// before it, so the times rise. The first D pictures have no such value yet; every time of the
// track is moved D milliseconds later, which leaves them room just before the first picture.
#include <cstdint>
#include <vector>

#include "codec/duration.hpp"

namespace ostrivel::rtp {

class DecodeOrder {
 public:
  struct Times {
    codec::Duration pts;
    codec::Duration dts;
  };

  // A new depth starts afresh (a new SPS); an unchanged one keeps the window.
  void set_depth(std::uint32_t depth) {
    if (depth > kMaxDepth) depth = kMaxDepth;
    if (depth == depth_) return;
    depth_ = depth;
    window_.clear();
    seen_ = 0;
  }
  std::uint32_t depth() const { return depth_; }

  Times next(codec::Duration pts) {
    if (depth_ == 0) return clamp({pts, pts});
    const codec::Duration lead = codec::Duration::from_millis(depth_);
    // A source whose clock jumped back starts afresh: its old times say nothing of the new ones.
    if (!window_.empty() && pts + kJump < window_.front()) {
      window_.clear();
      seen_ = 0;
    }
    // Descending, at most depth_ + 1 entries: the largest presentation times so far.
    auto it = window_.begin();
    while (it != window_.end() && *it >= pts) ++it;
    window_.insert(it, pts);
    if (window_.size() > depth_ + 1) window_.pop_back();
    Times t;
    t.pts = pts + lead;
    if (seen_ < depth_) {
      if (seen_ == 0) first_ = pts;
      t.dts = first_ + codec::Duration::from_millis(seen_);
    } else {
      t.dts = window_.back() + lead;
    }
    ++seen_;
    return clamp(t);
  }

  static constexpr std::uint32_t kMaxDepth = 16;
  static constexpr codec::Duration kJump = codec::Duration::from_secs(2);

 private:
  // A jump in the source's clock must not make decoding times fall or pass presentation.
  Times clamp(Times t) {
    if (has_last_ && t.dts < last_dts_) t.dts = last_dts_;
    if (t.dts > t.pts) t.dts = t.pts;
    last_dts_ = t.dts;
    has_last_ = true;
    return t;
  }

  std::uint32_t depth_ = 0;
  std::vector<codec::Duration> window_;
  std::uint64_t seen_ = 0;
  codec::Duration first_{};
  codec::Duration last_dts_{};
  bool has_last_ = false;
};

}  // namespace ostrivel::rtp
