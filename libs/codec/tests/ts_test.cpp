/*
 * Checks the MPEG-TS muxer byte by byte, then runs its output back through the receiver. The muxer
 * tests read fixed offsets in a packet: the header in bytes 0 to 3 and, for tables, a pointer
 * field at 4 and the section from 5. The receive tests share `sample_stream`, whose frame sizes,
 * types and times follow from the frame index, and `Collected`, which gathers what the callbacks
 * deliver. They flush after the last feed, because a video PES states no length and its end shows
 * only when another one starts. The last tests cover the ADTS and Annex B helpers that build the
 * payloads.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "codec/elementary.hpp"
#include "codec/nal.hpp"
#include "codec/ts_demux.hpp"
#include "codec/ts_mux.hpp"
#include "test_util.hpp"

namespace ostrivel::codec::ts {
namespace {
using test::B;
using test::H;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v = 0xAB) { return std::vector<std::uint8_t>(n, v); }

TEST(TsMux, PatCountersAndFixedCrc) {
  TsMuxer m;
  // Seventeen packets take the 4-bit continuity counter once round: packet 15 has 0x1F in byte 3
  // and packet 16 is back at 0x10.
  for (int i = 0; i < 17; ++i) {
    auto p = m.write_pat();
    EXPECT_EQ(p[3], 0x10 | (i % 16)) << i;
    // The CRC sits in bytes 17 to 20, after 12 bytes of section. The counter lies in the packet
    // header, outside the section, so the CRC stays the same from packet to packet.
    EXPECT_EQ(p[17], 0x2A);
    EXPECT_EQ(p[20], 0xB2);
    EXPECT_EQ(p[21], 0xFF);
    // Run over a section together with its own CRC, the sum comes out as 0. The 16 bytes are 12 of
    // table and 4 of CRC.
    EXPECT_EQ(crc32_mpeg2(std::span<const std::uint8_t>(p.data() + 5, 16)), 0u);
  }
}

TEST(TsMux, PmtTable) {
  struct Case {
    const char* name;
    TsMuxer::Preset preset;
    std::optional<VideoCodec> video;
    std::optional<AudioCodec> audio;
    // Counts the bytes after the length field: 9 fixed, 5 per stream and 4 of CRC, so 13, 18 or 23
    // for none, one or two streams.
    std::uint8_t section_length;
    // Five bytes per stream: the type, the PID under three reserved bits (0xE1 0x00 is 0x100), and
    // a descriptor length of zero under four reserved bits.
    std::vector<std::uint8_t> entries;
    std::vector<std::uint8_t> crc;  // empty: only checked to verify
  } cases[] = {
      {"hls", TsMuxer::Preset::Hls, {}, {}, 23, {0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00},
       {0x2F, 0x44, 0xB9, 0x9B}},
      {"srt empty", TsMuxer::Preset::Srt, {}, {}, 13, {}, {0x65, 0xF5, 0x1F, 0x37}},
      {"srt h265", TsMuxer::Preset::Srt, VideoCodec::H265, {}, 18, {0x24, 0xE1, 0x00, 0xF0, 0x00}, {}},
      {"srt h265 pcmu", TsMuxer::Preset::Srt, VideoCodec::H265, AudioCodec::PCMU, 23,
       {0x24, 0xE1, 0x00, 0xF0, 0x00, 0x91, 0xE1, 0x01, 0xF0, 0x00}, {}},
      {"srt av1 opus", TsMuxer::Preset::Srt, VideoCodec::AV1, AudioCodec::Opus, 23,
       {0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00}, {0x2F, 0x44, 0xB9, 0x9B}},
  };
  for (const auto& c : cases) {
    TsMuxer m(c.preset);
    // AV1 and Opus are declared with the same types as H.264 and AAC (0x1B and 0x0F), which is why
    // that row expects the very CRC of the "hls" row.
    if (c.video) m.set_video_codec(*c.video);
    if (c.audio) m.set_audio_codec(*c.audio);
    auto p = m.write_pmt();
    EXPECT_EQ(p[1], 0x50) << c.name;
    EXPECT_EQ(p[7], c.section_length) << c.name;
    EXPECT_EQ(p[13], 0xE1) << c.name;  // PCR PID 0x100 always
    EXPECT_EQ(p[14], 0x00) << c.name;
    std::vector<std::uint8_t> entries(p.begin() + 17, p.begin() + 17 + static_cast<long>(c.entries.size()));
    EXPECT_EQ(entries, c.entries) << c.name;
    // The stream entries start at 17, so with two of them the CRC is at 27 to 30 and stuffing
    // begins at 31.
    const std::size_t crc_at = 17 + c.entries.size();
    if (!c.crc.empty()) {
      EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + static_cast<long>(crc_at), p.begin() + static_cast<long>(crc_at) + 4), c.crc)
          << c.name;
    }
    EXPECT_EQ(crc32_mpeg2(std::span<const std::uint8_t>(p.data() + 5, crc_at + 4 - 5)), 0u) << c.name;
    EXPECT_EQ(p[crc_at + 4], 0xFF) << c.name;
  }
}

TEST(TsMux, PmtVersionFollowsDeclaredStreams) {
  // A stream declared after a PMT went out needs a new version, or demuxers keep the old table.
  TsMuxer m(TsMuxer::Preset::Srt);
  m.set_video_codec(VideoCodec::H264);
  // Byte 10 holds two reserved bits, the 5-bit version and the current flag in the lowest bit. A
  // version step therefore adds 2: 0xC1, 0xC3, 0xC5 are versions 0, 1 and 2.
  EXPECT_EQ(m.write_pmt()[10], 0xC1);  // declared before any PMT: still version 0
  m.set_video_codec(VideoCodec::H264);
  EXPECT_EQ(m.write_pmt()[10], 0xC1);  // nothing changed
  m.set_audio_codec(AudioCodec::AAC);
  auto p = m.write_pmt();
  EXPECT_EQ(p[10], 0xC3);
  EXPECT_EQ(p[7], 23);
  EXPECT_EQ(crc32_mpeg2(std::span<const std::uint8_t>(p.data() + 5, 26)), 0u);
  // Replacing the codec of a stream already declared counts as a change too, not just adding a
  // stream.
  m.set_video_codec(VideoCodec::H265);
  EXPECT_EQ(m.write_pmt()[10], 0xC5);
}

TEST(TsMux, PsiPacing) {
  TsMuxer m(TsMuxer::Preset::Srt);
  std::vector<std::uint8_t> out;
  // The clock is passed in, so the pacing is tested to the nanosecond without sleeping.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
  EXPECT_TRUE(m.append_psi_if_due(out, t0));
  EXPECT_EQ(out.size(), kPsiSize);
  EXPECT_FALSE(m.append_psi_if_due(out, t0 + std::chrono::milliseconds(50)));
  // The gap has to exceed 100 ms; exactly 100 is not yet due. Refused calls must not restart the
  // interval, or the next call, 1 ns later, would be refused as well.
  EXPECT_FALSE(m.append_psi_if_due(out, t0 + std::chrono::milliseconds(100)));
  EXPECT_TRUE(m.append_psi_if_due(out, t0 + std::chrono::milliseconds(100) + std::chrono::nanoseconds(1)));
  EXPECT_EQ(out.size(), 2 * kPsiSize);
}

TEST(TsMux, PesLayouts) {
  struct Case {
    const char* name;
    bool video;
    bool pcr;
    std::uint64_t pts, dts;
    // A PES header with a PTS alone takes 14 of the 184 bytes behind the packet header, so 170
    // bytes of audio fill the packet exactly. With 169, one byte is left over, taken by an
    // adaptation field that is just its length byte, with value 0.
    std::size_t payload;
    std::size_t packets;
    std::uint8_t first_byte3;  // with counter 0
    int first_afl;             // -1: no adaptation field
  } cases[] = {
      {"audio fills one packet", false, false, 1000, 1000, 170, 1, 0x10, -1},
      {"audio one short", false, false, 1000, 1000, 169, 1, 0x30, 0},
      {"video key 1000 bytes", true, true, 1040, 1000, 1000, 6, 0x30, 7},
      {"empty video with pcr", true, true, 0, 0, 0, 1, 0x30, 183 - 14},
  };
  for (const auto& c : cases) {
    TsMuxer m;
    auto payload = bytes_of(c.payload);
    auto out = m.write_pes(c.video ? kVideoPid : kAudioPid, c.video ? kVideoStreamId : kAudioStreamId,
                           PesTime{c.pts, c.dts}, c.pcr, payload, c.video);
    ASSERT_EQ(out.size(), c.packets * kPacketSize) << c.name;
    // 0x40 marks the start of a PES and 0x01 is the high part of both PIDs; continuation packets,
    // checked below, have 0x01 alone.
    EXPECT_EQ(out[1], 0x41) << c.name;
    EXPECT_EQ(out[3], c.first_byte3) << c.name;
    std::size_t pes_at = 4;
    if (c.first_afl >= 0) {
      EXPECT_EQ(out[4], c.first_afl) << c.name;
      // Skips the 4-byte header, the length byte and the adaptation field itself; a field of
      // length 0 still moves the PES to byte 5.
      pes_at = 5 + static_cast<std::size_t>(c.first_afl);
      if (c.pcr) {
        // The random access flag (0x40) together with the PCR flag (0x10).
        EXPECT_EQ(out[5], 0x50) << c.name;
      }
    }
    EXPECT_EQ(out[pes_at + 3], c.video ? 0xE0 : 0xC0) << c.name;
    const std::size_t len = (std::size_t{out[pes_at + 4]} << 8) | out[pes_at + 5];
    const bool dts = c.pts != c.dts;
    // Video states 0, meaning unbounded. Audio counts what follows the length field: 3 bytes of
    // flags and header length, 5 per timestamp, then the payload, so 170 bytes give 178.
    EXPECT_EQ(len, c.video ? 0 : c.payload + (dts ? 13 : 8)) << c.name;
    // A DTS is written only where it differs from the PTS: 0xC0 flags both, 0x80 the PTS alone.
    EXPECT_EQ(out[pes_at + 7], dts ? 0xC0 : 0x80) << c.name;
    for (std::size_t i = 1; i < c.packets; ++i) EXPECT_EQ(out[i * kPacketSize + 1], 0x01) << c.name;
  }
  // The 1000-byte key frame: last packet carries 107 data bytes behind 76 bytes of adaptation field.
  TsMuxer m;
  auto payload = bytes_of(1000);
  auto out = m.write_pes(kVideoPid, kVideoStreamId, PesTime{1040, 1000}, true, payload, true);
  // The first packet loses 8 bytes to the PCR field and 19 to the PES header, leaving 157 for
  // data. Four full packets take 736 of the other 843, which leaves 107; the length byte and 76
  // more fill the rest.
  EXPECT_EQ(out[5 * kPacketSize + 4], 76);
  EXPECT_EQ(out[5 * kPacketSize + 5], 0x00);
  // PCR base from the DTS.
  const std::uint64_t base = (std::uint64_t{out[6]} << 25) | (std::uint64_t{out[7]} << 17) | (std::uint64_t{out[8]} << 9) |
                             (std::uint64_t{out[9]} << 1) | (out[10] >> 7);
  // The PTS of 1040 ms would give 93600 here instead of 90000.
  EXPECT_EQ(base, 1000u * 90);
}

TEST(TsMux, CountersAndThirtyThreeBitWrap) {
  TsMuxer m;
  auto a = bytes_of(10);
  auto v1 = m.write_pes(kVideoPid, kVideoStreamId, PesTime{0, 0}, false, a, true);
  auto a1 = m.write_pes(kAudioPid, kAudioStreamId, PesTime{0, 0}, false, a, false);
  // 95443718 ms at 90 kHz is 8589934620 ticks, 28 more than the 33-bit field can count.
  auto v2 = m.write_pes(kVideoPid, kVideoStreamId, PesTime{95443718, 95443718}, false, a, true);
  EXPECT_EQ(v1[3] & 0x0F, 0);
  EXPECT_EQ(a1[3] & 0x0F, 0);
  // Counters run per PID: the audio packet written in between does not advance the video one.
  EXPECT_EQ(v2[3] & 0x0F, 1);
  // 2^33 + 28 wraps to 28.
  std::size_t at = 5 + v2[4];
  EXPECT_EQ(parse_pes_timestamp(std::span<const std::uint8_t, 5>(v2.data() + at + 9, 5)), 28u);
}

// ---- Demuxing

struct Collected {
  std::vector<TsVideoFrame> video;
  std::vector<TsAudioFrame> audio;
  void feed(TsReceiver& r, std::span<const std::uint8_t> d) {
    r.feed(d, [&](TsVideoFrame&& f) { video.push_back(std::move(f)); }, [&](TsAudioFrame&& f) { audio.push_back(std::move(f)); });
  }
  void flush(TsReceiver& r) {
    r.flush([&](TsVideoFrame&& f) { video.push_back(std::move(f)); }, [&](TsAudioFrame&& f) { audio.push_back(std::move(f)); });
  }
};

// A stream of `frames` H.264 access units (key frame every 4th) and two ADTS frames per audio PES.
std::vector<std::uint8_t> sample_stream(int frames, std::uint64_t start_ms = 0, std::size_t big = 3000) {
  TsMuxer m;
  AnnexBWriter w;
  w.set_parameter_sets({std::nullopt, H("6742001e"), H("68ce3c80")});
  std::vector<std::uint8_t> out;
  m.append_psi(out);
  AacConfig cfg;
  for (int i = 0; i < frames; ++i) {
    const bool key = i % 4 == 0;
    // Sizes grow with the index so that a test can tell frames apart: with the default `big`,
    // frame 3 is 3003 bytes. The NAL header overwrites the first byte and adds nothing to the
    // size.
    std::vector<std::uint8_t> slice(big + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    slice[0] = key ? 0x65 : 0x41;
    NalUnitList units{Bytes(std::move(slice))};
    const std::uint64_t t = start_ms + static_cast<std::uint64_t>(i) * 40;
    PesInput in;
    // The PTS runs 80 ms ahead of the DTS, so video PES carry both timestamps.
    in.time = {t + 80, t};
    in.with_pcr = key;
    in.payload = w.access_unit(VideoCodec::H264, units, key);
    m.append_pes(out, in);
    std::vector<std::uint8_t> adts;
    for (int k = 0; k < 2; ++k) {
      auto raw = bytes_of(100 + static_cast<std::size_t>(k), static_cast<std::uint8_t>(k));
      auto h = adts_header(cfg, raw.size());
      adts.insert(adts.end(), h.begin(), h.end());
      adts.insert(adts.end(), raw.begin(), raw.end());
    }
    // Both ADTS frames go out as one piece under a single PTS, which leaves the receiver to work
    // out the time of the second.
    std::span<const std::uint8_t> pieces[1] = {adts};
    PesInput ain;
    ain.pid = kAudioPid;
    ain.stream_id = kAudioStreamId;
    ain.is_video = false;
    ain.time = {t, t};
    ain.payload = pieces;
    m.append_pes(out, ain);
  }
  return out;
}

TEST(TsReceive, RoundTripInAnyChunking) {
  auto stream = sample_stream(8);
  // 1316 is seven whole packets, 1 splits every field, and 187 moves the packet boundary by one
  // byte per chunk.
  for (std::size_t chunk : {std::size_t{1316}, std::size_t{1}, std::size_t{187}, stream.size()}) {
    TsReceiver r;
    Collected c;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk)
      c.feed(r, std::span<const std::uint8_t>(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
    c.flush(r);
    ASSERT_EQ(c.video.size(), 8u) << chunk;
    ASSERT_EQ(c.audio.size(), 16u) << chunk;
    EXPECT_TRUE(c.video[0].keyframe);
    EXPECT_FALSE(c.video[1].keyframe);
    EXPECT_TRUE(c.video[0].params_changed);
    // Frame 4 is the second key frame; it repeats the same SPS and PPS, which must not be reported
    // as a change.
    EXPECT_FALSE(c.video[4].params_changed);
    // Key frames carry SPS, PPS and the slice; the delimiter is gone.
    ASSERT_EQ(c.video[0].units.size(), 3u);
    EXPECT_EQ(c.video[0].units[0], H("6742001e"));
    EXPECT_EQ(c.video[1].units.size(), 1u);
    EXPECT_EQ(c.video[3].units[0].size(), 3003u);
    EXPECT_EQ(c.video[2].dts.as_millis(), 80u);
    EXPECT_EQ(c.video[2].pts.as_millis(), 160u);
    // Two raw AAC frames per PES, headers stripped, the second 1024 samples later.
    EXPECT_EQ(c.audio[0].data.size(), 100u);
    EXPECT_EQ(c.audio[1].data.size(), 101u);
    EXPECT_TRUE(c.audio[0].config_changed);
    EXPECT_FALSE(c.audio[1].config_changed);
    // 1024 samples at 44.1 kHz last 23.2 ms, cut to 23.
    EXPECT_EQ(c.audio[1].pts.as_millis(), 23u);
    ASSERT_TRUE(c.audio[0].config);
    auto asc = c.audio[0].config->audio_specific_config();
    // 0x12 0x10 reads as object type 2 (5 bits), rate index 4 for 44.1 kHz (4 bits) and 2 channels
    // (4 bits).
    EXPECT_EQ(asc[0], 0x12);
    EXPECT_EQ(asc[1], 0x10);
  }
}

TEST(TsReceive, ResyncAfterGarbageAndLostPacket) {
  auto stream = sample_stream(8);
  std::vector<std::uint8_t> bad = {0x47, 0x00, 0x12};  // a stray sync byte and junk
  bad.insert(bad.end(), stream.begin(), stream.end());
  // Lose one packet in the middle of the third video PES: that frame is dropped, the rest survive.
  TsReceiver probe;
  Collected first;
  first.feed(probe, stream);
  first.flush(probe);
  // The undamaged stream must give all eight frames first, so that the seven expected below can be
  // put down to the lost packet.
  ASSERT_EQ(first.video.size(), 8u);
  std::size_t packets = stream.size() / kPacketSize;
  std::size_t victim = 0, seen = 0;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::uint8_t* p = stream.data() + i * kPacketSize;
    const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (pid == kVideoPid && (p[1] & 0x40)) ++seen;
    // Picks a continuation packet, so the third PES has already begun when the gap in the counter
    // appears.
    if (seen == 3 && pid == kVideoPid && !(p[1] & 0x40)) {
      victim = i;
      break;
    }
  }
  // Zero means none was found; it cannot be a real match, as the stream opens with the tables.
  ASSERT_GT(victim, 0u);
  // The offset of 3 skips the junk put in front of the first packet.
  bad.erase(bad.begin() + 3 + static_cast<long>(victim * kPacketSize), bad.begin() + 3 + static_cast<long>((victim + 1) * kPacketSize));
  TsReceiver r;
  Collected c;
  c.feed(r, bad);
  c.flush(r);
  EXPECT_EQ(c.video.size(), 7u);
  // The gap is on the video PID, so no audio frame is lost with it.
  EXPECT_EQ(c.audio.size(), 16u);
  EXPECT_GE(r.demuxer().resyncs(), 1u);
  EXPECT_EQ(r.demuxer().discontinuities(), 1u);
}

TEST(TsReceive, OversizedPesIsDroppedNotGrown) {
  auto stream = sample_stream(4, 0, 5000);
  TsReceiver r(4096);
  Collected c;
  c.feed(r, stream);
  c.flush(r);
  EXPECT_TRUE(c.video.empty());
  EXPECT_EQ(c.audio.size(), 8u);
  // Counted once per PES, not per packet. Video frames of 5000 bytes and up exceed the limit of
  // 4096, while an audio PES, with two frames of about 100 bytes, stays far below it.
  EXPECT_EQ(r.demuxer().oversized(), 4u);
}

TEST(TsReceive, TimestampsUnwrapAcrossThirtyThreeBits) {
  // Start 2 s before the 33-bit wrap (about 95443.7 s); frames keep growing after it.
  auto stream = sample_stream(80, 95443717 - 2000);
  TsReceiver r;
  Collected c;
  c.feed(r, stream);
  c.flush(r);
  ASSERT_EQ(c.video.size(), 80u);
  // The PTS passes the wrap at frame 49 and the DTS at frame 51, so for two frames they lie on
  // different sides of it.
  for (std::size_t i = 1; i < c.video.size(); ++i) EXPECT_GT(c.video[i].dts, c.video[i - 1].dts) << i;
  // Times come out relative to the start of the stream: the last frame is at 79 * 40 = 3160 ms,
  // although the muxer was given times near 95443 s.
  EXPECT_NEAR(static_cast<double>(c.video.back().dts.as_millis()), 79 * 40.0, 1.0);
}

TEST(TsReceive, PointerFieldBeforeTables) {
  // A PAT whose section starts after a 3-byte pointer field.
  TsMuxer m;
  auto pat = m.write_pat();
  auto pmt = m.write_pmt();
  std::array<std::uint8_t, kPacketSize> shifted;
  shifted.fill(0xFF);
  std::copy(pat.begin(), pat.begin() + 4, shifted.begin());
  // The pointer field tells how many bytes to skip after itself, so the section now starts at 5 +
  // 3 = 8.
  shifted[4] = 3;
  std::copy(pat.begin() + 5, pat.begin() + 21, shifted.begin() + 8);
  TsDemuxer d;
  std::vector<PesPacket> got;
  auto sink = [&](PesPacket&& p) { got.push_back(std::move(p)); };
  // The PAT has to go in first, since it names the PID on which the PMT is found.
  d.feed(shifted, sink);
  d.feed(pmt, sink);
  EXPECT_EQ(d.streams().size(), 2u);
  EXPECT_EQ(d.streams().at(kVideoPid), kStreamTypeH264);
}

TEST(Elementary, AdtsHeaderAndSplit) {
  AacConfig cfg{2, 3, 2};  // LC, 48 kHz, stereo
  auto h = adts_header(cfg, 200);
  EXPECT_EQ(h[0], 0xFF);
  EXPECT_EQ(h[1], 0xF1);
  EXPECT_TRUE(has_adts_header(h));
  std::vector<std::uint8_t> data(h.begin(), h.end());
  // The 7-byte header, which has no CRC (0xF1 above), and 200 bytes of raw data.
  data.resize(207, 0x11);
  data.push_back(0x00);  // trailing junk is left alone
  auto frames = split_adts(Bytes(std::move(data)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].raw.size(), 200u);
  EXPECT_EQ(frames[0].config, cfg);
  EXPECT_EQ(frames[0].config.sample_rate(), 48000u);
  auto parsed = parse_aac_config(cfg.audio_specific_config());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, cfg);
  // The fields up to the channel count need 13 bits, so a single byte must be refused.
  EXPECT_FALSE(parse_aac_config(std::vector<std::uint8_t>{0x12}));
}

TEST(Elementary, AccessUnitsCarryDelimiterAndParameterSets) {
  AnnexBWriter w;
  auto avcc = build_avc_decoder_config(H("6742001e"), H("68ce3c80"));
  w.set_parameter_sets(parameter_sets_from_record(VideoCodec::H264, avcc.span()));
  // Copies the pieces into one vector, so the result outlives the temporary units passed to
  // `access_unit`.
  auto join = [](std::span<const std::span<const std::uint8_t>> pieces) {
    std::vector<std::uint8_t> out;
    for (auto p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The input already begins with a delimiter, and the output must still hold just one, ahead of
  // the parameter sets.
  auto key = join(w.access_unit(VideoCodec::H264, {H("09f0"), H("6588")}, true));
  EXPECT_EQ(key, test::from_hex("00000001 09f0 00000001 6742001e 00000001 68ce3c80 00000001 6588"));
  // Without a delimiter in the input one is added, and a frame that is not a key frame gets no
  // parameter sets.
  auto p = join(w.access_unit(VideoCodec::H264, {H("4188")}, false));
  EXPECT_EQ(p, test::from_hex("00000001 09f0 00000001 4188"));
  // H.265 from an hvcC record.
  auto hvcc = build_hevc_decoder_config(H("4001aa"), H("4201bb"), H("4401cc"));
  AnnexBWriter h;
  h.set_parameter_sets(parameter_sets_from_record(VideoCodec::H265, hvcc.span()));
  // H.265 has its own delimiter (460150) and a VPS that goes before the SPS and PPS.
  auto hk = join(h.access_unit(VideoCodec::H265, {H("2601dd")}, true));
  EXPECT_EQ(hk, test::from_hex("00000001 460150 00000001 4001aa 00000001 4201bb 00000001 4401cc 00000001 2601dd"));
}

}  // namespace
}  // namespace ostrivel::codec::ts
