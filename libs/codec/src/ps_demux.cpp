/*
 * Turns an MPEG program stream, fed in pieces, into a list of packets. feed appends to buf_ and
 * walks it from head_: step looks at the start code and hands over to the parser for that packet,
 * which consumes it by moving pos, or asks for more data and leaves pos alone. A PES packet of
 * length 0 has no stated end, so unbounded_ remembers its stream id and later feeds carry it on
 * until a system start code turns up. Payloads are copied out, so buf_ can be compacted after each
 * feed.
 */
#include "codec/ps_demux.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"

namespace ostrivel::codec::ps {

namespace {

const ostrivel::Logger kLog{"codec::ps::demuxer"};

using Clock = std::chrono::steady_clock;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

Ticks90k timestamp(const std::uint8_t* p) {
  const std::uint64_t v = (static_cast<std::uint64_t>((p[0] >> 1) & 0x07) << 30) |
                          (static_cast<std::uint64_t>(p[1]) << 22) | (static_cast<std::uint64_t>(p[2] >> 1) << 15) |
                          (static_cast<std::uint64_t>(p[3]) << 7) | (p[4] >> 1);
  return Ticks90k{v};
}

// PES stream ids that carry no optional header.
bool has_no_pes_header(std::uint8_t id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 ||
         id == 0xFF;
}

// The first 00 00 01 at or after `from` whose whole prefix lies before `end`; end when none.
std::size_t find_prefix(const std::uint8_t* b, std::size_t from, std::size_t end) {
  if (end < 3) return end;
  for (std::size_t i = from; i + 2 < end;) {
    const void* z = std::memchr(b + i, 0, end - 2 - i);
    if (!z) return end;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b);
    if (b[i + 1] == 0 && b[i + 2] == 1) return i;
    ++i;
  }
  return end;
}

// The first system start code (00 00 01 and a byte of 0xB9 or more) at or after `from`, fully
// buffered; end when none. Start codes of NAL units inside video (00 00 01 with a byte below
// 0xB9 after it) do not end a packet.
std::size_t find_system_start(const std::uint8_t* b, std::size_t from, std::size_t end) {
  std::size_t i = from;
  while (true) {
    i = find_prefix(b, i, end);
    // A prefix whose fourth byte isn't buffered yet counts as not found: without that byte, a
    // packet end can't be told from a NAL unit inside the video.
    if (i + 3 >= end) return end;
    if (b[i + 3] >= 0xB9) return i;
    ++i;
  }
}

// The first call passes; later ones pass only once gap has gone by since the last that passed.
// Refused calls leave last alone, so a steady stream of errors still gets logged now and then.
bool due(std::optional<Clock::time_point>& last, std::chrono::seconds gap) {
  const auto now = Clock::now();
  if (last && now - *last < gap) return false;
  last = now;
  return true;
}

}  // namespace

PsStreamType stream_type_from_byte(std::uint8_t b) {
  switch (b) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x0F: case 0x1B: case 0x24: case 0x90:
    case 0x91:
      return static_cast<PsStreamType>(b);
    default:
      return PsStreamType::Unknown;
  }
}

std::string_view to_string(PsStreamType t) {
  switch (t) {
    case PsStreamType::Mpeg1Video: return "Mpeg1Video";
    case PsStreamType::Mpeg2Video: return "Mpeg2Video";
    case PsStreamType::Mpeg1Audio: return "Mpeg1Audio";
    case PsStreamType::Mpeg2Audio: return "Mpeg2Audio";
    case PsStreamType::PrivateSection: return "PrivateSection";
    case PsStreamType::PesPrivateData: return "PesPrivateData";
    case PsStreamType::Aac: return "Aac";
    case PsStreamType::H264: return "H264";
    case PsStreamType::H265: return "H265";
    case PsStreamType::G711A: return "G711A";
    case PsStreamType::G711U: return "G711U";
    case PsStreamType::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(PsPacketKind k) {
  switch (k) {
    case PsPacketKind::PackHeader: return "PackHeader";
    case PsPacketKind::SystemHeader: return "SystemHeader";
    case PsPacketKind::ProgramStreamMap: return "ProgramStreamMap";
    case PsPacketKind::VideoPes: return "VideoPes";
    case PsPacketKind::AudioPes: return "AudioPes";
    case PsPacketKind::PrivateStream1: return "PrivateStream1";
    case PsPacketKind::Padding: return "Padding";
    case PsPacketKind::ProgramEnd: return "ProgramEnd";
    case PsPacketKind::Unknown: break;
  }
  return "Unknown";
}

PsDemuxer::PsDemuxer() { buf_.reserve(64 * 1024); }

void PsDemuxer::discard_buffered() {
  // The storage goes too: room is made again when the next bytes come.
  std::vector<std::uint8_t>().swap(buf_);
  head_ = 0;
  unbounded_.reset();
}

std::vector<PsPacket> PsDemuxer::feed(std::span<const std::uint8_t> data, bool frame_end) {
  std::vector<PsPacket> out;
  frame_end_ = frame_end;
  buf_.insert(buf_.end(), data.begin(), data.end());
  if (buffered() > kBufferLimit) {
    // The oldest bytes go, by moving head_. The cut may land inside a packet, and step then
    // searches for the next start code.
    const std::size_t drop = buffered() - kBufferLimit;
    head_ += drop;
    // What was dropped may have held the end of an unbounded packet.
    unbounded_.reset();
    if (due(last_overflow_log_, std::chrono::seconds(2)))
      kLog.warn("PS demuxer buffer exceeded limit, dropped {} bytes (remain={})", drop, kBufferLimit);
  }

  std::size_t pos = head_;
  std::size_t errors = 0, steps = 0;
  const char* first_error = nullptr;
  if (buffered() > 3) {
    // step reads four bytes without checking, so the loop needs that many. kStepsPerFeed bounds
    // the work of one call; what is left stays buffered for the next.
    while (buf_.size() - pos >= 4 && steps < kStepsPerFeed) {
      ++steps;
      // An open unbounded packet comes before step: the bytes at pos are its payload and would be
      // misread as the start of a packet.
      if (unbounded_) {
        continue_unbounded(out, pos, frame_end);
        if (unbounded_) break;  // its end has not arrived yet
        continue;
      }
      const std::size_t before = pos;
      const char* err = nullptr;
      const Step r = step(out, pos, err);
      if (r == Step::NeedMore) break;
      if (r == Step::Error) {
        ++errors;
        if (!first_error) first_error = err;
        pos = (pos + 4 >= buf_.size()) ? buf_.size() : resync_from(pos);
        continue;
      }
      if (pos == before) {
        ++pos;
        kLog.warn("PS demuxer made no progress on parse result, forcing resync advance");
      }
    }
    if (errors > 0 && due(last_error_log_, std::chrono::seconds(1))) {
      kLog.warn("PS demuxer parse errors in one feed: count={}, first_error={}", errors,
                first_error ? fmt::format("Parse error: {}", first_error) : std::string("unknown"));
    }
    if (steps >= kStepsPerFeed && buf_.size() - pos >= 4 && due(last_step_log_, std::chrono::seconds(2))) {
      kLog.warn("PS demuxer parse step limit reached in one feed call, deferring remaining data (buffer_len={})",
                buf_.size() - head_);
    }
  }

  // Compaction moves the tail only when the consumed front is large, so that a packet waiting
  // for its rest is not copied on every feed.
  head_ = pos;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= 64 * 1024 || head_ * 2 >= buf_.size()) {
    // When the second test holds, no more bytes move than were consumed: of 100 bytes with head_
    // at 60, 40 move.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return out;
}

std::size_t PsDemuxer::resync_from(std::size_t pos) const {
  const std::size_t end = buf_.size();
  const std::size_t next = find_prefix(buf_.data(), pos + 1, end);
  if (next < end) return next;
  // No prefix found: the last two bytes may be the 00 00 of one cut off by the feed, so they stay.
  // max keeps pos going forward even when fewer are left.
  return std::max(pos + 1, end >= 2 ? end - 2 : 0);
}

// Needs at least four bytes at pos. Done means a packet was pushed and pos moved on. NeedMore
// changes neither, so the same packet is parsed again from its start on the next feed. Error sets
// the text and leaves moving pos to feed.
PsDemuxer::Step PsDemuxer::step(std::vector<PsPacket>& out, std::size_t& pos, const char*& error) {
  const std::uint8_t* b = buf_.data() + pos;
  if (b[0] == 0 && b[1] == 0 && b[2] == 1) {
    switch (b[3]) {
      case 0xB9: {
        PsPacket p;
        p.kind = PsPacketKind::ProgramEnd;
        out.push_back(std::move(p));
        pos += 4;
        return Step::Done;
      }
      case 0xBA: return parse_pack(out, pos, error);
      case 0xBB: return parse_system(out, pos);
      case 0xBC: return parse_psm(out, pos);
      case 0xBE: {
        if (buf_.size() - pos < 6) return Step::NeedMore;
        const std::size_t total = std::size_t{be16(b + 4)} + 6;
        if (buf_.size() - pos < total) return Step::NeedMore;
        PsPacket p;
        p.kind = PsPacketKind::Padding;
        out.push_back(std::move(p));
        pos += total;
        return Step::Done;
      }
      default: return parse_pes(out, pos);
    }
  }
  // Not a start code: skip to the next one, keeping two bytes that may begin one.
  const std::size_t end = buf_.size();
  if (end - pos == 4) {
    pos = end;
  } else {
    const std::size_t next = find_prefix(buf_.data(), pos + 1, end);
    pos = next < end ? next : std::max(pos + 1, end - 2);
  }
  out.push_back(PsPacket{});
  return Step::Done;
}

PsDemuxer::Step PsDemuxer::parse_pack(std::vector<PsPacket>& out, std::size_t& pos, const char*& error) {
  if (buf_.size() - pos < 14) return Step::NeedMore;
  const std::uint8_t* b = buf_.data() + pos;
  std::size_t len;
  bool mpeg2;
  // The top bits of byte 4 tell the versions apart: 01 is MPEG-2, 0010 is MPEG-1. MPEG-2 adds up
  // to 7 stuffing bytes, counted in the low three bits of byte 13: FB gives 14 + 3 = 17. The check
  // above waits for 14 bytes in both cases, so byte 13 can be read.
  if ((b[4] >> 6) == 0x01) {
    len = 14 + (b[13] & 0x07);
    mpeg2 = true;
  } else if ((b[4] >> 4) == 0x02) {
    len = 12;
    mpeg2 = false;
  } else {
    error = "Invalid MPEG version";
    return Step::Error;
  }
  if (buf_.size() - pos < len) return Step::NeedMore;
  PsPacket p;
  p.kind = PsPacketKind::PackHeader;
  p.mpeg2 = mpeg2;
  out.push_back(std::move(p));
  pos += len;
  return Step::Done;
}

PsDemuxer::Step PsDemuxer::parse_system(std::vector<PsPacket>& out, std::size_t& pos) {
  if (buf_.size() - pos < 12) return Step::NeedMore;
  const std::uint8_t* b = buf_.data() + pos;
  const std::size_t hl = be16(b + 4);
  const std::size_t total = hl + 6;
  if (buf_.size() - pos < total) return Step::NeedMore;
  SystemHeader sh;
  if (hl > 5) {
    sh.rate_bound = (static_cast<std::uint32_t>(b[6] & 0x7F) << 15) | (static_cast<std::uint32_t>(b[7]) << 7) | (b[8] >> 1);
    sh.audio_bound = b[9] >> 2;
    sh.video_bound = b[10] & 0x1F;
  }
  // Six fixed bytes follow the length, so 9 is the least that holds one 3-byte stream entry. A
  // byte without its top bit set is no stream id and ends the list. Entry E0 E0 E8 gives scale
  // true and size_bound 232; the size is stored unscaled.
  if (hl >= 9) {
    for (std::size_t off = 12; off + 3 <= total && (b[off] & 0x80); off += 3) {
      SystemHeaderStream s;
      s.stream_id = b[off];
      s.buffer_bound_scale = (b[off + 1] & 0x20) != 0;
      s.size_bound = static_cast<std::uint16_t>(((b[off + 1] & 0x1F) << 8) | b[off + 2]);
      sh.streams.push_back(s);
    }
  }
  PsPacket p;
  p.kind = PsPacketKind::SystemHeader;
  p.system = std::move(sh);
  out.push_back(std::move(p));
  pos += total;
  return Step::Done;
}

PsDemuxer::Step PsDemuxer::parse_psm(std::vector<PsPacket>& out, std::size_t& pos) {
  if (buf_.size() - pos < 16) return Step::NeedMore;
  const std::uint8_t* b = buf_.data() + pos;
  const std::size_t map_len = be16(b + 4);
  const std::size_t total = map_len + 6;
  if (buf_.size() - pos < total) return Step::NeedMore;
  ProgramStreamMap m;
  if (map_len > 5) {
    m.current_next_indicator = (b[6] & 0x80) != 0;
    m.version = b[6] & 0x1F;
    m.program_stream_info_length = be16(b + 8);
    const std::size_t info = m.program_stream_info_length;
    // The second length field sits behind the info bytes, so it is read only if it lies inside the
    // map.
    if (info + 6 <= map_len) {
      m.elementary_stream_map_length = be16(b + 10 + info);
      // Entries end where their length field says, or at the map's end if that comes first. With
      // map_len 18, no info and 8 bytes of entries, the end is 6 + min(18, 14) = 20, and entries
      // sit at 12 and 16.
      const std::size_t region_end = 6 + std::min(map_len, info + 6 + m.elementary_stream_map_length);
      for (std::size_t off = 12 + info; off + 4 <= region_end;) {
        PsmEntry e;
        e.stream_type = stream_type_from_byte(b[off]);
        e.elementary_stream_id = b[off + 1];
        e.elementary_stream_info_length = be16(b + off + 2);
        // E0 to EF are video ids, C0 to DF audio. These two members outlast the call, and with
        // several entries of a kind the last one sets the type.
        if ((e.elementary_stream_id & 0xF0) == 0xE0) video_type_ = e.stream_type;
        if ((e.elementary_stream_id & 0xE0) == 0xC0) audio_type_ = e.stream_type;
        m.entries.push_back(e);
        off += 4 + std::size_t{e.elementary_stream_info_length};
      }
    }
  }
  PsPacket p;
  p.kind = PsPacketKind::ProgramStreamMap;
  p.psm = std::move(m);
  out.push_back(std::move(p));
  pos += total;
  return Step::Done;
}

// from and to are offsets into buf_, not into the packet. An empty range still pushes a packet for
// the known kinds, so its time stamps aren't lost.
void PsDemuxer::emit_pes(std::vector<PsPacket>& out, std::uint8_t stream_id, std::optional<Ticks90k> pts,
                         std::optional<Ticks90k> dts, std::size_t from, std::size_t to) const {
  PsPacket p;
  if (stream_id >= 0xE0 && stream_id <= 0xEF) {
    p.kind = PsPacketKind::VideoPes;
  } else if (stream_id >= 0xC0 && stream_id <= 0xDF) {
    p.kind = PsPacketKind::AudioPes;
  } else if (stream_id == 0xBD) {
    p.kind = PsPacketKind::PrivateStream1;
  } else {
    out.push_back(std::move(p));  // Unknown: the payload is not kept
    return;
  }
  p.pes.stream_id = stream_id;
  p.pes.pts = pts;
  p.pes.dts = dts;
  if (to > from) p.pes.payload = Bytes::copy_from(buf_.data() + from, to - from);
  out.push_back(std::move(p));
}

PsDemuxer::Step PsDemuxer::parse_pes(std::vector<PsPacket>& out, std::size_t& pos) {
  const std::size_t end = buf_.size();
  if (end - pos < 6) return Step::NeedMore;
  const std::uint8_t* b = buf_.data() + pos;
  const std::uint8_t sid = b[3];
  const std::size_t len = be16(b + 4);
  const bool bounded = len > 0;
  const std::size_t total = len + 6;
  if (bounded && end - pos < total) return Step::NeedMore;
  const bool header = !has_no_pes_header(sid) && (!bounded || len >= 3);

  std::optional<Ticks90k> pts, dts;
  std::size_t payload_at = 6;
  if (header) {
    if (end - pos < 9) return Step::NeedMore;
    const std::size_t hdl = b[8];
    const std::size_t hdr_end = 9 + hdl;
    // A bounded packet holds its header inside its own length; an unbounded one needs it all.
    const std::size_t limit = bounded ? total : hdr_end;
    if (!bounded && end - pos < hdr_end) return Step::NeedMore;
    // A PTS fills bytes 9 to 13 and a DTS bytes 14 to 18. Each must fit both the header length and
    // limit, so a short packet isn't read past its end. Without a DTS of its own, dts equals pts.
    if ((b[7] & 0x80) && hdl >= 5 && 14 <= limit) {
      pts = timestamp(b + 9);
      dts = pts;
      if (b[7] >= 0xC0 && hdl >= 10 && 19 <= limit) dts = timestamp(b + 14);
    }
    // A header length beyond the packet gives an empty payload. With len 20 and hdl 5, total is 26
    // and the payload is bytes 14 to 25.
    payload_at = std::min(hdr_end, limit);
  }

  if (bounded) {
    emit_pes(out, sid, pts, dts, pos + payload_at, pos + total);
    pos += total;
    return Step::Done;
  }

  // Unbounded: the payload runs to the next system start code, which may come in a later feed.
  const std::size_t from = pos + payload_at;
  const std::size_t stop = find_system_start(buf_.data(), from, end);
  if (stop < end) {
    emit_pes(out, sid, pts, dts, from, stop);
    pos = stop;
    return Step::Done;
  }
  // Three bytes stay buffered: they may begin the start code that ends the packet.
  const std::size_t keep_from = end >= 3 ? end - 3 : end;
  if (keep_from <= from) return Step::NeedMore;  // nothing to hand on yet: the time stamps wait with it
  // This first piece carries the time stamps; continue_unbounded sends the rest with none. For a
  // 14-byte header and 100 buffered bytes, 83 go out and 3 wait.
  emit_pes(out, sid, pts, dts, from, keep_from);
  unbounded_ = sid;
  pos = keep_from;
  // The first piece holds back three bytes whatever they are; at a frame end they go out now
  // unless they may begin a start code.
  if (frame_end_) continue_unbounded(out, pos, true);
  return Step::Done;
}

// Call only while unbounded_ is set, since its value is read without a check. It is cleared here
// only when a system start code is found, so after a frame end the packet stays open and the next
// feed goes on with it.
void PsDemuxer::continue_unbounded(std::vector<PsPacket>& out, std::size_t& pos, bool frame_end) {
  const std::size_t end = buf_.size();
  const std::size_t stop = find_system_start(buf_.data(), pos, end);
  const std::uint8_t sid = *unbounded_;
  if (stop < end) {
    if (stop > pos) emit_pes(out, sid, std::nullopt, std::nullopt, pos, stop);
    pos = stop;
    unbounded_.reset();
    return;
  }
  std::size_t keep_from = end >= pos + 3 ? end - 3 : pos;
  if (frame_end) {
    // At a frame end only what may begin a start code (00, 00 00, 00 00 01) waits.
    const std::uint8_t* b = buf_.data();
    // For a tail of 41 9A 00, one byte waits at a frame end, against three otherwise.
    std::size_t keep = 0;
    if (end - pos >= 3 && b[end - 3] == 0 && b[end - 2] == 0 && b[end - 1] == 1) keep = 3;
    else if (end - pos >= 2 && b[end - 2] == 0 && b[end - 1] == 0) keep = 2;
    else if (end - pos >= 1 && b[end - 1] == 0) keep = 1;
    keep_from = end - keep;
  }
  if (keep_from > pos) emit_pes(out, sid, std::nullopt, std::nullopt, pos, keep_from);
  pos = keep_from;
}

}  // namespace ostrivel::codec::ps
