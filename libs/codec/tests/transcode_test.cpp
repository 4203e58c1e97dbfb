/*
 * Drives the Opus-to-AAC and AAC-to-Opus transcoders, a linear resampler and a channel converter
 * with generated audio. The input packets come straight from libopus and libavcodec. Lossy codecs
 * do not return exact samples, so the final Opus output is decoded and judged by its frequency and
 * loudness. Packet counts follow from the frame sizes, 960 samples for the Opus packets used here
 * and 1024 for an AAC frame. Both transcoders hold samples between calls, so a stream must go
 * through one instance in order, and a call may return no packet.
 */
#include "codec/transcode.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

#include "base/testing/log_capture.hpp"

namespace ostrivel::codec {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved 16-bit sine, `frames` sample frames starting at `offset`.
std::vector<std::int16_t> sine(std::uint32_t rate, int channels, std::size_t frames, std::size_t offset = 0,
                               double hz = 440.0) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    // Adding offset keeps the phase running from block to block. Blocks that each began at phase 0
    // would join with jumps and falsify the measured frequency.
    const double v = 12000.0 * std::sin(2 * kPi * hz * static_cast<double>(i + offset) / rate);
    for (int c = 0; c < channels; ++c) out.push_back(static_cast<std::int16_t>(std::lround(v)));
  }
  return out;
}

std::vector<Bytes> opus_packets(int channels, int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<Bytes> out;
  for (int p = 0; p < count; ++p) {
    // 960 samples per channel are 20 ms at 48 kHz, a frame length Opus accepts. The offset makes
    // packet p go on where the one before ended.
    const auto pcm = sine(48000, channels, 960, static_cast<std::size_t>(p) * 960);
    std::uint8_t buf[1500];
    const int n = opus_encode(enc, pcm.data(), 960, buf, sizeof buf);
    EXPECT_GT(n, 0);
    out.push_back(Bytes::copy_from(buf, static_cast<std::size_t>(n)));
  }
  opus_encoder_destroy(enc);
  return out;
}

struct AacStream {
  Bytes asc;
  std::vector<Bytes> frames;
};

// Raw AAC-LC frames of a sine made with libavcodec's encoder.
AacStream aac_frames(int rate, int channels, int count) {
  AacStream s;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = rate;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 128000;
  c->time_base = AVRational{1, rate};
  av_channel_layout_default(&c->ch_layout, channels);
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  // The encoder writes its AudioSpecificConfig into extradata while it is opened, so the copy has
  // to come after avcodec_open2.
  s.asc = Bytes::copy_from(c->extradata, static_cast<std::size_t>(c->extradata_size));
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Pass number count sends a null frame to drain the encoder and then leaves the loop. Frames the
  // encoder had held back are collected too, so the list may be longer than count.
  for (int i = 0; i < count + 2; ++i) {
    const bool flush = i >= count;
    if (!flush) {
      // Drops the buffers of the last pass, since av_frame_get_buffer expects a frame without any.
      // This also resets the frame's fields, which is why format, rate and layout are set anew
      // each time.
      av_frame_unref(f);
      f->nb_samples = 1024;
      f->format = AV_SAMPLE_FMT_FLTP;
      f->sample_rate = rate;
      av_channel_layout_default(&f->ch_layout, channels);
      EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
      const auto pcm = sine(static_cast<std::uint32_t>(rate), channels, 1024, static_cast<std::size_t>(i) * 1024);
      // The encoder wants one plane of floats per channel, so interleaved sample k * channels + ch
      // goes to place k of plane ch, scaled to the range from -1 to 1.
      for (int ch = 0; ch < channels; ++ch)
        for (int k = 0; k < 1024; ++k) reinterpret_cast<float*>(f->data[ch])[k] = pcm[k * channels + ch] / 32768.0f;
      f->pts = i * 1024;
    }
    avcodec_send_frame(c, flush ? nullptr : f);
    while (avcodec_receive_packet(c, pkt) == 0) {
      s.frames.push_back(Bytes::copy_from(pkt->data, static_cast<std::size_t>(pkt->size)));
      av_packet_unref(pkt);
    }
    if (flush) break;
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return s;
}

// Decodes Opus packets to 48 kHz stereo.
std::vector<std::int16_t> decode_opus(const std::vector<Bytes>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<std::int16_t> out;
  for (const auto& p : packets) {
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last, so any
    // packet fits.
    std::vector<std::int16_t> buf(5760 * 2);
    const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), buf.data(), 5760, 0);
    EXPECT_GT(n, 0);
    // opus_decode returns samples per channel, so stereo output has n * 2 values.
    out.insert(out.end(), buf.begin(), buf.begin() + n * 2);
  }
  opus_decoder_destroy(dec);
  return out;
}

// Zero crossings per second of one channel, and its RMS.
std::pair<double, double> analyse(const std::vector<std::int16_t>& pcm, int channels, int channel, std::size_t skip) {
  std::size_t crossings = 0;
  double sum = 0;
  std::size_t n = 0;
  // Starts one behind skip because each step also looks at the sample before. The audio must be
  // longer than skip + 1 frames, or there is nothing to average.
  for (std::size_t i = skip + 1; i < pcm.size() / channels; ++i) {
    const int a = pcm[(i - 1) * channels + channel];
    const int b = pcm[i * channels + channel];
    if ((a < 0) != (b < 0)) ++crossings;
    sum += static_cast<double>(b) * b;
    ++n;
  }
  // The rate is fixed, so only 48 kHz audio gives a correct frequency.
  const double seconds = static_cast<double>(n) / 48000.0;
  // A sine changes sign twice in each period, so half the crossings per second are its frequency
  // in Hz: 880 crossings mean 440 Hz.
  return {crossings / seconds / 2.0, std::sqrt(sum / static_cast<double>(n))};
}

TEST(OpusToAac, CreateValidatesParameters) {
  // Opus decodes to 8, 12, 16, 24 or 48 kHz only, so a rate of 44100 counts as a decoder failure,
  // while a wrong channel count is an invalid parameter.
  struct Case {
    std::uint32_t rate;
    std::uint8_t channels;
    TranscodeError::Kind kind;
  } cases[] = {
      {44100, 2, TranscodeError::Kind::DecoderInit},
      {0, 2, TranscodeError::Kind::DecoderInit},
      {48000, 3, TranscodeError::Kind::InvalidParams},
      {48000, 0, TranscodeError::Kind::InvalidParams},
  };
  for (const auto& c : cases) {
    AudioTranscodeParams p;
    p.input_sample_rate = c.rate;
    p.input_channels = c.channels;
    auto r = OpusToAacTranscoder::create(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
  }
  auto bad = OpusToAacTranscoder::create(AudioTranscodeParams{44100, 2, 48000, 2, 128000});
  // rfind from position 0 tests for a prefix, so the text behind the rate is left open.
  EXPECT_EQ(bad.error().to_string().rfind("Decoder initialization failed: Invalid sample rate: 44100", 0), 0u);
}

TEST(OpusToAac, FrameCountsAndEmptyPacket) {
  testing::LogCapture cap;
  auto t = OpusToAacTranscoder::create(AudioTranscodeParams{});
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(cap.contains("Opus->AAC transcoder initialized: 48000Hz 2ch -> 48000Hz 2ch"));
  auto& tr = *t.value();
  // The bits read 00010 for AAC-LC, 0011 for 48 kHz and 0010 for two channels, followed by three
  // zeros.
  EXPECT_EQ(OpusToAacTranscoder::audio_specific_config(), Bytes(std::vector<std::uint8_t>{0x11, 0x90}));

  const auto packets = opus_packets(2, 64);
  auto first = tr.transcode(packets[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  // 960 samples do not fill an AAC frame of 1024, so the first call returns no frame and holds
  // them back. The count covers both channels: 960 x 2 = 1920.
  EXPECT_EQ(tr.buffered_samples(), 1920u);

  auto empty = tr.transcode(std::span<const std::uint8_t>{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Decoding failed: Invalid Opus packet: packet is empty");
  // The rejected packet must not have touched the samples that wait for the next frame.
  EXPECT_EQ(tr.buffered_samples(), 1920u);

  auto garbage = tr.transcode(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF});
  // Whether these bytes decode is up to libopus. Both outcomes pass, and only the kind of a
  // failure is fixed.
  if (!garbage.ok()) {
    EXPECT_EQ(garbage.error().kind(), TranscodeError::Kind::DecodeFailed);
  }

  std::size_t frames = 0;
  std::vector<Bytes> aac;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    auto r = tr.transcode(packets[i]);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    frames += r->size();
    aac.insert(aac.end(), r->begin(), r->end());
  }
  // 64 packets of 960 samples fill 60 AAC frames; the encoder holds back its look-ahead.
  EXPECT_GE(frames, 57u);
  EXPECT_LE(frames, 60u);
  for (const auto& f : aac) EXPECT_FALSE(f.empty());

  // Back to Opus through the other converter: the sine survives both trips.
  auto back = AacToOpusTranscoder::create(AudioTranscodeParams{}, OpusToAacTranscoder::audio_specific_config());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  std::vector<Bytes> opus;
  for (const auto& f : aac) {
    auto r = back.value()->transcode(f);
    ASSERT_TRUE(r.ok());
    opus.insert(opus.end(), r->begin(), r->end());
  }
  ASSERT_GT(opus.size(), 40u);
  const auto pcm = decode_opus(opus);
  // Skips 4800 frames, 0.1 s, so that the delay and start-up of the codecs do not count.
  const auto [hz, rms] = analyse(pcm, 2, 1, 4800);
  EXPECT_NEAR(hz, 440.0, 20.0);
  // A sine of amplitude 12000 has an RMS of about 8485. A limit below half of that rules out
  // silence without asking for an exact level.
  EXPECT_GT(rms, 4000.0);
}

TEST(AacToOpus, CreateValidatesParameters) {
  // The first pair is the input rate and channel count, the second the output. An input of 44100
  // Hz can be resampled, but the output rate has to be one that Opus can encode. A null text
  // leaves the message unchecked.
  struct Case {
    AudioTranscodeParams p;
    TranscodeError::Kind kind;
    const char* text;
  } cases[] = {
      {{44100, 0, 48000, 2, 128000}, TranscodeError::Kind::InvalidParams, "Invalid audio parameters: Invalid channel count: 0"},
      {{0, 2, 48000, 2, 128000}, TranscodeError::Kind::DecoderInit, nullptr},
      {{44100, 2, 44100, 2, 128000}, TranscodeError::Kind::EncoderInit, "Encoder initialization failed: Invalid sample rate: 44100 Hz"},
      {{44100, 2, 48000, 3, 128000}, TranscodeError::Kind::InvalidParams,
       "Invalid audio parameters: Invalid output channel count: 3"},
  };
  for (const auto& c : cases) {
    auto r = AacToOpusTranscoder::create(c.p, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST(AacToOpus, Stereo48kRoundTrip) {
  testing::LogCapture cap;
  const auto src = aac_frames(48000, 2, 60);
  auto t = AacToOpusTranscoder::create(AudioTranscodeParams{48000, 2, 48000, 2, 128000}, src.asc);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // Rate and channel count are the same on both sides, so neither conversion step may be
  // announced.
  EXPECT_FALSE(cap.contains("resampling enabled"));
  EXPECT_FALSE(cap.contains("channel conversion enabled"));
  EXPECT_TRUE(cap.contains("AAC->Opus transcoder initialized: 48000Hz 2ch -> 48000Hz 2ch"));
  std::vector<Bytes> packets;
  for (const auto& f : src.frames) {
    auto r = t.value()->transcode(f);
    ASSERT_TRUE(r.ok());
    packets.insert(packets.end(), r->begin(), r->end());
  }
  // 16 Opus packets per 15 AAC frames.
  EXPECT_EQ(packets.size(), src.frames.size() * 1024 / 960);
  const auto pcm = decode_opus(packets);
  const auto [hz, rms] = analyse(pcm, 2, 0, 4800);
  EXPECT_NEAR(hz, 440.0, 20.0);
  EXPECT_GT(rms, 4000.0);
}

TEST(AacToOpus, Resamples44100AndDuplicatesMono) {
  struct Case {
    int rate, channels;
  } cases[] = {{44100, 2}, {48000, 1}, {44100, 1}};
  for (const auto& c : cases) {
    testing::LogCapture cap;
    const auto src = aac_frames(c.rate, c.channels, 60);
    AudioTranscodeParams p{static_cast<std::uint32_t>(c.rate), static_cast<std::uint8_t>(c.channels), 48000, 2, 128000};
    auto t = AacToOpusTranscoder::create(p, src.asc);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    // Compares two booleans: the line must appear for 44100 Hz and must be absent for 48000 Hz.
    // The next check does the same for mono input.
    EXPECT_EQ(cap.contains("AAC->Opus transcoder: resampling enabled 44100Hz -> 48000Hz"), c.rate == 44100);
    EXPECT_EQ(cap.contains("AAC->Opus transcoder: channel conversion enabled 1ch -> 2ch"), c.channels == 1);
    std::vector<Bytes> packets;
    for (const auto& f : src.frames) {
      auto r = t.value()->transcode(f);
      ASSERT_TRUE(r.ok());
      packets.insert(packets.end(), r->begin(), r->end());
    }
    // Samples after resampling, divided by the 960 of a packet. For 60 frames at 44100 Hz this is
    // 61440 x 48000 / 44100 / 960, about 69.7. A rest too short for a packet is not returned,
    // hence the tolerance of 1.
    const double expect = static_cast<double>(src.frames.size()) * 1024.0 * 48000.0 / c.rate / 960.0;
    EXPECT_NEAR(static_cast<double>(packets.size()), expect, 1.0) << c.rate << "/" << c.channels;
    const auto pcm = decode_opus(packets);
    const auto [hz, rms] = analyse(pcm, 2, 0, 4800);
    EXPECT_NEAR(hz, 440.0, 20.0) << c.rate << "/" << c.channels;
    EXPECT_GT(rms, 4000.0);
    if (c.channels == 1) {
      const auto [hz_r, rms_r] = analyse(pcm, 2, 1, 4800);
      // Mono is copied to both output channels, so the right one must be as loud as the left,
      // within 5 percent.
      EXPECT_NEAR(rms_r, rms, rms * 0.05);
    }
  }
}

TEST(AacToOpus, RejectedFrameIsNotAnError) {
  const auto src = aac_frames(48000, 2, 4);
  auto t = AacToOpusTranscoder::create(AudioTranscodeParams{48000, 2, 48000, 2, 128000}, src.asc);
  ASSERT_TRUE(t.ok());
  auto& tr = *t.value();
  ASSERT_TRUE(tr.transcode(src.frames[0]).ok());
  const std::size_t before = tr.buffered_samples();
  // A damaged frame must give success and add no samples, so that it does not end a running
  // stream. An empty frame is treated alike here, whereas the Opus-to-AAC direction reports an
  // empty packet as an error.
  auto bad = tr.transcode(std::vector<std::uint8_t>{0xFF, 0xF1, 0x00, 0x01, 0x02});
  EXPECT_TRUE(bad.ok());
  auto empty = tr.transcode(std::span<const std::uint8_t>{});
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(tr.buffered_samples(), before);
  // The decoder still works afterwards.
  auto next = tr.transcode(src.frames[1]);
  ASSERT_TRUE(next.ok());
  // Samples that already left in packets are counted back in, 960 x 2 = 1920 values for each, so
  // the sum grows whether or not this call completed a packet.
  EXPECT_GT(tr.buffered_samples() + next->size() * 1920, before);
}

TEST(AacToOpus, NoConfigUsesInputParameters) {
  const auto src = aac_frames(44100, 2, 10);
  // Raw AAC frames do not state their rate or layout. With an empty config the decoder depends on
  // the input rate and channels given here.
  auto t = AacToOpusTranscoder::create(AudioTranscodeParams{44100, 2, 48000, 2, 128000}, {});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  std::size_t packets = 0;
  for (const auto& f : src.frames) {
    auto r = t.value()->transcode(f);
    ASSERT_TRUE(r.ok());
    packets += r->size();
  }
  EXPECT_GT(packets, 0u);
}

TEST(LinearResampler, FrameCountsCarryThePhase) {
  LinearResampler r(44100, 48000, 2);
  const std::vector<std::int16_t> block(1024 * 2, 100);
  std::vector<std::int16_t> out;
  // Each output frame advances 44100 / 48000 = 0.91875 input frames. After one, two and three
  // blocks 1114.6, 2229.1 and 3343.7 steps fit, rounded up to 1115, 2230 and 3344 in total, and
  // the differences are these counts. Restarting the phase with each block would give 1115 three
  // times.
  const std::size_t expected[] = {1115, 1115, 1114};
  for (std::size_t e : expected) {
    out.clear();
    EXPECT_EQ(r.process(block, out), e);
    EXPECT_EQ(out.size(), e * 2);
  }
  EXPECT_EQ(out.front(), 100);
}

TEST(LinearResampler, RoundsHalfAwayFromZero) {
  // Step 0.5: every other output sits halfway between two inputs.
  LinearResampler r(24000, 48000, 1);
  std::vector<std::int16_t> out;
  // Between 0 and 1 the value 0.5 becomes 1, and between 0 and -1 it is -0.5 and becomes -1.
  // Between -1 and 32767 the middle is exactly 16383, a sum that needs more than 16 bits. The
  // twelfth output, at position 5.5, lies behind the last input and still comes out in this call.
  r.process(std::vector<std::int16_t>{0, 1, 0, -1, 32767, 32767}, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 1, 1, 1, 0, -1, -1, 16383, 32767, 32767, 32767, 32767}));
}

TEST(ConvertChannels, Table) {
  // Stereo to mono averages the pair, and mono to stereo repeats each sample. From six channels
  // nothing is mixed: the first two, or just the first, are taken over. Equal counts copy the
  // input.
  struct Case {
    std::vector<std::int16_t> in;
    std::uint8_t from, to;
    std::vector<std::int16_t> out;
  } cases[] = {
      {{3, 4, -3, -4}, 2, 1, {3, -3}},  // (3+4)/2 = 3, (-3-4)/2 = -3: truncation towards zero
      {{7, -8}, 1, 2, {7, 7, -8, -8}},
      {{1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},
      {{1, 2, 3, 4, 5, 6}, 6, 1, {1}},
      {{1, 2}, 2, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> out;
    convert_channels(c.in, c.from, c.to, out);
    EXPECT_EQ(out, c.out) << int(c.from) << "->" << int(c.to);
  }
}

}  // namespace
}  // namespace ostrivel::codec
