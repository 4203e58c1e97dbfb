/*
 * Turns an MPEG transport stream, fed in chunks of any size, into timed video and audio frames.
 * TsDemuxer finds packet boundaries, learns the PMT's PID from the PAT and the elementary streams
 * from the PMT, and assembles one PES per PID; payload of PIDs not yet listed is ignored.
 * TsReceiver sits on top, takes each PES apart by stream type and puts its time on a scale shared
 * by audio and video. Sinks are called synchronously from within feed() and flush(). A stream
 * should end with flush(), since a PES without a declared length otherwise waits for its
 * successor.
 */
#include "codec/ts_demux.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/ts_mux.hpp"

namespace ostrivel::codec::ts {
namespace {

const Logger log{"ostrivel::codec::ts"};
// Timestamps have 33 bits at 90 kHz, so they start over after about 26.5 hours.
constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Chunks may cut packets anywhere. Leftover bytes are kept in carry_ and put in front of the next
// chunk: with 188-byte packets, 400 bytes in step give two packets and leave 24.
void TsDemuxer::feed(std::span<const std::uint8_t> data, const Sink& sink) {
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> b = data;
  if (!carry_.empty()) {
    joined.reserve(carry_.size() + data.size());
    joined.insert(joined.end(), carry_.begin(), carry_.end());
    joined.insert(joined.end(), data.begin(), data.end());
    carry_.clear();
    b = joined;
  }
  std::size_t pos = 0;
  const std::size_t n = b.size();
  bool lost = false;
  while (n - pos >= kPacketSize) {
    // A sync byte counts when the next packet starts with one too (as far as the data reaches).
    if (b[pos] != 0x47 || (n - pos > kPacketSize && b[pos + kPacketSize] != 0x47)) {
      // Out of step: the next sync byte that is followed by another one a packet later.
      if (!lost) ++resyncs_;
      lost = true;
      ++pos;
      while (pos < n && !(b[pos] == 0x47 && (n - pos <= kPacketSize || b[pos + kPacketSize] == 0x47))) ++pos;
      continue;
    }
    lost = false;
    packet(b.data() + pos, sink);
    pos += kPacketSize;
  }
  carry_.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
}

void TsDemuxer::flush(const Sink& sink) {
  for (auto& [pid, a] : pes_) {
    if (a.active) finish(pid, a, sink);
  }
}

void TsDemuxer::packet(const std::uint8_t* p, const Sink& sink) {
  if (p[1] & 0x80) return;  // transport_error_indicator
  const bool unit_start = (p[1] & 0x40) != 0;
  const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const std::uint8_t afc = (p[3] >> 4) & 3;
  const std::uint8_t cc = p[3] & 0x0F;
  std::size_t off = 4;
  bool discontinuity = false;
  if (afc & 2) {
    const std::size_t afl = p[4];
    if (afl > 0) discontinuity = (p[5] & 0x80) != 0;
    off += 1 + afl;
    if (off > kPacketSize) return;
  }
  if (!(afc & 1)) return;
  std::span<const std::uint8_t> payload(p + off, kPacketSize - off);
  if (pid == 0 || (pmt_pid_ && pid == *pmt_pid_)) {
    section(pid, payload, unit_start);
    return;
  }
  auto st = streams_.find(pid);
  if (st == streams_.end()) return;
  Assembly& a = pes_[pid];
  // The counter has four bits, so 15 is followed by 0. A gap spoils only the PES being assembled;
  // if this same packet starts a new one, broken is cleared again below. An announced
  // discontinuity skips both checks.
  if (a.cc && !discontinuity) {
    if (cc == *a.cc) return;  // a repeated packet
    if (((*a.cc + 1) & 0x0F) != cc) {
      ++discontinuities_;
      a.broken = true;
    }
  }
  a.cc = cc;
  if (unit_start) {
    if (a.active) finish(pid, a, sink);
    a.buf.assign(payload.begin(), payload.end());
    a.active = true;
    a.broken = false;
    a.expected = 0;
    if (a.buf.size() >= 6 && a.buf[0] == 0 && a.buf[1] == 0 && a.buf[2] == 1) {
      // The length field counts the bytes after itself, hence the 6: a value of 256 means 262
      // bytes in all. Zero means undeclared, and the PES then ends at the next unit start or at
      // flush().
      const std::size_t len = (std::size_t{a.buf[4]} << 8) | a.buf[5];
      if (len > 0) a.expected = len + 6;
    }
  } else {
    if (!a.active || a.broken) return;
    a.buf.insert(a.buf.end(), payload.begin(), payload.end());
  }
  if (a.buf.size() > max_pes_) {
    ++oversized_;
    log.warn("MPEG-TS: dropping a PES of PID {} larger than {} bytes", pid, max_pes_);
    a.active = false;
    a.buf.clear();
    a.buf.shrink_to_fit();
    return;
  }
  if (a.expected && a.buf.size() >= a.expected) finish(pid, a, sink);
}

void TsDemuxer::section(std::uint16_t pid, std::span<const std::uint8_t> payload, bool unit_start) {
  // Tables of this system fit in one packet; a section continued over several packets is skipped.
  if (!unit_start || payload.empty()) return;
  const std::size_t start = 1 + std::size_t{payload[0]};
  if (start + 3 > payload.size()) return;
  const std::uint8_t table = payload[start];
  const std::size_t section_length = (static_cast<std::size_t>(payload[start + 1] & 0x0F) << 8) | payload[start + 2];
  const std::size_t end = start + 3 + section_length;
  // section_length includes the CRC: five header bytes plus four is the minimum. Running the CRC
  // over the section together with its stored checksum gives 0 when the section is intact.
  if (end > payload.size() || section_length < 9) return;
  if (crc32_mpeg2(payload.subspan(start, end - start)) != 0) return;
  const std::size_t body_end = end - 4;
  if (pid == 0 && table == 0x00) {
    for (std::size_t i = start + 8; i + 4 <= body_end; i += 4) {
      const std::uint16_t program = static_cast<std::uint16_t>((payload[i] << 8) | payload[i + 1]);
      const std::uint16_t pmt = static_cast<std::uint16_t>(((payload[i + 2] & 0x1F) << 8) | payload[i + 3]);
      // Program 0 points at network information, not at a PMT. The first real program wins.
      if (program != 0) {
        pmt_pid_ = pmt;
        break;
      }
    }
    return;
  }
  if (table != 0x02 || section_length < 13) return;
  const std::size_t info_len = (static_cast<std::size_t>(payload[start + 10] & 0x0F) << 8) | payload[start + 11];
  std::size_t pos = start + 12 + info_len;
  std::map<std::uint16_t, std::uint8_t> streams;
  while (pos + 5 <= body_end) {
    const std::uint8_t type = payload[pos];
    const std::uint16_t epid = static_cast<std::uint16_t>(((payload[pos + 1] & 0x1F) << 8) | payload[pos + 2]);
    const std::size_t es_len = (static_cast<std::size_t>(payload[pos + 3] & 0x0F) << 8) | payload[pos + 4];
    streams[epid] = type;
    pos += 5 + es_len;
  }
  // Streams that left the table lose their unfinished PES; those that stay keep counter and
  // buffer, since the PMT repeats while data is flowing.
  for (auto it = pes_.begin(); it != pes_.end();) {
    if (!streams.count(it->first)) it = pes_.erase(it);
    else ++it;
  }
  streams_ = std::move(streams);
}

// Picks the 33-bit period that lands nearest the previous timestamp. If that was 2^33 - 100 and
// raw is 50, staying in period 0 is almost a full cycle away, while 2^33 + 50 is only 150 away and
// wins. A slightly older value can step back across the boundary the same way. All PIDs share
// last_ts_.
std::uint64_t TsDemuxer::unwrap(std::uint64_t raw) {
  raw &= kWrap - 1;
  if (!last_ts_) {
    last_ts_ = raw;
    return raw;
  }
  const std::uint64_t epoch = *last_ts_ / kWrap;
  std::uint64_t best = epoch * kWrap + raw;
  for (std::uint64_t e : {epoch + 1, epoch > 0 ? epoch - 1 : epoch}) {
    const std::uint64_t c = e * kWrap + raw;
    if (distance(c, *last_ts_) < distance(best, *last_ts_)) best = c;
  }
  last_ts_ = best;
  return best;
}

void TsDemuxer::finish(std::uint16_t pid, Assembly& a, const Sink& sink) {
  // active, buf and expected are reset before any early return, so the assembly is ready for the
  // next unit whatever happens to this one.
  a.active = false;
  std::vector<std::uint8_t> buf = std::move(a.buf);
  a.buf.clear();
  const std::size_t expected = a.expected;
  a.expected = 0;
  if (a.broken) return;
  if (buf.size() < 9 || buf[0] != 0 || buf[1] != 0 || buf[2] != 1) return;
  const std::uint8_t flags = buf[7];
  const std::size_t head = 9 + std::size_t{buf[8]};
  if (head > buf.size()) return;
  PesPacket out;
  out.pid = pid;
  auto st = streams_.find(pid);
  out.stream_type = st == streams_.end() ? 0 : st->second;
  if ((flags & 0x80) && buf[8] >= 5) out.pts = unwrap(parse_pes_timestamp(std::span<const std::uint8_t, 5>(buf.data() + 9, 5)));
  if ((flags & 0xC0) == 0xC0 && buf[8] >= 10)
    out.dts = unwrap(parse_pes_timestamp(std::span<const std::uint8_t, 5>(buf.data() + 14, 5)));
  // Cuts off anything after the declared length; a PES that ended early is simply shorter.
  const std::size_t end = expected ? std::min(expected, buf.size()) : buf.size();
  Bytes whole(std::move(buf));
  out.data = whole.slice(head, end);
  sink(std::move(out));
}

Duration TsReceiver::relative(std::uint64_t t90) const {
  const std::uint64_t o = origin_.value_or(t90);
  if (t90 <= o) return {};
  // Converts 90 kHz ticks to microseconds: 3000 becomes 33333. Multiplying first keeps the
  // precision.
  return Duration::from_micros((t90 - o) * 100 / 9);
}

void TsReceiver::feed(std::span<const std::uint8_t> data, const VideoSink& on_video, const AudioSink& on_audio) {
  demux_.feed(data, [&](PesPacket&& p) { pes(std::move(p), on_video, on_audio); });
}

void TsReceiver::flush(const VideoSink& on_video, const AudioSink& on_audio) {
  demux_.flush([&](PesPacket&& p) { pes(std::move(p), on_video, on_audio); });
}

void TsReceiver::pes(PesPacket&& p, const VideoSink& on_video, const AudioSink& on_audio) {
  if (!p.pts) return;
  const std::uint64_t dts = p.dts.value_or(*p.pts);
  // Set once, by the first timed PES of any listed stream, so audio and video keep their offset to
  // each other.
  if (!origin_) origin_ = std::min(dts, *p.pts);
  switch (p.stream_type) {
    case kStreamTypeH264:
    case kStreamTypeH265: {
      const VideoCodec codec = p.stream_type == kStreamTypeH265 ? VideoCodec::H265 : VideoCodec::H264;
      TsVideoFrame f;
      f.codec = codec;
      f.pts = relative(*p.pts);
      f.dts = relative(dts);
      VideoParameterSets before = params_;
      for (auto& u : scan_annexb_units(p.data)) {
        if (u.empty() || is_access_unit_delimiter(codec, u[0])) continue;
        const std::uint8_t h = u[0];
        if (codec == VideoCodec::H265) {
          const auto t = h265_nal_type(h);
          if (is_h265_irap_type(t)) f.keyframe = true;
          if (t == 32) params_.vps = u;
          else if (t == 33) params_.sps = u;
          else if (t == 34) params_.pps = u;
        } else {
          const auto t = h264_nal_type(h);
          if (t == 5) f.keyframe = true;
          if (t == 7) params_.sps = u;
          else if (t == 8) params_.pps = u;
        }
        f.units.push_back(std::move(u));
      }
      if (f.units.empty()) return;
      // params_ outlives the frame, so one that carries no parameter sets of its own still gets
      // the latest ones.
      f.params = params_;
      f.params_changed = !(before == params_);
      on_video(std::move(f));
      return;
    }
    case kStreamTypeAdtsAac: {
      auto frames = split_adts(p.data);
      // One PES can hold several AAC frames under one PTS, so later ones are spaced by 1024
      // samples: 1920 ticks at 48000, 2089 at 44100 after truncation. Starting again from the PTS
      // of each PES keeps that error from adding up.
      std::uint64_t t = *p.pts;
      for (auto& a : frames) {
        TsAudioFrame f;
        f.codec = AudioCodec::AAC;
        f.pts = relative(t);
        f.data = std::move(a.raw);
        f.config_changed = !aac_ || !(*aac_ == a.config);
        aac_ = a.config;
        f.config = aac_;
        const std::uint32_t rate = a.config.sample_rate();
        if (rate > 0) t += 1024ull * 90000 / rate;
        on_audio(std::move(f));
      }
      return;
    }
    case 0x03:
    case 0x04:
    case kStreamTypePcma:
    case kStreamTypePcmu: {
      TsAudioFrame f;
      f.codec = p.stream_type == kStreamTypePcma ? AudioCodec::PCMA
                : p.stream_type == kStreamTypePcmu ? AudioCodec::PCMU
                                                   : AudioCodec::MP3;
      f.pts = relative(*p.pts);
      f.data = std::move(p.data);
      if (!f.data.empty()) on_audio(std::move(f));
      return;
    }
    default:
      return;
  }
}

}  // namespace ostrivel::codec::ts
