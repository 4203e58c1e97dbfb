/*
 * Converts audio between Opus and AAC in both directions, one packet per call, using libopus for
 * Opus and libavcodec for AAC. Both transcoders decode into an interleaved 16-bit buffer, cut that
 * buffer into blocks of the other codec's frame size, encode them and keep the remainder for the
 * next call, so a call can return no packet, one or several. Opus to AAC produces 48 kHz stereo
 * and guards its state with a mutex. AAC to Opus follows whatever format the decoder reports,
 * resampling first and converting channels second. Instances come from create(), which opens the
 * codecs held in Impl.
 */
#include "codec/transcode.hpp"

#include <fmt/core.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/log.hpp"

namespace ostrivel::codec {
namespace {

const Logger log{"ostrivel::codec::transcode::implementation"};

constexpr int kAacFrameSamples = 1024;     // per channel
constexpr int kOpusDecodeBuffer = 11520;   // 120 ms of 48 kHz stereo
constexpr int kOpusPacketMax = 1500;
constexpr std::uint32_t kOutRate = 48000;
constexpr int kOutChannels = 2;

bool opus_rate(std::uint32_t r) { return r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 48000; }

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return fmt::format("{} ({})", code, buf);
}

std::string opus_error_text(int code) { return fmt::format("{} ({})", code, opus_strerror(code)); }

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using AvFramePtr = std::unique_ptr<::AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::int16_t to_s16(float x) {
  const float v = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

// ---- resampler and channel conversion ----

LinearResampler::LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint8_t channels)
    : step_(static_cast<double>(in_rate) / static_cast<double>(out_rate)), channels_(channels) {}

// Interpolates linearly over one interleaved block, appends to out and returns the number of
// frames written. phase_ is where the next output frame falls, in input frames from the start of
// the block, and carries over so that block boundaries don't shift the timing. From 44100 to 48000
// step_ is 0.91875: 1024 frames starting at phase 0 give 1115 and leave a phase of 0.40625. Rates
// and channel count have to be non-zero.
std::size_t LinearResampler::process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
  const std::size_t c = channels_;
  const std::size_t n = in.size() / c;
  std::size_t k = 0;
  for (;; ++k) {
    const double x = phase_ + static_cast<double>(k) * step_;
    if (!(x < static_cast<double>(n))) break;
    const auto i = static_cast<std::size_t>(std::floor(x));
    const double f = x - static_cast<double>(i);
    for (std::size_t ch = 0; ch < c; ++ch) {
      const double a = in[i * c + ch];
      double v = a;
      // The last frame of a block has no right-hand neighbour yet, so its value is held instead of
      // interpolated towards the next block.
      if (i + 1 < n) v = a + (static_cast<double>(in[(i + 1) * c + ch]) - a) * f;
      v = std::round(v);  // half away from zero
      out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  const double next = phase_ + static_cast<double>(k) * step_ - static_cast<double>(n);
  phase_ = next < 0 ? 0 : next;
  return k;
}

// Appends to out without clearing it, which lets transcode() gather several blocks in one buffer.
// Equal counts, or a count of zero, copy the samples unchanged; otherwise a trailing partial frame
// is dropped.
void convert_channels(std::span<const std::int16_t> in, std::uint8_t from, std::uint8_t to,
                      std::vector<std::int16_t>& out) {
  if (from == 0 || to == 0 || from == to) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  const std::size_t frames = in.size() / from;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int16_t* s = &in[i * from];
    // The sum is taken in int and the division truncates towards zero: 100 and 201 give 150, -3
    // and 0 give -1. Channels after the second don't contribute.
    if (to == 1) {
      // from >= 2: the front pair, averaged.
      out.push_back(static_cast<std::int16_t>((static_cast<int>(s[0]) + s[1]) / 2));
    } else if (from == 1) {
      for (std::uint8_t ch = 0; ch < to; ++ch) out.push_back(s[0]);
    } else {
      // Extra outputs repeat the last input channel, and with fewer outputs the surplus inputs are
      // dropped, so 6 to 2 keeps the first two.
      for (std::uint8_t ch = 0; ch < to; ++ch) out.push_back(ch < from ? s[ch] : s[from - 1]);
    }
  }
}

// ---- Opus -> AAC ----

struct OpusToAacTranscoder::Impl {
  std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder;
  CodecContextPtr encoder;
  AvFramePtr frame;
  PacketPtr packet;
  std::int64_t next_pts = 0;
  std::vector<std::int16_t> pcm;  // interleaved, 48 kHz stereo
};

OpusToAacTranscoder::OpusToAacTranscoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusToAacTranscoder::~OpusToAacTranscoder() = default;

// Fixed bytes can serve every instance because create() always opens the encoder with the same
// profile, rate and channel count; a change there has to be matched here.
Bytes OpusToAacTranscoder::audio_specific_config() { return Bytes(std::vector<std::uint8_t>{0x11, 0x90}); }

// Of params, only the bitrate reaches a codec; the input rate and channel count are validated and
// logged. Early returns free what was already created, because Impl owns the handles.
Result<std::shared_ptr<OpusToAacTranscoder>, TranscodeError> OpusToAacTranscoder::create(
    const AudioTranscodeParams& params) {
  if (!opus_rate(params.input_sample_rate))
    return Err{TranscodeError::decoder_init(fmt::format("Invalid sample rate: {} Hz", params.input_sample_rate))};
  if (params.input_channels != 1 && params.input_channels != 2)
    return Err{TranscodeError::invalid_params(fmt::format("Invalid channel count: {}", params.input_channels))};

  auto impl = std::make_unique<Impl>();
  // libopus decodes any Opus stream at any of its rates and channel counts,
  // so the decoder runs at the output format whatever the input was coded at.
  int err = OPUS_OK;
  impl->decoder.reset(opus_decoder_create(static_cast<opus_int32>(kOutRate), kOutChannels, &err));
  if (err != OPUS_OK || !impl->decoder)
    return Err{TranscodeError::decoder_init(fmt::format("Opus decoder init failed: {}", opus_error_text(err)))};

  auto enc_fail = [](int code) {
    return TranscodeError::encoder_init(fmt::format("AAC encoder init failed: {}", av_error_text(code)));
  };
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return Err{enc_fail(AVERROR_ENCODER_NOT_FOUND)};
  impl->encoder.reset(avcodec_alloc_context3(codec));
  if (!impl->encoder) return Err{enc_fail(AVERROR(ENOMEM))};
  AVCodecContext* c = impl->encoder.get();
  c->profile = FF_PROFILE_AAC_LOW;
  c->sample_rate = static_cast<int>(kOutRate);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = params.bitrate;
  c->time_base = AVRational{1, static_cast<int>(kOutRate)};
  av_channel_layout_default(&c->ch_layout, kOutChannels);
  if (int r = avcodec_open2(c, codec, nullptr); r < 0) return Err{enc_fail(r)};
  // transcode() always cuts blocks of 1024 samples per channel, so an encoder expecting another
  // size is turned away here instead of failing on later frames.
  if (c->frame_size != kAacFrameSamples) return Err{enc_fail(AVERROR(EINVAL))};
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return Err{enc_fail(AVERROR(ENOMEM))};

  log.info("Opus->AAC transcoder initialized: {}Hz {}ch -> {}Hz {}ch", params.input_sample_rate,
           params.input_channels, kOutRate, kOutChannels);
  return std::shared_ptr<OpusToAacTranscoder>(new OpusToAacTranscoder(std::move(impl)));
}

// Counts interleaved values, not frames: 10 ms of buffered stereo at 48 kHz reports 960.
std::size_t OpusToAacTranscoder::buffered_samples() const {
  std::lock_guard lk(mu_);
  return impl_->pcm.size();
}

// Decodes one Opus packet, then encodes as many full AAC blocks as the buffer holds. A 20 ms
// packet yields 960 samples per channel, or 1920 values; a block needs 2048, so the first call
// encodes nothing, while the second reaches 3840, encodes one block and keeps 1792. The mutex
// covers the whole call because codec state, pts and buffer have to advance together.
Result<std::vector<Bytes>, TranscodeError> OpusToAacTranscoder::transcode(std::span<const std::uint8_t> packet) {
  std::lock_guard lk(mu_);
  Impl& s = *impl_;
  // libopus reads an empty packet as a lost one and would make up concealment audio, so it is
  // refused before the decoder sees it.
  if (packet.empty()) return Err{TranscodeError::decode_failed("Invalid Opus packet: packet is empty")};
  if (packet.size() > static_cast<std::size_t>(INT32_MAX))
    return Err{TranscodeError::decode_failed("Invalid Opus packet: packet too large")};

  std::vector<opus_int16> buf(kOpusDecodeBuffer, 0);
  // The size argument is per channel: 11520 / 2 = 5760, enough for 120 ms, the longest packet Opus
  // allows.
  const int got = opus_decode(s.decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()), buf.data(),
                              kOpusDecodeBuffer / kOutChannels, 0);
  if (got < 0) return Err{TranscodeError::decode_failed(fmt::format("Opus decode failed: {}", opus_error_text(got)))};
  s.pcm.insert(s.pcm.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got) * kOutChannels);

  std::vector<Bytes> out;
  auto encode_fail = [](int code) {
    return TranscodeError::encode_failed(fmt::format("AAC encode failed: {}", av_error_text(code)));
  };
  const std::size_t block = static_cast<std::size_t>(kAacFrameSamples) * kOutChannels;
  std::size_t consumed = 0;
  Result<std::vector<Bytes>, TranscodeError> result = std::vector<Bytes>{};
  while (s.pcm.size() - consumed >= block) {
    ::AVFrame* f = s.frame.get();
    // The encoder may still hold a reference to the previous buffer, so each block gets a new one.
    // Unref also resets the fields, hence they are all set again.
    av_frame_unref(f);
    f->nb_samples = kAacFrameSamples;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = static_cast<int>(kOutRate);
    av_channel_layout_copy(&f->ch_layout, &s.encoder->ch_layout);
    if (int r = av_frame_get_buffer(f, 0); r < 0) {
      result = Err{encode_fail(r)};
      consumed += block;
      break;
    }
    const std::int16_t* src = s.pcm.data() + consumed;
    auto* left = reinterpret_cast<float*>(f->data[0]);
    auto* right = reinterpret_cast<float*>(f->data[1]);
    for (int i = 0; i < kAacFrameSamples; ++i) {
      left[i] = static_cast<float>(src[2 * i]) / 32768.0f;
      right[i] = static_cast<float>(src[2 * i + 1]) / 32768.0f;
    }
    f->pts = s.next_pts;
    // Both advance before the send, so a block the encoder refuses still takes up its 1024 ticks
    // and later frames keep their place in time.
    s.next_pts += kAacFrameSamples;
    consumed += block;
    if (int r = avcodec_send_frame(s.encoder.get(), f); r < 0) {
      result = Err{encode_fail(r)};
      break;
    }
    bool failed = false;
    for (;;) {
      const int r = avcodec_receive_packet(s.encoder.get(), s.packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        result = Err{encode_fail(r)};
        failed = true;
        break;
      }
      if (s.packet->size > 0) out.push_back(Bytes::copy_from(s.packet->data, static_cast<std::size_t>(s.packet->size)));
      av_packet_unref(s.packet.get());
    }
    if (failed) break;
  }
  // Runs on the error path too: blocks already taken are removed, while untouched ones stay for
  // the next call.
  s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(consumed));
  if (!result.ok()) return result;  // frames of this call are dropped
  return out;
}

// ---- AAC -> Opus ----

struct AacToOpusTranscoder::Impl {
  AudioTranscodeParams params;
  CodecContextPtr decoder;
  std::unique_ptr<OpusEncoder, OpusEncoderFree> encoder;
  AvFramePtr frame;
  PacketPtr packet;
  bool resample = false;
  bool convert = false;
  // The resampler follows the rate the decoder reports; it is rebuilt when that changes.
  std::uint32_t resampler_rate = 0;
  std::uint8_t resampler_channels = 0;
  std::unique_ptr<LinearResampler> resampler;
  std::vector<std::int16_t> pcm;  // interleaved, 48 kHz, output channels
};

AacToOpusTranscoder::AacToOpusTranscoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacToOpusTranscoder::~AacToOpusTranscoder() = default;

// Takes no lock, unlike its counterpart above, so it mustn't run at the same time as transcode().
std::size_t AacToOpusTranscoder::buffered_samples() const { return impl_->pcm.size(); }

// The input values only seed the decoder, whereas the output values are binding: they set up the
// Opus encoder and later the block size.
Result<std::unique_ptr<AacToOpusTranscoder>, TranscodeError> AacToOpusTranscoder::create(
    const AudioTranscodeParams& params, std::span<const std::uint8_t> asc) {
  if (params.input_sample_rate == 0 || params.input_sample_rate > 96000)
    return Err{TranscodeError::decoder_init(fmt::format("Invalid sample rate: {} Hz", params.input_sample_rate))};
  if (params.input_channels == 0 || params.input_channels > 8)
    return Err{TranscodeError::invalid_params(fmt::format("Invalid channel count: {}", params.input_channels))};

  auto impl = std::make_unique<Impl>();
  impl->params = params;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec)
    return Err{TranscodeError::decoder_init(
        fmt::format("AAC decoder open failed: {}", av_error_text(AVERROR_DECODER_NOT_FOUND)))};
  impl->decoder.reset(avcodec_alloc_context3(codec));
  if (!impl->decoder)
    return Err{TranscodeError::decoder_init(fmt::format("AAC decoder open failed: {}", av_error_text(AVERROR(ENOMEM))))};
  AVCodecContext* d = impl->decoder.get();
  d->sample_rate = static_cast<int>(params.input_sample_rate);
  av_channel_layout_default(&d->ch_layout, params.input_channels);
  if (!asc.empty()) {
    // FFmpeg frees extradata along with the context, so it has to come from its own allocator. The
    // zeroed padding is required because bitstream readers can fetch past the last byte.
    d->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d->extradata)
      return Err{TranscodeError::decoder_init(
          fmt::format("aacDecoder_ConfigRaw failed: {}", av_error_text(AVERROR(ENOMEM))))};
    std::memcpy(d->extradata, asc.data(), asc.size());
    d->extradata_size = static_cast<int>(asc.size());
  }
  if (int r = avcodec_open2(d, codec, nullptr); r < 0) {
    return Err{TranscodeError::decoder_init(
        fmt::format("{}: {}", asc.empty() ? "AAC decoder open failed" : "aacDecoder_ConfigRaw failed", av_error_text(r)))};
  }

  if (!opus_rate(params.output_sample_rate))
    return Err{TranscodeError::encoder_init(fmt::format("Invalid sample rate: {} Hz", params.output_sample_rate))};
  if (params.output_channels != 1 && params.output_channels != 2)
    return Err{TranscodeError::invalid_params(fmt::format("Invalid output channel count: {}", params.output_channels))};

  int err = OPUS_OK;
  impl->encoder.reset(opus_encoder_create(static_cast<opus_int32>(params.output_sample_rate), params.output_channels,
                                          OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK || !impl->encoder)
    return Err{TranscodeError::encoder_init(fmt::format("Opus encoder init failed: {}", opus_error_text(err)))};
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet)
    return Err{TranscodeError::decoder_init(fmt::format("AAC decoder open failed: {}", av_error_text(AVERROR(ENOMEM))))};

  impl->resample = params.input_sample_rate != params.output_sample_rate;
  impl->convert = params.input_channels != params.output_channels;
  if (impl->resample)
    log.info("AAC->Opus transcoder: resampling enabled {}Hz -> {}Hz", params.input_sample_rate,
             params.output_sample_rate);
  if (impl->convert)
    log.info("AAC->Opus transcoder: channel conversion enabled {}ch -> {}ch", params.input_channels,
             params.output_channels);
  log.info("AAC->Opus transcoder initialized: {}Hz {}ch -> {}Hz {}ch", params.input_sample_rate,
           params.input_channels, params.output_sample_rate, params.output_channels);
  return std::unique_ptr<AacToOpusTranscoder>(new AacToOpusTranscoder(std::move(impl)));
}

// Err is returned only when the packet can't be allocated or the decoder runs out of memory on
// taking it; a rejected packet is logged and the call goes on.
Result<std::vector<Bytes>, TranscodeError> AacToOpusTranscoder::transcode(std::span<const std::uint8_t> aac) {
  Impl& s = *impl_;
  const std::uint8_t out_ch = s.params.output_channels;
  const std::uint32_t out_rate = s.params.output_sample_rate;

  auto decode_failed = [](int code) {
    const auto e = TranscodeError::decode_failed(fmt::format("aacDecoder_DecodeFrame failed: {}", av_error_text(code)));
    log.debug("AAC decode frame: {}", e.debug_string());
  };
  AVPacket* pkt = s.packet.get();
  av_packet_unref(pkt);
  // An empty packet would put the decoder into draining mode for good.
  if (aac.empty()) {
    decode_failed(AVERROR_INVALIDDATA);
    return encode_buffered();
  }
  if (int r = av_new_packet(pkt, static_cast<int>(std::min<std::size_t>(aac.size(), INT_MAX))); r < 0)
    return Err{TranscodeError::decode_failed(fmt::format("aacDecoder_Fill failed: {}", av_error_text(r)))};
  std::memcpy(pkt->data, aac.data(), static_cast<std::size_t>(pkt->size));

  // A frame the decoder rejects is only logged; buffered samples are still encoded.
  if (int r = avcodec_send_packet(s.decoder.get(), pkt); r == AVERROR(ENOMEM)) {
    return Err{TranscodeError::decode_failed(fmt::format("aacDecoder_Fill failed: {}", av_error_text(r)))};
  } else if (r < 0 && r != AVERROR(EAGAIN)) {
    decode_failed(r);
  }
  for (;;) {
    ::AVFrame* f = s.frame.get();
    const int r = avcodec_receive_frame(s.decoder.get(), f);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      decode_failed(r);
      break;
    }
    const int ch = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    // What follows divides by the rate and narrows the channel count to 8 bits, so frames outside
    // those ranges are skipped.
    if (ch <= 0 || ch > 255 || n <= 0 || f->sample_rate <= 0) {
      av_frame_unref(f);
      continue;
    }
    // Interleaved 16-bit samples at the rate and channel count the decoder reports.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) * static_cast<std::size_t>(ch));
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    // Planar formats keep one plane per channel, packed ones a single plane indexed by i * ch + c.
    // Any other format leaves v at 0, giving silence of the same length.
    for (int c = 0; c < ch; ++c) {
      for (int i = 0; i < n; ++i) {
        std::int16_t v = 0;
        if (fmt == AV_SAMPLE_FMT_FLTP) {
          v = to_s16(reinterpret_cast<const float*>(f->extended_data[c])[i]);
        } else if (fmt == AV_SAMPLE_FMT_FLT) {
          v = to_s16(reinterpret_cast<const float*>(f->extended_data[0])[i * ch + c]);
        } else if (fmt == AV_SAMPLE_FMT_S16P) {
          v = reinterpret_cast<const std::int16_t*>(f->extended_data[c])[i];
        } else if (fmt == AV_SAMPLE_FMT_S16) {
          v = reinterpret_cast<const std::int16_t*>(f->extended_data[0])[i * ch + c];
        }
        pcm[static_cast<std::size_t>(i) * ch + c] = v;
      }
    }
    const auto in_rate = static_cast<std::uint32_t>(f->sample_rate);
    const auto in_ch = static_cast<std::uint8_t>(ch);
    av_frame_unref(f);

    std::vector<std::int16_t> resampled;
    std::span<const std::int16_t> block = pcm;
    // The frame's own rate decides, not the one in params: a stream announced at 24000 that
    // decodes at 48000 needs no resampling for 48000 output.
    if (in_rate != out_rate) {
      // The resampler carries its phase from frame to frame, so it is kept for as long as rate and
      // channel count stay the same.
      if (!s.resampler || s.resampler_rate != in_rate || s.resampler_channels != in_ch) {
        s.resampler = std::make_unique<LinearResampler>(in_rate, out_rate, in_ch);
        s.resampler_rate = in_rate;
        s.resampler_channels = in_ch;
      }
      // Two spare frames cover rounding: 1024 stereo frames from 44100 to 48000 reserve 2233
      // values, and the resampler writes at most 1115 frames, or 2230.
      resampled.reserve(static_cast<std::size_t>(
          (static_cast<double>(n) * out_rate / in_rate + 2) * in_ch));
      s.resampler->process(pcm, resampled);
      block = resampled;
    }
    convert_channels(block, in_ch, out_ch, s.pcm);
  }

  return encode_buffered();
}

// Encodes the buffer in 20 ms blocks and keeps what is left. At 48 kHz stereo a block is 48000 /
// 50 = 960 samples per channel, or 1920 values, so a decoded frame of 1024 (2048 values) arriving
// in an empty buffer fills one block and leaves 128.
std::vector<Bytes> AacToOpusTranscoder::encode_buffered() {
  Impl& s = *impl_;
  const std::uint8_t out_ch = s.params.output_channels;
  const int block = static_cast<int>(s.params.output_sample_rate / 50);  // 20 ms
  std::vector<Bytes> out;
  const std::size_t frame_samples = static_cast<std::size_t>(block) * out_ch;
  std::size_t consumed = 0;
  std::uint8_t buf[kOpusPacketMax];
  while (s.pcm.size() - consumed >= frame_samples) {
    const opus_int32 len =
        opus_encode(s.encoder.get(), s.pcm.data() + consumed, block, buf, kOpusPacketMax);
    // Advanced before the result is checked, so continue moves on to the next block after a
    // failure instead of retrying the same one forever.
    consumed += frame_samples;
    if (len < 0) {
      log.warn("Opus encode failed: {}", opus_error_text(len));
      continue;
    }
    if (len > 0) out.push_back(Bytes::copy_from(buf, static_cast<std::size_t>(len)));
  }
  s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(consumed));
  return out;
}

}  // namespace ostrivel::codec
