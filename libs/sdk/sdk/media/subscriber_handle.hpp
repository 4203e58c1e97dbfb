#pragma once
// The consuming interfaces of a stream.
//
// Frames are delivered as shared, immutable AVFrame records (the very frame the publisher
// stored; payload bytes and cached conversions are shared by every subscriber). A null frame
// means "nothing available now": read video and audio until both give nothing, then
// co_await wait_for_data() and repeat. A wakeup may find nothing new; that is harmless.
//
//   for (;;) {
//     auto v = sub->read_video();            // Result<FramePtr, MediaError>
//     if (!v) break;                          // keyframe wait timed out (caller decides)
//     auto a = sub->read_audio();            // FramePtr
//     if (*v) send(*v);
//     if (a) send(a);
//     if (!*v && !a) { auto w = sub->wait_for_data(); if (!co_await std::move(w)) break; }
//   }
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::sdk {

using FramePtr = std::shared_ptr<const codec::AVFrame>;

class SubscriberHandle {
 public:
  using WaitResult = ostrivel::Result<void, codec::MediaError>;

  virtual ~SubscriberHandle() = default;

  virtual std::uint64_t id() const = 0;
  virtual std::string name() const = 0;
  virtual std::uint8_t start_mode() const = 0;
  // Completes when the publisher signals new frames; "internal error: channel closed" once the
  // subscriber is stopped or the publisher is gone. Cancelling the wait withdraws it.
  virtual boost::asio::awaitable<WaitResult> wait_for_data() = 0;
  // Null when nothing is available; an error ("internal error: keyframe timeout: ...") while the
  // keyframe wait is exceeded and no keyframe has arrived.
  virtual ostrivel::Result<FramePtr, codec::MediaError> read_video() = 0;
  virtual FramePtr read_audio() = 0;
  // Goes on from just after the frames numbered `video_seq` / `audio_seq` in their tracks, where
  // the stream still holds them: for a consumer whose frames came from another subscriber's reads
  // for a while. A track left out, or one that cannot go there, stays where it is (the consumer
  // passes over what it already had).
  virtual void resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq) {
    (void)video_seq;
    (void)audio_seq;
  }
  virtual bool is_closed() const = 0;
  virtual void stop() = 0;
  // Fixed answers kept for interface compatibility: 0, 4 and 4.
  virtual std::uint64_t reserved_counter() const { return 0; }
  virtual std::uint8_t reserved_code_a() const { return 4; }
  virtual std::uint8_t reserved_code_b() const { return 4; }
  virtual bool audio_ready() const = 0;
  // Frames the reader is behind the writer.
  virtual std::size_t video_lag() const = 0;
  virtual std::size_t audio_lag() const = 0;
  // true: deliver Opus audio unconverted (otherwise Opus is converted to AAC per subscriber).
  virtual void set_opus_passthrough(bool on) = 0;
};

// A frame as the internal consumers (recorders) take it: the byte forms they need, shared.
struct ServiceFrame {
  codec::Duration pts{};
  codec::Duration dts{};
  codec::Duration cts{};
  codec::Bytes data;
  std::uint64_t sequence = 0;
  std::optional<codec::Bytes> avcc;
  std::optional<codec::Bytes> annexb;
  std::optional<codec::Bytes> video_config_record;
  std::optional<codec::Bytes> audio_config_record;
  codec::MediaKind media_kind = codec::MediaKind::Video;
  codec::FrameType frame_type = codec::FrameType::Unknown;
  std::optional<codec::VideoCodec> video_codec;
  std::optional<codec::AudioCodec> audio_codec;
};

class ServiceSubscriber {
 public:
  using WaitResult = ostrivel::Result<void, codec::MediaError>;

  virtual ~ServiceSubscriber() = default;

  virtual std::string name() const = 0;
  virtual std::uint64_t id() const = 0;
  // Errors are "subscriber error: <text>".
  virtual ostrivel::Result<std::optional<ServiceFrame>, codec::MediaError> read_video() = 0;
  virtual std::optional<ServiceFrame> read_audio() = 0;
  virtual boost::asio::awaitable<WaitResult> wait_for_data() = 0;
  virtual bool video_ready() const = 0;
  virtual bool audio_ready() const = 0;
  virtual void stop() = 0;
  virtual bool is_closed() const = 0;
};

}  // namespace ostrivel::sdk
