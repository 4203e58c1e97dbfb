#pragma once
// The media processing of one session: RTP payloads in, PS demultiplexed, video PES packets
// assembled into access units (H.264 or H.265 by the stream map) and audio PES packets into
// audio frames. One object per session, used by one thread at a time, so sessions are
// processed in parallel without a shared lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/frame.hpp"
#include "codec/ps_demux.hpp"
#include "rtp_handler/media_budget.hpp"

namespace plugin_gb28181::rtp_handler {

using ostrivel::codec::AVFrame;
using ostrivel::codec::ps::PsStreamType;
using ostrivel::codec::ps::Ticks90k;

// What processing needs of one RTP packet.
struct RtpPayload {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::span<const std::uint8_t> payload;
};

// Extends 33-bit PES time stamps so that a stream running past the wrap (about 26.5 hours, or
// sooner for a device starting near the top) keeps moving forward.
class PtsUnwrapper {
 public:
  std::uint64_t unwrap(std::uint64_t ts33);

 private:
  bool started_ = false;
  std::uint64_t last_ = 0;  // unwrapped
};

class PsSessionState {
 public:
  // Above the largest key frame a camera sends: an access unit that grows past it is dropped
  // whole (its bytes up to the next access unit or frame end with it).
  static constexpr std::size_t kMaxAccessUnit = 8 * 1024 * 1024;

  explicit PsSessionState(std::string session_id);

  // From now on what the session holds (the room of its pending access unit, the room its
  // demultiplexer keeps) is held of this budget: an access unit that would take the session's
  // source past its share, or the budget past its total, is dropped whole.
  void use_budget(MediaBudget::Hold hold);
  std::uint64_t budget_held() const { return budget_.held(); }
  // On the session's thread once the budget said this session gave way to a newcomer at the
  // total: the unit in assembly is dropped (counted) and what the session keeps is held again.
  void gave_way() { settle_budget(); }

  // Gives back what the session holds for frames (the pending access unit, the demultiplexer's
  // bytes, the room kept for both): called when nothing has come for a while, so that a device
  // that stops mid-frame, or a session that has gone quiet, holds nothing until it ends. Returns
  // the bytes given back (room included).
  std::size_t release_stalled();
  // Frames given back unfinished.
  std::uint64_t stalled_released() const { return stalled_released_; }

  // Feeds one payload; appends the frames it completes, oldest first.
  void process(const RtpPayload& p, std::vector<AVFrame>& out);
  // Ends the pending access unit (when it has bytes).
  void flush(std::vector<AVFrame>& out);

  PsStreamType video_stream_type() const { return demux_.video_stream_type(); }
  PsStreamType audio_stream_type() const { return demux_.audio_stream_type(); }
  std::uint64_t feeds() const { return feeds_; }
  std::uint64_t video_frames() const { return video_frames_; }
  std::uint64_t audio_frames() const { return audio_frames_; }
  std::uint64_t keyframes() const { return keyframes_; }
  std::uint64_t oversized_dropped() const { return oversized_dropped_; }
  // Access units dropped for the budget.
  std::uint64_t budget_dropped() const { return budget_dropped_; }
  std::size_t pending_bytes() const { return au_.size(); }

 private:
  void on_video(const ostrivel::codec::ps::Pes& pes, std::vector<AVFrame>& out);
  void on_audio(const ostrivel::codec::ps::Pes& pes, std::vector<AVFrame>& out);
  // Ends the pending access unit and begins the next with these time stamps (estimated from
  // the previous frames when absent).
  void begin_access_unit(std::vector<AVFrame>& out, std::optional<Ticks90k> pts, std::optional<Ticks90k> dts);
  ostrivel::codec::Duration to_time(std::optional<Ticks90k> t);
  // Gives the pending access unit's bytes back; the rest of it is dropped as it comes.
  void drop_access_unit();
  // Holds what the session holds now; what the budget refuses is dropped.
  void settle_budget();
  // Makes room in the pending access unit for `more` bytes within the budget; false when the
  // budget refuses it (the access unit is dropped then).
  bool room_for(std::size_t more);
  void refused_by_budget(MediaBudget::Refusal why);

  std::string session_id_;
  ostrivel::codec::ps::PsDemuxer demux_;
  std::vector<std::uint8_t> au_;
  std::optional<Ticks90k> pending_pts_, pending_dts_;
  bool pending_h265_ = false;
  bool au_has_vcl_ = false;  // the pending access unit holds a slice
  bool discarding_ = false;  // the pending access unit went past its bound: its bytes are dropped
  std::uint64_t oversized_dropped_ = 0, budget_dropped_ = 0, stalled_released_ = 0;
  MediaBudget::Hold budget_;  // holds nothing until use_budget
  std::optional<Ticks90k> last_pts_, last_dts_;  // of the last frame out
  std::optional<Ticks90k> deferred_pts_, deferred_dts_;
  std::uint64_t frame_ticks_ = 3600;             // between the last two frames
  PtsUnwrapper unwrap_;
  std::uint64_t sequence_ = 0;
  std::uint64_t feeds_ = 0, video_frames_ = 0, audio_frames_ = 0, keyframes_ = 0, since_keyframe_ = 0;
  std::uint64_t no_video_streak_ = 0, no_frame_streak_ = 0;
  unsigned no_video_logs_ = 0, no_frame_logs_ = 0, chunk_logs_ = 0, flush_logs_ = 0, split_fail_logs_ = 0;
};

// Offset of the first start code (with a leading zero byte) whose NAL unit begins an access
// unit; npos when there is none.
std::size_t find_access_unit_start(ostrivel::codec::VideoCodec codec, std::span<const std::uint8_t> bytes);
// True when a NAL unit after some 00 00 01 in the bytes is a key unit for the codec.
bool annexb_scan_key(ostrivel::codec::VideoCodec codec, std::span<const std::uint8_t> bytes);
// Up to n bytes as lowercase hex pairs, then " ...(+{}B)" for the rest.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n);

}  // namespace plugin_gb28181::rtp_handler
