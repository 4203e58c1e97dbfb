#include "mp4/writer.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "codec/sps.hpp"

namespace plugin_mp4 {
namespace {

// How long a recording's only video sample lasts (no second one tells): a frame at 25 fps.
constexpr std::int64_t kLoneFrameUs = 40000;

using ostrivel::Err;
using ostrivel::Result;

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int write_cb(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, cur, SEEK_SET);
    return end;
  }
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// The first SPS of an hvcC record (its arrays follow a 23-byte header).
std::optional<std::vector<std::uint8_t>> hvcc_sps(const std::vector<std::uint8_t>& r) {
  if (r.size() < 23) return std::nullopt;
  std::size_t pos = 22;
  std::size_t arrays = r[pos++];
  for (std::size_t a = 0; a < arrays; ++a) {
    if (pos + 3 > r.size()) return std::nullopt;
    std::uint8_t type = r[pos] & 0x3f;
    std::size_t count = (std::size_t(r[pos + 1]) << 8) | r[pos + 2];
    pos += 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos + 2 > r.size()) return std::nullopt;
      std::size_t len = (std::size_t(r[pos]) << 8) | r[pos + 1];
      pos += 2;
      if (pos + len > r.size()) return std::nullopt;
      if (type == 33) return std::vector<std::uint8_t>(r.begin() + pos, r.begin() + pos + len);
      pos += len;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AudioTrack> aac_track_from_config(const std::vector<std::uint8_t>& asc) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  if (asc.size() < 2) return std::nullopt;
  std::uint32_t bits = (std::uint32_t(asc[0]) << 24) | (std::uint32_t(asc[1]) << 16) |
                       (asc.size() > 2 ? std::uint32_t(asc[2]) << 8 : 0) | (asc.size() > 3 ? asc[3] : 0);
  std::uint32_t object = bits >> 27;
  int used = 5;
  if (object == 31) {  // escaped object type: 6 more bits
    used += 6;
  }
  std::uint32_t index = (bits >> (32 - used - 4)) & 0xf;
  used += 4;
  std::uint32_t rate = 0;
  if (index == 15) {
    if (asc.size() < 5) return std::nullopt;
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < 8; ++i) wide = (wide << 8) | (i < asc.size() ? asc[i] : 0);
    rate = static_cast<std::uint32_t>((wide >> (64 - used - 24)) & 0xffffff);
    used += 24;
    std::uint32_t ch = static_cast<std::uint32_t>((wide >> (64 - used - 4)) & 0xf);
    if (rate == 0) return std::nullopt;
    return AudioTrack{asc, rate, static_cast<std::uint8_t>(ch == 7 ? 8 : ch)};
  }
  if (index >= std::size(kRates)) return std::nullopt;
  rate = kRates[index];
  std::uint32_t ch = (bits >> (32 - used - 4)) & 0xf;
  return AudioTrack{asc, rate, static_cast<std::uint8_t>(ch == 7 ? 8 : ch)};
}

std::pair<std::uint32_t, std::uint32_t> video_size_from_record(ostrivel::codec::VideoCodec codec,
                                                               const std::vector<std::uint8_t>& record) {
  if (codec == ostrivel::codec::VideoCodec::H264) {
    auto s = ostrivel::codec::avc_config_resolution(record);
    return {s.width, s.height};
  }
  if (codec == ostrivel::codec::VideoCodec::H265) {
    auto sps = hvcc_sps(record);
    if (!sps) return {0, 0};
    auto s = ostrivel::codec::parse_h265_sps(*sps);
    if (!s) return {0, 0};
    return {s->width, s->height};
  }
  return {0, 0};
}

struct Mp4Writer::Impl {
  int fd = -1;
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* pkt = nullptr;
  std::int64_t last_dts[2] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  // A video sample's duration is known only when the next one comes: the latest waits here. The
  // muxer ends the track's edit list at the end of the last sample, so a sample written without
  // a duration would be cut off and never play.
  AVPacket* held_video = nullptr;
  bool holding_video = false;
  std::int64_t video_interval = 0;  // the latest distance between two video samples, in ticks

  ~Impl() {
    if (pkt) av_packet_free(&pkt);
    if (held_video) av_packet_free(&held_video);
    if (oc) avformat_free_context(oc);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

Mp4Writer::Mp4Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mp4Writer::~Mp4Writer() {
  if (!finished_) (void)finish();
}

Result<std::unique_ptr<Mp4Writer>, std::string> Mp4Writer::open(int fd, const WriterOptions& opts,
                                                               const std::optional<VideoTrack>& video,
                                                               const std::optional<AudioTrack>& audio) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  if (!video && !audio) return Err{std::string("no track to record")};
  int rc = avformat_alloc_output_context2(&impl->oc, nullptr, "mp4", nullptr);
  if (rc < 0 || !impl->oc) return Err{fmt::format("cannot create the MP4 muxer: {}", av_error(rc))};
  constexpr int kIoBuffer = 64 * 1024;
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (!buf) return Err{std::string("out of memory")};
  impl->io = avio_alloc_context(buf, kIoBuffer, 1, &impl->fd, nullptr, write_cb, seek_cb);
  if (!impl->io) {
    av_free(buf);
    return Err{std::string("out of memory")};
  }
  impl->oc->pb = impl->io;
  impl->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  impl->pkt = av_packet_alloc();
  impl->held_video = av_packet_alloc();
  if (!impl->pkt || !impl->held_video) return Err{std::string("out of memory")};

  std::unique_ptr<Mp4Writer> w(new Mp4Writer(std::move(impl)));
  AVFormatContext* oc = w->impl_->oc;
  auto set_extradata = [](AVCodecParameters* par, const std::vector<std::uint8_t>& rec) {
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(rec.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    std::memcpy(par->extradata, rec.data(), rec.size());
    par->extradata_size = static_cast<int>(rec.size());
    return true;
  };
  if (video) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) return Err{std::string("cannot add the video track")};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    if (video->codec == ostrivel::codec::VideoCodec::H265) {
      par->codec_id = AV_CODEC_ID_HEVC;
      par->codec_tag = MKTAG('h', 'v', 'c', '1');  // parameter sets in the sample entry, as browsers want
    } else {
      par->codec_id = AV_CODEC_ID_H264;
    }
    par->width = static_cast<int>(video->width);
    par->height = static_cast<int>(video->height);
    if (!set_extradata(par, video->record)) return Err{std::string("out of memory")};
    st->time_base = AVRational{1, 90000};
    w->video_index_ = st->index;
  }
  if (audio) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) return Err{std::string("cannot add the audio track")};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = static_cast<int>(audio->sample_rate);
    av_channel_layout_default(&par->ch_layout, audio->channels > 0 ? audio->channels : 2);
    par->frame_size = 1024;
    if (!set_extradata(par, audio->record)) return Err{std::string("out of memory")};
    st->time_base = AVRational{1, static_cast<int>(audio->sample_rate)};
    w->audio_index_ = st->index;
  }
  AVDictionary* o = nullptr;
  if (opts.fragment) {
    av_dict_set(&o, "movflags", "empty_moov+default_base_moof", 0);
    std::uint64_t secs = opts.fragment_duration_s > 0 ? opts.fragment_duration_s : 1;
    av_dict_set(&o, "frag_duration", fmt::format("{}", secs * 1000000).c_str(), 0);
  }
  rc = avformat_write_header(oc, &o);
  av_dict_free(&o);
  if (rc < 0) return Err{fmt::format("cannot write the file header: {}", av_error(rc))};
  return w;
}

Result<void, std::string> Mp4Writer::write(ostrivel::codec::MediaKind kind, const std::uint8_t* data,
                                           std::size_t size, MediaTime t, bool keyframe) {
  int index = kind == ostrivel::codec::MediaKind::Video ? video_index_ : audio_index_;
  if (index < 0 || finished_ || size == 0) return {};
  AVStream* st = impl_->oc->streams[index];
  AVPacket* pkt = impl_->pkt;
  if (av_new_packet(pkt, static_cast<int>(size)) < 0) return Err{std::string("out of memory")};
  std::memcpy(pkt->data, data, size);
  std::int64_t dts = av_rescale_q(t.dts_us, AVRational{1, 1000000}, st->time_base);
  std::int64_t pts = av_rescale_q(t.pts_us, AVRational{1, 1000000}, st->time_base);
  // The muxer refuses decoding times that do not increase; a publisher's jitter must not end
  // the recording.
  std::int64_t& last = impl_->last_dts[kind == ostrivel::codec::MediaKind::Video ? 0 : 1];
  if (last != std::numeric_limits<std::int64_t>::min() && dts <= last) dts = last + 1;
  if (pts < dts) pts = dts;
  last = dts;
  pkt->dts = dts;
  pkt->pts = pts;
  pkt->stream_index = index;
  if (keyframe || kind == ostrivel::codec::MediaKind::Audio) pkt->flags |= AV_PKT_FLAG_KEY;
  if (kind == ostrivel::codec::MediaKind::Audio) {
    // An AAC frame's samples, whatever ticks the muxer chose for the track.
    pkt->duration = av_rescale_q(st->codecpar->frame_size, AVRational{1, st->codecpar->sample_rate}, st->time_base);
    int rc = av_interleaved_write_frame(impl_->oc, pkt);
    av_packet_unref(pkt);
    if (rc < 0) return Err{fmt::format("write failed: {}", av_error(rc))};
    ++packets_;
    return {};
  }
  if (impl_->holding_video) {
    impl_->video_interval = dts - impl_->held_video->dts;
    auto r = write_held_video(impl_->video_interval);
    if (!r) {
      av_packet_unref(pkt);
      return r;
    }
  }
  av_packet_move_ref(impl_->held_video, pkt);
  impl_->holding_video = true;
  ++packets_;
  return {};
}

Result<void, std::string> Mp4Writer::write_held_video(std::int64_t duration) {
  impl_->holding_video = false;
  impl_->held_video->duration = duration;
  int rc = av_interleaved_write_frame(impl_->oc, impl_->held_video);
  av_packet_unref(impl_->held_video);
  if (rc < 0) return Err{fmt::format("write failed: {}", av_error(rc))};
  return {};
}

void Mp4Writer::flush() {
  if (!finished_ && impl_->oc && impl_->oc->pb) avio_flush(impl_->oc->pb);
}

Result<void, std::string> Mp4Writer::finish() {
  if (finished_) return {};
  finished_ = true;
  // The last video sample lasts as long as the one before it (one frame interval).
  Result<void, std::string> last{};
  if (impl_->holding_video)
    last = write_held_video(impl_->video_interval > 0
                                ? impl_->video_interval
                                : av_rescale_q(kLoneFrameUs, AVRational{1, 1000000},
                                               impl_->oc->streams[video_index_]->time_base));
  int rc = av_write_trailer(impl_->oc);
  avio_flush(impl_->oc->pb);
  int fd = std::exchange(impl_->fd, -1);
  int crc = ::close(fd);
  if (!last) return last;
  if (rc < 0) return Err{fmt::format("cannot finish the file: {}", av_error(rc))};
  if (crc != 0) return Err{fmt::format("cannot close the file: {}", std::strerror(errno))};
  return {};
}

}  // namespace plugin_mp4
