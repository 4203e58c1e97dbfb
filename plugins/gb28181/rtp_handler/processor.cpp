#include "rtp_handler/processor.hpp"

#include <fmt/core.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/nal.hpp"

namespace plugin_gb28181::rtp_handler {

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::rtp_handler"};

using ostrivel::codec::Bytes;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;
using ostrivel::codec::VideoCodec;
using ostrivel::codec::ps::PsPacketKind;

constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
constexpr unsigned kLogLimit = 10;

// What a device sends decides how often an access unit is dropped: once per session, then counted.
ostrivel::RepeatLog::Keyed& oversized_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
constexpr unsigned kStreakLogLimit = 12;

// Once per source address and kind, then counted: the sessions of one address decide how often.
ostrivel::RepeatLog::Keyed& budget_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
std::atomic<std::uint64_t> g_budget_dropped{0};

// Frees a buffer's storage with its pages handed back to the system first. The allocator keeps
// freed blocks a while before it returns them, and a flood of access units that are dropped (or
// outgrown) one after another would make the server hold several times what the budget lets it
// hold meanwhile. Only pages wholly inside the buffer's own bytes are touched.
void give_back(std::vector<std::uint8_t>& v) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kWorthIt = 256 * 1024;
  if (v.capacity() >= kWorthIt) {
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const auto first = (begin + page - 1) / page * page;
    const auto last = (begin + v.capacity()) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  std::vector<std::uint8_t>().swap(v);
}

bool streak_due(std::uint64_t v) {
  return (v >= 1 && v <= 8) || v == 16 || v == 32 || v == 64 || v == 128 || (v > 0 && v % 256 == 0);
}

std::string opt_text(std::optional<Ticks90k> t) { return t ? fmt::format("Some({})", t->value) : "None"; }

// Whether a NAL unit with this header (and the byte after it) begins an access unit: a
// delimiter, parameter set or SEI, or the first slice of a picture.
bool begins_access_unit(VideoCodec codec, const std::uint8_t* nal, std::size_t avail) {
  if (avail < 1) return false;
  if (codec == VideoCodec::H265) {
    if (avail < 3) return false;
    const auto t = ostrivel::codec::h265_nal_type(nal[0]);
    if (t == 32 || t == 33 || t == 34 || t == 35 || t == 39) return true;
    return t <= 31 && (nal[2] & 0x80) != 0;
  }
  const auto t = ostrivel::codec::h264_nal_type(nal[0]);
  if (t == 6 || t == 7 || t == 8 || t == 9) return true;
  return (t == 1 || t == 5) && avail >= 2 && (nal[1] & 0x80) != 0;
}

bool is_vcl(VideoCodec codec, std::uint8_t header) {
  if (codec == VideoCodec::H265) return ostrivel::codec::h265_nal_type(header) <= 31;
  const auto t = ostrivel::codec::h264_nal_type(header);
  return t >= 1 && t <= 5;
}

bool is_key_nal(VideoCodec codec, std::uint8_t header) {
  if (codec == VideoCodec::H265) return ostrivel::codec::is_h265_irap_type(ostrivel::codec::h265_nal_type(header));
  return ostrivel::codec::h264_nal_type(header) == 5;
}
}  // namespace

std::uint64_t PtsUnwrapper::unwrap(std::uint64_t ts) {
  ts &= kWrap - 1;
  if (!started_) {
    started_ = true;
    last_ = ts;
    return ts;
  }
  const std::uint64_t fwd = (ts - (last_ & (kWrap - 1))) & (kWrap - 1);
  if (fwd < kWrap / 2) {
    last_ += fwd;
    return last_;
  }
  const std::uint64_t back = kWrap - fwd;
  return last_ >= back ? last_ - back : 0;
}

std::size_t find_access_unit_start(VideoCodec codec, std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    const void* z = std::memchr(b.data() + i, 0, b.size() - 3 - i);
    if (!z) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b.data());
    if (b[i + 1] != 0 || b[i + 2] != 1) continue;
    if (begins_access_unit(codec, b.data() + i + 3, b.size() - i - 3)) return i > 0 && b[i - 1] == 0 ? i - 1 : i;
  }
  return std::string::npos;
}

bool annexb_scan_key(VideoCodec codec, std::span<const std::uint8_t> b) {
  if (b.size() <= 3) return false;
  if (codec != VideoCodec::H264 && codec != VideoCodec::H265) return false;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    const void* z = std::memchr(b.data() + i, 0, b.size() - 3 - i);
    if (!z) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b.data());
    if (b[i + 1] == 0 && b[i + 2] == 1 && is_key_nal(codec, b[i + 3])) return true;
  }
  return false;
}

std::string hex_prefix(std::span<const std::uint8_t> b, std::size_t n) {
  std::string out;
  const std::size_t k = std::min(b.size(), n);
  for (std::size_t i = 0; i < k; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", b[i]);
  }
  if (b.size() > n) out += fmt::format(" ...(+{}B)", b.size() - n);
  return out;
}

PsSessionState::PsSessionState(std::string session_id) : session_id_(std::move(session_id)) { au_.reserve(256 * 1024); }

Duration PsSessionState::to_time(std::optional<Ticks90k> t) {
  if (!t) return Duration{};
  return Duration::from_nanos(unwrap_.unwrap(t->value) * 100000 / 9);
}

void PsSessionState::process(const RtpPayload& p, std::vector<AVFrame>& out) {
  ++feeds_;
  const std::size_t before = out.size();
  auto results = demux_.feed(p.payload, p.marker);
  bool saw_video = false;
  std::size_t audio_pes = 0;
  for (auto& r : results) {
    if (r.kind == PsPacketKind::VideoPes) {
      saw_video = true;
      on_video(r.pes, out);
    } else if (r.kind == PsPacketKind::AudioPes) {
      ++audio_pes;
      on_audio(r.pes, out);
    }
  }
  if (feeds_ == 1 && !saw_video && p.payload.size() >= 4 &&
      !(p.payload[0] == 0 && p.payload[1] == 0 && p.payload[2] == 1 && p.payload[3] == 0xBA)) {
    kLog.warn(
        "GB28181 PS hint session={} feed#1: RTP payload does not start with PS pack 00 00 01 BA (prefix={}) — if later "
        "feeds show vpes>0 this is normal; if never, check PT/payload vs RFC4571 framing.",
        session_id_, hex_prefix(p.payload, 8));
  }
  if (saw_video) {
    no_video_streak_ = 0;
    if (out.size() == before) {
      ++no_frame_streak_;
      if (streak_due(no_frame_streak_) && no_frame_logs_ < kStreakLogLimit) {
        ++no_frame_logs_;
        kLog.warn(
            "GB PS diagnostics: saw VideoPes but still no AVFrame (streak={} rtp_feeds_total={} payload={}B rtp_marker={} "
            "rtp_ts={} parse_results={} audio_pes_this_round={} pending_av_frames={} video_es_buf={}B video_pts={} "
            "video_dts={} ps_video_stream={})",
            no_frame_streak_, feeds_, p.payload.size(), p.marker, p.timestamp, results.size(), audio_pes,
            out.size() - before, au_.size(), opt_text(pending_pts_), opt_text(pending_dts_),
            to_string(demux_.video_stream_type()));
      }
    } else {
      no_frame_streak_ = 0;
    }
  } else {
    ++no_video_streak_;
    if (streak_due(no_video_streak_) && no_video_logs_ < kStreakLogLimit) {
      ++no_video_logs_;
      kLog.warn(
          "GB PS diagnostics: no VideoPes yet (streak={} rtp_feeds_total={} payload={}B rtp_marker={} rtp_ts={} "
          "parse_results={} audio_pes_this_round={} ps_video_stream={} ps_audio_stream={} video_es_buf={}B)",
          no_video_streak_, feeds_, p.payload.size(), p.marker, p.timestamp, results.size(), audio_pes,
          to_string(demux_.video_stream_type()), to_string(demux_.audio_stream_type()), au_.size());
    }
  }
  // A marker ends the frame only once its packet is complete: muxers that do not align PES
  // packets to frames (ffmpeg's program stream muxer, say) carry a frame's last bytes in a
  // packet that also starts the next frame and ends in a later RTP packet.
  if (p.marker && !demux_.mid_packet()) flush(out);
  settle_budget();
}

void PsSessionState::drop_access_unit() {
  give_back(au_);
  discarding_ = true;
}

std::size_t PsSessionState::release_stalled() {
  const bool mid_frame = !au_.empty() || demux_.buffered() > 0;
  // The room kept for frames goes too: an idle session holds nothing, and it is made again as
  // the next frames need it.
  const std::size_t given = au_.capacity() + demux_.capacity();
  if (given == 0) return 0;
  give_back(au_);
  demux_.discard_buffered();
  budget_.hold_bytes(0);
  if (mid_frame) {
    // What comes next of the frame, if anything, is not published as a frame of its own.
    discarding_ = true;
    ++stalled_released_;
  }
  return given;
}

void PsSessionState::refused_by_budget(MediaBudget::Refusal why) {
  ++budget_dropped_;
  const auto dropped = g_budget_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto& budget = *budget_.budget();
  const auto source = budget_.source();
  if (why == MediaBudget::Refusal::Share) {
    if (budget_lines().first(source, "media share"))
      kLog.warn("Dropping a video access unit of session {}: the media sessions of {} hold {} of their {} bytes ({} "
                "dropped for the media budget so far)",
                session_id_, source, budget.held_by(source), budget.limits().per_source, dropped);
  } else if (budget_lines().first(source, "media budget")) {
    kLog.warn("Dropping a video access unit of session {}: device media sessions hold {} of their {} bytes ({} "
              "dropped for the media budget so far)",
              session_id_, budget.in_use(), budget.limits().total, dropped);
  }
}

void PsSessionState::use_budget(MediaBudget::Hold hold) {
  budget_ = std::move(hold);
  budget_.unit_began();
  // Room is made as frames need it, each byte of it held.
  std::vector<std::uint8_t>().swap(au_);
}

void PsSessionState::settle_budget() {
  if (!budget_.budget()) return;
  auto r = budget_.hold_bytes(au_.capacity() + demux_.capacity());
  if (r == MediaBudget::Refusal::None) return;
  if (!au_.empty()) {
    refused_by_budget(r);
    drop_access_unit();
  } else {
    give_back(au_);  // the room kept for the next frame
  }
  if (budget_.hold_bytes(demux_.capacity()) != MediaBudget::Refusal::None) {
    // The demultiplexer's bytes alone are past it: they go too, and the stream picks up at its
    // next start code.
    demux_.discard_buffered();
    budget_.hold_bytes(0);
  }
}

bool PsSessionState::room_for(std::size_t more) {
  if (!budget_.budget()) return true;
  const std::size_t need = au_.size() + more;
  if (need <= au_.capacity()) return true;
  // Grows as a vector would (doubling), but never past what the budget can give: near the
  // bound one more step, not a copy per packet.
  const std::size_t room = std::max<std::size_t>(
      need, std::min<std::uint64_t>(std::max<std::size_t>(au_.capacity() * 2, 64 * 1024),
                                    au_.capacity() + budget_.room()));
  auto r = budget_.hold_bytes(room + demux_.capacity());
  if (r == MediaBudget::Refusal::None) {
    // Moved by hand, so that the old room's pages go back at once (see give_back).
    std::vector<std::uint8_t> bigger;
    bigger.reserve(room);
    bigger.insert(bigger.end(), au_.begin(), au_.end());
    give_back(au_);
    au_ = std::move(bigger);
    return true;
  }
  refused_by_budget(r);
  drop_access_unit();
  // Less than it held unless the demultiplexer grew in this feed; the settling after the feed
  // sees to that.
  budget_.hold_bytes(demux_.capacity());
  return false;
}

void PsSessionState::on_audio(const ostrivel::codec::ps::Pes& pes, std::vector<AVFrame>& out) {
  AVFrame f;
  f.media_kind = MediaKind::Audio;
  f.frame_type = FrameType::Unknown;
  f.pts = f.dts = to_time(pes.pts);
  f.data = pes.payload;
  f.created_at = AVFrame::Clock::now();
  f.sequence = sequence_++;
  ++audio_frames_;
  out.push_back(std::move(f));
}

void PsSessionState::begin_access_unit(std::vector<AVFrame>& out, std::optional<Ticks90k> pts, std::optional<Ticks90k> dts) {
  if (discarding_) {
    au_.clear();
    discarding_ = false;
  }
  if (!au_.empty()) flush(out);
  if (!pts && last_pts_) {
    // A frame that starts inside a packet whose time stamp went to an earlier frame.
    pts = Ticks90k{last_pts_->value + frame_ticks_};
    dts = Ticks90k{(last_dts_ ? last_dts_->value : last_pts_->value) + frame_ticks_};
  }
  pending_pts_ = pts;
  pending_dts_ = pts ? (dts ? dts : pts) : std::nullopt;
  pending_h265_ = demux_.video_stream_type() == PsStreamType::H265;
  au_has_vcl_ = false;
}

// Access units are cut where one begins (a delimiter, parameter set, SEI or first slice), so
// that PES packets that carry the end of one frame and the start of the next, or several
// frames, still give whole frames. A PES time stamp belongs to the first frame that starts in
// the packet; a packet without one that starts is handled as the time stamps alone say.
void PsSessionState::on_video(const ostrivel::codec::ps::Pes& pes, std::vector<AVFrame>& out) {
  const auto codec = demux_.video_stream_type() == PsStreamType::H265 ? VideoCodec::H265 : VideoCodec::H264;
  std::span<const std::uint8_t> payload = pes.payload.span();
  // A time stamp kept from a packet that ended inside the start code of its frame.
  std::optional<Ticks90k> ppts = pes.pts, pdts = pes.dts;
  if (!ppts && deferred_pts_) {
    ppts = deferred_pts_;
    pdts = deferred_dts_;
  }
  deferred_pts_.reset();
  deferred_dts_.reset();
  const bool same_time = ppts && pending_pts_ && !au_.empty() && *ppts == *pending_pts_ &&
                         pdts.value_or(*ppts) == pending_dts_.value_or(*pending_pts_);
  bool pts_given = !ppts || same_time;  // nothing (more) to hand out
  std::size_t cur = 0, search = 0;

  if (!au_.empty() && !same_time) {
    // The start code of the next access unit may straddle the two packets.
    std::uint8_t joined[8] = {};
    const std::size_t tail = std::min<std::size_t>(au_.size(), 3);
    const std::size_t lead = std::min<std::size_t>(payload.size(), 5);
    std::copy(au_.end() - static_cast<std::ptrdiff_t>(tail), au_.end(), joined);
    std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(lead), joined + tail);
    for (std::size_t j = 0; j < tail; ++j) {
      if (au_has_vcl_ && joined[j] == 0 && j + 2 < tail + lead && joined[j + 1] == 0 && joined[j + 2] == 1 &&
          begins_access_unit(codec, joined + j + 3, tail + lead - j - 3)) {
        const std::size_t carry = tail - j;
        std::vector<std::uint8_t> carried(au_.end() - static_cast<std::ptrdiff_t>(carry), au_.end());
        au_.resize(au_.size() - carry);
        begin_access_unit(out, pts_given ? std::nullopt : ppts, pts_given ? std::nullopt : pdts);
        pts_given = true;
        au_.insert(au_.end(), carried.begin(), carried.end());
        if (tail + lead > j + 3 && is_vcl(codec, joined[j + 3])) au_has_vcl_ = true;
        search = 3 - carry + 1;
        break;
      }
    }
  }
  bool skip_first = same_time;
  for (std::size_t i = search; i + 3 < payload.size(); ++i) {
    // Slice data holds few zero bytes: jump from one to the next.
    const void* z = std::memchr(payload.data() + i, 0, payload.size() - 3 - i);
    if (!z) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - payload.data());
    if (payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const std::uint8_t* nal = payload.data() + i + 3;
    const std::size_t avail = payload.size() - i - 3;
    if (begins_access_unit(codec, nal, avail) && au_has_vcl_) {
      if (skip_first) {
        skip_first = false;
      } else {
        const std::size_t k = i > cur && payload[i - 1] == 0 ? i - 1 : i;
        au_.insert(au_.end(), payload.begin() + static_cast<std::ptrdiff_t>(cur), payload.begin() + static_cast<std::ptrdiff_t>(k));
        cur = k;
        begin_access_unit(out, pts_given ? std::nullopt : ppts, pts_given ? std::nullopt : pdts);
        pts_given = true;
      }
    }
    if (is_vcl(codec, nal[0])) au_has_vcl_ = true;
    i += 2;
  }
  const std::size_t n = payload.size();
  const bool ends_in_start_code = n > 0 && (payload[n - 1] == 0 || (n >= 3 && payload[n - 3] == 0 && payload[n - 2] == 0 && payload[n - 1] == 1));
  if (!pts_given && !au_.empty() && ends_in_start_code) {
    // The frame the time stamp belongs to starts with the last bytes here.
    deferred_pts_ = ppts;
    deferred_dts_ = pdts;
    pts_given = true;
  }
  if (!pts_given) {
    // No frame starts here: the time stamps alone decide.
    const bool vcl = au_has_vcl_;
    if (au_.empty() || (pending_pts_ && pending_dts_)) {
      begin_access_unit(out, ppts, pdts);
    } else if (!pending_pts_) {
      pending_pts_ = ppts;
      pending_dts_ = pdts ? pdts : ppts;
    }
    au_has_vcl_ = vcl;
  }
  const std::size_t rest = payload.size() - cur;
  if (discarding_) {
    au_.clear();
  } else if (au_.size() + rest > kMaxAccessUnit) {
    // Nothing ends it (no start code, no marker): what it holds is given back, not kept growing.
    ++oversized_dropped_;
    // A device opens as many sessions as it likes over time: its address decides how often.
    if (oversized_lines().first(budget_.budget() ? budget_.source() : session_id_, "oversized access unit"))
      kLog.warn("Dropping a video access unit of session {} past {} bytes ({} dropped so far)", session_id_,
                kMaxAccessUnit, oversized_dropped_);
    drop_access_unit();
    if (!budget_.budget()) au_.reserve(256 * 1024);
  } else if (room_for(rest)) {
    au_.insert(au_.end(), payload.begin() + static_cast<std::ptrdiff_t>(cur), payload.end());
  }
  if (chunk_logs_ < kLogLimit) {
    kLog.debug("GB video PS chunk #{} pts={} dts={} pes={}B cum_es={}B", chunk_logs_, opt_text(ppts),
               opt_text(pdts), pes.payload.size(), au_.size());
    ++chunk_logs_;
  }
}

void PsSessionState::flush(std::vector<AVFrame>& out) {
  // The unit in assembly ends here (sent or dropped): at a full budget the sessions whose units
  // never end give way before one that ends them.
  budget_.unit_began();
  if (discarding_) {
    // The end of the access unit that was dropped: nothing of it goes out.
    au_.clear();
    discarding_ = false;
    pending_pts_.reset();
    pending_dts_.reset();
    au_has_vcl_ = false;
    return;
  }
  if (au_.empty()) return;
  const auto codec = pending_h265_ ? VideoCodec::H265 : VideoCodec::H264;
  const auto pts_ticks = pending_pts_.value_or(Ticks90k{0});
  const auto dts_ticks = pending_dts_.value_or(pts_ticks);
  const bool had_pts = pending_pts_.has_value();
  pending_pts_.reset();
  pending_dts_.reset();
  // The access unit's bytes move into a shared buffer; the NAL units are slices of it.
  Bytes raw(std::move(au_));
  au_ = {};
  au_has_vcl_ = false;
  // A session of the budget makes room as its next frame needs it; the others keep room for a
  // frame like this one.
  au_.reserve(budget_.budget() ? 64 * 1024 : std::max<std::size_t>(raw.size(), 64 * 1024));
  ostrivel::codec::NalFrame nf;
  auto split = ostrivel::codec::split_annexb_nalus(codec, raw, nf);
  if (!split) {
    if (split_fail_logs_ < kLogLimit) {
      ++split_fail_logs_;
      kLog.warn("GB video flush: Annex-B demux FAILED drop {}B codec={} hex[0..]={}", raw.size(),
                ostrivel::codec::to_string(codec), hex_prefix(raw, 48));
    } else {
      kLog.warn("video PES flush: Annex-B demux failed, dropping {} bytes (codec={})", raw.size(),
                ostrivel::codec::to_string(codec));
    }
    return;
  }
  if (nf.nal_units.empty()) {
    if (split_fail_logs_ < kLogLimit) {
      ++split_fail_logs_;
      kLog.warn("GB video flush: demux ok but nalus empty, drop {}B codec={} hex[0..]={}", raw.size(),
                ostrivel::codec::to_string(codec), hex_prefix(raw, 48));
    }
    return;
  }
  bool key_nalus = false;
  for (const auto& n : nf.nal_units)
    if (!n.empty() && is_key_nal(codec, n[0])) key_nalus = true;
  const bool key = key_nalus || nf.keyframe || annexb_scan_key(codec, raw);
  const auto type = key ? FrameType::IDR : FrameType::P;
  // Decoding never follows presentation.
  const Ticks90k safe_dts{std::min(pts_ticks.value, dts_ticks.value)};
  if (had_pts) {
    if (last_pts_ && pts_ticks.value > last_pts_->value && pts_ticks.value - last_pts_->value < 90000)
      frame_ticks_ = pts_ticks.value - last_pts_->value;
    last_pts_ = pts_ticks;
    last_dts_ = dts_ticks;
  }
  const auto pts = had_pts ? to_time(pts_ticks) : Duration{};
  const auto dts = had_pts ? to_time(safe_dts) : Duration{};
  if (flush_logs_ < kLogLimit) {
    kLog.debug("GB video flush #{} seq={} codec={} pts={} dts={} safe_dts={} raw_es={}B nalus={} key_nalus={} -> {}",
               flush_logs_, sequence_, ostrivel::codec::to_string(codec), pts_ticks.value, dts_ticks.value,
               safe_dts.value, raw.size(), nf.nal_units.size(), key_nalus, ostrivel::codec::to_string(type));
    ++flush_logs_;
  }
  ++video_frames_;
  if (key) {
    ++keyframes_;
    since_keyframe_ = 0;
    kLog.debug("GB28181 keyframe detected: session={} seq={} keyframes={} frames_total={} raw_es={}B codec={}",
               session_id_, sequence_, keyframes_, video_frames_, raw.size(), ostrivel::codec::to_string(codec));
  } else {
    ++since_keyframe_;
    if (video_frames_ % 120 == 0) {
      kLog.debug("GB28181 video summary: session={} frames_total={} keyframes={} since_last_keyframe={} codec={}",
                 session_id_, video_frames_, keyframes_, since_keyframe_, ostrivel::codec::to_string(codec));
    }
  }
  out.push_back(AVFrame::from_nalus(sequence_++, type, pts, dts, std::move(nf.nal_units), codec));
}

}  // namespace plugin_gb28181::rtp_handler
