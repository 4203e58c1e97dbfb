/*
 * Holds media frames and converts their payload on demand between a list of NAL units,
 * length-prefixed AVCC and Annex B. A payload starts with one form in its cache; the others are
 * derived on first request, by way of the unit list, and then kept. The keyframe test and the FLV
 * tag bodies build on these conversions and are cached too, so const methods do change the
 * object's caches. Frames without a filled payload cache fall back to their plain data.
 */
#include "codec/frame.hpp"

#include <cstring>

#include "codec/nal.hpp"

namespace ostrivel::codec {

std::string_view to_string(FrameType v) noexcept {
  switch (v) {
    case FrameType::IDR: return "IDR";
    case FrameType::I: return "I";
    case FrameType::P: return "P";
    case FrameType::B: return "B";
    case FrameType::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(MediaKind v) noexcept { return v == MediaKind::Video ? "Video" : "Audio"; }

std::string_view to_string(VideoCodec v) noexcept {
  switch (v) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::AV1: return "AV1";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(AudioCodec v) noexcept {
  switch (v) {
    case AudioCodec::AAC: return "AAC";
    case AudioCodec::Opus: return "Opus";
    case AudioCodec::PCMA: return "PCMA";
    case AudioCodec::PCMU: return "PCMU";
    case AudioCodec::G711: return "G711";
    case AudioCodec::MP3: return "MP3";
    case AudioCodec::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(PayloadFormat v) noexcept {
  switch (v) {
    case PayloadFormat::Raw: return "Raw";
    case PayloadFormat::NalUnits: return "NalUnits";
    case PayloadFormat::Avcc: return "Avcc";
    case PayloadFormat::AnnexB: return "AnnexB";
  }
  return "Raw";
}

// ---- payload ----

FramePayload FramePayload::from_nal_units(NalUnitList units, VideoCodec codec) {
  FramePayload p;
  // The given units fill the cache directly, so nal_units returns them without any parsing.
  p.nal_cache = OnceCell<NalUnitList>(std::move(units));
  p.codec = codec;
  p.format = PayloadFormat::NalUnits;
  return p;
}

FramePayload FramePayload::from_avcc(Bytes data, VideoCodec codec) {
  FramePayload p;
  p.avcc_cache = OnceCell<Bytes>(std::move(data));
  p.codec = codec;
  p.format = PayloadFormat::Avcc;
  return p;
}

FramePayload FramePayload::from_annexb(Bytes data, VideoCodec codec) {
  FramePayload p;
  p.annexb_cache = OnceCell<Bytes>(std::move(data));
  p.codec = codec;
  p.format = PayloadFormat::AnnexB;
  return p;
}

// No cache is filled here, which makes payload_size and flv_video_tag_body work from the frame's
// data instead.
FramePayload FramePayload::raw() { return FramePayload{}; }

const NalUnitList* FramePayload::nal_units() const {
  if (const auto* v = nal_cache.get()) return v;
  const Bytes* src = nullptr;
  bool avcc = false;
  if (format == PayloadFormat::Avcc) {
    src = avcc_cache.get();
    avcc = true;
  } else if (format == PayloadFormat::AnnexB) {
    src = annexb_cache.get();
  }
  // Without a source form there is nothing to split. Callers have to expect null here, and the
  // conversions below pass it on.
  if (!src) return nullptr;
  return nal_cache.get_or_fill([&]() -> std::optional<NalUnitList> {
    NalFrame f;
    auto r = avcc ? split_avcc_nalus(codec, *src, f) : split_annexb_nalus(codec, *src, f);
    if (!r) return std::nullopt;
    return std::move(f.nal_units);
  });
}

namespace {

// Joins the units, each preceded by a 4-byte length (AVCC) or a start code.
std::optional<Bytes> mux(const NalUnitList* units, bool annexb) {
  if (!units || units->empty()) return std::nullopt;
  std::size_t total = 0;
  // Four bytes per unit is exact for AVCC and an upper bound for Annex B, where units after the
  // first get a 3-byte start code.
  for (const Bytes& u : *units) total += u.size() + 4;
  std::vector<std::uint8_t> out(total);
  std::uint8_t* w = out.data();
  bool first = true;
  for (const Bytes& u : *units) {
    const std::size_t n = u.size();
    if (annexb) {
      if (first) *w++ = 0;
      *w++ = 0;
      *w++ = 0;
      *w++ = 1;
    } else {
      *w++ = static_cast<std::uint8_t>(n >> 24);
      *w++ = static_cast<std::uint8_t>(n >> 16);
      *w++ = static_cast<std::uint8_t>(n >> 8);
      *w++ = static_cast<std::uint8_t>(n);
    }
    // The guard keeps memcpy away from the pointer of an empty unit, which need not be valid.
    if (n) std::memcpy(w, u.data(), n);
    w += n;
    first = false;
  }
  // Cuts the unused tail. Units of 10 and 20 bytes reserve 38; AVCC fills all of it, Annex B
  // writes 4 + 10 + 3 + 20 = 37.
  out.resize(static_cast<std::size_t>(w - out.data()));
  return Bytes(std::move(out));
}

}  // namespace

const Bytes* FramePayload::to_avcc() const {
  if (const auto* v = avcc_cache.get()) return v;
  const NalUnitList* units = nal_units();
  // An empty list gives null rather than an empty buffer, and it keeps mux from being run for
  // nothing.
  if (!units || units->empty()) return nullptr;
  return avcc_cache.get_or_fill([&] { return mux(units, false); });
}

const Bytes* FramePayload::to_annexb() const {
  if (const auto* v = annexb_cache.get()) return v;
  const NalUnitList* units = nal_units();
  if (!units || units->empty()) return nullptr;
  return annexb_cache.get_or_fill([&] { return mux(units, true); });
}

// ---- frame ----

AVFrame::AVFrame(const AVFrame& o)
    : pts(o.pts),
      dts(o.dts),
      cts(o.cts),
      created_at(o.created_at),
      payload(o.payload),
      data(o.data),
      sequence(o.sequence),
      video_config(o.video_config),
      audio_config(o.audio_config),
      media_kind(o.media_kind),
      frame_type(o.frame_type) {}

AVFrame& AVFrame::operator=(const AVFrame& o) {
  // The temporary goes through the copy constructor, which leaves out keyframe_cache and both FLV
  // bodies, so the copy works them out again from its own fields. The assignment from the
  // temporary has to pick the move operator; picking this one would recurse.
  if (this != &o) *this = AVFrame(o);
  return *this;
}

AVFrame AVFrame::from_nalus(std::uint64_t sequence, FrameType type, Duration pts, Duration dts, NalUnitList nalus,
                            VideoCodec codec) {
  AVFrame f;
  f.payload = FramePayload::from_nal_units(std::move(nalus), codec);
  // data mirrors the AVCC form; with no units there is none, and data stays empty.
  if (const Bytes* avcc = f.payload.to_avcc()) f.data = *avcc;
  f.pts = pts;
  f.dts = dts;
  f.cts = pts - dts;  // saturates at zero when dts is later
  f.created_at = Clock::now();
  f.media_kind = MediaKind::Video;
  f.sequence = sequence;
  f.frame_type = type;
  return f;
}

namespace {

// Tries the first byte of each unit, which is its NAL header, and scans inside the units for start
// codes only when that finds nothing. The cheap pass settles ordinary key frames; other frames pay
// for both.
template <typename IsKey>
bool contains_nal(const FramePayload& p, IsKey&& is_key) {
  const NalUnitList* units = p.nal_units();
  if (!units || units->empty()) return false;
  for (const Bytes& u : *units) {
    if (!u.empty() && is_key(u[0])) return true;
  }
  // Units that are themselves Annex-B streams (start codes inside).
  for (const Bytes& u : *units) {
    for (const Bytes& inner : scan_annexb_units(u)) {
      if (!inner.empty() && is_key(inner[0])) return true;
    }
  }
  return false;
}

}  // namespace

bool AVFrame::contains_h264_idr() const {
  return contains_nal(payload, [](std::uint8_t h) { return h264_nal_type(h) == 5; });
}

bool AVFrame::contains_h265_irap() const {
  return contains_nal(payload, [](std::uint8_t h) { return is_h265_irap_type(h265_nal_type(h)); });
}

bool AVFrame::is_keyframe() const {
  if (frame_type == FrameType::IDR || frame_type == FrameType::I) return true;
  if (media_kind == MediaKind::Audio) return false;
  if (payload.codec != VideoCodec::H265 && payload.codec != VideoCodec::H264) return false;
  // The filler returns a value on every path, which is what allows the dereference.
  return *keyframe_cache.get_or_fill([this]() -> std::optional<bool> {
    return payload.codec == VideoCodec::H265 ? contains_h265_irap() : contains_h264_idr();
  });
}

// Measures whichever form is already cached and converts nothing. The result depends on that form:
// units of 10 and 20 bytes count as 30 from the list, but as 38 once to_avcc has added its length
// prefixes.
std::uint64_t AVFrame::payload_size() const {
  if (!payload.any_cache_filled()) return data.size();
  if (const Bytes* a = payload.avcc_cache.get()) return a->size();
  const Bytes* b = payload.annexb_cache.get();
  if (!b) {
    std::uint64_t sum = 0;
    if (const NalUnitList* units = payload.nal_cache.get()) {
      for (const Bytes& u : *units) sum += u.size();
    }
    return sum;
  }
  return b->size();
}

const Bytes& AVFrame::flv_video_tag_body() const {
  return *flv_video_body.get_or_fill([&]() -> std::optional<Bytes> {
    // Stays null when there are no bytes to send, and the body is then just the 5 header bytes.
    const Bytes* nal = nullptr;
    if (!payload.any_cache_filled()) {
      if (!data.empty()) nal = &data;
    } else {
      nal = payload.to_avcc();
    }
    // The codec ID comes from video_config and is 7 when there is none.
    std::uint8_t codec_id = 7;
    if (video_config) {
      if (video_config->codec == VideoCodec::H265) codec_id = 12;
      if (video_config->codec == VideoCodec::AV1) codec_id = 13;
    }
    const std::uint64_t ms = cts.secs * 1000 + cts.nanos / 1'000'000;
    std::vector<std::uint8_t> out;
    out.reserve(5 + (nal ? nal->size() : 0));
    // The high half is 1 for a key frame and 2 for any other, so H.264 gives 0x17 or 0x27. The
    // next byte marks coded frames, not a sequence header.
    out.push_back(static_cast<std::uint8_t>((is_keyframe() ? 0x10 : 0x20) | codec_id));
    out.push_back(0x01);
    // The composition time is big-endian: 40 ms is written as 00 00 28.
    out.push_back(static_cast<std::uint8_t>(ms >> 16));
    out.push_back(static_cast<std::uint8_t>(ms >> 8));
    out.push_back(static_cast<std::uint8_t>(ms));
    if (nal) out.insert(out.end(), nal->begin(), nal->end());
    return Bytes(std::move(out));
  });
}

const Bytes& AVFrame::flv_audio_tag_body() const {
  return *flv_audio_body.get_or_fill([&]() -> std::optional<Bytes> {
    std::uint32_t rate = 44100;
    std::uint8_t channels = 2;
    std::uint8_t bits = 16;
    AudioCodec codec = AudioCodec::AAC;
    if (audio_config) {
      rate = audio_config->sample_rate;
      channels = audio_config->channels;
      bits = audio_config->bits_per_sample;
      codec = audio_config->codec;
    }
    std::uint8_t format = 9;
    switch (codec) {
      case AudioCodec::AAC: format = 10; break;
      case AudioCodec::Opus: format = 9; break;
      case AudioCodec::PCMA: format = 7; break;
      case AudioCodec::PCMU: format = 8; break;
      case AudioCodec::G711: format = 9; break;
      case AudioCodec::MP3: format = 2; break;
      case AudioCodec::Unknown: format = 9; break;
    }
    // The limits lie halfway between the FLV rates 5512, 11025, 22050 and 44100, so each rate goes
    // to its nearest: 16000 gives 1 and 48000 gives 3.
    const std::uint8_t rate_code = rate < 8269 ? 0 : rate < 16538 ? 1 : rate < 33076 ? 2 : 3;
    const bool size_bit = bits >= 9 && codec != AudioCodec::PCMA && codec != AudioCodec::PCMU;
    const bool stereo = channels >= 2;
    std::vector<std::uint8_t> out;
    if (codec == AudioCodec::AAC) {
      // AAC tags always carry 44 kHz, 16-bit, stereo flags; players take the real values
      // from the AudioSpecificConfig, and flags that differ between the sequence header
      // and the frames make them report a parameter change.
      out.reserve(2 + data.size());
      out.push_back(0xAF);
      out.push_back(0x01);
      out.insert(out.end(), data.begin(), data.end());
      return Bytes(std::move(out));
    }
    out.reserve(2 + data.size());
    // MP3 at 44100 Hz, 16-bit stereo gives 2 << 4 | 3 << 2 | 2 | 1 = 0x2F, the same byte
    // flv_write_audio_tag uses.
    out.push_back(static_cast<std::uint8_t>((format << 4) | (rate_code << 2) | (size_bit ? 2 : 0) | (stereo ? 1 : 0)));
    if (codec == AudioCodec::AAC) out.push_back(0x01);
    out.insert(out.end(), data.begin(), data.end());
    return Bytes(std::move(out));
  });
}

}  // namespace ostrivel::codec
