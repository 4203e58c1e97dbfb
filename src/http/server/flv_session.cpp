#include <boost/asio/use_awaitable.hpp>

#include "flv/writer.hpp"
#include "http/server/chunked.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/stream_services.hpp"

namespace ostrivel::http {

namespace {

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

boost::asio::awaitable<Result<void, std::string>> run_flv_session(Stream& stream, std::shared_ptr<HttpServer> server,
                                                                  std::string stream_path) {
  const auto timeout = server->settings().write_timeout;
  auto streams = server->streams();
  if (!streams) co_return Err{std::string("Subscribe failed: no stream manager")};
  auto sub_op = streams->subscribe_flv(stream_path);
  auto subscribed = co_await std::move(sub_op);
  if (!subscribed) co_return Err{"Subscribe failed: " + subscribed.error()};
  std::unique_ptr<FlvSubscription> sub = std::move(subscribed).value();

  auto io_error = [](const boost::system::error_code& ec) { return "io error: " + ec.message(); };
  auto chunk = [&stream, timeout](std::string bytes) -> boost::asio::awaitable<boost::system::error_code> {
    stream.expires_after(timeout);
    auto op = write_chunk(stream, bytes);
    auto ec = co_await std::move(op);
    stream.expires_never();
    co_return ec;
  };

  {
    std::string head = flv_response_head(server->cors(), server->cors_origin());
    auto op = detail::write_all(stream, head, timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{io_error(ec)};
  }
  plugin_flv::FlvWriterState writer{false, true, true};
  {
    auto op = chunk(plugin_flv::flv_write_header(writer));
    auto ec = co_await std::move(op);
    if (ec) co_return Err{io_error(ec)};
  }

  const FlvSequenceHeaders seq = sub->sequence_headers();
  const std::uint8_t sound_format = sound_format_for(seq.audio_codec);
  const auto video_codec = flv_codec_for(seq.video_codec.value_or(MediaVideoCodec::H264));
  bool stereo = true;
  if (seq.video) {
    std::string_view v = seq.video->view();
    const auto b0 = v.empty() ? 0 : static_cast<std::uint8_t>(v[0]);
    if (v.size() >= 5 && (b0 == 0x17 || b0 == 0x1C) && v[1] == 0) v.remove_prefix(5);
    auto op = chunk(plugin_flv::flv_write_video_tag(writer, 0, true, true, 0, v, video_codec));
    auto ec = co_await std::move(op);
    if (ec) co_return Err{io_error(ec)};
  }
  if (seq.audio && sound_format != plugin_flv::kSoundFormatG711A && sound_format != plugin_flv::kSoundFormatG711U) {
    std::string_view a = seq.audio->view();
    if (a.size() >= 3) a.remove_prefix(2);
    if (sound_format == plugin_flv::kSoundFormatAac) stereo = plugin_flv::aac_config_channels(a) != 1;
    auto op = chunk(plugin_flv::flv_write_audio_tag(writer, 0, true, a, sound_format, stereo));
    auto ec = co_await std::move(op);
    if (ec) co_return Err{io_error(ec)};
  }

  while (true) {
    auto wait = sub->wait_for_data();
    const bool more = co_await std::move(wait);
    if (!more) {
      auto op = detail::write_all(stream, "0\r\n\r\n", timeout);
      co_await std::move(op);
      co_return Result<void, std::string>{};
    }
    while (auto frame = sub->next_video_frame()) {
      if (frame->body.empty()) continue;
      auto op = chunk(plugin_flv::flv_write_video_tag(writer, frame->pts_ms, frame->keyframe, false,
                                                      frame->composition_ms, frame->body,
                                                      flv_codec_for(frame->video_codec)));
      auto ec = co_await std::move(op);
      if (ec) co_return Err{io_error(ec)};
    }
    while (auto frame = sub->next_audio_frame()) {
      if (frame->video || frame->body.empty()) continue;
      auto op = chunk(plugin_flv::flv_write_audio_tag(writer, frame->pts_ms, false, frame->body, sound_format,
                                                      stereo));
      auto ec = co_await std::move(op);
      if (ec) co_return Err{io_error(ec)};
    }
  }
}

}  // namespace ostrivel::http
