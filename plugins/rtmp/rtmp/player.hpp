#pragma once
// The media side of an RTMP player: frames of the stream become RTMP messages whose chunk
// headers are built once per stream and event loop, a player's batch only points at them, and
// once a player has started, its loop's pass (libs/fanout) serves it with every other settled
// player of the stream there.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "fanout/config_follow.hpp"
#include "fanout/member.hpp"
#include "fanout/message_file.hpp"
#include "fanout/shared_read.hpp"
#include "rtmp/error.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_order.hpp"

namespace plugin_rtmp {

using ostrivel::Result;
using PlayerClock = std::chrono::steady_clock;

// Chunked messages of one stream, written one after the other into a memory file (libs/fanout),
// so each player's send goes from the file's pages.
using MessageFile = ostrivel::fanout::MessageFile;

// One frame as an RTMP message on message stream 1. The first chunk always carries a full
// (type 0) header, so the bytes do not depend on what a connection sent before and every
// player with the same chunk size shares them, down to the iovecs a batch copies.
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
  std::vector<iovec> iov;  // the whole message: chunk headers and body pieces
  std::size_t total = 0;   // bytes of all of `iov`
  // The same bytes in a message file, once a second player asked for the message.
  std::shared_ptr<MessageFile> file;
  uint64_t file_offset = 0;

  ChunkedMessage() = default;
  ChunkedMessage(const ChunkedMessage&) = delete;  // `iov` points into `heads`
  ChunkedMessage& operator=(const ChunkedMessage&) = delete;

  // Number of iovecs the message takes.
  std::size_t pieces() const { return iov.size(); }
  std::size_t pieces_needed() const;
};

// The message for `frame` (video: its FLV video tag body at its decoding time; audio: its FLV
// audio tag body at its presentation time).
std::shared_ptr<const ChunkedMessage> chunk_message(ostrivel::sdk::FramePtr frame, bool video, uint32_t chunk_size);

// The messages lately built for one stream on one event loop. Players of a stream read the
// same frames at about the same time, so a short ring finds nearly all of them. A message asked
// for a second time is also written to the stream's message file, so the players after the
// first send it from there; a frame only one player reads costs no more than before.
class MessageCache {
 public:
  // `file_capacity` 0: messages stay in memory only.
  // `lazy`: a message found again goes to the file then (otherwise only `shared` ones do, when
  // built, so a message never changes once handed out).
  explicit MessageCache(std::size_t file_capacity = kFileCapacity, bool lazy = true)
      : lazy_(lazy), file_(file_capacity, "ostrivel-rtmp") {}
  // `shared`: the message is known to go to several players, so it goes to the file at once.
  std::shared_ptr<const ChunkedMessage> get(const ostrivel::sdk::FramePtr& frame, bool video, uint32_t chunk_size,
                                            bool shared = false);

  static constexpr std::size_t kFileCapacity = std::size_t{1} << 20;

 private:
  static constexpr std::size_t kSize = 64;
  struct Key {
    const ostrivel::codec::AVFrame* frame = nullptr;  // alive while its message is in the ring
    uint32_t chunk_size = 0;
    bool video = false;
    bool operator==(const Key&) const = default;
  };
  std::array<std::shared_ptr<ChunkedMessage>, kSize> ring_;
  std::array<Key, kSize> keys_{};
  std::size_t next_ = 0;
  bool lazy_;
  ostrivel::fanout::MessageFileWriter file_;
};

// The messages of one stream for its RTMP players on every event loop: each frame is chunked
// and written to the message file once in the process, not once per loop.
class StreamMessages {
 public:
  // The stream's messages, made for its first player; `players` counts the players of the
  // stream as long as the caller is one.
  static std::shared_ptr<StreamMessages> join(const std::string& stream_path);
  void leave() { players_.fetch_sub(1, std::memory_order_relaxed); }
  // `live`: asked for the players that keep up (it goes to the file when built, once the stream
  // has kFileFrom players); a player's own backlog is built for it alone, in memory.
  std::shared_ptr<const ChunkedMessage> get(const ostrivel::sdk::FramePtr& frame, bool video, uint32_t chunk_size,
                                            bool live);
  // Whether the stream has players enough for its live messages to be sent from files.
  bool shared() const { return players_.load(std::memory_order_relaxed) >= kFileFrom; }

  // Players of a stream from which its live messages are sent from the message file. With
  // fewer, each send is small and copying it costs less than the file's page lookups and
  // splicing (measured against nginx-rtmp in the same run: at 100 players 0.44x from memory,
  // 0.46-0.49x from the file; at 150 even, 7.7 % of a core from memory, 8.5 % from the file);
  // with more, the pages every player sends from stay in cache (at 200 0.30-0.32x from the
  // file, 0.34-0.37x from memory; at 300 0.28x against 0.32x).
  static constexpr int kFileFrom = 175;

 private:
  std::mutex mu_;
  MessageCache cache_{MessageCache::kFileCapacity, false};
  std::atomic<int> players_{0};
};

// What one player has to send: iovecs into shared messages, and the messages they point into.
class PlayerBatch : public ostrivel::fanout::SendBatch {
 public:
  using SendBatch::add;
  void add(std::shared_ptr<const ChunkedMessage> m);
};

using HoldRule = ostrivel::fanout::HoldRule;
using PlayEnd = ostrivel::fanout::PlayEnd;

// Sequence headers that became known after a player started, as chunked bytes for its
// connection, and which of the two are known now.
struct LateHeaders {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  bool video = false;
  bool audio = false;
};
// Asked for the video and/or AAC header, stamped `timestamp`: that of the frame they go before,
// as the player sends it (a player's timestamps never go back).
using LateHeaderSource = std::function<LateHeaders(bool video, bool aac, uint32_t timestamp)>;

// The timestamp of `f`'s message (video: decoding time; audio: presentation time).
uint32_t message_timestamp(const ostrivel::codec::AVFrame& f, bool video);

class RtmpPlayer;

using TrackPlace = ostrivel::fanout::TrackPlace;

// A message the reader released, and where the loop keeps its own copy of its bytes.
struct CursorEntry {
  std::shared_ptr<const ChunkedMessage> message;
  ostrivel::fanout::LoopCopy copy;
};

// How the players of one stream on one event loop share one read a pass (libs/fanout): the log
// holds the chunked messages the reader released.
struct CursorTraits {
  using Member = RtmpPlayer;
  using Entry = CursorEntry;
  using Order = ostrivel::sdk::TrackOrder<ostrivel::sdk::FramePtr>;
  static std::size_t& follow_index(RtmpPlayer& p);
  static bool source_closed(const RtmpPlayer& p);
  static void go_alone(RtmpPlayer& p);
  static void advance(RtmpPlayer& p);
  static void take(RtmpPlayer& p);
  static void resume(RtmpPlayer& p, const TrackPlace& video, const TrackPlace& audio);
};
using StreamCursor = ostrivel::fanout::SharedRead<CursorTraits>;

// What the players of one stream share on one event loop.
struct LoopShare {
  StreamCursor cursor;
  uint32_t chunk_size = 0;  // the cursor's players' chunk size
  // The loop's own copies of the messages its cursor sends, once the stream has many players.
  ostrivel::fanout::MessageFileWriter file{MessageCache::kFileCapacity, "ostrivel-rtmp-loop"};
};

class RtmpPlayer final : public ostrivel::fanout::FanoutMember {
 public:
  // A player that takes nothing the server writes for `stall_timeout` ends with a time-out: it
  // plays nothing, and would hold its place at the connection cap for as long as it liked.
  RtmpPlayer(std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber, boost::asio::ip::tcp::socket& socket,
             uint32_t chunk_size, uint64_t session_id, const std::string& stream_path,
             std::chrono::milliseconds stall_timeout);
  ~RtmpPlayer() override;

  // Sends the stream until the subscriber stops, the stream ends (what was ready still goes
  // out) or a write fails.
  boost::asio::awaitable<Result<PlayEnd, RtmpError>> run();
  // The sequence headers the connection has not had yet: before the first frame of a track
  // whose header is missing, `source` is asked for it.
  void expect_late_headers(bool video, bool audio, LateHeaderSource source);
  // The connection's own messages (acknowledgements, pongs, status) wait in `pending` and leave
  // with the player's next send, where its writes are at a message's end: never between the
  // chunks of a frame.
  void send_replies_from(std::vector<uint8_t>* pending) { replies_ = pending; }
  // Replies were queued in `pending`: looked at on the next send (a player's steady path reads
  // nothing of its session otherwise).
  void replies_waiting() { replies_waiting_ = true; }
  // Called with how long the player counts as playing each time it takes what it was sent
  // (its writes have all completed): a player whose writes stay stuck lapses to "not playing".
  void on_taking(std::function<void(PlayerClock::duration)> renew) { taking_ = std::move(renew); }
  // Sends nothing more of the stream (its peer paused or closed the stream): the play ends at
  // once, and what was written in part still goes out with finish().
  void halt();
  // Writes what the batch still holds; `timeout` 0 waits for as long as the connection lives.
  boost::asio::awaitable<boost::system::error_code> finish(std::chrono::milliseconds timeout);

  // How long a player counts as playing after it last took everything it was sent.
  static constexpr auto kTakingLapse = std::chrono::seconds(5);

 private:
  friend struct CursorTraits;
  // Moves every ready frame into the batch, both tracks in timestamp order; `final` (the
  // stream ended) also what waits for the other track.
  void collect(bool final) override;
  bool source_closed() const override;
  boost::asio::awaitable<bool> wait_source() override;

  // Reads every ready frame of `sub` that is news at `video`/`audio` into videos_ and audios_,
  // leaving out what RTMP cannot carry.
  void read_ready(ostrivel::sdk::SubscriberHandle& sub, TrackPlace& video, TrackPlace& audio);
  // Before a frame of a track whose sequence header the connection lacks: the header.
  void add_late_headers(const ostrivel::codec::AVFrame& f, bool video);
  // Before a frame whose codec configuration the connection's decoder was not set up with: the
  // stream's current sequence header. False for a frame to leave out (ConfigFollow::Skip).
  bool follow_config(const ostrivel::codec::AVFrame& f, bool video, bool keyframe);
  bool following() const { return follow_ != SIZE_MAX; }
  // The cursor reads once a pass, from its first follower's subscriber.
  void advance_cursor();
  void take_from_cursor();
  // Joins the cursor when this player stands where it does (or starts it).
  void try_join();
  // Goes on by itself from where the cursor stands for it.
  void leave_cursor();

  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber_;
  uint32_t chunk_size_;
  uint64_t id_;
  LoopShare& share_;
  std::shared_ptr<StreamMessages> messages_;
  TrackPlace video_at_, audio_at_;
  std::size_t follow_ = SIZE_MAX;  // in the cursor's followers
  bool halted_ = false;
  bool replies_waiting_ = false;
  uint8_t taking_countdown_ = 0;  // collects until the clock is read for the next renewal
  std::vector<ostrivel::sdk::FramePtr> videos_;
  std::vector<ostrivel::sdk::FramePtr> audios_;
  ostrivel::sdk::TrackOrder<ostrivel::sdk::FramePtr> order_;
  bool warned_codec_ = false;
  bool warned_audio_ = false;
  bool video_header_missing_ = false;
  bool audio_header_missing_ = false;
  LateHeaderSource late_headers_;
  ostrivel::fanout::ConfigFollow video_follow_, audio_follow_;
  std::vector<uint8_t>* replies_ = nullptr;
  std::function<void(PlayerClock::duration)> taking_;
  PlayerClock::time_point next_taking_{};
  boost::asio::ip::tcp::socket& conn_;
};

}  // namespace plugin_rtmp
