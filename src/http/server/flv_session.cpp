#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "base/log.hpp"
#include "codec/frame.hpp"
#include "flv/writer.hpp"
#include "http/server/chunked.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/stream_services.hpp"

namespace ostrivel::http {

namespace {

const ostrivel::Logger log{"ostrivel::http::server"};

std::uint8_t sound_format_for(const std::optional<MediaAudioCodec>& codec) {
  if (!codec) return plugin_flv::kSoundFormatAac;
  switch (*codec) {
    case MediaAudioCodec::G711A: return plugin_flv::kSoundFormatG711A;
    case MediaAudioCodec::G711U: return plugin_flv::kSoundFormatG711U;
    case MediaAudioCodec::Mp3: return plugin_flv::kSoundFormatMp3;
    default: return plugin_flv::kSoundFormatAac;
  }
}

plugin_flv::FlvVideoCodec flv_codec_for(MediaVideoCodec c) {
  switch (c) {
    case MediaVideoCodec::H265: return plugin_flv::FlvVideoCodec::Hevc;
    case MediaVideoCodec::Av1: return plugin_flv::FlvVideoCodec::Av1;
    default: return plugin_flv::FlvVideoCodec::Avc;
  }
}

}  // namespace

std::string flv_response_head(bool cors, std::string_view origin) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: video/x-flv\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Connection: keep-alive\r\n"
      "Cache-Control: no-cache\r\n";
  if (cors) {
    head += "Access-Control-Allow-Origin: ";
    head += origin;
    head += "\r\n";
    head += "Access-Control-Allow-Methods: GET, OPTIONS\r\n";
    head += "Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With\r\n";
    head += "Access-Control-Expose-Headers: Location\r\n";
  }
  head += "\r\n";
  return head;
}

namespace {

// One piece of the body as one HTTP chunk, under the write time-out.
boost::asio::awaitable<boost::system::error_code> write_piece(Stream& stream, std::string bytes,
                                                              std::chrono::seconds timeout) {
  stream.expires_after(timeout);
  auto op = write_chunk(stream, bytes);
  auto ec = co_await std::move(op);
  stream.expires_never();
  co_return ec;
}

// Turns what a subscription has ready into FLV tags. What is ready of both tracks leaves merged
// in timestamp order (video by decoding time): demuxers with bounded queues stall when a whole
// backlog of one track comes first.
class FlvTagSource {
 public:
  FlvTagSource(std::string stream_path, const FlvSequenceHeaders& seq)
      : stream_path_(std::move(stream_path)),
        // The header announces the tracks the stream has shown so far; players wait for every
        // track it names. A stream that has shown nothing yet is announced with both.
        writer_{false, (seq.video_seen || seq.audio_seen) ? seq.audio_seen : true,
                (seq.video_seen || seq.audio_seen) ? seq.video_seen : true} {}

  std::string header() { return plugin_flv::flv_write_header(writer_); }

  // The sequence-header tags (none, one or two).
  std::vector<std::string> sequence_tags(const FlvSequenceHeaders& seq) {
    std::vector<std::string> out;
    add_sequence_tags(seq, true, true, out);
    return out;
  }

  // Every ready frame of both tracks as tags, in timestamp order. The result stays valid until
  // the next call.
  std::vector<std::string>& collect(FlvSubscription& sub) {
    tags_.clear();
    videos_.clear();
    audios_.clear();
    for (auto f = sub.next_video_frame(); f.has_value(); f = sub.next_video_frame())
      if (!f->body.empty()) videos_.push_back(*f);
    for (auto f = sub.next_audio_frame(); f.has_value(); f = sub.next_audio_frame())
      if (!f->video && !f->body.empty()) audios_.push_back(*f);
    // A player that joined between the publish and the publisher's sequence headers gets them
    // before the first frames that need them: a decoder fed frames without them fails.
    const bool need_video = !videos_.empty() && !video_header_sent_;
    const bool need_audio = !audios_.empty() && !audio_header_sent_ && audios_.front().audio_codec == MediaAudioCodec::Aac;
    if (need_video || need_audio) add_sequence_tags(sub.sequence_headers(), need_video, need_audio, tags_);
    std::size_t vi = 0, ai = 0;
    while (vi < videos_.size() || ai < audios_.size()) {
      const bool take_video =
          ai == audios_.size() || (vi < videos_.size() && videos_[vi].dts_ms <= audios_[ai].pts_ms);
      if (take_video) {
        const FlvMediaFrame& f = videos_[vi++];
        tags_.push_back(plugin_flv::flv_write_video_tag(writer_, f.dts_ms, f.keyframe, false, f.composition_ms,
                                                        f.body, flv_codec_for(f.video_codec)));
      } else {
        add_audio(audios_[ai++]);
      }
    }
    return tags_;
  }

 private:
  void add_sequence_tags(const FlvSequenceHeaders& seq, bool video, bool audio, std::vector<std::string>& out) {
    const std::uint8_t format = sound_format_for(seq.audio_codec);
    if (video && seq.video) {
      video_header_sent_ = true;
      const std::string_view v = plugin_flv::flv_video_config_record(seq.video->view());
      out.push_back(plugin_flv::flv_write_video_tag(writer_, 0, true, true, 0, v,
                                                    flv_codec_for(seq.video_codec.value_or(MediaVideoCodec::H264))));
    }
    if (audio && seq.audio && format != plugin_flv::kSoundFormatG711A && format != plugin_flv::kSoundFormatG711U) {
      audio_header_sent_ = true;
      std::string_view a = seq.audio->view();
      if (a.size() >= 3) a.remove_prefix(2);
      if (format == plugin_flv::kSoundFormatAac) aac_stereo_ = plugin_flv::aac_config_channels(a) != 1;
      out.push_back(plugin_flv::flv_write_audio_tag(writer_, 0, true, a, format, aac_stereo_));
    }
  }

  void add_audio(const FlvMediaFrame& f) {
    const auto codec = static_cast<codec::AudioCodec>(f.audio_codec);
    const auto format = plugin_flv::flv_sound_format(codec);
    if (!format) {
      if (!warned_audio_) {
        warned_audio_ = true;
        log.warn("HTTP-FLV {}: leaving out {} audio, which FLV cannot carry", stream_path_, codec::to_string(codec));
      }
      return;
    }
    const bool stereo = *format == plugin_flv::kSoundFormatAac ? aac_stereo_ : f.audio_channels >= 2;
    tags_.push_back(plugin_flv::flv_write_audio_tag(writer_, f.pts_ms, false, f.body, *format, stereo));
  }

  std::string stream_path_;
  plugin_flv::FlvWriterState writer_;
  bool aac_stereo_ = true;
  bool warned_audio_ = false;
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  std::vector<FlvMediaFrame> videos_;
  std::vector<FlvMediaFrame> audios_;
  std::vector<std::string> tags_;
};

}  // namespace

boost::asio::awaitable<Result<void, std::string>> run_flv_session(Stream& stream, std::shared_ptr<HttpServer> server,
                                                                  std::string stream_path) {
  const auto timeout = server->settings().write_timeout;
  auto streams = server->streams();
  if (!streams) co_return Err{std::string("Subscribe failed: no stream manager")};
  auto sub_op = streams->subscribe_flv(stream_path);
  auto subscribed = co_await std::move(sub_op);
  if (!subscribed) co_return Err{"Subscribe failed: " + subscribed.error()};
  std::unique_ptr<FlvSubscription> sub = std::move(subscribed).value();

  {
    std::string head = flv_response_head(server->cors(), server->cors_origin());
    auto op = detail::write_all(stream, head, timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{"io error: " + ec.message()};
  }
  const FlvSequenceHeaders seq = sub->sequence_headers();
  auto source = std::make_unique<FlvTagSource>(stream_path, seq);
  std::vector<std::string> pieces = source->sequence_tags(seq);
  pieces.insert(pieces.begin(), source->header());
  for (auto& piece : pieces) {
    auto op = write_piece(stream, std::move(piece), timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{"io error: " + ec.message()};
  }

  while (true) {
    auto wait = sub->wait_for_data();
    const bool more = co_await std::move(wait);
    // At the end, what the publisher wrote before it left still goes out, then the last chunk.
    std::vector<std::string>& tags = source->collect(*sub);
    for (auto& tag : tags) {
      auto op = write_piece(stream, std::move(tag), timeout);
      auto ec = co_await std::move(op);
      if (ec) co_return Err{"io error: " + ec.message()};
    }
    if (!more) {
      auto end = detail::write_all(stream, "0\r\n\r\n", timeout);
      co_await std::move(end);
      co_return Result<void, std::string>{};
    }
  }
}

}  // namespace ostrivel::http
