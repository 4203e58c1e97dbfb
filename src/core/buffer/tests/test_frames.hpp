#pragma once
// Small frame builders for the stream-core tests.
#include <string>

#include "codec/frame.hpp"

namespace ostrivel::core::testing {

inline codec::Duration ms(std::uint64_t v) {
  codec::Duration d{};
  d.secs = v / 1000;
  d.nanos = static_cast<std::uint32_t>((v % 1000) * 1'000'000);
  return d;
}

inline codec::Bytes bytes(std::string s) { return codec::Bytes(std::move(s)); }

// An H.264 IDR slice NAL unit (type 5) and a non-IDR slice (type 1).
inline codec::Bytes idr_nalu() { return bytes(std::string("\x65\x88\x84\x00", 4)); }
inline codec::Bytes p_nalu() { return bytes(std::string("\x41\x9a\x02\x00", 4)); }

inline codec::AVFrame video(std::uint64_t seq, codec::FrameType type, bool idr_payload,
                            codec::VideoCodec vc = codec::VideoCodec::H264, std::uint64_t pts_ms = 0) {
  return codec::AVFrame::from_nalus(seq, type, ms(pts_ms), ms(pts_ms), {idr_payload ? idr_nalu() : p_nalu()}, vc);
}
inline codec::AVFrame idr(std::uint64_t seq, std::uint64_t pts_ms = 0) {
  return video(seq, codec::FrameType::IDR, true, codec::VideoCodec::H264, pts_ms);
}
inline codec::AVFrame pframe(std::uint64_t seq, std::uint64_t pts_ms = 0) {
  return video(seq, codec::FrameType::P, false, codec::VideoCodec::H264, pts_ms);
}
// A video frame of `size` bytes as stored (at least 5: its one NAL unit and its 4-byte length): a
// keyframe or a P-frame.
inline codec::AVFrame sized(std::uint64_t seq, bool key, std::size_t size, std::uint64_t pts_ms = 0) {
  std::string nal(size < 5 ? 1 : size - 4, '\0');
  nal[0] = key ? '\x65' : '\x41';
  return codec::AVFrame::from_nalus(seq, key ? codec::FrameType::IDR : codec::FrameType::P, ms(pts_ms), ms(pts_ms),
                                    {bytes(std::move(nal))}, codec::VideoCodec::H264);
}
inline codec::AVFrame audio(std::uint64_t seq, std::uint64_t pts_ms = 0) {
  codec::AVFrame f;
  f.pts = ms(pts_ms);
  f.dts = f.pts;
  f.payload = codec::FramePayload::raw();
  f.data = bytes("aac-frame");
  f.sequence = seq;
  f.media_kind = codec::MediaKind::Audio;
  f.frame_type = codec::FrameType::Unknown;
  return f;
}

}  // namespace ostrivel::core::testing
