/*
 * Translates between the server's streams and the SDP that RTSP peers exchange. For players,
 * tracks_settled tells whether a publisher has shown enough of its codecs to be described, and
 * build_server_sdp writes the description together with a matching track list. Both derive the
 * video codec in the same way and get parameter sets through parameter_sets_of. In the other
 * direction, announced_tracks reduces a received description to the tracks that can be handled.
 */
#include "rtsp/codec_utils.hpp"

#include <fmt/core.h>

#include <random>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/transcode.hpp"
#include "rtsp/session.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_rtsp {
namespace {

using ostrivel::codec::AudioCodec;
using ostrivel::codec::Bytes;
using ostrivel::codec::VideoCodec;
using ostrivel::rtp::MediaDescription;
using ostrivel::rtp::TrackCodec;
const ostrivel::Logger log{"plugin_rtsp::session::codec_utils"};

std::string b64(const Bytes& b) { return ostrivel::rtp::base64_encode(b.span()); }

}  // namespace

// Accepts a bare decoder configuration record or one behind a 5-byte FLV video header. A bare avcC
// or hvcC begins with version 1, so it is not mistaken for the header. A first byte of 0x1C also
// overrides the caller's codec with H.265. Sets that are not found stay empty, which callers must
// check.
StreamParameterSets parameter_sets_of(VideoCodec codec, const Bytes& rec) {
  StreamParameterSets out;
  out.codec = codec;
  Bytes r = rec;
  if (r.size() > 5 && (r[0] == 0x17 || r[0] == 0x1C) && r[1] == 0x00) {
    if (r[0] == 0x1C) out.codec = codec = VideoCodec::H265;
    r = r.slice_from(5);
  }
  if (codec != VideoCodec::H265) {
    auto s = ostrivel::codec::parse_avc_decoder_config(r.span());
    out.sps = s.sps;
    out.pps = s.pps;
    return out;
  }
  // hvcC: 22 fixed bytes, then arrays of NAL units by type.
  if (r.size() < 23) return out;
  // The first array follows the 22 fixed bytes and the array count at offset 22. Each length is
  // checked before use, so a truncated record yields the sets read up to the break.
  std::size_t pos = 23;
  const unsigned arrays = r[22];
  for (unsigned a = 0; a < arrays && pos + 3 <= r.size(); ++a) {
    // The low six bits hold the NAL type: 0xA1 gives 33, an SPS. Of several sets of one type, the
    // first is kept.
    const uint8_t type = r[pos] & 0x3F;
    const unsigned n = (unsigned{r[pos + 1]} << 8) | r[pos + 2];
    pos += 3;
    for (unsigned i = 0; i < n && pos + 2 <= r.size(); ++i) {
      const std::size_t len = (std::size_t{r[pos]} << 8) | r[pos + 1];
      pos += 2;
      if (pos + len > r.size()) return out;
      Bytes nal = r.slice(pos, pos + len);
      pos += len;
      if (type == 32 && !out.vps) out.vps = nal;
      else if (type == 33 && !out.sps) out.sps = nal;
      else if (type == 34 && !out.pps) out.pps = nal;
    }
  }
  return out;
}

// A track passes once its configuration is known or enough video frames have gone by, so a stream
// that never shows its parameter sets is not held back for good. The video frame count vouches for
// audio too. With no track at all the answer is false.
bool tracks_settled(ostrivel::sdk::PublisherHandle& pub) {
  auto vt = pub.video_track();
  auto at = pub.audio_track();
  const std::uint64_t frames = vt ? vt->frame_count() : 0;
  const bool settled = frames >= kSettledFrames;
  bool video_ok = !vt || settled;
  if (!video_ok) {
    VideoCodec vc = VideoCodec::H264;
    if (auto cfg = vt->codec_config()) vc = cfg->codec;
    // The sequence header has the last word over the track's configuration, as in
    // build_server_sdp. The two must agree, or a stream could pass here with sets that do not fit
    // the codec described later.
    if (auto seq = pub.video_seq_header(); seq && seq->size() > 5 && (*seq)[0] == 0x1C) vc = VideoCodec::H265;
    if (vc == VideoCodec::H264 || vc == VideoCodec::H265) {
      if (auto record = pub.decoder_config()) {
        const auto ps = parameter_sets_of(vc, *record);
        video_ok = ps.sps && ps.pps && (vc == VideoCodec::H264 || ps.vps);
      }
    } else {
      // A codec the description leaves out needs nothing more.
      video_ok = vt->codec_config() != nullptr;
    }
  }
  bool audio_ok = !at || settled || pub.audio_config().has_value() || at->codec_config() != nullptr;
  if (!audio_ok) {
    if (auto seq = pub.audio_seq_header(); seq && seq->size() > 2) audio_ok = true;
  }
  if (!vt && !at) return false;
  return video_ok && audio_ok;
}

// Clears tracks and refills it in step with sd.media, so equal indexes mean the same track. Video
// is trackID=0 and audio trackID=1, even when audio is the only one. A codec that cannot be
// carried is left out of both lists, so the result may have no media.
ostrivel::rtp::SessionDescription build_server_sdp(const std::string& stream_path, const std::string& uri,
                                                   ostrivel::sdk::PublisherHandle& pub, std::vector<TrackInfo>& tracks) {
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  ostrivel::rtp::SessionDescription sd;
  sd.origin_username = "-";
  sd.origin_session_id = rng();
  sd.address = "0.0.0.0";
  sd.session_name = stream_path;
  sd.control = uri;
  tracks.clear();

  // Video: the codec the stream's track was configured with; H.264 while nothing is known.
  VideoCodec vc = VideoCodec::H264;
  std::optional<Bytes> record = pub.decoder_config();
  if (auto vt = pub.video_track()) {
    if (auto cfg = vt->codec_config()) vc = cfg->codec;
  }
  if (auto seq = pub.video_seq_header(); seq && seq->size() > 5 && (*seq)[0] == 0x1C) vc = VideoCodec::H265;
  const bool has_video_track = pub.video_track() != nullptr;
  if (has_video_track && (vc == VideoCodec::H264 || vc == VideoCodec::H265)) {
    MediaDescription m;
    m.media_type = "video";
    m.payload_type = 96;
    m.clock_rate = 90000;
    m.control = "trackID=0";
    StreamParameterSets ps;
    if (record) ps = parameter_sets_of(vc, *record);
    if (vc == VideoCodec::H265) {
      m.encoding_name = "H265";
      // The fmtp is written only with all three sets at hand; otherwise the track is still
      // offered, without it.
      if (ps.vps && ps.sps && ps.pps)
        m.fmtp = fmt::format("sprop-vps={};sprop-sps={};sprop-pps={}", b64(*ps.vps), b64(*ps.sps), b64(*ps.pps));
    } else {
      m.encoding_name = "H264";
      std::string f = "packetization-mode=1";
      // Bytes 1 to 3 of the SPS, after the NAL header, are profile, constraint flags and level: 67
      // 42 C0 1F gives profile-level-id=42C01F. The size check protects these reads.
      if (ps.sps && ps.pps && ps.sps->size() >= 4) {
        f += fmt::format(";profile-level-id={:02X}{:02X}{:02X};sprop-parameter-sets={},{}", (*ps.sps)[1], (*ps.sps)[2],
                         (*ps.sps)[3], b64(*ps.sps), b64(*ps.pps));
      }
      m.fmtp = f;
    }
    TrackInfo t;
    t.video = true;
    t.codec.kind = vc == VideoCodec::H265 ? TrackCodec::Kind::H265 : TrackCodec::Kind::H264;
    t.control = "trackID=0";
    t.payload_type = 96;
    t.clock_rate = 90000;
    t.fmtp = m.fmtp.value_or("");
    tracks.push_back(t);
    sd.media.push_back(std::move(m));
  } else if (has_video_track) {
    log.debug("RTSP: video codec {} of {} cannot be carried, left out", ostrivel::codec::to_string(vc), stream_path);
  }

  // Audio: AAC with its real configuration, or G.711.
  auto ac = pub.audio_config();
  if (!ac) {
    // Fallback when no audio configuration was published: in an FLV audio tag, a high nibble of 10
    // means AAC and a second byte of 0 a sequence header. For AF 00 11 90, the record is 11 90.
    // Rate and channels are read from it below.
    if (auto seq = pub.audio_seq_header(); seq && seq->size() > 2 && ((*seq)[0] >> 4) == 10 && (*seq)[1] == 0) {
      ostrivel::codec::AudioCodecConfig c;
      c.codec = AudioCodec::AAC;
      c.record = seq->slice_from(2);
      ac = c;
    }
  }
  if (ac && ac->codec == AudioCodec::Opus) {
    // Players get Opus (a WHIP publisher's) as the AAC that every subscriber reads, converted
    // once per stream: 48 kHz stereo.
    ostrivel::codec::AudioCodecConfig c;
    c.codec = AudioCodec::AAC;
    c.sample_rate = 48000;
    c.channels = 2;
    c.record = ostrivel::codec::OpusToAacTranscoder::audio_specific_config();
    ac = c;
  }
  if (ac) {
    MediaDescription m;
    m.media_type = "audio";
    m.control = "trackID=1";
    TrackInfo t;
    t.video = false;
    t.control = "trackID=1";
    bool ok = true;
    if (ac->codec == AudioCodec::AAC) {
      uint32_t rate = ac->sample_rate;
      uint8_t ch = ac->channels;
      std::vector<uint8_t> asc;
      // A record of two bytes or more goes out as it stands and also supplies rate and channels.
      // Without one, a record is built from the configured values, provided neither is zero.
      if (ac->record && ac->record->size() >= 2) {
        asc = ac->record->to_vector();
        ostrivel::rtp::parse_audio_specific_config(asc, rate, ch);
      } else if (rate && ch) {
        asc = ostrivel::rtp::make_audio_specific_config(rate, ch);
      }
      if (asc.empty() || rate == 0 || ch == 0) {
        ok = false;
      } else {
        m.payload_type = 97;
        m.encoding_name = "MPEG4-GENERIC";
        m.clock_rate = rate;
        m.channels = ch;
        // Announces a 16-bit header per access unit, 13 bits of size and 3 of index. A record of
        // 11 90 ends the line with config=1190.
        m.fmtp = fmt::format("profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config={}",
                             ostrivel::rtp::hex_encode(asc));
        t.codec.kind = TrackCodec::Kind::AAC;
        t.channels = ch;
      }
    } else if (ac->codec == AudioCodec::PCMA || ac->codec == AudioCodec::PCMU) {
      const bool alaw = ac->codec == AudioCodec::PCMA;
      m.clock_rate = ac->sample_rate ? ac->sample_rate : 8000;
      m.channels = ac->channels ? ac->channels : 1;
      // The static payload types 8 and 0 stand for 8000 Hz mono only. PCMU in that form gets 0,
      // while PCMA at 16000 Hz needs the dynamic 98.
      m.payload_type = m.clock_rate == 8000 && *m.channels == 1 ? (alaw ? 8 : 0) : 98;
      m.encoding_name = alaw ? "PCMA" : "PCMU";
      t.codec.kind = alaw ? TrackCodec::Kind::PCMA : TrackCodec::Kind::PCMU;
      t.channels = *m.channels;
    } else {
      ok = false;
    }
    if (ok) {
      t.payload_type = m.payload_type;
      t.clock_rate = m.clock_rate;
      t.fmtp = m.fmtp.value_or("");
      tracks.push_back(t);
      sd.media.push_back(std::move(m));
    } else {
      log.debug("RTSP: audio codec {} of {} cannot be carried, left out", ostrivel::codec::to_string(ac->codec),
                stream_path);
    }
  }
  return sd;
}

// Keeps the order of the description but drops codecs that cannot be handled, so positions in the
// result may differ from those in the SDP.
std::vector<TrackInfo> announced_tracks(const ostrivel::rtp::SessionDescription& sdp) {
  std::vector<TrackInfo> out;
  for (std::size_t i = 0; i < sdp.media.size(); ++i) {
    const auto& m = sdp.media[i];
    TrackInfo t;
    t.codec = ostrivel::rtp::track_codec(m);
    if (t.codec.kind == TrackCodec::Kind::Other || t.codec.kind == TrackCodec::Kind::Opus) continue;
    t.video = t.codec.is_video();
    // The fallback name uses the SDP position, not the result's: a second entry without a control
    // is "streamid=1" even if the first was dropped.
    t.control = m.control.value_or(fmt::format("streamid={}", i));
    t.payload_type = m.payload_type;
    t.clock_rate = m.clock_rate;
    t.channels = m.channels.value_or(1);
    t.fmtp = m.fmtp.value_or("");
    out.push_back(t);
  }
  return out;
}

}  // namespace plugin_rtsp
