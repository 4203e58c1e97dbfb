#pragma once
#include <atomic>
#include <functional>
#include <memory>
// The server side of one RTMP connection: handshake, message loop, commands,
// publishing into the stream manager and playing a stream to the peer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmp/amf.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/player.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_rtmp {

class RtmpPlayer;

enum class SessionState : uint8_t { Created = 0, Handshaking = 1, Connected = 2, Publishing = 3, Playing = 4, Closed = 5 };

struct SessionLimits {
  uint32_t max_message_size = kDefaultMaxMessageSize;
  // Handshake and connect phase must complete within this time.
  uint32_t handshake_timeout_ms = 10000;
  // A publisher silent for this long is dropped; 0 waits for ever.
  uint32_t read_timeout_ms = 30000;
  // The chunk size announced to each new connection; changes at run time reach later connections.
  // Null: the built-in size.
  std::shared_ptr<const std::atomic<uint32_t>> out_chunk_size;
};

class RtmpSession {
 public:
  RtmpSession(std::shared_ptr<ostrivel::sdk::StreamManager> manager, uint64_t id, SessionLimits limits = {});
  ~RtmpSession();
  RtmpSession(const RtmpSession&) = delete;
  RtmpSession& operator=(const RtmpSession&) = delete;

  // Runs the connection to its end. Fails only when the handshake (or writing an
  // Acknowledgement) fails; every other end is logged here and answers success.
  boost::asio::awaitable<Result<void, RtmpError>> run(boost::asio::ip::tcp::socket socket);
  // Gives back what the session holds in the stream manager. Idempotent.
  void close();
  // Closes the connection from the session's own strand; run() then ends.
  void abort();
  // The bytes of its messages in assembly are held of `hold`; drop_in_assembly() (on the
  // session's strand) when the hold gave way.
  void use_assembly_budget(ostrivel::sdk::network::AssemblyBudget::Hold hold) { reader_.use_budget(std::move(hold)); }
  void drop_in_assembly() {
    // A large chunk still arriving cannot be dropped apart from the bytes after it: the
    // connection that gave way ends, and its input buffer with it.
    const bool waiting = reader_.chunk_waits_charged();
    reader_.drop_in_assembly();
    if (waiting) abort();
  }

  // The load of the event loop that runs the session, where new connections are placed by: a
  // session that publishes weighs kPublisherLoad players there from its publish to its end.
  void set_loop_load(std::shared_ptr<std::atomic<int>> load) { loop_load_ = std::move(load); }
  static constexpr int kPublisherLoad = 32;
  // `spoke` is called when a complete message ends the connection's quiet (its first after the
  // handshake, or the next one of a connection that neither plays nor publishes), `idle` when such
  // a connection waits for its next message or for the stream its `play` asked for: while quiet
  // the door counts it among those that may give way to a new one, so that a connection that sent
  // `connect` and then only pings, or plays a stream nobody publishes, holds no place for good.
  // `busy_for`: a player that takes what it is sent counts as playing for that long more.
  void on_first_message(std::function<void()> spoke, std::function<void()> idle,
                        std::function<void(std::chrono::steady_clock::duration)> busy_for = {}) {
    first_message_ = std::move(spoke);
    idle_ = std::move(idle);
    busy_for_ = std::move(busy_for);
    quiet_ = true;
  }

  // The longest a paused player is kept; its connection then ends.
  static constexpr std::chrono::minutes kLongestPause{10};
  // Resumes of one player are at least this far apart: each sends the stream from its cached key
  // frame on, so a peer toggling pause makes the server send no more than about its stream.
  static constexpr std::chrono::seconds kResumeSpacing{2};
  // Replies a player has asked for and not taken (pongs, acknowledgements): past this it is
  // closed.
  static constexpr std::size_t kMaxPendingReplies = 64 * 1024;

  SessionState state() const { return state_; }
  const std::string& app() const { return app_; }
  const std::string& stream_path() const { return stream_path_; }

 private:
  enum class Flow { Continue, Stop };
  using FlowResult = Result<Flow, RtmpError>;

  boost::asio::awaitable<FlowResult> handle_message(const RtmpMessage& msg);
  boost::asio::awaitable<FlowResult> handle_command(const RtmpCommand& cmd, uint32_t msid);
  boost::asio::awaitable<Result<void, RtmpError>> on_connect(const RtmpCommand& cmd);
  boost::asio::awaitable<Result<void, RtmpError>> on_create_stream(const RtmpCommand& cmd);
  boost::asio::awaitable<Result<void, RtmpError>> on_publish(const RtmpCommand& cmd, uint32_t msid);
  boost::asio::awaitable<Result<void, RtmpError>> on_play(const RtmpCommand& cmd, uint32_t msid);
  Result<void, RtmpError> on_audio(const RtmpMessage& msg);
  Result<void, RtmpError> on_video(const RtmpMessage& msg);
  void log_metadata(const RtmpMessage& msg);
  boost::asio::awaitable<Result<void, RtmpError>> play_loop();
  // One run of the player from the stream's cached key frame on: at the play, and at each resume.
  boost::asio::awaitable<Result<PlayEnd, RtmpError>> play_once(bool first);
  ostrivel::sdk::SubscribeOptions subscribe_options() const;
  // Reads the player's messages while it plays (the same chunk reader and bounds as before it
  // played), until the play ends or the peer leaves.
  boost::asio::awaitable<void> read_while_playing();
  // Handles one message of a playing peer; false when the play ends.
  bool on_player_message(const RtmpMessage& msg);
  void on_pause(bool pause);
  // Wakes the play side (a pause, a resume, replies to send, the reader's end).
  void poke_play();
  boost::asio::awaitable<void> shutdown_gracefully(bool peer_closes_first);

  // Output: messages are encoded into out_ and leave on flush() (or when it grows large).
  void queue(const RtmpMessage& msg, uint32_t csid);
  boost::asio::awaitable<Result<void, RtmpError>> flush();

  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  uint64_t id_;
  SessionLimits limits_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  InputBuffer in_;
  ChunkReader reader_;
  ChunkWriter writer_;
  std::vector<uint8_t> out_;

  std::string app_;
  std::string stream_name_;
  std::string stream_path_;
  ostrivel::sdk::SharedPublisherHandle publisher_;
  std::shared_ptr<std::atomic<int>> loop_load_;
  std::function<void()> first_message_;
  std::function<void()> idle_;
  std::function<void(std::chrono::steady_clock::duration)> busy_for_;
  bool quiet_ = false;
  // While playing: the reader's state, shared with the play side on the session's one thread.
  bool paused_ = false;         // the peer asked for a pause and has not resumed
  bool halted_for_pause_ = false;  // the current run of the player ended for a pause
  bool told_paused_ = false;      // NetStream.Pause.Notify went out since the last resume
  bool play_ends_ = false;      // closeStream, deleteStream, or the reader ended
  bool peer_ends_ = false;      // the peer closes the connection itself (closeStream, deleteStream)
  bool peer_left_ = false;      // the reader saw the peer go
  bool reader_done_ = false;
  bool reader_closed_ = false;  // the reader closed the connection for what the peer sent
  std::chrono::steady_clock::time_point pause_began_{};
  boost::asio::steady_timer* play_wake_ = nullptr;  // the play side's wait, while it waits
  std::function<void(std::chrono::milliseconds)> arm_watch_;  // the session's deadline (0: none)
  bool publisher_load_ = false;  // kPublisherLoad is counted on loop_load_
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber_;
  std::optional<Bytes> video_seq_header_;
  std::optional<Bytes> audio_seq_header_;
  uint32_t next_stream_id_ = 1;
  uint32_t window_ack_size_ = 2500000;
  uint32_t bytes_received_ = 0;
  uint32_t last_acked_ = 0;
  SessionState state_ = SessionState::Created;
  RtmpPlayer* player_ = nullptr;  // while the media loop runs
  // abort() closed the connection (the server's stop, a hang-up, a place given up): what fails
  // after it is that close, not a fault of the peer or ours.
  std::atomic<bool> aborted_{false};
};

// Name, query and path of a publish or play request.
struct StreamName {
  std::string requested;
  std::string name;
  std::string query;
  std::string path;
};
StreamName split_stream_name(const std::string& app, const RtmpCommand& cmd);

RtmpMessage stream_begin_message(uint32_t stream_id);
// User control event 1 (Stream EOF) for a message stream.
RtmpMessage stream_eof_message(uint32_t stream_id);
RtmpCommand connect_success_result(double transaction_id);
RtmpCommand status_command(const std::string& code, const std::string& description);

}  // namespace plugin_rtmp
