#pragma once
// The sending half of a stream's SRT feed. The MPEG-TS muxed once for the stream is cut once
// into live messages of 1316 bytes (7 TS packets) and kept from the older of the last two join
// points; a pass hands every player (or every player of one slice) what it has not had yet,
// from the shared buffers. Players are not woken per frame: they hear only of their own end (a
// failed send, or the feed's end).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/async/notify.hpp"
#include "codec/bytes.hpp"

namespace plugin_srt {

// TS bytes -> SRT live messages of at most 7 packets (1316 bytes), in order.
inline constexpr std::size_t kSrtMessageBytes = 7 * 188;
inline constexpr std::uint32_t kSlices = 5;
// A partial message waits for the next frame's bytes, at most this long without any: longer than
// the widest gap between two frames of a live stream (42 ms at 24 fps video, 21-23 ms for AAC)
// plus the 10 ms between two passes under load, so that it waits only when the stream has paused.
// Every message cut short is one more packet for libsrt to send and for the player to be woken
// by; cut at each quiet 20 ms, one message in nine went out short at a hundred players, one in
// four to a single player.
inline constexpr std::chrono::milliseconds kHoldTail{60};

class SrtFanout {
 public:
  // One live message to one player's socket; false once that player cannot take it.
  using Send = std::function<bool(int sock, std::span<const std::uint8_t> message)>;

  struct Player {
    explicit Player(int s) : sock(s) {}
    const int sock;
    ostrivel::async::Notify done;    // notified once: a send failed or the feed ended
    std::atomic<bool> failed{false};
    std::uint32_t slot = 0;  // set on attach: which of the passes' slices serves it
    // Touched by the passes alone.
    std::uint64_t next = 0;
    bool joined = false;
  };

  explicit SrtFanout(Send send) : send_(std::move(send)) {}

  // TS bytes of one frame; a player may start at their first byte when `join_point`.
  void append(std::span<const std::uint8_t> ts, bool join_point);
  // Makes the whole messages appended so far sendable; with `flush` the last, partial one too.
  void commit(bool flush);
  // A partial message is held back for the next frame's bytes.
  bool holding() const { return !pending_.empty(); }
  // Makes the whole messages sendable, and the partial one too once no bytes have been appended
  // for kHoldTail: `now` is when the caller last took in frames.
  void settle(std::chrono::steady_clock::time_point now);
  // When settle() lets the partial message go unless more bytes come; nothing when none is held.
  std::optional<std::chrono::steady_clock::time_point> tail_due() const;
  // Sends every player the messages it has not had: a player starts at the newest join point,
  // and again there if it fell behind what is kept. With `slices` > 1, only the players of
  // slice `slice` (by the order they attached): a pass in turns, a slice at a time.
  void deliver(std::uint32_t slices = 1, std::uint32_t slice = 0);
  // Counts the bytes appended so far.
  std::uint64_t appended() const { return appended_; }
  // Counts the messages made sendable so far.
  std::uint64_t committed() const { return next_seq_; }

  // False once the fan-out has ended.
  bool attach(const std::shared_ptr<Player>& p);
  void detach(const std::shared_ptr<Player>& p);
  // Ends the fan-out when no player is attached (nobody may attach afterwards); true when it did.
  bool end_if_unwatched();
  // No more bytes: every player is told.
  void end();
  bool ended() const;

  std::size_t kept_bytes() const { return kept_bytes_; }

  // How long a player's messages are held between two of its passes, for the number of SRT
  // players in the process: none for a handful, up to 50 ms at a hundred (the window RTMP
  // players are held for). Each pass is one burst per player, and a receiver acknowledges each
  // 10 ms in which data came: fewer, shorter bursts mean fewer acknowledgements for libsrt to
  // take in and answer. So players are served in slices, one every window / kSlices: libsrt
  // sends out one slice's bursts well within 10 ms, where a pass over all of them would take
  // longer and spread every burst over two or three acknowledgement periods. Each slice costs a
  // wake-up of the feed and of libsrt's send thread: a fifth of the window (10 ms at a hundred
  // players, twenty bursts of a dozen packets) measured cheaper than a tenth.
  static std::chrono::microseconds hold_window();

 private:
  struct Chunk {
    std::uint64_t seq = 0;
    ostrivel::codec::Bytes data;  // whole messages but maybe the last
  };
  void push(ostrivel::codec::Bytes data, bool join_point);

  Send send_;
  // The passes' own (one strand).
  std::vector<std::uint8_t> pending_;
  bool pending_join_ = false;
  std::uint64_t appended_ = 0;
  std::uint64_t settled_ = 0;  // appended_ at the last settle()
  std::chrono::steady_clock::time_point quiet_since_{};
  std::deque<Chunk> chunks_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::vector<std::uint64_t> join_points_;  // the last two
  std::vector<std::shared_ptr<Player>> round_;
  // Shared with the players' strands.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Player>> players_;
  std::uint32_t next_slot_ = 0;
  bool ended_ = false;
};

}  // namespace plugin_srt
