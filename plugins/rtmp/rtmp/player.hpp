#pragma once
// The media side of an RTMP player: frames of the stream become RTMP messages whose chunk
// headers are built once per stream and event loop, a player's batch only points at them, and
// once a player has started, one pass per frame on its event loop serves every settled player
// of the stream there instead of one wake-up per player.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rtmp/error.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_order.hpp"

namespace plugin_rtmp {

using ostrivel::Result;
using PlayerClock = std::chrono::steady_clock;

// One frame as an RTMP message on message stream 1. The first chunk always carries a full
// (type 0) header, so the bytes do not depend on what a connection sent before and every
// player with the same chunk size shares them.
struct ChunkedMessage {
  ostrivel::sdk::FramePtr frame;  // keeps `body` alive
  const uint8_t* body = nullptr;
  std::size_t size = 0;
  uint32_t chunk_size = 0;
  uint8_t first_len = 0;  // heads[0, first_len): the first chunk's header
  uint8_t cont_len = 0;   // heads[first_len, first_len + cont_len): every later chunk's header
  bool video = false;
  bool keyframe = false;
  int64_t dts_ms = 0;  // video: the frame's decoding time
  std::array<uint8_t, 16 + 5> heads{};

  // Number of iovecs the message takes.
  std::size_t pieces() const;
};

// The message for `frame` (video: its FLV video tag body at its decoding time; audio: its FLV
// audio tag body at its presentation time).
std::shared_ptr<const ChunkedMessage> chunk_message(ostrivel::sdk::FramePtr frame, bool video, uint32_t chunk_size);

// The messages lately built for one stream on one event loop. Players of a stream read the
// same frames at about the same time, so a short ring finds nearly all of them.
class MessageCache {
 public:
  std::shared_ptr<const ChunkedMessage> get(const ostrivel::sdk::FramePtr& frame, bool video, uint32_t chunk_size);

 private:
  static constexpr std::size_t kSize = 64;
  std::array<std::shared_ptr<const ChunkedMessage>, kSize> ring_;
  std::size_t next_ = 0;
};

// What one player has to send: iovecs into shared messages, and the messages they point into.
// Its vectors keep their room between batches, so a settled player allocates nothing.
class PlayerBatch {
 public:
  void add(std::shared_ptr<const ChunkedMessage> m);
  // Bytes of the connection's own, sent before what is added after them.
  void add(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Nothing left to write.
  bool empty() const { return first_ == iov_.size(); }
  bool has_keyframe() const { return keyframe_; }
  // Decoding time of the newest video added, and of the newest video fully written (INT64_MIN
  // while there is none).
  int64_t newest_video_ms() const { return newest_video_ms_; }
  int64_t sent_video_ms() const { return sent_video_ms_; }
  // Writes what the socket takes now, never waiting. `done` tells whether all of it went.
  boost::system::error_code write_now(int fd, bool& done);
  // Writes all of it, waiting for room when the socket is full.
  boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket);
  void clear();

 private:
  std::vector<std::shared_ptr<const ChunkedMessage>> messages_;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> own_;
  std::vector<iovec> iov_;
  std::size_t first_ = 0;  // first iovec not fully written
  int64_t newest_video_ms_ = INT64_MIN;
  int64_t sent_video_ms_ = INT64_MIN;
  bool keyframe_ = false;
};

// Under load a settled player's media is held for up to `window` and leaves in one send. Video
// sets the pace: a batch goes with the video frame that completes the window (half a frame
// interval early counts), so a held frame waits at most the window less one frame interval
// and sends stay a window apart. `backstop` is the latest a batch waits when the video frame
// it waits for is late, or the stream has none.
struct HoldRule {
  std::chrono::microseconds window{0};
  std::chrono::microseconds video_interval{0};  // between consecutive video frames; 0 unknown

  std::chrono::microseconds backstop() const;
  // Whether a batch whose newest video is `newest_ms` and last written video `sent_ms`
  // (INT64_MIN when none) may leave on video grounds.
  bool video_complete(int64_t newest_ms, int64_t sent_ms) const;
};

class FanoutGroup;

// Sequence headers that became known after a player started, as chunked bytes for its
// connection, and which of the two are known now.
struct LateHeaders {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  bool video = false;
  bool audio = false;
};
using LateHeaderSource = std::function<LateHeaders(bool video, bool aac)>;

// How a player's media loop ended.
enum class PlayEnd : uint8_t { Stopped, StreamEnded };

class RtmpPlayer {
 public:
  RtmpPlayer(std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber, boost::asio::ip::tcp::socket& socket,
             uint32_t chunk_size, uint64_t session_id, const std::string& stream_path);
  ~RtmpPlayer();
  RtmpPlayer(const RtmpPlayer&) = delete;
  RtmpPlayer& operator=(const RtmpPlayer&) = delete;

  // Sends the stream until the subscriber stops, the stream ends (what was ready still goes
  // out) or a write fails.
  boost::asio::awaitable<Result<PlayEnd, RtmpError>> run();
  // Takes the player out of its loop's pass before its connection is closed under it.
  void abort();
  // The sequence headers the connection has not had yet: before the first frames of a track
  // whose header is missing, `source` is asked for it.
  void expect_late_headers(bool video, bool audio, LateHeaderSource source);

 private:
  friend class FanoutGroup;
  enum class Wake : uint8_t { None, Write, Failed, Ended, Stopped };

  // Moves every ready frame into the batch, both tracks in timestamp order; `final` (the
  // stream ended) also what waits for the other track.
  void collect(bool final = false);
  // One step of the loop's pass: false when the player must go on by itself (`wake_` says why).
  bool serve(PlayerClock::time_point now, const HoldRule& rule);
  void wake(Wake why);

  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber_;
  boost::asio::ip::tcp::socket& socket_;
  uint32_t chunk_size_;
  uint64_t id_;
  std::shared_ptr<FanoutGroup> group_;
  PlayerBatch batch_;
  std::vector<ostrivel::sdk::FramePtr> videos_;
  std::vector<ostrivel::sdk::FramePtr> audios_;
  ostrivel::sdk::TrackOrder<ostrivel::sdk::FramePtr> order_;
  boost::asio::steady_timer parked_;
  std::size_t index_ = SIZE_MAX;  // in the group's parked list; SIZE_MAX while not parked
  Wake wake_ = Wake::None;
  boost::system::error_code failure_;
  PlayerClock::time_point last_send_{};
  bool warned_codec_ = false;
  bool warned_audio_ = false;
  bool video_header_missing_ = false;
  bool audio_header_missing_ = false;
  LateHeaderSource late_headers_;
};

}  // namespace plugin_rtmp
