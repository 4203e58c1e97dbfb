#pragma once
// m3u8 media playlists: the sliding live playlist of a stream and the closed index of a recording.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codec/duration.hpp"
#include "sdk/util/bytes.hpp"

namespace plugin_hls {

using ostrivel::codec::Duration;

struct LivePlaylistEntry {
  std::string uri;
  Duration duration;
  std::uint64_t sequence = 0;
  bool discontinuity = false;
};

class LivePlaylist {
 public:
  LivePlaylist(std::uint64_t max_segments, Duration segment_duration)
      : max_segments_(max_segments), target_duration_(static_cast<std::uint32_t>(segment_duration.secs + 1)) {
    text_ = ostrivel::sdk::Bytes(render());
  }

  // Appends a segment; the window slides to the newest max_segments and the target duration rises
  // to cover the new one (it never shrinks).
  // `discontinuity`: the segment begins a new run of the stream (another publisher, new
  // parameter sets), marked so before it.
  void add_segment(std::string uri, Duration duration, bool discontinuity = false);
  std::string render() const;
  // The rendered playlist as it stands, made once per change and shared by every reply.
  const ostrivel::sdk::Bytes& text() const { return text_; }
  void set_ended() {
    ended_ = true;
    text_ = ostrivel::sdk::Bytes(render());
  }
  bool ended() const { return ended_; }
  const std::deque<LivePlaylistEntry>& entries() const { return entries_; }
  std::uint64_t media_sequence() const { return media_sequence_; }
  // The discontinuities that slid out of the window before its first segment.
  std::uint64_t discontinuity_sequence() const { return discontinuity_sequence_; }
  std::uint32_t target_duration() const { return target_duration_; }

 private:
  std::deque<LivePlaylistEntry> entries_;
  std::uint64_t media_sequence_ = 0;
  std::uint64_t discontinuity_sequence_ = 0;
  std::uint64_t max_segments_;
  std::uint32_t target_duration_;
  bool ended_ = false;
  ostrivel::sdk::Bytes text_;
};

// A recording's closed playlist over the segments still on disk (index, duration), oldest first.
struct RecordedSegment {
  std::uint64_t index = 0;
  Duration duration;
  bool discontinuity = false;
};
std::string render_recording_index(std::uint64_t target_duration_secs, const std::deque<RecordedSegment>& segments);

}  // namespace plugin_hls
