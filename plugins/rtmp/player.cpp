/*
 * Cuts media frames into RTMP chunks and sends them to the players of a stream. chunk_message()
 * lays out one frame as iovecs, and StreamMessages caches recent results for players with the same
 * chunk size. In collect() a player either reads its own subscriber, orders both tracks by time
 * and fills batch_, or follows the cursor in share_, which reads on behalf of its followers.
 * Changing between the two hands over the track places and the frames still held for ordering. A
 * mutex guards the message cache, but nothing here locks share_, so its players must run on one
 * loop.
 */
#include "rtmp/player.hpp"

#include <sys/uio.h>

#include <algorithm>

#include "base/log.hpp"
#include "fanout/stream_share.hpp"
#include "rtmp/chunk.hpp"

namespace plugin_rtmp {
namespace {

const ostrivel::Logger log{"plugin_rtmp::player"};
using ostrivel::codec::AudioCodec;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using Clock = PlayerClock;

// A 24-bit timestamp field with this value means that the real timestamp follows in 32 bits.
constexpr uint32_t kTsMarker = 0xFFFFFF;

void put_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  put_be24(p + 1, v);
}

}  // namespace

// ---- messages ----

uint32_t message_timestamp(const ostrivel::codec::AVFrame& f, bool video) {
  const uint64_t ms = video ? f.dts.as_millis() : f.pts.as_millis();
  // Capped to 32 bits first, then the top bit is cleared, so stamps stay within 0 to 2147483647:
  // 2147483653 ms gives 5, and 5000000000 ms gives 2147483647.
  return static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFull)) & 0x7FFFFFFF;
}

// Two pieces, head and body, for each chunk. A body of 300 bytes in chunks of 128 needs (300 +
// 127) / 128 = 3 chunks, so 6 pieces. An empty body still counts as one chunk, because
// chunk_message() emits the first pair in any case.
std::size_t ChunkedMessage::pieces_needed() const {
  const std::size_t cs = chunk_size == 0 ? 1 : chunk_size;
  const std::size_t chunks = size == 0 ? 1 : (size + cs - 1) / cs;
  return 2 * chunks;
}

// Body bytes are not copied: the iovecs point into the frame's tag body and into this object's own
// heads array. The message therefore holds the frame, and it must stay where it was built while
// the iovecs are in use.
std::shared_ptr<const ChunkedMessage> chunk_message(ostrivel::sdk::FramePtr frame, bool video, uint32_t chunk_size) {
  auto m = std::make_shared<ChunkedMessage>();
  const ostrivel::codec::Bytes& body = video ? frame->flv_video_tag_body() : frame->flv_audio_tag_body();
  const uint64_t ms = video ? frame->dts.as_millis() : frame->pts.as_millis();
  const uint32_t ts = message_timestamp(*frame, video);
  const uint32_t csid = video ? kCsidVideo : kCsidAudio;
  // From 16777215 ms on (about 4 h 40 min) the short field cannot hold the stamp, and the first
  // head grows from 12 to 16 bytes.
  const bool ext = ts >= kTsMarker;
  m->body = body.data();
  m->size = body.size();
  m->chunk_size = chunk_size == 0 ? 1 : chunk_size;
  m->video = video;
  m->keyframe = video && (frame->frame_type == FrameType::IDR || frame->frame_type == FrameType::I);
  m->dts_ms = static_cast<int64_t>(ms);
  uint8_t* h = m->heads.data();
  h[0] = static_cast<uint8_t>(csid);  // type 0, one-byte basic header
  put_be24(h + 1, ext ? kTsMarker : ts);
  put_be24(h + 4, static_cast<uint32_t>(body.size()) & 0xFFFFFF);
  h[7] = video ? 9 : 8;
  h[8] = 1;  // message stream id 1, little-endian
  h[9] = h[10] = h[11] = 0;
  uint8_t n = 12;
  if (ext) {
    put_be32(h + n, ts);
    n += 4;
  }
  m->first_len = n;
  // The later chunks all use one head, stored right behind the first: type 3 with the same chunk
  // stream id. It repeats the extended timestamp when there is one, which makes it 5 bytes long
  // instead of 1.
  h[n] = static_cast<uint8_t>(0xC0 | csid);
  m->cont_len = 1;
  if (ext) {
    put_be32(h + n + 1, ts);
    m->cont_len = 5;
  }
  const std::size_t cs = m->chunk_size;
  std::size_t len = std::min(cs, m->size);
  m->iov.reserve(m->pieces_needed());
  m->iov.push_back({h, m->first_len});
  m->iov.push_back({const_cast<uint8_t*>(m->body), len});
  // With 300 bytes in chunks of 128 the body pieces are 128, 128 and 44 bytes. With a short
  // timestamp, total then becomes 12 + 1 + 1 + 300 = 314.
  for (std::size_t pos = len; pos < m->size; pos += len) {
    len = std::min(cs, m->size - pos);
    m->iov.push_back({h + m->first_len, m->cont_len});
    m->iov.push_back({const_cast<uint8_t*>(m->body + pos), len});
  }
  for (const auto& v : m->iov) m->total += v.iov_len;
  m->frame = std::move(frame);
  return m;
}

std::shared_ptr<const ChunkedMessage> MessageCache::get(const ostrivel::sdk::FramePtr& frame, bool video,
                                                        uint32_t chunk_size, bool shared) {
  // Newest first: players that keep up ask for what was just added. The keys sit side by side,
  // so a frame not built yet (the usual question of the first reader) costs no message visits.
  const Key want{frame.get(), chunk_size == 0 ? 1 : chunk_size, video};
  for (std::size_t k = 1; k <= kSize; ++k) {
    // kSize is added before k is taken off so that the unsigned index cannot fall below zero: with
    // next_ at 0, k = 1 gives the last slot.
    const std::size_t at = (next_ + kSize - k) % kSize;
    // Slots are filled in order, so an empty one means that nothing older follows.
    if (keys_[at].frame == nullptr) break;
    // Comparing the frame's address is enough: the message in the same slot holds its frame, so
    // the address cannot pass to another frame while the key stands.
    if (keys_[at] == want) {
      const auto& e = ring_[at];
      // With lazy_ set, a message cached without a file copy gets one on a later hit, once file_
      // is usable.
      if (lazy_ && !e->file && file_.usable()) ostrivel::fanout::put_in_file(*e, file_);
      return e;
    }
  }
  auto built = chunk_message(frame, video, chunk_size);
  // Built here, so not shared yet: the cache may complete it later.
  auto m = std::const_pointer_cast<ChunkedMessage>(built);
  if (shared && file_.usable()) ostrivel::fanout::put_in_file(*m, file_);
  // Replaces the oldest entry once the ring is full. A player still sending that message keeps it
  // alive through its own pointer.
  ring_[next_] = m;
  keys_[next_] = want;
  next_ = (next_ + 1) % kSize;
  return m;
}

std::shared_ptr<StreamMessages> StreamMessages::join(const std::string& stream_path) {
  auto s = ostrivel::fanout::shared_for_stream<StreamMessages>(stream_path);
  // Paired with the leave() in ~RtmpPlayer.
  s->players_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

std::shared_ptr<const ChunkedMessage> StreamMessages::get(const ostrivel::sdk::FramePtr& frame, bool video,
                                                          uint32_t chunk_size, bool live) {
  // A backlog is read by players as they start, often many at once and further back than the
  // cache reaches: each builds its own rather than wait on the lock for a miss.
  if (!live) return chunk_message(frame, video, chunk_size);
  // Relaxed order will do, since a slightly old count changes only whether this call asks for a
  // file copy.
  const bool shared = players_.load(std::memory_order_relaxed) >= kFileFrom;
  // The message is also built under the lock, so a second player asking for the same new frame
  // waits and then finds it in the cache.
  std::lock_guard lock(mu_);
  return cache_.get(frame, video, chunk_size, shared);
}

// ---- batches ----

void PlayerBatch::add(std::shared_ptr<const ChunkedMessage> m) { ostrivel::fanout::add_piece(*this, std::move(m)); }

// ---- players ----

std::size_t& CursorTraits::follow_index(RtmpPlayer& p) { return p.follow_; }
bool CursorTraits::source_closed(const RtmpPlayer& p) { return p.source_closed(); }
void CursorTraits::go_alone(RtmpPlayer& p) { p.leave_cursor(); }
void CursorTraits::advance(RtmpPlayer& p) { p.advance_cursor(); }
void CursorTraits::take(RtmpPlayer& p) { p.take_from_cursor(); }
// The player's own subscriber goes on from the places given, so frames that the cursor has already
// read are not read again.
void CursorTraits::resume(RtmpPlayer& p, const TrackPlace& video, const TrackPlace& audio) {
  p.subscriber_->resume_after(video.last(), audio.last());
}

RtmpPlayer::RtmpPlayer(std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber,
                       boost::asio::ip::tcp::socket& socket, uint32_t chunk_size, uint64_t session_id,
                       const std::string& stream_path, std::chrono::milliseconds stall_timeout)
    : FanoutMember("rtmp " + stream_path, socket, stall_timeout),
      subscriber_(std::move(subscriber)),
      chunk_size_(chunk_size == 0 ? 1 : chunk_size),
      id_(session_id),
      share_(shared_state<LoopShare>()),
      messages_(StreamMessages::join(stream_path)),
      conn_(socket) {}

RtmpPlayer::~RtmpPlayer() {
  // The cursor works on its followers by reference, so a follower has to be dropped before its
  // memory goes.
  if (following()) share_.cursor.drop(*this);
  messages_->leave();
}

bool RtmpPlayer::source_closed() const { return halted_ || subscriber_->is_closed(); }

void RtmpPlayer::halt() {
  // Set before abort(), so that source_closed() is already true for whatever abort() wakes.
  halted_ = true;
  abort();  // out of the pass, if it waits there
}

boost::asio::awaitable<boost::system::error_code> RtmpPlayer::finish(std::chrono::milliseconds timeout) {
  if (replies_ && !replies_->empty()) {
    // Replies go behind whatever batch_ still holds. clear() then brings the moved-from vector
    // back to a known empty state.
    batch_.add(std::make_shared<const std::vector<uint8_t>>(std::move(*replies_)));
    replies_->clear();
  }
  if (batch_.empty()) co_return boost::system::error_code{};
  co_return co_await batch_.write_all(conn_, timeout);
}

boost::asio::awaitable<bool> RtmpPlayer::wait_source() {
  auto sub = subscriber_;  // the player may be gone when the wait completes
  auto w = sub->wait_for_data();
  auto r = co_await std::move(w);
  co_return r.ok();
}

// The source stays in use beyond the two flags: follow_config() also calls it when a frame needs
// new headers ahead of it.
void RtmpPlayer::expect_late_headers(bool video, bool audio, LateHeaderSource source) {
  video_header_missing_ = video;
  audio_header_missing_ = audio;
  late_headers_ = std::move(source);
}

// Serves both a player reading alone and the cursor, so the subscriber and the places come from
// the caller. The frames land in videos_ and audios_, replacing what was there.
void RtmpPlayer::read_ready(ostrivel::sdk::SubscriberHandle& sub, TrackPlace& video, TrackPlace& audio) {
  videos_.clear();
  audios_.clear();
  for (;;) {
    auto v = sub.read_video();
    if (!v || !*v) break;
    const auto& fr = *v;
    // The place sees the frame before the codec check, so a frame left out for its codec still
    // counts as read.
    if (!video.take(fr->sequence, fr.get())) continue;
    // A frame without a config counts as H.264, and as AAC in the audio loop below.
    auto codec = fr->video_config ? fr->video_config->codec : VideoCodec::H264;
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265 && codec != VideoCodec::AV1) {
      if (!warned_codec_) {
        warned_codec_ = true;
        log.warn("Session {}: Skipping incompatible video codec (VP8/VP9). RTMP requires H.264/H.265.", id_);
      }
      continue;
    }
    videos_.push_back(std::move(*v));
  }
  for (;;) {
    auto a = sub.read_audio();
    if (!a) break;
    if (!audio.take(a->sequence, a.get())) continue;
    // Audio RTMP cannot carry is left out rather than sent under another codec's flags.
    const auto codec = a->audio_config ? a->audio_config->codec : AudioCodec::AAC;
    if (codec != AudioCodec::AAC && codec != AudioCodec::MP3 && codec != AudioCodec::PCMA &&
        codec != AudioCodec::PCMU) {
      if (!warned_audio_) {
        warned_audio_ = true;
        log.warn("Session {}: Leaving out {} audio, which RTMP cannot carry", id_, ostrivel::codec::to_string(codec));
      }
      continue;
    }
    audios_.push_back(std::move(a));
  }
}

// Must run before follow_config() and before the frame itself is queued. The peer needs the header
// ahead of the frame it describes, and headers_sent() updates the state that follow_config() asks
// next. The headers are requested with this frame's timestamp, so they fit its place in the
// stream.
void RtmpPlayer::add_late_headers(const ostrivel::codec::AVFrame& f, bool video) {
  const bool need_video = video_header_missing_ && video;
  const bool need_aac =
      audio_header_missing_ && !video && (!f.audio_config || f.audio_config->codec == AudioCodec::AAC);
  if ((need_video || need_aac) && late_headers_) {
    auto h = late_headers_(need_video, need_aac, message_timestamp(f, video));
    batch_.add(std::move(h.bytes));
    video_header_missing_ = !h.video;
    audio_header_missing_ = !h.audio;
    if (need_video && h.video) video_follow_.headers_sent();
    if (need_aac && h.audio) audio_follow_.headers_sent();
  }
}

namespace {
// The view borrows from the config, so it is valid only as long as that config lives. A null
// config or a missing record gives an empty view.
template <class Config>
std::string_view record_of(const std::shared_ptr<Config>& c) {
  return c && c->record ? c->record->view() : std::string_view{};
}
}  // namespace

// Returns false when the frame must be left out. For HeadersFirst the new headers enter batch_
// here, ahead of the frame that the caller adds afterwards. Audio passes true in the keyframe
// position, as it has no keyframe to wait for.
bool RtmpPlayer::follow_config(const ostrivel::codec::AVFrame& f, bool video, bool keyframe) {
  using Step = ostrivel::fanout::ConfigFollow::Step;
  Step step;
  if (video) {
    step = video_follow_.next(f.video_config, record_of(f.video_config), keyframe);
  } else {
    if (f.audio_config && f.audio_config->codec != AudioCodec::AAC) return true;  // no header to send
    step = audio_follow_.next(f.audio_config, record_of(f.audio_config), true);
  }
  if (step == Step::Skip) return false;
  if (step == Step::HeadersFirst && late_headers_) {
    auto h = late_headers_(video, !video, message_timestamp(f, video));
    batch_.add(std::move(h.bytes));
  }
  return true;
}

void RtmpPlayer::collect(bool final) {
  // Called only once everything written before has gone: the peer takes what it is sent.
  if (replies_waiting_) {
    replies_waiting_ = false;
    if (replies_ && !replies_->empty()) {
      batch_.add(std::make_shared<const std::vector<uint8_t>>(std::move(*replies_)));
      replies_->clear();
    }
  }
  // Tested after the replies, so a halted player still sends those but takes no more media.
  if (halted_) return;
  // The clock is read every few collects only (a playing player collects several times a
  // second, and the renewal lasts seconds).
  if (taking_countdown_ == 0) {
    // The block runs on collects 1, 5, 9 and so on, and next_taking_ then limits the renewal to
    // once a second.
    taking_countdown_ = 4;
    if (taking_) {
      const auto at = Clock::now();
      if (at >= next_taking_) {
        taking_(kTakingLapse);
        next_taking_ = at + std::chrono::seconds(1);
      }
    }
  }
  --taking_countdown_;
  auto& cur = share_.cursor;
  // A player served by the cursor has its messages from there and must not read its own subscriber
  // as well.
  if (StreamCursor::serve_follower(*this, final || !in_pass())) return;
  // The cursor's messages are cut for a single chunk size, so only a player with that size may
  // join, unless the cursor has no followers yet.
  const bool may_join = !final && in_pass() && (cur.empty() || share_.chunk_size == chunk_size_);
  // The cursor reads first, so that it stands where this player is about to.
  if (may_join && !cur.empty()) advance_cursor();
  read_ready(*subscriber_, video_at_, audio_at_);
  // Both tracks in timestamp order (video by decoding time), also after the backlog: players
  // with bounded demuxer queues stall when a run of one track comes first, and judge lip sync
  // by these stamps.
  const auto now = Clock::now();
  for (auto& v : videos_) {
    // Read before the push, because v is moved in that call and the order in which arguments are
    // evaluated is not specified.
    const auto ms = v->dts.as_millis();
    order_.push(ostrivel::sdk::TrackKind::Video, ms, std::move(v), now);
  }
  for (auto& a : audios_) {
    const auto ms = a->pts.as_millis();
    order_.push(ostrivel::sdk::TrackKind::Audio, ms, std::move(a), now);
  }
  videos_.clear();
  audios_.clear();
  // A player settled in the pass asks for the live edge; one in its first moments, for its backlog.
  const bool live = in_pass();
  // Video fetches its message first, since follow_config() needs the keyframe flag from it. Audio
  // fetches it only after follow_config() has let the frame through. Both queue any headers before
  // the frame.
  auto send = [&](ostrivel::sdk::TrackKind kind, ostrivel::sdk::FramePtr f) {
    if (kind == ostrivel::sdk::TrackKind::Video) {
      auto m = messages_->get(f, true, chunk_size_, live);
      saw_video(m->dts_ms, m->keyframe);
      add_late_headers(*f, true);
      if (follow_config(*f, true, m->keyframe)) ostrivel::fanout::add_piece(batch_, std::move(m));
    } else {
      add_late_headers(*f, false);
      if (follow_config(*f, false, false))
        ostrivel::fanout::add_piece(batch_, messages_->get(f, false, chunk_size_, live));
    }
  };
  // The final collect empties order_. Otherwise release() decides by the time now what may go, and
  // the rest waits for a later collect.
  if (final) order_.drain(send);
  else order_.release(now, send);
  // Comes last because joining hands the cursor this player's places and the frames still waiting
  // in order_.
  if (may_join) try_join();
}

// The subscriber belongs to the reader that the cursor passes in, while videos_ and audios_ are
// those of the player making the call. collect() therefore calls this before its own read_ready(),
// which fills the same two vectors.
void RtmpPlayer::advance_cursor() {
  auto& cur = share_.cursor;
  cur.advance(pass_serial(), [&](RtmpPlayer& reader) {
    read_ready(*reader.subscriber_, cur.video, cur.audio);
    const auto now = Clock::now();
    for (auto& v : videos_) {
      const auto ms = v->dts.as_millis();
      cur.order.push(ostrivel::sdk::TrackKind::Video, ms, std::move(v), now);
    }
    for (auto& a : audios_) {
      const auto ms = a->pts.as_millis();
      cur.order.push(ostrivel::sdk::TrackKind::Audio, ms, std::move(a), now);
    }
    videos_.clear();
    audios_.clear();
    cur.order.release(now, [&](ostrivel::sdk::TrackKind kind, ostrivel::sdk::FramePtr f) {
      const bool video = kind == ostrivel::sdk::TrackKind::Video;
      // Cut at the cursor's chunk size and asked for as live, so the result goes through the
      // stream's cache and can be reused by players on other loops.
      auto m = messages_->get(f, video, share_.chunk_size, true);
      if (video) saw_video(m->dts_ms, m->keyframe);
      ostrivel::fanout::LoopCopy copy;
      if (messages_->shared()) copy = ostrivel::fanout::copy_for_loop(*m, share_.file);
      cur.push({std::move(m), std::move(copy)});
    });
  });
}

// The messages are shared, but missing headers and config changes are tracked per player. Two
// followers can thus get different headers around the same message, or one may skip it.
void RtmpPlayer::take_from_cursor() {
  share_.cursor.take(*this, [&](StreamCursor::Iter first, StreamCursor::Iter last) {
    for (auto it = first; it != last; ++it) {
      const auto& m = *it->message;
      add_late_headers(*m.frame, m.video);
      if (follow_config(*m.frame, m.video, m.keyframe)) ostrivel::fanout::add_piece(batch_, it->message, it->copy);
    }
  });
}

void RtmpPlayer::try_join() {
  auto& cur = share_.cursor;
  // A player with chunk size 128 cannot follow a cursor cut at 4096 and goes on reading alone. The
  // first to join an empty cursor sets the size for those after it.
  if (!cur.empty() && share_.chunk_size != chunk_size_) return;
  if (cur.join(*this, video_at_, audio_at_, order_, pass_serial()) && cur.size() == 1) share_.chunk_size = chunk_size_;
}

void RtmpPlayer::leave_cursor() {
  // What the cursor still holds for this player goes into batch_ first. Only then are the places
  // and the waiting frames taken back; in the other order the player would have given up its
  // position before reading those messages.
  take_from_cursor();
  share_.cursor.leave(*this, video_at_, audio_at_, order_);
}

boost::asio::awaitable<Result<PlayEnd, RtmpError>> RtmpPlayer::run() {
  auto op = play();
  auto r = co_await std::move(op);
  // An error takes precedence: r.end is returned only when there is none.
  if (r.error) co_return Err{RtmpError::io(r.error)};
  co_return r.end;
}

}  // namespace plugin_rtmp
