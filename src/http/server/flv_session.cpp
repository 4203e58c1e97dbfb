#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/async/hangup.hpp"
#include "base/log.hpp"
#include "codec/frame.hpp"
#include "codec/flv_writer.hpp"
#include "http/server/chunked.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/stream_services.hpp"
#include "sdk/media/track_order.hpp"

namespace ostrivel::http {

namespace {

const ostrivel::Logger log{"ostrivel::http::server"};

std::uint8_t sound_format_for(const std::optional<MediaAudioCodec>& codec) {
  if (!codec) return ostrivel::codec::flv::kSoundFormatAac;
  switch (*codec) {
    case MediaAudioCodec::G711A: return ostrivel::codec::flv::kSoundFormatG711A;
    case MediaAudioCodec::G711U: return ostrivel::codec::flv::kSoundFormatG711U;
    case MediaAudioCodec::Mp3: return ostrivel::codec::flv::kSoundFormatMp3;
    default: return ostrivel::codec::flv::kSoundFormatAac;
  }
}

ostrivel::codec::flv::FlvVideoCodec flv_codec_for(MediaVideoCodec c) {
  switch (c) {
    case MediaVideoCodec::H265: return ostrivel::codec::flv::FlvVideoCodec::Hevc;
    case MediaVideoCodec::Av1: return ostrivel::codec::flv::FlvVideoCodec::Av1;
    default: return ostrivel::codec::flv::FlvVideoCodec::Avc;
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

// HTTP-FLV players of this process, and the send window they get from it: none below
// kGatherFrom players, then growing with the count up to kGatherMax.
std::atomic<int> g_flv_playing{0};
constexpr int kGatherFrom = 200;
constexpr auto kGatherMax = std::chrono::milliseconds(66);
constexpr auto kFastStart = std::chrono::seconds(1);

struct FlvPlayingCount {
  FlvPlayingCount() { g_flv_playing.fetch_add(1, std::memory_order_relaxed); }
  ~FlvPlayingCount() { g_flv_playing.fetch_sub(1, std::memory_order_relaxed); }
  FlvPlayingCount(const FlvPlayingCount&) = delete;
  FlvPlayingCount& operator=(const FlvPlayingCount&) = delete;
};

std::chrono::microseconds flv_gather_window() {
  const int n = g_flv_playing.load(std::memory_order_relaxed);
  if (n < kGatherFrom) return std::chrono::microseconds(0);
  return std::min<std::chrono::microseconds>(kGatherMax, std::chrono::microseconds((n - 150) * 80));
}

// Sends what the socket takes of `parts` without waiting and leaves only the rest in it; true
// when all of it went.
bool send_ready(int fd, std::vector<boost::asio::const_buffer>& parts, boost::system::error_code& ec) {
  std::size_t first = 0;
  while (first < parts.size()) {
    iovec iov[256];
    const std::size_t count = std::min<std::size_t>(std::size(iov), parts.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<void*>(parts[first + i].data());
      iov[i].iov_len = parts[first + i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = boost::system::error_code(errno, boost::system::system_category());
      break;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < parts.size() && left >= parts[first].size()) left -= parts[first++].size();
    if (left > 0) parts[first] += left;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(first));
  return parts.empty();
}

// Everything that is ready leaves in one HTTP chunk and one gathered write: a write per tag
// costs a system call and a wake-up of the player per frame. `parts[0]` is left free for the
// chunk's size line; `parts` keeps its room between batches.
boost::asio::awaitable<boost::system::error_code> write_chunk_of(Stream& stream,
                                                                 std::vector<boost::asio::const_buffer>& parts,
                                                                 std::chrono::seconds timeout) {
  std::size_t total = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) total += parts[i].size();
  if (total == 0) co_return boost::system::error_code{};
  char size_line[24];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", total);
  parts[0] = boost::asio::buffer(size_line, static_cast<std::size_t>(n));
  parts.push_back(boost::asio::buffer("\r\n", 2));
  // What the socket takes now leaves in one sendmsg from here: the stream's own write would cut
  // the batch into sends of at most 64 pieces and arm the write timeout for each batch. Only a
  // remainder, when the socket is full, goes through the timed write.
  {
    boost::system::error_code ec;
    if (send_ready(stream.socket().native_handle(), parts, ec) || ec) co_return ec;
  }
  stream.expires_after(timeout);
  boost::system::error_code ec;
  auto op = boost::asio::async_write(stream, parts, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  stream.expires_never();
  co_return ec;
}

// A tag written for an empty body, grown to `body` bytes: the frame's bytes are then sent from
// the shared frame instead of being copied into every player's tag.
void grow_tag(std::string& tag, std::size_t body) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(tag[i]); };
  const std::uint32_t data_size = ((std::uint32_t{at(1)} << 16) | (std::uint32_t{at(2)} << 8) | at(3)) +
                                  static_cast<std::uint32_t>(body);
  tag[1] = static_cast<char>(data_size >> 16);
  tag[2] = static_cast<char>(data_size >> 8);
  tag[3] = static_cast<char>(data_size);
  const std::uint32_t prev = data_size + 11;
  const std::size_t e = tag.size() - 4;
  for (int k = 0; k < 4; ++k) tag[e + k] = static_cast<char>(prev >> (24 - 8 * k));
}

// Turns what a subscription has ready into FLV tags. Both tracks leave in timestamp order (video
// by decoding time) for the whole play: demuxers with bounded queues stall when a run of one
// track comes first.
class FlvTagSource {
 public:
  FlvTagSource(std::string stream_path, const FlvSequenceHeaders& seq)
      : stream_path_(std::move(stream_path)),
        // The header announces the tracks the stream has shown so far; players wait for every
        // track it names. A stream that has shown nothing yet is announced with both.
        writer_{false, (seq.video_seen || seq.audio_seen) ? seq.audio_seen : true,
                (seq.video_seen || seq.audio_seen) ? seq.video_seen : true} {}

  std::string header() { return ostrivel::codec::flv::flv_write_header(writer_); }

  // The sequence-header tags (none, one or two).
  std::vector<std::string> sequence_tags(const FlvSequenceHeaders& seq) {
    std::vector<std::string> out;
    add_sequence_tags(seq, true, true, out);
    return out;
  }

  // Every ready frame of both tracks as tags, in timestamp order, as buffers behind a free first
  // slot (see write_chunk_of). They stay valid until the next call.
  // `final` (the stream ended): also what waits for the other track.
  std::vector<boost::asio::const_buffer>& collect(FlvSubscription& sub, bool final = false) {
    tags_.clear();
    bodies_.clear();
    sent_.clear();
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
    if (need_video || need_audio) {
      add_sequence_tags(sub.sequence_headers(), need_video, need_audio, tags_);
      bodies_.resize(tags_.size());  // their bodies are in the tags themselves
    }
    // Both tracks in timestamp order, also after the backlog (video by decoding time).
    const auto now = std::chrono::steady_clock::now();
    for (auto& f : videos_) order_.push(sdk::TrackKind::Video, f.dts_ms, std::move(f), now);
    for (auto& f : audios_) order_.push(sdk::TrackKind::Audio, f.pts_ms, std::move(f), now);
    videos_.clear();
    audios_.clear();
    auto add = [&](sdk::TrackKind kind, FlvMediaFrame f) {
      if (kind == sdk::TrackKind::Video) {
        tags_.push_back(ostrivel::codec::flv::flv_write_video_tag(writer_, f.dts_ms, f.keyframe, false, f.composition_ms, {},
                                                        flv_codec_for(f.video_codec)));
        bodies_.push_back(f.body);
      } else {
        add_audio(f);
      }
      sent_.push_back(std::move(f.keep));  // the bodies stay valid until the next call
    };
    if (final) order_.drain(add);
    else order_.release(now, add);
    // Buffers only once every tag is in place: the vector may move them while it grows.
    parts_.assign(1, boost::asio::const_buffer{});
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      std::string& t = tags_[i];
      grow_tag(t, bodies_[i].size());
      parts_.push_back(boost::asio::buffer(t.data(), t.size() - 4));
      parts_.push_back(boost::asio::buffer(bodies_[i]));
      parts_.push_back(boost::asio::buffer(t.data() + t.size() - 4, 4));
    }
    return parts_;
  }

 private:
  void add_sequence_tags(const FlvSequenceHeaders& seq, bool video, bool audio, std::vector<std::string>& out) {
    const std::uint8_t format = sound_format_for(seq.audio_codec);
    if (video && seq.video) {
      video_header_sent_ = true;
      const std::string_view v = ostrivel::codec::flv::flv_video_config_record(seq.video->view());
      out.push_back(ostrivel::codec::flv::flv_write_video_tag(writer_, 0, true, true, 0, v,
                                                    flv_codec_for(seq.video_codec.value_or(MediaVideoCodec::H264))));
    }
    if (audio && seq.audio && format != ostrivel::codec::flv::kSoundFormatG711A && format != ostrivel::codec::flv::kSoundFormatG711U) {
      audio_header_sent_ = true;
      std::string_view a = seq.audio->view();
      if (a.size() >= 3) a.remove_prefix(2);
      if (format == ostrivel::codec::flv::kSoundFormatAac) aac_stereo_ = ostrivel::codec::flv::aac_config_channels(a) != 1;
      out.push_back(ostrivel::codec::flv::flv_write_audio_tag(writer_, 0, true, a, format, aac_stereo_));
    }
  }

  void add_audio(const FlvMediaFrame& f) {
    const auto codec = static_cast<codec::AudioCodec>(f.audio_codec);
    const auto format = ostrivel::codec::flv::flv_sound_format(codec);
    if (!format) {
      if (!warned_audio_) {
        warned_audio_ = true;
        log.warn("HTTP-FLV {}: leaving out {} audio, which FLV cannot carry", stream_path_, codec::to_string(codec));
      }
      return;
    }
    const bool stereo = *format == ostrivel::codec::flv::kSoundFormatAac ? aac_stereo_ : f.audio_channels >= 2;
    tags_.push_back(ostrivel::codec::flv::flv_write_audio_tag(writer_, f.pts_ms, false, {}, *format, stereo));
    bodies_.push_back(f.body);
  }

  std::string stream_path_;
  ostrivel::codec::flv::FlvWriterState writer_;
  bool aac_stereo_ = true;
  bool warned_audio_ = false;
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  std::vector<FlvMediaFrame> videos_;
  std::vector<FlvMediaFrame> audios_;
  sdk::TrackOrder<FlvMediaFrame> order_;
  std::vector<std::shared_ptr<const void>> sent_;
  std::vector<std::string> tags_;
  std::vector<std::string_view> bodies_;
  std::vector<boost::asio::const_buffer> parts_;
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
  // The FLV header in a chunk of its own, then the sequence headers.
  std::vector<boost::asio::const_buffer> parts;
  for (const auto& piece : {std::vector<std::string>{source->header()}, source->sequence_tags(seq)}) {
    parts.assign(1, boost::asio::const_buffer{});
    for (const auto& tag : piece) parts.push_back(boost::asio::buffer(tag));
    auto op = write_chunk_of(stream, parts, timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{"io error: " + ec.message()};
  }

  // Under load, a player's sends are spaced by a short window and carry everything that became
  // ready meanwhile: far fewer wake-ups and writes for the same media. A new player's first
  // second never waits, and with few players nothing does.
  FlvPlayingCount playing;
  // The player's connection is not read again (what it sends is dropped): a player that leaves
  // while no frame is due (its stream waiting for the publisher to come back) gives its socket
  // back at once; the wait then ends with the stream or at its next frame.
  ostrivel::async::HangupWatch hangup(stream.socket(), {}, ostrivel::async::HangupWatch::Mode::Discard);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_send{};
  boost::asio::steady_timer hold(stream.get_executor());
  while (true) {
    auto wait = sub->wait_for_data();
    const bool more = co_await std::move(wait);
    if (more) {
      const auto window = flv_gather_window();
      const auto now = std::chrono::steady_clock::now();
      if (window.count() > 0 && now - started > kFastStart && now < last_send + window) {
        hold.expires_at(last_send + window);
        boost::system::error_code ignore;
        co_await hold.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignore));
      }
    }
    last_send = std::chrono::steady_clock::now();
    // At the end, what the publisher wrote before it left still goes out, then the last chunk.
    auto op = write_chunk_of(stream, source->collect(*sub, !more), timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{"io error: " + ec.message()};
    if (!more) {
      auto end = detail::write_all(stream, "0\r\n\r\n", timeout);
      co_await std::move(end);
      co_return Result<void, std::string>{};
    }
  }
}

}  // namespace ostrivel::http
