// WS-FLV players in the fan-out pass: the connection's socket after the handshake, each FLV tag
// framed once per stream and event loop as an unmasked binary frame that every player of the
// stream sends from the same bytes, the batch leaving in one gathered write. The client's frames
// are still read here, through the WebSocket layer's reader, from the first (sent with the
// upgrade request) on and while the stream is still awaited: pings get pongs (one owed at most),
// a close gets a close, a broken rule a close with its status, anything else is dropped. A client
// that ends ends the wait for its stream at once.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/flv_writer.hpp"
#include "fanout/config_follow.hpp"
#include "fanout/member.hpp"
#include "fanout/send_buffer.hpp"
#include "fanout/shared_read.hpp"
#include "flv/recording.hpp"
#include "flv/ws_framed.hpp"
#include "flv/ws_stream.hpp"
#include "flv/ws_tags.hpp"
#include "sdk/http/ws_linger.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_order.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
using namespace ostrivel::codec::flv;
using tcp = asio::ip::tcp;

const ostrivel::Logger log{"plugin_flv::ws_handler"};

// A player that takes nothing for this long is dropped (the HTTP server's default write time-out).
constexpr std::chrono::milliseconds kWriteTimeout{30000};
// How long the close handshake may take before the connection is closed anyway.
constexpr std::chrono::seconds kCloseWait{2};

class WsFlvPlayer;

using ostrivel::fanout::TrackPlace;
using TagPtr = std::shared_ptr<const FramedTag>;
// Frames read but not released yet: each is framed as it is released, so the stream's tags are
// built (and written to its memory file) in the order players send them.
using TagOrder = sdk::TrackOrder<sdk::FramePtr>;

// How the WS-FLV players of one stream on one event loop share one read a pass (libs/fanout):
// the log holds the framed tags the reader released (a follower whose audio is labelled
// otherwise frames its own from the tag's frame).
struct CursorTraits {
  using Member = WsFlvPlayer;
  using Entry = TagPtr;
  using Order = TagOrder;
  static std::size_t& follow_index(WsFlvPlayer& p);
  static bool source_closed(const WsFlvPlayer& p);
  static void go_alone(WsFlvPlayer& p);
  static void advance(WsFlvPlayer& p);
  static void take(WsFlvPlayer& p);
  static void resume(WsFlvPlayer& p, const TrackPlace& video, const TrackPlace& audio);
};
using StreamCursor = ostrivel::fanout::SharedRead<CursorTraits>;

// What the WS-FLV players of one stream share on one event loop.
struct LoopShare {
  FramedTagCache cache;
  StreamCursor cursor;
};

// What the client's reader and the player share (both on the connection's loop).
struct ClientLink {
  explicit ClientLink(const asio::any_io_executor& ex) : bell(ex), done(ex), pong_writer_end(ex), watch_end(ex) {
    bell.expires_at(asio::steady_timer::time_point::max());
    done.expires_at(asio::steady_timer::time_point::max());
    pong_writer_end.expires_at(asio::steady_timer::time_point::max());
    watch_end.expires_at(asio::steady_timer::time_point::max());
  }
  WsFlvPlayer* player = nullptr;  // while one plays
  ws::OwedPong pong;              // sent by the player, between its frames
  ws::FrameBytes pong_rest;       // what the socket did not take of a pong sent while no player was
  bool ended = false;             // the reader stopped: the client closed, left or broke the protocol
  bool client_closed = false;     // it sent a close
  bool gone = false;              // its connection failed or ended without a close
  bool close_sent = false;        // our close is written (or being written): nothing more goes
  std::uint16_t close_code = 0;   // what the close reply carries
  bool reader_done = false;
  bool lingering = false;    // the reader ends the connection itself (no player): bounded, not cut
  bool pong_writer = false;  // a pong waits for room in the socket while no player writes
  asio::steady_timer bell;   // cancelled when the reader stops
  asio::steady_timer done;   // cancelled when the reader returns
  asio::steady_timer pong_writer_end;  // cancelled when the pong writer returns
  // What the watch over a quiet player looks at: the client's reads and the media sent to it.
  std::uint64_t heard = 0;     // reads of the client's bytes
  std::uint64_t media = 0;     // tags queued for it
  bool watching = false;
  asio::steady_timer watch_end;  // cancelled when the watch returns
  // The connection's place at the HTTP door, held by what the player's peer takes.
  sdk::network::ConnectionGate::FirstMessage place;
};

asio::awaitable<void> wait_bell(std::shared_ptr<ClientLink> link) {
  if (link->ended) co_return;
  boost::system::error_code ignored;
  co_await link->bell.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

class WsFlvPlayer final : public ostrivel::fanout::FanoutMember {
 public:
  WsFlvPlayer(tcp::socket& socket, std::shared_ptr<sdk::SubscriberHandle> sub, sdk::StreamManager& streams,
              std::string path, std::shared_ptr<ClientLink> link, FlvWriterState writer)
      : FanoutMember("ws-flv " + path, socket, kWriteTimeout),
        socket_(socket),
        sub_(std::move(sub)),
        streams_(streams),
        path_(std::move(path)),
        link_(std::move(link)),
        writer_(writer),
        share_(shared_state<LoopShare>()),
        cache_(share_.cache),
        stream_tags_(WsStreamTags::join(path_)) {}
  ~WsFlvPlayer() override {
    // The play is over and the connection ends: from here on it is not one a newcomer may close.
    link_->place();
    quit_shared_read();
    stream_tags_->leave();
  }

  // Out of the players' shared read: the play is over (what is still queued may be written).
  void quit_shared_read() {
    if (following()) share_.cursor.drop(*this);
  }

  // The FLV header, then the sequence headers the stream has, each as a message of its own; the
  // rest of a pong begun while the stream was awaited goes first.
  void start() {
    if (link_->pong_rest) batch_.add(std::move(link_->pong_rest));
    link_->pong_rest.reset();
    batch_.add(ws::frame(ws::kBinary, flv_write_header(writer_)));
    add_sequence_headers(true, true, 0);
  }

  // The pong owed to the client goes between two frames, never inside one. With nothing queued
  // nor being written it leaves at once; otherwise with the next batch once the one that holds
  // the last pong is written, so that a client that sends pings and reads nothing is owed one.
  void answer_ping() {
    if (batch_.empty()) pong_queued_ = false;
    if (pong_queued_ || !link_->pong.owed()) return;
    auto bytes = link_->pong.take();
    if (!batch_.empty()) {
      batch_.add(std::move(bytes));
      pong_queued_ = true;
      return;
    }
    ssize_t n;
    do n = ::send(socket_.native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == bytes->size()) return;
    // The rest goes first with the next batch.
    batch_.add(std::make_shared<const std::vector<std::uint8_t>>(bytes->begin() + static_cast<std::ptrdiff_t>(sent),
                                                                 bytes->end()));
    pong_queued_ = true;
  }

  // Our ping, between two frames: only when nothing is queued nor being written (a player that is
  // being sent media is not quiet). False when it could not go now.
  bool send_ping(const ws::FrameBytes& bytes) {
    if (!batch_.empty() || pong_queued_) return false;
    ssize_t n;
    do n = ::send(socket_.native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent < bytes->size() && sent > 0)
      batch_.add(std::make_shared<const std::vector<std::uint8_t>>(bytes->begin() + static_cast<std::ptrdiff_t>(sent),
                                                                   bytes->end()));
    return sent > 0;
  }

  // What is still queued (the batch of a player taken out of the pass), bounded by the time-out.
  asio::awaitable<boost::system::error_code> flush() {
    auto op = batch_.write_all(socket_, kWriteTimeout);
    co_return co_await std::move(op);
  }

 private:
  bool source_closed() const override { return sub_->is_closed() || link_->ended; }

  asio::awaitable<bool> wait_source() override {
    auto sub = sub_;  // the player may be gone when the wait completes
    auto link = link_;
    auto r = co_await ostrivel::async::first_of(sub->wait_for_data(), wait_bell(link));
    if (r.index() == 1) co_return true;  // the client ended: the next look at the source says so
    co_return std::get<0>(r).ok();
  }

  friend struct CursorTraits;

  // Taking is playing: a player whose peer has taken everything sent holds its place at the door;
  // one left behind holds it only a while, then gives way at a full door like a quiet one.
  void behind(bool now_behind) override {
    if (now_behind) link_->place.busy_for(ostrivel::fanout::kPlayingWhileBehind);
    else link_->place();
  }

  void collect(bool final) override {
    answer_ping();
    auto& cur = share_.cursor;
    if (StreamCursor::serve_follower(*this, final || !in_pass())) return;
    const bool may_join = !final && in_pass();
    // The cursor reads first, so that it stands where this player is about to.
    if (may_join && !cur.empty()) advance_cursor();
    const auto now = std::chrono::steady_clock::now();
    read_ready(*this, video_at_, audio_at_, order_, now);
    // Both tracks in timestamp order for the whole play: demuxers with bounded queues stall on
    // a run of one track. At the end, what waits for the other track goes too.
    // A player settled in the pass asks for the live edge; one in its first moments, for its backlog.
    const bool live = in_pass();
    auto add = [&](sdk::TrackKind kind, sdk::FramePtr f) {
      add_late_headers(*f, kind == sdk::TrackKind::Video);
      if (!follow_config(*f, kind == sdk::TrackKind::Video)) return;
      if (auto m = tag_for(kind, f, live)) add_tag(std::move(m), true);
    };
    if (final) order_.drain(add);
    else order_.release(now, add);
    if (may_join) cur.join(*this, video_at_, audio_at_, order_, pass_serial());
  }

  // Reads every ready frame of `from`'s subscriber that is news at `video`/`audio` into `order`.
  void read_ready(WsFlvPlayer& from, TrackPlace& video, TrackPlace& audio, TagOrder& order,
                  std::chrono::steady_clock::time_point now) {
    for (;;) {
      auto v = from.sub_->read_video();
      if (!v || !*v) break;
      const sdk::FramePtr& f = *v;
      if (!video.take(f->sequence, f.get())) continue;
      const auto dts = f->dts.as_millis();
      order.push(sdk::TrackKind::Video, dts, std::move(*v), now);
    }
    for (auto a = from.sub_->read_audio(); a; a = from.sub_->read_audio()) {
      if (!audio.take(a->sequence, a.get())) continue;
      if (a->media_kind != codec::MediaKind::Audio || a->data.empty() || a->data.size() > kMaxTagPayload) continue;
      const auto pts = a->pts.as_millis();
      order.push(sdk::TrackKind::Audio, pts, std::move(a), now);
    }
  }

  // A player that joined before the publisher's sequence headers gets them before the first
  // frame that needs them (a decoder fed frames without them fails), at that frame's time.
  void add_late_headers(const codec::AVFrame& f, bool video) {
    if (video && !video_header_sent_) add_sequence_headers(true, false, tag_time(f, true));
    if (!video && !audio_header_sent_ && labels_.sound_format == kSoundFormatAac)
      add_sequence_headers(false, true, tag_time(f, false));
  }

  // Before a frame whose codec configuration this player's decoder was not set up with (a kept
  // player whose stream changed publisher, size or profile): the stream's current sequence
  // header. False for a frame to leave out until one a decoder can start from.
  bool follow_config(const codec::AVFrame& f, bool video) {
    using Step = ostrivel::fanout::ConfigFollow::Step;
    auto record = [](const auto& c) { return c && c->record ? c->record->view() : std::string_view{}; };
    Step step;
    if (video) {
      step = video_follow_.next(f.video_config, record(f.video_config), f.is_keyframe());
    } else {
      if (f.audio_config && f.audio_config->codec != codec::AudioCodec::AAC) return true;
      step = audio_follow_.next(f.audio_config, record(f.audio_config), true);
    }
    if (step == Step::Skip) return false;
    if (step == Step::HeadersFirst) add_sequence_headers(video, !video, tag_time(f, video));
    return true;
  }

  void add_tag(const TagPtr& m, bool pace) {
    ++link_->media;
    if (pace && m->video) saw_video(m->dts_ms, m->keyframe);
    ostrivel::fanout::add_piece(batch_, m);
  }

  bool following() const { return follow_ != SIZE_MAX; }

  // The cursor reads once a pass, from its first follower's subscriber.
  void advance_cursor() {
    auto& cur = share_.cursor;
    cur.advance(pass_serial(), [&](WsFlvPlayer& reader) {
      const auto now = std::chrono::steady_clock::now();
      read_ready(reader, cur.video, cur.audio, cur.order, now);
      cur.order.release(now, [&](sdk::TrackKind kind, sdk::FramePtr f) {
        auto m = reader.tag_for(kind, f, true);
        if (!m) return;
        if (m->video) saw_video(m->dts_ms, m->keyframe);
        cur.push(std::move(m));
      });
    });
  }

  void take_from_cursor() {
    share_.cursor.take(*this, [&](StreamCursor::Iter first, StreamCursor::Iter last) {
      for (auto it = first; it != last; ++it) {
        add_late_headers(*(*it)->frame, (*it)->video);
        if (!follow_config(*(*it)->frame, (*it)->video)) continue;  // may send new labels
        const std::uint32_t variant = labels_.variant();
        // Audio tags carry the labels of the sequence header each player was sent: one labelled
        // otherwise is this player's own, framed in memory.
        if (!(*it)->video && (*it)->variant != variant) add_tag(audio_tag((*it)->frame, false), false);
        else add_tag(*it, false);
      }
    });
  }

  // Goes on by itself from where the cursor stands for it.
  void leave_cursor() {
    take_from_cursor();
    share_.cursor.leave(*this, video_at_, audio_at_, order_);
  }

  // Stamped `ts`: 0 at the start of the play, otherwise the time of the frame they go before.
  void add_sequence_headers(bool video, bool audio, std::uint32_t ts) {
    auto [vseq, aseq] = current_sequence_headers(streams_, path_, labels_, vcodec_);
    if (video && vseq) {
      video_header_sent_ = true;
      video_follow_.headers_sent();
      batch_.add(ws::frame(ws::kBinary, flv_write_video_tag(writer_, ts, true, true, 0,
                                                            strip_video_seq_prefix(vseq->view()),
                                                            flv_codec_for(vcodec_))));
    }
    if (audio && aseq && labels_.sound_format != kSoundFormatG711A && labels_.sound_format != kSoundFormatG711U) {
      audio_header_sent_ = true;
      audio_follow_.headers_sent();
      const std::string_view asc = strip_audio_seq_prefix(aseq->view());
      if (labels_.sound_format == kSoundFormatAac) labels_.stereo = aac_config_channels(asc) != 1;
      batch_.add(ws::frame(ws::kBinary, flv_write_audio_tag(writer_, ts, true, asc, labels_.sound_format,
                                                            labels_.stereo)));
    }
  }

  // The tag of `f` as this player sends it. `live`: asked for the players that keep up, so framed
  // once in the process (and written to the stream's memory file once it has many players);
  // otherwise framed on this loop, in memory.
  template <class Build>
  std::shared_ptr<const FramedTag> tag_of(const sdk::FramePtr& f, std::uint32_t variant, bool video, bool live,
                                          Build&& build) {
    return live ? stream_tags_->get(f, variant, video, build) : cache_.get(f, variant, video, build);
  }

  // The timestamp of `f`'s tag (video: decoding time; audio: presentation time).
  static std::uint32_t tag_time(const codec::AVFrame& f, bool video) {
    if (!video) return static_cast<std::uint32_t>(f.pts.as_millis());
    const std::uint64_t dts = f.dts.as_millis();
    return static_cast<std::uint32_t>(dts > 0xFFFFFFFFull ? 0xFFFFFFFFull : dts);
  }

  // The tag of a released frame; none for video that has no tag body.
  std::shared_ptr<const FramedTag> tag_for(sdk::TrackKind kind, const sdk::FramePtr& f, bool live) {
    return kind == sdk::TrackKind::Video ? video_tag(f, live) : audio_tag(f, live);
  }

  std::shared_ptr<const FramedTag> video_tag(const sdk::FramePtr& f, bool live) {
    const auto found = video_tag_body(*f, path_, repeats_);
    if (!found) return nullptr;
    const std::string_view body = *found;
    const auto codec_id = flv_codec_for(f->video_config ? f->video_config->codec : f->payload.codec);
    return tag_of(f, 0x10000u | static_cast<std::uint32_t>(codec_id), true, live, [&] {
      FlvWriterState st{true, true, true};
      return sdk::Bytes(flv_write_video_tag(st, tag_time(*f, true), f->is_keyframe(), false,
                                            static_cast<std::int32_t>(f->cts.as_millis() & 0x7FFFFF), body, codec_id));
    });
  }

  std::shared_ptr<const FramedTag> audio_tag(const sdk::FramePtr& f, bool live) {
    return tag_of(f, labels_.variant(), false, live, [&] {
      FlvWriterState st{true, true, true};
      return sdk::Bytes(flv_write_audio_tag(st, tag_time(*f, false), false, f->data.view(),
                                            labels_.sound_format, labels_.stereo));
    });
  }

  tcp::socket& socket_;
  std::shared_ptr<sdk::SubscriberHandle> sub_;
  sdk::StreamManager& streams_;
  std::string path_;
  std::shared_ptr<ClientLink> link_;
  FlvWriterState writer_;
  LoopShare& share_;
  FramedTagCache& cache_;
  std::shared_ptr<WsStreamTags> stream_tags_;
  ostrivel::RepeatLog repeats_;  // the publisher's frames that cannot be sent, once per kind
  TrackPlace video_at_, audio_at_;
  std::size_t follow_ = SIZE_MAX;  // in the cursor's followers
  Labels labels_;
  codec::VideoCodec vcodec_ = codec::VideoCodec::H264;
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  ostrivel::fanout::ConfigFollow video_follow_, audio_follow_;
  bool pong_queued_ = false;  // the batch holds a pong not written yet
  TagOrder order_;
};

std::size_t& CursorTraits::follow_index(WsFlvPlayer& p) { return p.follow_; }
bool CursorTraits::source_closed(const WsFlvPlayer& p) { return p.source_closed(); }
void CursorTraits::go_alone(WsFlvPlayer& p) { p.leave_cursor(); }
void CursorTraits::advance(WsFlvPlayer& p) { p.advance_cursor(); }
void CursorTraits::take(WsFlvPlayer& p) { p.take_from_cursor(); }
void CursorTraits::resume(WsFlvPlayer& p, const TrackPlace& video, const TrackPlace& audio) {
  p.sub_->resume_after(video.last(), audio.last());
}

// The longest message a player may send: it has nothing to say, and what it sends is skipped unread.
constexpr std::uint64_t kMaxClientMessage = 1 << 20;

// Writes our close (`link->close_code`) unless one is written already, after the pong still owed
// (or the rest of one begun while no player wrote); a client that takes nothing is not waited for
// long. True when this call wrote it.
asio::awaitable<bool> send_close(std::shared_ptr<ClientLink> link, tcp::socket& socket) {
  if (link->close_sent || link->gone) co_return false;
  link->close_sent = true;
  // Nothing else writes now: a pong still owed goes before the close.
  if (!link->pong_rest && link->pong.owed()) link->pong_rest = link->pong.take();
  std::array<ws::FrameBytes, 2> bytes{std::move(link->pong_rest), ws::close_frame(link->close_code)};
  link->pong_rest.reset();
  std::array<asio::const_buffer, 2> out;
  std::size_t n = 0;
  for (const auto& b : bytes)
    if (b) out[n++] = asio::buffer(*b);
  boost::system::error_code ec;
  auto w = asio::async_write(socket, std::span(out.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  auto timed = co_await ostrivel::async::with_timeout(std::move(w), kCloseWait);
  if (!timed || ec) link->gone = true;
  co_return true;
}

// Sends what is owed of a pong while no player writes the connection (its stream is still
// awaited), as far as the socket takes it now. False when the socket is full and some is left.
bool send_owed_pong(ClientLink& link, tcp::socket& socket) {
  for (;;) {
    if (link.player || link.close_sent || link.gone) return true;
    if (!link.pong_rest) {
      if (!link.pong.owed()) return true;
      link.pong_rest = link.pong.take();
    }
    const auto& bytes = *link.pong_rest;
    ssize_t n;
    do n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      link.gone = true;  // the next read says how
      return true;
    }
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == bytes.size()) {
      link.pong_rest.reset();
      continue;
    }
    if (sent > 0)
      link.pong_rest = std::make_shared<const std::vector<std::uint8_t>>(
          bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    return false;
  }
}

// Sends the owed pong whenever the socket has room, until none is owed, a player writes the
// connection (it sends the rest first) or the reader stops.
asio::awaitable<void> write_pongs(std::shared_ptr<ClientLink> link, tcp::socket& socket) {
  while (!link->ended) {
    boost::system::error_code ec;
    auto room = socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    auto r = co_await ostrivel::async::first_of(std::move(room), wait_bell(link));
    if (r.index() == 1 || ec || link->ended) break;
    if (send_owed_pong(*link, socket)) break;
  }
  link->pong_writer = false;
  link->pong_writer_end.cancel();
}

// The pong owed while no player writes the connection: at once, or once the socket has room. The
// client is read on meanwhile and is owed one pong at most, as with a player.
void pong_while_waiting(const std::shared_ptr<ClientLink>& link, tcp::socket& socket) {
  if (link->pong_writer || send_owed_pong(*link, socket)) return;
  link->pong_writer = true;
  asio::co_spawn(socket.get_executor(), write_pongs(link, socket), asio::detached);
}

// Reads the client's frames, `early` (sent with the upgrade request) first, until it closes,
// leaves or breaks the protocol, or the socket is cancelled. Pings are answered through the
// player (between its frames), or here while there is none.
asio::awaitable<void> read_client(std::shared_ptr<ClientLink> link, tcp::socket& socket, std::string early) {
  ws::ClientReader reader(kMaxClientMessage, false);
  bool refused = false;
  std::array<std::uint8_t, 512> buf;  // a player sends little: control frames, nothing else that matters
  for (bool first = true;; first = false) {
    const std::uint8_t* data = buf.data();
    std::size_t n = 0;
    if (first) {
      data = reinterpret_cast<const std::uint8_t*>(early.data());
      n = early.size();
    } else {
      boost::system::error_code ec;
      n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        link->gone = ec != asio::error::operation_aborted;
        break;
      }
      ++link->heard;
    }
    bool stop = false;
    const auto st = reader.feed(data, n, [&](const ws::ClientReader::Event& e) {
      if (e.op == ws::kPing) {
        link->pong.owe(e.payload);
        if (link->player) link->player->answer_ping();
      } else if (e.op == ws::kClose) {
        link->client_closed = true;
        link->close_code = ws::close_reply_code(e.payload);
        stop = true;
        return false;
      }
      return true;
    });
    if (st == ws::ClientReader::Status::Error) {
      log.debug("WS-FLV client broke the protocol, closing with {}", reader.error_code());
      link->close_code = reader.error_code();
      refused = true;
      break;
    }
    if (stop) break;
    if (!link->player && link->pong.owed()) pong_while_waiting(link, socket);
  }
  link->ended = true;
  link->bell.cancel();
  if (link->pong_writer) {
    // It ends at the bell; the socket must outlive its wait.
    boost::system::error_code ignored;
    co_await link->pong_writer_end.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (link->player) {
    link->player->abort();
    // The close follows what the player still has to send; the client's last bytes are read
    // meanwhile, until it closes or the handler stops waiting for it.
    if (refused) {
      auto d = ws::drain_until_closed(socket);
      co_await std::move(d);
    }
  } else {
    // No player writes the connection now, and none will: the close goes at once, even while
    // the play still waits for its stream.
    link->lingering = true;
    auto c = send_close(link, socket);
    if (co_await std::move(c)) {
      auto l = ws::linger_after_close(socket, kCloseWait);
      co_await std::move(l);
    }
  }
  link->reader_done = true;
  link->done.cancel();
}

// Sends our ping while no player writes the connection, or through the player between its frames.
bool ping_client(const std::shared_ptr<ClientLink>& shared, tcp::socket& socket) {
  ClientLink& link = *shared;
  if (link.close_sent || link.gone) return false;
  const auto bytes = ws::frame(ws::kPing, "ostrivel");
  if (link.player) return link.player->send_ping(bytes);
  if (link.pong_rest || link.pong_writer) return false;
  ssize_t n;
  do n = ::send(socket.native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (sent > 0 && sent < bytes->size()) {
    // The rest goes as a pong's rest does, before anything else.
    link.pong_rest = std::make_shared<const std::vector<std::uint8_t>>(
        bytes->begin() + static_cast<std::ptrdiff_t>(sent), bytes->end());
    pong_while_waiting(shared, socket);
  }
  return sent > 0;
}

// A player that has said nothing and been sent no media for `after` is pinged; one of which the
// same holds `after` past the ping is closed (a player that stops reading while media flows is
// dropped by the write time-out).
asio::awaitable<void> watch_quiet(std::shared_ptr<ClientLink> link, tcp::socket& socket, std::chrono::seconds after) {
  asio::steady_timer tick(socket.get_executor());
  std::uint64_t heard = link->heard, media = link->media;
  bool pinged = false;
  while (!link->ended) {
    tick.expires_after(after);
    boost::system::error_code ec;
    auto r = co_await ostrivel::async::first_of(tick.async_wait(asio::redirect_error(asio::use_awaitable, ec)),
                                                wait_bell(link));
    if (r.index() == 1 || link->ended) break;
    if (link->heard != heard || link->media != media) {
      heard = link->heard;
      media = link->media;
      pinged = false;
      continue;
    }
    if (!pinged) {
      // A ping that cannot go now (the socket is full) does not put the close off: the client
      // then neither reads nor says anything.
      (void)ping_client(link, socket);
      pinged = true;
      continue;
    }
    log.debug("WS-FLV player silent for {} s after a ping, connection closed", after.count());
    // The reader sees the end and ends the play as it would for a client that left.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    break;
  }
  link->watching = false;
  link->watch_end.cancel();
}

asio::awaitable<void> wait_done(std::shared_ptr<ClientLink> link, std::chrono::steady_clock::duration d) {
  if (link->reader_done) co_return;
  link->done.expires_after(d);
  boost::system::error_code ignored;
  co_await link->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A player closed for taking nothing is said once per address, then counted: a client can open
// such players as often as it likes.
void log_took_nothing(tcp::socket& socket, const std::string& path) {
  static ostrivel::RepeatLog::Keyed took_nothing(1024, std::chrono::seconds(60));
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string source = ec ? std::string("unknown") : peer.address().to_string();
  if (took_nothing.first(source, "took nothing"))
    log.info("WS-FLV {} from {}: Player took nothing for {} ms, closing", path, source, kWriteTimeout.count());
}

// Plays the stream to the client; returns once the play is over (nothing is written then).
asio::awaitable<void> play(sdk::StreamManager& streams, const std::string& path, std::optional<std::string> query,
                           tcp::socket& socket, std::shared_ptr<ClientLink> link) {
  std::optional<std::string_view> q;
  if (query) q = *query;
  if (auto auth = streams.check_stream_auth_sign("flv", path, q, false); !auth) {
    log.debug("WS-FLV auth failed for '{}': {}", path, auth.error().to_string());
    co_return;
  }
  log.info("WS-FLV session starting for stream: {}", path);
  sdk::SubscribeOptions opts;
  opts.name = "ws-flv";
  opts.buffer_time = codec::Duration::from_secs(2);
  opts.keyframe_wait = codec::Duration::from_secs(path.starts_with("gb28181/") ? 120 : 30);
  opts.video = true;
  opts.audio = true;
  opts.start_mode = 0;
  // The wait for the stream ends with the client: its descriptor and slot go at once. A player
  // waiting for a stream nobody publishes is not playing: at a full door it gives way as an idle
  // connection does.
  link->place.idle();
  auto waited = co_await ostrivel::async::first_of(streams.subscribe_async(path, opts), wait_bell(link));
  link->place();
  if (waited.index() == 1) {
    log.debug("WS-FLV client of '{}' left while its stream was awaited", path);
    log.info("WS-FLV session ended for stream: {}", path);
    co_return;
  }
  auto subscribed = std::move(std::get<0>(waited));
  if (!subscribed) {
    log.debug("WS-FLV session error for '{}': Subscribe failed: {}", path, subscribed.error().to_string());
    log.info("WS-FLV session ended for stream: {}", path);
    co_return;
  }
  std::shared_ptr<sdk::SubscriberHandle> sub = *subscribed;

  // The header announces the tracks the stream has shown so far; players wait for every track it
  // names. A stream that has shown nothing yet is announced with both.
  bool has_video = false, has_audio = false;
  if (auto handle = streams.get_publisher(path)) {
    auto pub = handle->read();
    if (auto t = pub->video_track()) has_video = pub->video_seq_header() || t->codec_config() || t->frame_count() > 0;
    if (auto t = pub->audio_track()) has_audio = pub->audio_seq_header() || pub->audio_config() || t->frame_count() > 0;
  }
  if (!has_video && !has_audio) has_video = has_audio = true;

  if (!link->ended) {
    auto player = std::make_unique<WsFlvPlayer>(socket, sub, streams, path, link, FlvWriterState{false, has_audio, has_video});
    player->start();
    player->answer_ping();
    link->player = player.get();
    // The reader must never reach a player that is gone, however the play ends.
    struct Unlink {
      ClientLink& link;
      ~Unlink() { link.player = nullptr; }
    } unlink{*link};
    auto op = player->play();
    const auto outcome = co_await std::move(op);
    player->quit_shared_read();  // the other players' pass must not add to what it flushes
    if (outcome.error) {
      if (outcome.error == asio::error::timed_out) log_took_nothing(socket, path);
      log.debug("WS-FLV session error for '{}': {}", path, outcome.error.message());
      link->gone = true;
    } else if (!link->gone) {
      // A pong or the held frames of a player whose client closed still go before the close.
      auto fl = player->flush();
      if (co_await std::move(fl)) link->gone = true;
    }
  }
  streams.unsubscribe(path, *sub);
  log.info("WS-FLV session ended for stream: {}", path);
}

}  // namespace

std::string ws_stream_path(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.size() > 3 && p.ends_with(".flv")) p.remove_suffix(4);
  if (p == ".flv") p = {};
  return std::string(p);
}

asio::awaitable<void> FlvWsHandler::handle(std::string /*path*/, std::optional<std::string> /*query*/,
                                           std::unordered_map<std::string, std::string> /*headers*/,
                                           std::shared_ptr<sdk::http::WsSender> outgoing,
                                           std::shared_ptr<sdk::http::WsReceiver> /*incoming*/,
                                           sdk::http::SocketAddr /*peer*/) {
  (void)outgoing->try_send(sdk::http::WsMessage::close());
  co_return;
}

asio::awaitable<void> FlvWsHandler::serve_stream(std::string request_path, std::optional<std::string> query,
                                                 std::unordered_map<std::string, std::string> /*headers*/,
                                                 tcp::socket& socket, std::string early,
                                                 sdk::network::ConnectionGate::FirstMessage place) {
  // The kernel holds a few hundred KiB for a player that does not read, not megabytes.
  (void)ostrivel::fanout::bound_send_buffer(socket.native_handle());
  auto link = std::make_shared<ClientLink>(socket.get_executor());
  link->place = std::move(place);
  asio::co_spawn(socket.get_executor(), read_client(link, socket, std::move(early)), asio::detached);
  if (ping_after_.count() > 0) {
    link->watching = true;
    asio::co_spawn(socket.get_executor(), watch_quiet(link, socket, ping_after_), asio::detached);
  }
  const std::string path = ws_stream_path(request_path);
  if (!path.empty()) {
    auto op = play(*streams_, path, std::move(query), socket, link);
    co_await std::move(op);
  }
  // The close: the answer to the client's, or ours (the stream ended, the player was refused or
  // dropped). Nothing else writes the connection now.
  if (!link->close_sent && !link->gone) {
    auto c = send_close(link, socket);
    (void)co_await std::move(c);
    // Then the client's close (or its leaving), for a while.
    if (!link->gone && !link->client_closed) {
      auto wd = wait_done(link, kCloseWait);
      co_await std::move(wd);
    }
  }
  if (!link->reader_done) {
    // A reader finishing the close itself takes a bounded while; any other is stopped.
    boost::system::error_code ignored;
    if (!link->lingering) socket.cancel(ignored);
    auto wd = wait_done(link, std::chrono::hours(24));
    co_await std::move(wd);
  }
  // The connection ends: from here on it is not one a newcomer may close.
  link->place();
  if (link->watching) {
    // It ends at the bell (the reader has stopped); the socket must outlive its wait.
    boost::system::error_code ignored;
    co_await link->watch_end.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace plugin_flv
