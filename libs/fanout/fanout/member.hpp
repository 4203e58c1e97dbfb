#pragma once
// Live players served together: the settled players of one stream on one event loop wait for
// the stream's next frame as one, and one pass per frame serves them all instead of one
// wake-up per player. Under load a player's media is held for a short window and leaves in
// one send. RTMP and HTTP-FLV players are both members; each protocol builds its bytes once
// per stream and frame, and a member only points at them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fanout/batch.hpp"

namespace ostrivel::fanout {

using Clock = std::chrono::steady_clock;

// Under load a settled player's media is held and leaves in one send. Video sets the pace: a
// batch goes with the video frame that makes the held video span `window`, so a held video
// frame waits less than the window and sends are at least a window apart (at 30 fps and 50 ms,
// two frames a send: 15 sends a second, the first frame held one interval). `backstop` is the
// latest a batch waits after the last send when the video frame it waits for is late, or the
// stream has none.
struct HoldRule {
  std::chrono::microseconds window{0};
  std::chrono::microseconds video_interval{0};  // between consecutive video frames; 0 unknown

  std::chrono::microseconds backstop() const;
  // The longest a batch waits after the last send: when video not written yet is ready
  // (`fresh`), a little past the time the frame that completes the window is due (a tenth of
  // the window or a quarter interval, whichever is more), else the backstop. That frame is
  // released only once the audio has caught up with it (up to an audio frame later, about
  // 21 ms), and may come late from the source: the video ready meanwhile still leaves then, so
  // a player never sees much more than that between two video frames, while the usual few
  // milliseconds of lateness pass without a send of their own.
  std::chrono::microseconds longest_hold(bool fresh) const;
  // Whether a batch whose newest video is `newest_ms` and last written video `sent_ms`
  // (INT64_MIN when none) may leave on video grounds.
  bool video_complete(int64_t newest_ms, int64_t sent_ms) const;
  // How long after the newest video frame (`newest_ms`) arrived no frame can complete a batch
  // whose written video is `sent_ms`: until a quarter interval before the frame that spans the
  // window is due, at most the window. The frames meanwhile only join held batches. Zero when
  // the next frame may complete it or the pace is unknown.
  std::chrono::microseconds quiet_after(int64_t newest_ms, int64_t sent_ms) const;
};

// The window for `players` live players in the process: none for a handful, at most 50 ms
// below 200, then growing with the count up to 100 ms (from about 700 players).
std::chrono::microseconds gather_window_for(int players);
// The window now (zero whatever the count when OSTRIVEL_RTMP_GATHER=off).
std::chrono::microseconds gather_window();

// How a member's play ended; `error` is set when a write failed.
enum class PlayEnd : uint8_t { Stopped, StreamEnded };
struct PlayOutcome {
  PlayEnd end = PlayEnd::Stopped;
  boost::system::error_code error;
};

// How long a member whose peer stopped taking what it is sent still counts as playing: a peer
// that takes its stream at a fair part of its rate catches up well within it, one that takes a
// trickle stays behind.
inline constexpr std::chrono::seconds kPlayingWhileBehind{5};

class FanoutGroup;

class FanoutMember {
 public:
  // Joins the group of `key` (protocol and stream) on the socket's event loop. A write that
  // takes nothing for `write_timeout` (when above zero) fails the play.
  FanoutMember(const std::string& key, boost::asio::ip::tcp::socket& socket,
               std::chrono::milliseconds write_timeout = std::chrono::milliseconds(0));
  virtual ~FanoutMember();
  FanoutMember(const FanoutMember&) = delete;
  FanoutMember& operator=(const FanoutMember&) = delete;

  // Sends the stream until its source stops, the stream ends (what was ready still goes out)
  // or a write fails. A new member sends by itself, as soon as frames are ready, for its
  // first moments; then its loop's pass serves it.
  boost::asio::awaitable<PlayOutcome> play();
  // Takes the member out of its loop's pass before its connection is closed under it.
  void abort();

 protected:
  // Moves every ready frame into `batch_`; `final` (the stream ended) also what waits for the
  // other track.
  virtual void collect(bool final) = 0;
  virtual bool source_closed() const = 0;
  // Waits for the source's next frames; false once it can no longer deliver. Keeps what it
  // waits on alive by itself: the member may be gone when it completes.
  virtual boost::asio::awaitable<bool> wait_source() = 0;

  // Whether the member's peer is behind: a write left bytes its socket did not take (true), or
  // everything it had to send went (false). Told on each change, where the writes complete, so
  // that a door's place can be held by what the peer takes now.
  virtual void behind(bool now_behind) { (void)now_behind; }

  // The pace of the stream's video, told by the member that read it.
  void saw_video(int64_t dts_ms, bool keyframe);
  // State the members of one group share (a protocol's cache of built frames), made on first use.
  template <class T>
  T& shared_state() {
    auto& s = group_state();
    if (!s) s = std::make_shared<T>();
    return *static_cast<T*>(s.get());
  }

  // Whether the loop's pass serves the member now (it is collected from the pass then), and
  // which pass of its group runs: members of one pass see the same number.
  bool in_pass() const { return index_ != SIZE_MAX; }
  uint64_t pass_serial() const;

  SendBatch batch_;

 private:
  friend class FanoutGroup;
  enum class Wake : uint8_t { None, Write, Failed, Ended, Stopped };

  std::shared_ptr<void>& group_state();
  // One step of the loop's pass: false when the member must go on by itself (`wake_` says why).
  bool serve(Clock::time_point now, const HoldRule& rule);
  void wake(Wake why);
  // Writes the batch, waiting for room (bounded by the write time-out) when the socket is full.
  boost::asio::awaitable<boost::system::error_code> write_out();
  void set_behind(bool b) {
    if (b == behind_) return;
    behind_ = b;
    behind(b);
  }

  boost::asio::ip::tcp::socket& socket_;
  std::chrono::milliseconds write_timeout_;
  std::shared_ptr<FanoutGroup> group_;
  boost::asio::steady_timer parked_;
  std::size_t index_ = SIZE_MAX;  // in the group's parked list; SIZE_MAX while not parked
  Wake wake_ = Wake::None;
  boost::system::error_code failure_;
  Clock::time_point last_send_{};
  uint32_t serves_ = 0;  // passes that served the member
  bool behind_ = false;
};

}  // namespace ostrivel::fanout
