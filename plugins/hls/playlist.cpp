/*
 * Builds m3u8 text in two forms: a sliding live playlist, rendered once per added segment and then
 * shared, and the closed index of a recording. Two sequence counters remember what has slid out of
 * the live window.
 */
#include "hls/playlist.hpp"

#include <fmt/core.h>

#include <cmath>

namespace plugin_hls {

void LivePlaylist::add_segment(std::string uri, Duration duration, bool discontinuity) {
  LivePlaylistEntry e;
  // Holds because media_sequence_ is the number of the front entry: at 3 with two entries held,
  // the new one is 5.
  e.sequence = media_sequence_ + entries_.size();
  e.uri = std::move(uri);
  e.duration = duration;
  e.discontinuity = discontinuity;
  entries_.push_back(std::move(e));
  while (entries_.size() > max_segments_) {
    if (entries_.front().discontinuity) ++discontinuity_sequence_;
    entries_.pop_front();
    ++media_sequence_;
  }
  // Whole seconds plus one covers any fraction: 6.4 s gives 7, and so does 6.0 s. The target does
  // not shrink when a long segment slides out.
  const std::uint64_t need = duration.secs + 1;
  if (need > target_duration_) target_duration_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(need, 0xFFFFFFFFu));
  text_ = ostrivel::sdk::Bytes(render());
}

std::string LivePlaylist::render() const {
  std::string out;
  out.reserve(128 + entries_.size() * 32);
  out += "#EXTM3U\n#EXT-X-VERSION:3\n";
  out += fmt::format("#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n", target_duration_, media_sequence_);
  // Players match segments across reloads by both numbers once a discontinuity has slid out.
  if (discontinuity_sequence_ > 0) out += fmt::format("#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", discontinuity_sequence_);
  for (const auto& e : entries_) {
    if (e.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    out += fmt::format("#EXTINF:{:.3f},\n{}\n", e.duration.as_secs_f64(), e.uri);
  }
  if (ended_) out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string render_recording_index(std::uint64_t target_duration_secs, const std::deque<RecordedSegment>& segments) {
  // The target duration must cover the longest segment, or players refuse the playlist.
  std::uint64_t target = target_duration_secs;
  // Rounded up: a 6.2 s segment raises a target of 6 to 7.
  for (const auto& s : segments) target = std::max<std::uint64_t>(target, static_cast<std::uint64_t>(std::ceil(s.duration.as_secs_f64())));
  // Older segments may have been removed, so numbering starts at the first one kept: 3.ts gives
  // media sequence 3.
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n", target,
                                segments.empty() ? 0 : segments.front().index);
  for (const auto& s : segments) {
    if (s.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    out += fmt::format("#EXTINF:{:.3f},\n{}.ts\n", s.duration.as_secs_f64(), s.index);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace plugin_hls
