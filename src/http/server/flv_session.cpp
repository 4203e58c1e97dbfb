#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "base/async/hangup.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/frame.hpp"
#include "codec/flv_writer.hpp"
#include "fanout/config_follow.hpp"
#include "fanout/member.hpp"
#include "fanout/send_buffer.hpp"
#include "fanout/shared_read.hpp"
#include "http/server/chunked.hpp"
#include "http/server/detail.hpp"
#include "http/server/flv_tags.hpp"
#include "http/server/http_server.hpp"
#include "http/server/player_loop.hpp"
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

// `data` goes out in one send from here when the socket takes it (an asynchronous write would
// complete only after a trip through the loop's queue); a remainder waits for room, timed.
boost::asio::awaitable<boost::system::error_code> write_now_or_wait(Stream& stream, std::string data,
                                                                    std::chrono::seconds timeout) {
  std::vector<boost::asio::const_buffer> parts{boost::asio::buffer(data)};
  boost::system::error_code ec;
  if (send_ready(stream.socket().native_handle(), parts, ec) || ec) co_return ec;
  stream.expires_after(timeout);
  auto op = boost::asio::async_write(stream, parts, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  stream.expires_never();
  co_return ec;
}

using ostrivel::fanout::TrackPlace;

class FlvPlayer;

// One released frame in a cursor's log and the tag built for it.
struct FlvLogEntry {
  std::shared_ptr<const FlvChunkedTag> tag;
  FlvMediaFrame frame;
  fanout::LoopCopy copy;  // the loop's own copy of the tag's bytes, if it made one
};

// How the HTTP-FLV players of one stream on one event loop share one read a pass (libs/fanout):
// the log holds the tags the reader released, with their frames (a follower whose AAC tags
// carry another channel layout builds its own from them).
struct FlvCursorTraits {
  using Member = FlvPlayer;
  using Entry = FlvLogEntry;
  using Order = sdk::TrackOrder<FlvMediaFrame>;
  static std::size_t& follow_index(FlvPlayer& p);
  static bool source_closed(const FlvPlayer& p);
  static void go_alone(FlvPlayer& p);
  static void advance(FlvPlayer& p);
  static void take(FlvPlayer& p);
  static void resume(FlvPlayer& p, const TrackPlace& video, const TrackPlace& audio);
};
using FlvStreamCursor = ostrivel::fanout::SharedRead<FlvCursorTraits>;

// What the HTTP-FLV players of one stream share on one event loop.
struct FlvLoopShare {
  FlvTagCache cache;
  FlvStreamCursor cursor;
  // The loop's own copies of the tags its cursor sends, once the stream has many players.
  fanout::MessageFileWriter file{fanout::MessageFileWriter::kCapacity, "ostrivel-flv-loop"};
};

// The bytes of `tags` as one HTTP chunk.
std::shared_ptr<const std::vector<std::uint8_t>> chunk_of(const std::vector<std::string>& tags) {
  std::size_t total = 0;
  for (const auto& t : tags) total += t.size();
  if (total == 0) return nullptr;
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", total);
  auto out = std::make_shared<std::vector<std::uint8_t>>(line, line + n);
  for (const auto& t : tags) out->insert(out->end(), t.begin(), t.end());
  out->push_back('\r');
  out->push_back('\n');
  return out;
}

// One HTTP-FLV player: what its subscription has ready becomes FLV tags, both tracks in
// timestamp order (video by decoding time) for the whole play, since demuxers with bounded
// queues stall when a run of one track comes first. Once started, its loop's pass serves it
// with the other players of the stream there.
class FlvPlayer final : public ostrivel::fanout::FanoutMember {
 public:
  FlvPlayer(FlvSubscription& sub, boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
            std::string stream_path, const FlvSequenceHeaders& seq, sdk::network::ConnectionGate::FirstMessage place)
      : FanoutMember("http-flv " + stream_path, socket, timeout),
        place_(std::move(place)),
        sub_(sub),
        stream_path_(std::move(stream_path)),
        // The header announces the tracks the stream has shown so far; players wait for every
        // track it names. A stream that has shown nothing yet is announced with both.
        writer_{false, (seq.video_seen || seq.audio_seen) ? seq.audio_seen : true,
                (seq.video_seen || seq.audio_seen) ? seq.video_seen : true},
        share_(shared_state<FlvLoopShare>()),
        cache_(share_.cache),
        stream_tags_(FlvStreamTags::join(stream_path_)) {}
  ~FlvPlayer() override {
    // The play is over and the connection ends: from here on it is not one a newcomer may close
    // (its descriptor may be closed on another loop than the one it was accepted on).
    place_();
    if (following()) share_.cursor.drop(*this);
    stream_tags_->leave();
  }

  std::string header() { return ostrivel::codec::flv::flv_write_header(writer_); }

  // The sequence-header tags (none, one or two) the play starts with.
  std::vector<std::string> sequence_tags(const FlvSequenceHeaders& seq) {
    std::vector<std::string> out;
    add_sequence_tags(seq, true, true, 0, out);
    return out;
  }

 private:
  friend struct FlvCursorTraits;
  // Taking is playing: a player whose peer has taken everything sent holds its place at the door;
  // one left behind holds it only a while, then gives way at a full door like a quiet one.
  void behind(bool now_behind) override {
    if (now_behind) place_.busy_for(fanout::kPlayingWhileBehind);
    else place_();
  }
  bool source_closed() const override { return sub_.closed(); }
  boost::asio::awaitable<bool> wait_source() override { return sub_.wait_for_data(); }

  // Reads every ready frame of `sub` that is news at `video`/`audio` into videos_ and audios_.
  void read_ready(FlvSubscription& sub, TrackPlace& video, TrackPlace& audio) {
    videos_.clear();
    audios_.clear();
    for (auto f = sub.next_video_frame(); f.has_value(); f = sub.next_video_frame())
      if (video.take(f->sequence, f->keep.get()) && !f->body.empty()) videos_.push_back(std::move(*f));
    for (auto f = sub.next_audio_frame(); f.has_value(); f = sub.next_audio_frame())
      if (audio.take(f->sequence, f->keep.get()) && !f->video && !f->body.empty()) audios_.push_back(std::move(*f));
  }

  // A player that joined between the publish and the publisher's sequence headers gets them
  // before the first frame that needs them (a decoder fed frames without them fails), at that
  // frame's time.
  void add_late_headers(const FlvMediaFrame& f) {
    const bool need_video = f.video && !video_header_sent_;
    const bool need_audio = !f.video && f.audio_codec == MediaAudioCodec::Aac && !audio_header_sent_;
    if (need_video || need_audio) {
      std::vector<std::string> tags;
      add_sequence_tags(sub_.sequence_headers(), need_video, need_audio, tag_time(f), tags);
      batch_.add(chunk_of(tags));
    }
  }

  // Before a frame whose codec configuration this player's decoder was not set up with (a kept
  // player whose stream changed publisher, size or profile): the stream's current sequence
  // header. False for a frame to leave out until one a decoder can start from.
  bool follow_config(const FlvMediaFrame& f) {
    using Step = fanout::ConfigFollow::Step;
    if (!f.video && f.audio_codec != MediaAudioCodec::Aac) return true;
    const Step step = (f.video ? video_follow_ : audio_follow_).next(f.config, f.config_record, !f.video || f.keyframe);
    if (step == Step::Skip) return false;
    if (step == Step::HeadersFirst) {
      std::vector<std::string> tags;
      add_sequence_tags(sub_.sequence_headers(), f.video, !f.video, tag_time(f), tags);
      batch_.add(chunk_of(tags));
    }
    return true;
  }

  void collect(bool final) override {
    auto& cur = share_.cursor;
    if (FlvStreamCursor::serve_follower(*this, final || !in_pass())) return;
    const bool may_join = !final && in_pass();
    // The cursor reads first, so that it stands where this player is about to.
    if (may_join && !cur.empty()) advance_cursor();
    read_ready(sub_, video_at_, audio_at_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& f : videos_) order_.push(sdk::TrackKind::Video, f.dts_ms, std::move(f), now);
    for (auto& f : audios_) order_.push(sdk::TrackKind::Audio, f.pts_ms, std::move(f), now);
    videos_.clear();
    audios_.clear();
    // A player settled in the pass asks for the live edge; one in its first moments, for its backlog.
    const bool live = in_pass();
    auto add = [&](sdk::TrackKind, FlvMediaFrame f) {
      add_late_headers(f);
      if (!follow_config(f)) return;
      if (auto tag = tag_for(f, live)) add_tag(std::move(tag), true);
    };
    if (final) order_.drain(add);
    else order_.release(now, add);
    if (may_join) try_join();
  }

  bool following() const { return follow_ != SIZE_MAX; }

  // The cursor reads once a pass, from its first follower's subscription.
  void advance_cursor() {
    auto& cur = share_.cursor;
    cur.advance(pass_serial(), [&](FlvPlayer& reader) {
      read_ready(reader.sub_, cur.video, cur.audio);
      const auto now = std::chrono::steady_clock::now();
      for (auto& f : videos_) cur.order.push(sdk::TrackKind::Video, f.dts_ms, std::move(f), now);
      for (auto& f : audios_) cur.order.push(sdk::TrackKind::Audio, f.pts_ms, std::move(f), now);
      videos_.clear();
      audios_.clear();
      cur.order.release(now, [&](sdk::TrackKind, FlvMediaFrame f) {
        auto tag = reader.tag_for(f, true);
        if (!tag) return;
        if (tag->video) saw_video(tag->dts_ms, tag->keyframe);
        fanout::LoopCopy copy;
        if (stream_tags_->players() >= FlvStreamTags::kFileFrom) copy = fanout::copy_for_loop(*tag, share_.file);
        cur.push({std::move(tag), std::move(f), std::move(copy)});
      });
    });
  }

  void take_from_cursor() {
    share_.cursor.take(*this, [&](FlvStreamCursor::Iter first, FlvStreamCursor::Iter last) {
      for (auto it = first; it != last; ++it) {
        add_late_headers(it->frame);
        if (!follow_config(it->frame)) continue;  // may send a new configuration, and its layout
        const std::uint32_t aac_variant =
            std::uint32_t{ostrivel::codec::flv::kSoundFormatAac} << 1 | (aac_stereo_ ? 1u : 0u);
        // AAC tags carry the channel layout of the configuration each player was sent: one
        // labelled otherwise is this player's own, built in memory.
        if (!it->tag->video && (it->tag->variant >> 1) == ostrivel::codec::flv::kSoundFormatAac &&
            it->tag->variant != aac_variant) {
          if (auto tag = tag_for(it->frame, false)) add_tag(std::move(tag), false);
        } else {
          fanout::add_piece(batch_, it->tag, it->copy);
        }
      }
    });
  }

  // Joins the cursor when this player stands where it does (or starts it).
  void try_join() { share_.cursor.join(*this, video_at_, audio_at_, order_, pass_serial()); }

  // Goes on by itself from where the cursor stands for it.
  void leave_cursor() {
    take_from_cursor();
    share_.cursor.leave(*this, video_at_, audio_at_, order_);
  }

  // Stamped `ts`: 0 at the start of the play, otherwise the time of the frame they go before.
  void add_sequence_tags(const FlvSequenceHeaders& seq, bool video, bool audio, std::uint32_t ts,
                         std::vector<std::string>& out) {
    const std::uint8_t format = sound_format_for(seq.audio_codec);
    if (video && seq.video) {
      video_header_sent_ = true;
      video_follow_.headers_sent();
      const std::string_view v = ostrivel::codec::flv::flv_video_config_record(seq.video->view());
      out.push_back(ostrivel::codec::flv::flv_write_video_tag(writer_, ts, true, true, 0, v,
                                                    flv_codec_for(seq.video_codec.value_or(MediaVideoCodec::H264))));
    }
    if (audio && seq.audio && format != ostrivel::codec::flv::kSoundFormatG711A && format != ostrivel::codec::flv::kSoundFormatG711U) {
      audio_header_sent_ = true;
      audio_follow_.headers_sent();
      std::string_view a = seq.audio->view();
      if (a.size() >= 3) a.remove_prefix(2);
      if (format == ostrivel::codec::flv::kSoundFormatAac) aac_stereo_ = ostrivel::codec::flv::aac_config_channels(a) != 1;
      out.push_back(ostrivel::codec::flv::flv_write_audio_tag(writer_, ts, true, a, format, aac_stereo_));
    }
  }

  // The timestamp `f`'s tag carries (video: decoding time; audio: presentation time).
  static std::uint32_t tag_time(const FlvMediaFrame& f) { return f.video ? f.dts_ms : f.pts_ms; }

  // `pace`: the pass learns the stream's video pace from this tag (once per tag a pass).
  void add_tag(const std::shared_ptr<const FlvChunkedTag>& m, bool pace) {
    if (pace && m->video) saw_video(m->dts_ms, m->keyframe);
    fanout::add_piece(batch_, m);
  }

  // The tag of `f` as this player sends it; none for audio FLV cannot carry. `live`: asked for
  // the players that keep up, so built once in the process (and written to the stream's memory
  // file once it has many players); otherwise built on this loop, in memory.
  std::shared_ptr<const FlvChunkedTag> tag_for(const FlvMediaFrame& f, bool live) {
    auto get = [&](std::uint32_t variant, auto&& build) {
      return live ? stream_tags_->get(f, variant, build) : cache_.get(f, variant, build);
    };
    if (f.video) {
      const auto codec = flv_codec_for(f.video_codec);
      return get(static_cast<std::uint32_t>(codec), [&] {
        ostrivel::codec::flv::FlvWriterState st{true, true, true};
        return ostrivel::codec::flv::flv_write_video_tag(st, f.dts_ms, f.keyframe, false, f.composition_ms, {}, codec);
      });
    }
    const auto codec = static_cast<codec::AudioCodec>(f.audio_codec);
    const auto format = ostrivel::codec::flv::flv_sound_format(codec);
    if (!format) {
      if (!warned_audio_) {
        warned_audio_ = true;
        log.warn("HTTP-FLV {}: leaving out {} audio, which FLV cannot carry", stream_path_, codec::to_string(codec));
      }
      return nullptr;
    }
    const bool stereo = *format == ostrivel::codec::flv::kSoundFormatAac ? aac_stereo_ : f.audio_channels >= 2;
    return get(std::uint32_t{*format} << 1 | (stereo ? 1u : 0u), [&] {
      ostrivel::codec::flv::FlvWriterState st{true, true, true};
      return ostrivel::codec::flv::flv_write_audio_tag(st, f.pts_ms, false, {}, *format, stereo);
    });
  }

  sdk::network::ConnectionGate::FirstMessage place_;
  FlvSubscription& sub_;
  std::string stream_path_;
  ostrivel::codec::flv::FlvWriterState writer_;
  FlvLoopShare& share_;
  FlvTagCache& cache_;
  std::shared_ptr<FlvStreamTags> stream_tags_;
  TrackPlace video_at_, audio_at_;
  std::size_t follow_ = SIZE_MAX;  // in the cursor's followers
  bool aac_stereo_ = true;
  bool warned_audio_ = false;
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  fanout::ConfigFollow video_follow_, audio_follow_;
  std::vector<FlvMediaFrame> videos_;
  std::vector<FlvMediaFrame> audios_;
  sdk::TrackOrder<FlvMediaFrame> order_;
};

std::size_t& FlvCursorTraits::follow_index(FlvPlayer& p) { return p.follow_; }
bool FlvCursorTraits::source_closed(const FlvPlayer& p) { return p.source_closed(); }
void FlvCursorTraits::go_alone(FlvPlayer& p) { p.leave_cursor(); }
void FlvCursorTraits::advance(FlvPlayer& p) { p.advance_cursor(); }
void FlvCursorTraits::take(FlvPlayer& p) { p.take_from_cursor(); }
void FlvCursorTraits::resume(FlvPlayer& p, const TrackPlace& video, const TrackPlace& audio) {
  p.sub_.resume_after(video.last(), audio.last());
}

}  // namespace

namespace {

// A player closed for taking nothing is said once per address, then counted: a client can open
// such players as often as it likes.
void log_took_nothing(Stream& stream, const std::string& stream_path, std::chrono::milliseconds timeout) {
  static RepeatLog::Keyed took_nothing(1024, std::chrono::seconds(60));
  boost::system::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  const std::string source = ec ? std::string("unknown") : peer.address().to_string();
  if (took_nothing.first(source, "took nothing"))
    log.info("HTTP-FLV {} from {}: Player took nothing for {} ms, closing", stream_path, source, timeout.count());
}

boost::asio::awaitable<Result<void, std::string>> play_flv(Stream& stream, std::shared_ptr<HttpServer> server,
                                                           std::string stream_path,
                                                           sdk::network::ConnectionGate::FirstMessage place) {
  const auto timeout = server->settings().write_timeout;
  // The kernel holds a few hundred KiB for a player that does not read, not megabytes.
  (void)fanout::bound_send_buffer(stream.socket().native_handle());
  auto streams = server->streams();
  if (!streams) co_return Err{std::string("Subscribe failed: no stream manager")};
  auto sub_op = streams->subscribe_flv(stream_path);
  auto subscribed = co_await std::move(sub_op);
  if (!subscribed) co_return Err{"Subscribe failed: " + subscribed.error()};
  std::unique_ptr<FlvSubscription> sub = std::move(subscribed).value();

  const FlvSequenceHeaders seq = sub->sequence_headers();
  auto player = std::make_unique<FlvPlayer>(*sub, stream.socket(), timeout, stream_path, seq, std::move(place));
  {
    // The response head, the FLV header in a chunk of its own and the sequence headers in the
    // next leave in one write: each write waits for its completion behind every other player
    // the loop serves, which a burst of players joining at once made tens of milliseconds
    // before the first frame could go.
    std::string start = flv_response_head(server->cors(), server->cors_origin());
    for (const auto& piece : {std::vector<std::string>{player->header()}, player->sequence_tags(seq)}) {
      if (auto chunk = chunk_of(piece)) start.append(chunk->begin(), chunk->end());
    }
    auto op = write_now_or_wait(stream, std::move(start), timeout);
    auto ec = co_await std::move(op);
    if (ec) co_return Err{"io error: " + ec.message()};
  }

  // The player's connection is not read again (what it sends is dropped): a player that leaves
  // while no frame is due (its stream waiting for the publisher to come back) gives its socket
  // back at once; the wait then ends with the stream or at its next frame.
  ostrivel::async::HangupWatch hangup(stream.socket(), {}, ostrivel::async::HangupWatch::Mode::Discard);
  auto play = player->play();
  const auto outcome = co_await std::move(play);
  player.reset();  // out of its loop's pass before the subscription goes
  if (outcome.error == boost::asio::error::timed_out)
    log_took_nothing(stream, stream_path, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (outcome.error) co_return Err{"io error: " + outcome.error.message()};
  // What the publisher wrote before it left went out; the last chunk ends the reply.
  auto end = detail::write_all(stream, "0\r\n\r\n", timeout);
  co_await std::move(end);
  co_return Result<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<Result<void, std::string>> run_flv_session(Stream& stream, std::shared_ptr<HttpServer> server,
                                                                  std::string stream_path,
                                                                  sdk::network::ConnectionGate::FirstMessage place) {
  auto loops = server->made_serve_loops();
  auto run = [server = std::move(server), stream_path = std::move(stream_path), place = std::move(place)](Stream& s) {
    return play_flv(s, server, stream_path, place);
  };
  auto op = play_on_player_loop(std::move(loops), stream, std::move(run));
  co_return co_await std::move(op);
}

}  // namespace ostrivel::http
