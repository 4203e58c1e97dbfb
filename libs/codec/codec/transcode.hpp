#pragma once
// Audio conversion between Opus and AAC-LC, one frame at a time.
// Opus is decoded and encoded with libopus, AAC with libavcodec's native AAC
// decoder and encoder. PCM between the two is buffered as interleaved signed
// 16-bit samples; leftovers wait for the next frame and are dropped with the
// transcoder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "codec/media_error.hpp"

#define OSTRIVEL_HAVE_OPUS_TO_AAC 1

namespace ostrivel::codec {

struct AudioTranscodeParams {
  std::uint32_t input_sample_rate = 48000;
  std::uint8_t input_channels = 2;
  std::uint32_t output_sample_rate = 48000;  // the output side is 48 kHz stereo
  std::uint8_t output_channels = 2;
  std::uint32_t bitrate = 128000;  // AAC encoder bit rate; Opus runs at its default
};

// Opus packets -> raw AAC-LC frames (48 kHz stereo, no ADTS header).
// Shared by readers; transcode() serialises callers on an internal mutex.
class OpusToAacTranscoder {
 public:
  static Result<std::shared_ptr<OpusToAacTranscoder>, TranscodeError> create(const AudioTranscodeParams& params);
  ~OpusToAacTranscoder();
  OpusToAacTranscoder(const OpusToAacTranscoder&) = delete;
  OpusToAacTranscoder& operator=(const OpusToAacTranscoder&) = delete;

  // Zero or more AAC frames for one Opus packet.
  Result<std::vector<Bytes>, TranscodeError> transcode(std::span<const std::uint8_t> packet);
  // AudioSpecificConfig of the output: 11 90 (AAC-LC, 48 kHz, 2 channels).
  static Bytes audio_specific_config();
  // Interleaved samples waiting for a whole AAC frame.
  std::size_t buffered_samples() const;

  struct Impl;

 private:
  explicit OpusToAacTranscoder(std::unique_ptr<Impl> impl);
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// Raw AAC frames -> Opus packets of 20 ms at 48 kHz. Owned by one sender.
class AacToOpusTranscoder {
 public:
  // `asc` is the source's AudioSpecificConfig (may be empty: the decoder then
  // starts from the input rate and channel count).
  static Result<std::unique_ptr<AacToOpusTranscoder>, TranscodeError> create(const AudioTranscodeParams& params,
                                                                             std::span<const std::uint8_t> asc);
  ~AacToOpusTranscoder();
  AacToOpusTranscoder(const AacToOpusTranscoder&) = delete;
  AacToOpusTranscoder& operator=(const AacToOpusTranscoder&) = delete;

  // Zero or more Opus packets for one raw AAC frame (without ADTS header).
  Result<std::vector<Bytes>, TranscodeError> transcode(std::span<const std::uint8_t> frame);
  std::size_t buffered_samples() const;

  struct Impl;

 private:
  explicit AacToOpusTranscoder(std::unique_ptr<Impl> impl);
  std::vector<Bytes> encode_buffered();
  std::unique_ptr<Impl> impl_;
};

// Linear-interpolation resampler over interleaved 16-bit PCM. The input
// position carries over from one block to the next; interpolation does not
// reach back into the previous block.
class LinearResampler {
 public:
  // Rates must be above zero and channels at least 1.
  LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint8_t channels);
  // Appends the resampled block to `out`; returns the number of sample frames appended.
  std::size_t process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
  double phase() const { return phase_; }

 private:
  double step_;
  std::uint8_t channels_;
  double phase_ = 0.0;
};

// Channel conversion of interleaved PCM: 2 -> 1 averages (truncating towards
// zero), 1 -> 2 duplicates, more than 2 -> 2 keeps the front pair, more than
// 2 -> 1 averages the front pair; equal counts copy.
void convert_channels(std::span<const std::int16_t> in, std::uint8_t from, std::uint8_t to,
                      std::vector<std::int16_t>& out);

}  // namespace ostrivel::codec
