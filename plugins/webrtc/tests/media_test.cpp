/*
 * Checks the media side of WebRTC playback (WHEP) and publishing (WHIP) by calling it directly
 * with hand-built SDP text, NAL units, RTP packets and RTCP buffers. The helpers at the top make
 * those inputs: `section` writes SDP, `nal` makes padded NAL units and `packet` wraps a payload in
 * RTP. Playback tests follow a stream from codec choice through the SDP answer to packet payloads
 * shared between viewers. Publishing tests feed `WhipReceiver` packet by packet and then read the
 * frames and configs it wrote into a `LockedFake`. Order matters in those tests, since parameter
 * sets, timestamps and markers decide when a picture is complete and whether it is kept. Each test
 * builds its own objects, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "codec/nal.hpp"
#include "codec/transcode.hpp"
#include "fakes.hpp"
#include "rtp/sdp.hpp"
#include "transport/rtcp.hpp"
#include "transport/rtp_session.hpp"
#include "webrtc/media.hpp"
#include "webrtc/whep.hpp"
#include "webrtc/whip.hpp"

namespace plugin_webrtc {
namespace {

using namespace plugin_webrtc::testing;
using codec::Bytes;

// x264's parameter sets of a 640x360 Constrained Baseline stream.
Bytes sps() { return Bytes::copy_from(*ostrivel::rtp::base64_decode("Z0LAHtoCgL/lwEQAAAMABAAAAwDKPFi6gA==")); }
// Belongs to the SPS above. The expected sprop-parameter-sets text in AnswerFmtpAndTimestamps and
// the 640x360 check in the receiver test depend on this pair, so they have to change together.
Bytes pps() { return Bytes::copy_from(*ostrivel::rtp::base64_decode("aM4PyA==")); }
// Keeps the given header bytes and fills up to size with 0xAB. The size counts the header too, so
// nal({0x65}, 100) is one header byte and 99 filler bytes; a size below the header length would
// cut the header.
Bytes nal(std::initializer_list<std::uint8_t> head, std::size_t size) {
  std::vector<std::uint8_t> v(head);
  v.resize(size, 0xAB);
  return Bytes::copy_from(std::span<const std::uint8_t>(v));
}

// The m= line names payload type 0 whatever the rtpmap lines say. The WHEP scan still reads the
// rtpmap entries, while the WHIP scan ignores the ones not listed there, which
// OfferReducedToWhatWeCarry relies on.
std::string section(const char* kind, std::initializer_list<const char*> lines) {
  std::string s = std::string("m=") + kind + " 9 UDP/TLS/RTP/SAVPF 0\r\n";
  for (auto* l : lines) s += std::string(l) + "\r\n";
  return s;
}

TEST(RtcpMessages, BuiltCompoundReadsBack) {
  std::string p;
  transport::RtcpSenderInfo info{0x0102030405060708ull, 90000, 10, 1000};
  // The loss count is negative on purpose: RTCP carries it as a signed 24-bit number, since
  // duplicates can make more packets arrive than were expected, and the parser has to extend the
  // sign to get -3 back.
  transport::RtcpReportBlock b{0xBEEF, 64, -3, 70000, 123, 0xAABBCCDD, 655};
  transport::append_sender_report(p, 0x1111, info, {&b, 1});
  transport::append_receiver_report(p, 0x2222, {&b, 1});
  transport::append_sdes_cname(p, 0x1111, "ostrivel");
  transport::append_fir(p, 0x2222, 0x3333, 7);
  transport::append_pli(p, 0x2222, 0x4444);
  // A NACK entry is one sequence number plus a 16-bit mask for the numbers that follow it.
  // Starting at 100 the mask reaches 116, so 117 is the first that needs a new entry, and 300 is
  // far from both.
  const std::uint16_t seqs[] = {100, 101, 116, 117, 300};
  transport::append_nack(p, 0x2222, 0x5555, seqs);
  ASSERT_EQ(p.size() % 4, 0u);
  auto m = transport::parse_rtcp({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
  ASSERT_EQ(m.sender_reports.size(), 1u);
  EXPECT_EQ(m.sender_reports[0].info.ntp, info.ntp);
  EXPECT_EQ(m.sender_reports[0].info.rtp_timestamp, 90000u);
  // One block came with the sender report and one with the receiver report; both kinds land in the
  // same list.
  ASSERT_EQ(m.reports.size(), 2u);
  for (const auto& r : m.reports) {
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].ssrc, 0xBEEFu);
    EXPECT_EQ(r.blocks[0].packets_lost, -3);
    EXPECT_EQ(r.blocks[0].fraction_lost, 64);
    EXPECT_EQ(r.blocks[0].last_sr, 0xAABBCCDDu);
  }
  // FIR and PLI end up in one list in the order they were read, so a caller need not know which
  // kind of message asked for the keyframe.
  EXPECT_EQ(m.keyframe_requests, (std::vector<std::uint32_t>{0x3333, 0x4444}));
  ASSERT_EQ(m.nacks.size(), 1u);
  EXPECT_EQ(m.nacks[0].media_ssrc, 0x5555u);
  EXPECT_EQ(m.nacks[0].sequence_numbers, (std::vector<std::uint16_t>{100, 101, 116, 117, 300}));
  // A truncated compound keeps what was read before the damage.
  auto cut = transport::parse_rtcp({reinterpret_cast<const std::uint8_t*>(p.data()), 60});
  // A sender report with one block takes 8 + 20 + 24 = 52 bytes, so a cut at 60 leaves it whole
  // and breaks off the receiver report after its first 8 bytes.
  EXPECT_EQ(cut.sender_reports.size(), 1u);
  EXPECT_TRUE(cut.nacks.empty());
}

TEST(WhepCodecs, ChoiceFollowsTheStream) {
  const std::string offer = "v=0\r\n" +
                            section("audio", {"a=rtpmap:111 opus/48000/2", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000"}) +
                            section("video", {"a=rtpmap:96 VP8/90000", "a=rtpmap:102 h264/90000",
                                              "a=fmtp:102 packetization-mode=0", "a=rtpmap:104 H264/90000",
                                              "a=fmtp:104 packetization-mode=1", "a=rtpmap:49 H265/90000"});
  auto scanned = scan_whep_offer(offer);
  // Four video formats are offered but only three entries come back.
  ASSERT_EQ(scanned.video.size(), 3u);
  ASSERT_EQ(scanned.audio.size(), 3u);
  EXPECT_EQ(scanned.audio[1], (OfferAudioCodec{0, "PCMU", 8000, 2}));
  using V = codec::VideoCodec;
  using A = codec::AudioCodec;
  struct Case {
    std::optional<V> video;
    std::optional<A> audio;
    std::uint8_t video_pt, audio_pt;
  };
  // AAC has no entry in the offer and is answered with the Opus one, 111. H.264 takes 104 although
  // 102 comes first, because 104 has packetization-mode=1. A stream whose video codec is not known
  // yet gets that same H.264 entry.
  for (const auto& c : std::vector<Case>{{V::H264, A::AAC, 104, 111},
                                         {V::H265, A::PCMA, 49, 8},
                                         {std::nullopt, A::PCMU, 104, 0},
                                         {V::H264, A::Opus, 104, 111}}) {
    auto r = choose_whep_codecs(scanned, c.video, c.audio);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->video);
    EXPECT_EQ(r->video->payload_type, c.video_pt);
    ASSERT_TRUE(r->audio);
    EXPECT_EQ(r->audio->payload_type, c.audio_pt);
  }
  // What the offer cannot carry is refused, never sent under another codec's format.
  auto only_h264 = scan_whep_offer("v=0\r\n" + section("video", {"a=rtpmap:96 H264/90000"}));
  // An offer that has a video section but no usable format for the stream is an error, unlike an
  // offer without a video section, which succeeds with video left empty.
  EXPECT_FALSE(choose_whep_codecs(only_h264, V::H265, std::nullopt));
  EXPECT_FALSE(choose_whep_codecs(scan_whep_offer("v=0\r\n" + section("video", {"a=rtpmap:96 VP8/90000"})), std::nullopt,
                                  std::nullopt));
  EXPECT_FALSE(choose_whep_codecs(only_h264, V::VP8, std::nullopt));
  // No video section at all: played without video (a data channel or audio only).
  auto audio_only = choose_whep_codecs(scan_whep_offer("v=0\r\n" + section("audio", {"a=rtpmap:111 opus/48000/2"})),
                                       V::H264, A::AAC);
  ASSERT_TRUE(audio_only);
  EXPECT_FALSE(audio_only->video);
  // Missing audio does not fail the choice: the offer has no audio section, so the AAC track is
  // left out and the viewer is still served.
  auto no_audio = choose_whep_codecs(only_h264, V::H264, A::AAC);
  ASSERT_TRUE(no_audio);
  EXPECT_FALSE(no_audio->audio);
}

TEST(WhepCodecs, AnswerFmtpAndTimestamps) {
  // With parameter sets at hand the answer describes the real stream: its own profile and level,
  // 42c01e, and both sets in base64. Without them, as in the next check, it falls back to 42e01f
  // and leaves sprop-parameter-sets out.
  EXPECT_EQ(h264_answer_fmtp(sps(), pps()),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01e;"
            "sprop-parameter-sets=Z0LAHtoCgL/lwEQAAAMABAAAAwDKPFi6gA==,aM4PyA==");
  EXPECT_EQ(h264_answer_fmtp(std::nullopt, std::nullopt),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // A viewer offering only another profile gets its own profile-level-id back.
  EXPECT_NE(h264_answer_fmtp(sps(), pps(), "profile-level-id=640c1f;packetization-mode=1").find("profile-level-id=640c1f;"),
            std::string::npos);
  // Here the offer has the stream's profile, 0x42, and differs only in the bytes after it, so the
  // stream's own value is answered and not the offered one.
  EXPECT_NE(h264_answer_fmtp(sps(), pps(), "profile-level-id=42e01f;packetization-mode=1").find("profile-level-id=42c01e;"),
            std::string::npos);
  auto offer = scan_whep_offer("v=0\r\n" + section("video", {"a=rtpmap:102 H264/90000",
                                                             "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1",
                                                             "a=rtpmap:108 H264/90000",
                                                             "a=fmtp:108 profile-level-id=640c1f;packetization-mode=1"}));
  // The last argument is the stream's profile, compared with the first byte of profile-level-id.
  // Both entries are H.264 in mode 1 and 102 comes first, so getting 108 for 0x64 shows that the
  // profile outranks the offer's order.
  EXPECT_EQ(choose_whep_codecs(offer, codec::VideoCodec::H264, std::nullopt, 0x64)->video->payload_type, 108);
  EXPECT_EQ(choose_whep_codecs(offer, codec::VideoCodec::H264, std::nullopt, 0x42)->video->payload_type, 102);
  EXPECT_EQ(rtp_timestamp(codec::Duration(1, 500'000'000), 90000), 135000u);
  EXPECT_EQ(rtp_timestamp(codec::Duration(1, 500'000'000), 48000), 72000u);
  // RTP timestamps are 32 bits wide and wrap: 50000 s * 90000 = 4500000000, less 2^32 =
  // 4294967296, leaves 205032704. Clamping at the maximum would freeze the clock on long streams.
  EXPECT_EQ(rtp_timestamp(codec::Duration(50000, 0), 90000), 205032704u);
  // A clock rate of 0 gives timestamp 0.
  EXPECT_EQ(rtp_timestamp(codec::Duration(5, 0), 0), 0u);
}

TEST(WhipCodecs, OfferReducedToWhatWeCarry) {
  // The codecs the m= lines list, in the offer's order: the first H.264 entry is taken whatever
  // its packetization mode (the answer asks for mode 1), Opus over an earlier PCMU.
  auto listed = [](const char* kind, const char* pts, std::initializer_list<const char*> lines) {
    std::string s = std::string("m=") + kind + " 9 UDP/TLS/RTP/SAVPF " + pts + "\r\n";
    for (auto* l : lines) s += std::string(l) + "\r\n";
    return s;
  };
  auto c = scan_whip_offer("v=0\r\n" +
                           listed("video", "96 97 102 106",
                                  {"a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000", "a=rtpmap:102 H264/90000",
                                   "a=fmtp:102 profile-level-id=42001f;packetization-mode=0", "a=rtpmap:106 H264/90000",
                                   "a=fmtp:106 profile-level-id=42e01f;packetization-mode=1"}) +
                           listed("audio", "0 111", {"a=rtpmap:0 PCMU/8000", "a=rtpmap:111 opus/48000/2"}));
  ASSERT_TRUE(c.video);
  EXPECT_EQ(c.video->payload_type, 102);
  // The fmtp text is handed on exactly as offered, still with mode 0.
  EXPECT_EQ(c.video->fmtp, "profile-level-id=42001f;packetization-mode=0");
  ASSERT_TRUE(c.audio);
  EXPECT_EQ(c.audio->name, "opus");
  EXPECT_EQ(c.audio->payload_type, 111);
  EXPECT_FALSE(scan_whip_offer("v=0\r\n" + listed("video", "96", {"a=rtpmap:96 VP8/90000"})).video);
  // Entries the m= line does not list are not taken.
  EXPECT_FALSE(scan_whip_offer("v=0\r\n" + section("video", {"a=rtpmap:96 H264/90000"})).video);
  auto h265 = scan_whip_offer("v=0\r\n" + listed("video", "98", {"a=rtpmap:98 H265/90000"}) +
                              listed("audio", "8", {"a=rtpmap:8 PCMA/8000"}));
  ASSERT_TRUE(h265.video);
  EXPECT_EQ(h265.video->name, "H265");
  ASSERT_TRUE(h265.audio);
  EXPECT_EQ(h265.audio->name, "PCMA");
}

TEST(VideoPayloads, ParameterSetsOnlyBeforeKeyframesWithout) {
  ParameterSetList params{{sps(), pps()}};
  auto idr = nal({0x65}, 100);
  auto p_slice = nal({0x41}, 50);
  // Reads the first byte that goes on the wire after the RTP header: from the prefix if the
  // payload has one, as fragments do, otherwise from the NAL unit itself. That byte tells which
  // NAL unit or fragment type each payload starts with.
  auto first_bytes = [](const ostrivel::rtp::RtpPayloads& out) {
    std::vector<std::uint8_t> v;
    for (const auto& p : out) v.push_back(p.prefix_len ? p.prefix[0] : p.body[0]);
    return v;
  };
  ostrivel::rtp::RtpPayloads out;
  packetize_video_frame(codec::VideoCodec::H264, {idr}, true, params, out);
  EXPECT_EQ(first_bytes(out), (std::vector<std::uint8_t>{sps()[0], pps()[0], 0x65}));
  // The marker bit ends the picture for the receiver, so only the last payload may carry it; on
  // the SPS it would split the parameter sets from their keyframe.
  EXPECT_TRUE(out.back().marker);
  EXPECT_FALSE(out.front().marker);
  out.clear();
  // The frame brings its own parameter sets, so the list passed in is not added. With it there
  // would be four payloads and a second PPS.
  packetize_video_frame(codec::VideoCodec::H264, {sps(), pps(), idr}, true, ParameterSetList{{pps()}}, out);
  EXPECT_EQ(out.size(), 3u);
  out.clear();
  // The same params are passed as for the keyframe, but a frame that is not a keyframe goes out
  // alone.
  packetize_video_frame(codec::VideoCodec::H264, {p_slice}, false, params, out);
  EXPECT_EQ(out.size(), 1u);
  // H.265 is fragmented as H.265 (type 49), keeping the layer and temporal id byte.
  out.clear();
  packetize_video_frame(codec::VideoCodec::H265, {nal({0x26, 0x01}, 3000)}, true, {}, out);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& p : out) {
    // The fragment type 49 sits in bits 1 to 6 of the first byte: 49 << 1 = 0x62.
    EXPECT_EQ(p.prefix[0], 0x62);
    EXPECT_EQ(p.prefix[1], 0x01);
    EXPECT_LE(p.size(), kWebRtcMaxPayload);
  }
  // The third byte holds the start bit, the end bit and the original type. 0x26 >> 1 is type 19,
  // or 0x13, so the first fragment has 0x80 | 0x13 = 0x93 and the last 0x40 | 0x13 = 0x53. The
  // receiver needs it to restore the original header.
  EXPECT_EQ(out[0].prefix[2], 0x93);
  EXPECT_EQ(out[2].prefix[2], 0x53);
}

TEST(VideoPayloads, ParameterSetsReadFromBothRecordKinds) {
  auto avc = codec::build_avc_decoder_config(sps(), pps());
  auto sets = parameter_sets_from_record(codec::VideoCodec::H264, avc);
  ASSERT_EQ(sets.sets.size(), 2u);
  EXPECT_EQ(sets.sets[0], sps());
  // The H.265 type is the first byte shifted right by one: 0x40, 0x42 and 0x44 are types 32, 33
  // and 34, that is VPS, SPS and PPS.
  auto vps = nal({0x40, 0x01}, 20), hsps = nal({0x42, 0x01}, 30), hpps = nal({0x44, 0x01}, 8);
  auto hvcc = codec::build_hevc_decoder_config(vps, hsps, hpps);
  // The H.265 record is passed behind the five header bytes an FLV video tag puts before it, while
  // the H.264 record above is passed bare. The reader has to cope with both.
  std::vector<std::uint8_t> flv = {0x1C, 0, 0, 0, 0};
  flv.insert(flv.end(), hvcc.data(), hvcc.data() + hvcc.size());
  sets = parameter_sets_from_record(codec::VideoCodec::H265, flv);
  ASSERT_EQ(sets.sets.size(), 3u);
  EXPECT_EQ(sets.sets[0], vps);
  EXPECT_EQ(sets.sets[2], hpps);
  // A buffer that holds no usable record gives an empty list, which callers can test for.
  EXPECT_TRUE(parameter_sets_from_record(codec::VideoCodec::H265, std::vector<std::uint8_t>(10, 0)).sets.empty());
}

// The default payload type suits the video tracks registered as 96; audio packets pass 111
// themselves.
ostrivel::rtp::RtpPacket packet(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload, std::uint8_t pt = 96) {
  ostrivel::rtp::RtpPacket p;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.payload_type = pt;
  p.payload = std::move(payload);
  return p;
}

TEST(WhipReceiver, PicturesAfterTheParameterSetsWithSetsOnceBeforeEveryKeyframe) {
  // The test keeps a reference to the sink it gives the receiver and reads it right after the last
  // `on_rtp`, so frames have to be written before that call returns.
  auto locked = std::make_shared<LockedFake>();
  transport::MediaCodec video{96, "H264", 90000, 0, {}, {}};
  transport::MediaCodec audio{111, "opus", 48000, 2, {}, {}};
  WhipReceiver rx("live/w", locked, video, audio);
  using K = transport::MediaKind;
  // A picture before the parameter sets cannot be decoded: dropped.
  rx.on_rtp(K::Video, packet(1, 1000, true, nal({0x41}, 40)));
  rx.on_rtp(K::Video, packet(2, 4000, false, sps()));
  rx.on_rtp(K::Video, packet(3, 4000, false, pps()));
  // Two IDR slices of one picture, the first split into FU-A fragments.
  rx.on_rtp(K::Video, packet(4, 4000, false, Bytes::copy_from(std::vector<std::uint8_t>{0x7C, 0x85, 1, 2, 3})));
  // 0x7C marks an FU-A fragment; 0x85 in the packet before has the start bit and type 5, and 0x45
  // here has the end bit and type 5. The NAL header is rebuilt from both bytes: (0x7C & 0xE0) |
  // (0x85 & 0x1F) = 0x65.
  rx.on_rtp(K::Video, packet(5, 4000, false, Bytes::copy_from(std::vector<std::uint8_t>{0x7C, 0x45, 4, 5})));
  // Packets 2 to 6 share timestamp 4000 and only this one has the marker, so it completes the
  // picture.
  rx.on_rtp(K::Video, packet(6, 4000, true, nal({0x65}, 30)));
  // The same SPS again changes nothing; an access unit delimiter is dropped.
  rx.on_rtp(K::Video, packet(7, 7000, false, sps()));
  rx.on_rtp(K::Video, packet(8, 7000, false, nal({0x09}, 2)));
  rx.on_rtp(K::Video, packet(9, 7000, true, nal({0x41}, 40)));
  rx.on_rtp(K::Audio, packet(1, 24000, false, nal({0xFC}, 20), 111));
  const auto& f = locked->fake;
  // Three pictures were sent; the one at timestamp 1000 is missing.
  ASSERT_EQ(f.video.size(), 2u);
  EXPECT_EQ(f.video[0].type, codec::FrameType::IDR);
  // One access unit: the parameter sets once, before the first slice, then both slices.
  ASSERT_EQ(f.video[0].nals.size(), 4u);
  EXPECT_EQ(f.video[0].nals[0], sps());
  EXPECT_EQ(f.video[0].nals[1], pps());
  EXPECT_EQ(f.video[0].nals[2].size(), 6u);  // the reassembled 65 01 02 03 04 05
  EXPECT_EQ(f.video[0].nals[3][0], 0x65);
  EXPECT_EQ(f.video[1].type, codec::FrameType::P);
  // Only the slice is left: the repeated SPS and the delimiter sent with it do not reach the
  // frame.
  EXPECT_EQ(f.video[1].nals.size(), 1u);
  // 7000 - 4000 = 3000 ticks of the 90 kHz clock, about 33.3 ms. Within a track the RTP clock sets
  // the spacing, whatever the arrival times were.
  EXPECT_EQ(f.video[1].pts - f.video[0].pts, codec::Duration::from_nanos(3000ull * 1'000'000'000 / 90000));
  ASSERT_TRUE(f.video_cfg);
  // No packet states the size outright; it has to be read out of the SPS.
  EXPECT_EQ(f.video_cfg->width, 640u);
  EXPECT_EQ(f.video_cfg->height, 360u);
  ASSERT_TRUE(f.audio_cfg);
  EXPECT_EQ(f.audio_cfg->codec, codec::AudioCodec::Opus);
  ASSERT_EQ(f.audio.size(), 1u);
  // Each track's RTP clock starts at a random value of its own: a track's first packet is
  // placed at its arrival after the session's first packet (here at once), not at its RTP
  // timestamp (24000 / 48000 would put the audio 0.5 s late against the video).
  EXPECT_LT(f.audio[0].first, codec::Duration::from_millis(100));
  EXPECT_LT(f.video[0].pts, codec::Duration::from_millis(100));
}

TEST(WhipReceiver, APictureThatNeverEndsIsDroppedNotHeld) {
  auto locked = std::make_shared<LockedFake>();
  WhipReceiver rx("live/w", locked, transport::MediaCodec{96, "H264", 90000, 0, {}, {}}, std::nullopt);
  using K = transport::MediaKind;
  rx.on_rtp(K::Video, packet(1, 10, false, sps()));
  rx.on_rtp(K::Video, packet(2, 10, false, pps()));
  // The <= sends one NAL unit more than kMaxPictureNals, all with timestamp 500 and none with a
  // marker. Without a limit, a publisher that never ends its picture would make the receiver hold
  // more and more memory.
  for (std::size_t i = 0; i <= ostrivel::rtp::kMaxPictureNals; ++i)
    rx.on_rtp(K::Video, packet(static_cast<std::uint16_t>(3 + i), 500, false, nal({0x41}, 4)));
  rx.on_rtp(K::Video, packet(2, 600, true, nal({0x41}, 4)));
  ASSERT_EQ(locked->fake.video.size(), 1u);  // only the picture after the dropped one
  // A single NAL unit shows that nothing of the dropped picture leaked into the next one.
  EXPECT_EQ(locked->fake.video[0].nals.size(), 1u);
}

// Frames in flight when the publication ends fail as every departure's do: INFO, not WARN. A
// failure while the stream is live stays a warning.
TEST(WhipReceiver, WritesAfterTheDepartureAreNoWarning) {
  for (const bool departed : {true, false}) {
    SCOPED_TRACE(departed ? "departed" : "live");
    // Made anew in each pass, so the line found below cannot be left over from the pass before.
    ostrivel::testing::LogCapture cap;
    auto locked = std::make_shared<LockedFake>();
    // The write fails in both passes; what differs is the failure text and the publisher's state,
    // and with them the expected log level.
    locked->fake.audio_failure = codec::MediaError::internal(departed ? "publisher disposed" : "track not ready");
    locked->fake.publisher_state = departed ? 6 : 1;
    WhipReceiver rx("live/w", locked, transport::MediaCodec{96, "H264", 90000, 0, {}, {}},
                    transport::MediaCodec{111, "opus", 48000, 2, {}, {}});
    rx.on_rtp(transport::MediaKind::Audio, packet(1, 960, false, nal({0xFC}, 20), 111));
    std::string line;
    for (const auto& l : cap.lines())
      if (l.find("WHIP failed to write audio frame") != std::string::npos) line = l;
    // Makes sure the failure was logged at all before its level is compared.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.starts_with("info "), departed) << line;
    EXPECT_EQ(line.starts_with("warn "), !departed) << line;
  }
}

TEST(WhipReceiver, TimestampWrapKeepsTimeMovingForward) {
  auto locked = std::make_shared<LockedFake>();
  WhipReceiver rx("live/w", locked, transport::MediaCodec{96, "H264", 90000, 0, {}, {}}, std::nullopt);
  using K = transport::MediaKind;
  rx.on_rtp(K::Video, packet(1, 0xFFFFF000u, false, sps()));
  rx.on_rtp(K::Video, packet(2, 0xFFFFF000u, false, pps()));
  rx.on_rtp(K::Video, packet(3, 0xFFFFF000u, true, nal({0x65}, 30)));
  // From 0xFFFFF000 to 0x00000F00 is 0x1000 + 0xF00 = 7936 ticks forward across the wrap, about 88
  // ms. Compared as plain numbers, the second picture would seem to lie some 13 hours in the past.
  rx.on_rtp(K::Video, packet(4, 0x00000F00u, true, nal({0x41}, 30)));
  const auto& f = locked->fake;
  ASSERT_EQ(f.video.size(), 2u);
  EXPECT_GT(f.video[1].pts, f.video[0].pts);
}

TEST(StreamMediaShare, OneConversionAndOnePacketisationForAllViewers) {
  StreamMediaRegistry reg;
  auto a = reg.for_stream("live/x");
  // The same name has to give the same object, or viewers of one stream would share nothing;
  // another name must not, or streams would mix.
  EXPECT_EQ(a, reg.for_stream("live/x"));
  EXPECT_NE(a, reg.for_stream("live/y"));
  auto frame = std::make_shared<codec::AVFrame>(
      codec::AVFrame::from_nalus(1, codec::FrameType::IDR, {}, {}, {nal({0x65}, 3000)}, codec::VideoCodec::H264));
  int param_reads = 0;
  // Counts its calls, to show that the parameter sets are fetched only when the frame is really
  // packetised and not again for the second viewer.
  auto params = [&] {
    ++param_reads;
    return ParameterSetList{{sps(), pps()}};
  };
  auto p1 = a->video(frame, codec::VideoCodec::H264, params);
  auto p2 = a->video(frame, codec::VideoCodec::H264, params);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(param_reads, 1);
  EXPECT_EQ(p1->size(), 5u);  // SPS, PPS and three fragments

  auto aac = std::make_shared<codec::AVFrame>();
  aac->media_kind = codec::MediaKind::Audio;
  aac->sequence = 5;
  aac->data = nal({0x21, 0x10}, 200);
  auto cfg = std::make_shared<codec::AudioCodecConfig>();
  cfg->sample_rate = 48000;
  cfg->channels = 2;
  // The frame shares this config object and does not copy it, so the change to cfg->channels at
  // the end of the test reaches the frame too.
  aac->audio_config = cfg;
  auto asc = [] { return std::optional<Bytes>(codec::OpusToAacTranscoder::audio_specific_config()); };
  std::string err;
  auto o1 = a->opus_from_aac(aac, asc, &err);
  auto o2 = a->opus_from_aac(aac, asc, &err);
  EXPECT_TRUE(err.empty()) << err;
  ASSERT_TRUE(o1);
  EXPECT_EQ(o1, o2);
  // Keyframe requests reach the publisher, but a burst of them only once.
  int asked = 0;
  // The five requests below come back to back, as when several viewers join or lose packets
  // together. Passing each one on would make the publisher send a run of large keyframes.
  a->set_keyframe_source([&] { ++asked; });
  for (int i = 0; i < 5; ++i) a->request_keyframe();
  EXPECT_EQ(asked, 1);

  // A channel count of 0 is refused by the converter, not divided by.
  auto b = reg.for_stream("live/z");
  // Uses a new stream because the first one has already converted this frame and would hand back
  // that result without looking at the channel count.
  cfg->channels = 0;
  EXPECT_FALSE(b->opus_from_aac(aac, asc, &err));
  EXPECT_NE(err.find("channel"), std::string::npos) << err;
}

}  // namespace
}  // namespace plugin_webrtc

namespace plugin_webrtc {
namespace {

TEST(WhipReceiver, H265WaitsForAllThreeSetsAndPutsThemBeforeIrap) {
  auto locked = std::make_shared<LockedFake>();
  WhipReceiver rx("live/h", locked, transport::MediaCodec{98, "H265", 90000, 0, {}, {}}, std::nullopt);
  using K = transport::MediaKind;
  auto vps = nal({0x40, 0x01}, 24), hsps = nal({0x42, 0x01}, 40), hpps = nal({0x44, 0x01}, 8);
  rx.on_rtp(K::Video, packet(1, 900, false, hsps));
  rx.on_rtp(K::Video, packet(2, 900, false, hpps));
  rx.on_rtp(K::Video, packet(3, 900, true, nal({0x26, 0x01}, 50)));  // IDR_W_RADL without a VPS yet
  // The SPS and PPS alone are not enough, so the picture is dropped and no config is published.
  // Both sets are kept, though: they are not sent again before the picture that succeeds below.
  EXPECT_TRUE(locked->fake.video.empty());
  EXPECT_FALSE(rx.configured());
  rx.on_rtp(K::Video, packet(4, 1800, false, vps));
  rx.on_rtp(K::Video, packet(5, 1800, false, nal({0x46, 0x01}, 3)));  // access unit delimiter
  rx.on_rtp(K::Video, packet(6, 1800, true, nal({0x26, 0x01}, 50)));
  ASSERT_TRUE(rx.configured());
  ASSERT_EQ(locked->fake.video.size(), 1u);
  const auto& pic = locked->fake.video[0];
  EXPECT_EQ(pic.type, codec::FrameType::IDR);
  ASSERT_EQ(pic.nals.size(), 4u);
  // The sets arrived as SPS, PPS, VPS but are written as VPS, SPS, PPS, the order in which each
  // one refers only to those before it.
  EXPECT_EQ(pic.nals[0], vps);
  EXPECT_EQ(pic.nals[1], hsps);
  EXPECT_EQ(pic.nals[2], hpps);
  ASSERT_TRUE(locked->fake.video_cfg);
  EXPECT_EQ(locked->fake.video_cfg->codec, codec::VideoCodec::H265);
}

TEST(RtpState, HistoryAnswersNacksAndReportsCountLoss) {
  transport::RtpSendState out(0xABCD, 96, 90000, 65534);
  const std::uint8_t prefix[] = {0x7C, 0x85};
  // This `string_view` is built from a C string and ends at the first zero byte, so the body must
  // not contain one.
  const auto body = codec::Bytes::copy_from(std::string_view("\x01\x02\x03"));
  std::string sent, again;
  // Packet i gets number (65534 + i) mod 65536, so the last one, the only one with the marker, has
  // number 297.
  for (int i = 0; i < 300; ++i) out.build(sent, i == 299, 1000, prefix, body);
  // 65534 + 300 wraps; the newest 256 numbers are still held, older ones are gone.
  EXPECT_FALSE(out.rebuild(static_cast<std::uint16_t>(65534 + 10), again));
  // The packets still held are i = 44 to 299, numbers 42 to 297. Number 8, asked for above, has
  // been overwritten, and the rebuild reports failure instead of returning another packet's bytes.
  ASSERT_TRUE(out.rebuild(static_cast<std::uint16_t>(65534 + 299), again));
  EXPECT_EQ(again, sent);
  // 12 bytes of RTP header, the 2 prefix bytes and the 3 body bytes.
  ASSERT_EQ(again.size(), 12u + 2 + 3);
  EXPECT_EQ(static_cast<std::uint8_t>(again[1]), 0x80 | 96);  // marker and payload type
  EXPECT_EQ(out.packets, 300u);
  // A section the viewer cannot NACK on keeps nothing, and still numbers and counts its packets.
  transport::RtpSendState audio(0x1234, 111, 48000, 7, 0);
  audio.build(sent, false, 960, {}, body);
  audio.build(sent, false, 1920, {}, body);
  EXPECT_FALSE(audio.rebuild(7, again));
  // Byte 3 is the low half of the sequence number: the first packet was 7, the second is 8.
  EXPECT_EQ(static_cast<std::uint8_t>(sent[3]), 8);
  EXPECT_EQ(audio.packets, 2u);

  transport::RtpReceiveState in(90000);
  const auto t = std::chrono::steady_clock::now();
  for (std::uint16_t seq : {65530, 65531, 65533, 0, 1, 3})  // 65532, 65534, 65535 and 2 lost, across the wrap
    in.on_packet(0x1234, seq, 0, 100, t);
  auto block = in.report(t);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ssrc, 0x1234u);
  EXPECT_EQ(block->packets_lost, 4);
  // The sequence number is extended by the number of wraps: one wrap and 3 gives 65539. From 65530
  // that makes 10 expected packets, of which 6 arrived.
  EXPECT_EQ(block->highest_seq, 0x10000u + 3);
  // The loss is a fraction of 256: 4 * 256 / 10 = 102 after rounding down.
  EXPECT_EQ(block->fraction_lost, (4 << 8) / 10);
  // `report` also closes the interval it covers, so calling it just to look would take the loss
  // away from the next real report.
  EXPECT_EQ(in.report(t)->fraction_lost, 0);  // nothing new in the next interval
}

}  // namespace
}  // namespace plugin_webrtc
