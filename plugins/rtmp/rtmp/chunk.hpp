#pragma once
// RTMP chunk stream: the message record, the reader that reassembles chunks into
// messages (one assembly buffer per chunk stream, so interleaved chunk streams never
// mix, and at most one message's bound in all of them), the writer that cuts messages into chunks with the most compact header, and
// the protocol control messages.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "sdk/network/assembly_budget.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/error.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

enum class MessageTypeId : uint8_t {
  SetChunkSize = 1,
  Abort = 2,
  Acknowledgement = 3,
  UserControl = 4,
  WindowAckSize = 5,
  SetPeerBandwidth = 6,
  Audio = 8,
  Video = 9,
  DataAmf3 = 15,
  SharedObjectAmf3 = 16,
  CommandAmf3 = 17,
  DataAmf0 = 18,
  SharedObjectAmf0 = 19,
  CommandAmf0 = 20,
  Aggregate = 22,
};

// A message type; ids without a name are kept as Unknown with their id.
class MessageType {
 public:
  constexpr MessageType() = default;
  constexpr MessageType(MessageTypeId id) : id_(static_cast<uint8_t>(id)) {}  // NOLINT
  static constexpr MessageType from_type_id(uint8_t id) {
    MessageType t;
    t.id_ = id;
    return t;
  }
  constexpr uint8_t type_id() const { return id_; }
  bool is_known() const;
  std::string to_string() const;
  constexpr bool operator==(const MessageType& o) const = default;
  constexpr bool operator==(MessageTypeId o) const { return id_ == static_cast<uint8_t>(o); }

 private:
  uint8_t id_ = 0;
};

struct RtmpMessage {
  Bytes payload;
  uint32_t timestamp = 0;
  uint32_t message_stream_id = 0;
  MessageType message_type;
};

enum class ExtendedTimestampMode : uint8_t { None, Absolute, Delta };

struct ChunkHeader {
  uint32_t chunk_stream_id = 0;
  uint8_t format = 0;
  uint32_t timestamp = 0;
  uint32_t timestamp_delta = 0;
  uint32_t message_length = 0;
  uint32_t message_stream_id = 0;
  uint8_t type_id = 0;
  ExtendedTimestampMode extended_mode = ExtendedTimestampMode::None;
};

inline constexpr uint32_t kMaxChunkSize = 16777215;
// Default cap on one incoming message; larger announcements close the connection. Well
// below the 16 MiB the length field allows, and still above the largest key frames of 4K video.
inline constexpr uint32_t kDefaultMaxMessageSize = 8 * 1024 * 1024;
// Chunk streams one connection may use, and how many of them may hold a partial message. The
// partial messages of one connection hold at most one message's bound together: encoders
// interleave audio with a large video message, never two large ones.
inline constexpr std::size_t kMaxChunkStreams = 1024;
inline constexpr std::size_t kMaxPartialStreams = 64;
// The bytes of one chunk still arriving that are not held of the budget in all (as an ordinary
// socket read is not): a chunk size of 4 KiB or 64 KiB, as encoders set, never reaches it.
inline constexpr std::size_t kUnchargedChunkBytes = 256 * 1024;

// Bytes received from the peer and not parsed yet.
class InputBuffer {
 public:
  const uint8_t* data() const { return buf_.data() + head_; }
  std::size_t size() const { return tail_ - head_; }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Room for at least `n` more bytes at the end; commit() what was written there.
  uint8_t* prepare(std::size_t n);
  void commit(std::size_t n) { tail_ += n; }
  void append(const uint8_t* p, std::size_t n) {
    std::copy(p, p + n, prepare(n));
    commit(n);
  }

 private:
  std::vector<uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

class ChunkReader {
 public:
  ChunkReader() = default;
  explicit ChunkReader(uint32_t max_message_size) : max_message_size_(max_message_size) {}

  uint32_t chunk_size() const { return chunk_size_; }
  // A peer's Set Chunk Size; values above 16777215 are limited to it, 0 is refused.
  Result<void, RtmpError> set_chunk_size(uint32_t size);

  // Parses whole chunks from `in` until one message completes. Answers the message,
  // nothing when `in` holds no complete chunk any more (read more and call again), or
  // an error that ends the connection (also when the peer passes the bounds above).
  Result<std::optional<RtmpMessage>, RtmpError> poll(InputBuffer& in);

  // The bytes of partial messages are held of `hold` too (the budget in all of units in
  // assembly): a message it refuses room is dropped, its remaining chunks read and discarded.
  void use_budget(ostrivel::sdk::network::AssemblyBudget::Hold hold) { budget_ = std::move(hold); }
  const ostrivel::sdk::network::AssemblyBudget::Hold& budget() const { return budget_; }
  // The hold gave way to a newcomer: every partial message is dropped (its remaining chunks
  // discarded) and its memory given back.
  void drop_in_assembly();
  // Bytes in partial messages.
  std::size_t held() const { return held_; }
  // Whether a chunk still arriving is held of the budget: it waits whole in the input buffer, so
  // dropping what is in assembly gives back nothing of it unless the connection ends.
  bool chunk_waits_charged() const { return chunk_charged_; }
  // Messages dropped for the budget so far.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t max_held_bytes() const;

 private:
  struct StreamState {
    ChunkHeader header;  // the recorded header (of the last completed message) and the one in progress
    std::vector<uint8_t> payload;
    bool in_progress = false;
    bool discarding = false;  // the message in progress was dropped: its chunks are read, not kept
    std::size_t discarded = 0;  // bytes of the dropped message read so far
  };

  // Drops the partial message of `st` (still in progress: its remaining chunks are discarded).
  void drop(StreamState& st);
  // Holds what the partial messages hold of the budget; false when it refused (or took) it.
  bool charge();

  uint32_t chunk_size_ = 128;
  uint32_t max_message_size_ = kDefaultMaxMessageSize;
  std::unordered_map<uint32_t, StreamState> streams_;
  std::size_t held_ = 0;             // bytes in partial messages
  std::size_t partial_streams_ = 0;  // chunk streams with a partial message
  ostrivel::sdk::network::AssemblyBudget::Hold budget_;
  std::uint64_t dropped_ = 0;
  bool chunk_charged_ = false;  // the bytes of a chunk still arriving are held of the budget
};

class ChunkWriter {
 public:
  uint32_t chunk_size() const { return chunk_size_; }
  void set_chunk_size(uint32_t size) { chunk_size_ = size > kMaxChunkSize ? kMaxChunkSize : size; }
  // Another writer's messages went out on `chunk_stream_id` (a player's shared frames): the next
  // message there carries a full header.
  void forget(uint32_t chunk_stream_id) { headers_.erase(chunk_stream_id); }

  // Appends every chunk of one message. `header` gives chunk stream id, timestamp,
  // message length, message stream id and type id; format, delta and extended mode
  // are chosen here against what was last written on that chunk stream.
  void encode_message(std::vector<uint8_t>& out, const ChunkHeader& header, const uint8_t* payload, std::size_t len);

  // The same message in two parts, so that the chunked payload can be built once and
  // shared by many connections with the same chunk size: the first chunk's header
  // (which depends on this writer's state) ...
  struct FirstHeader {
    ExtendedTimestampMode mode = ExtendedTimestampMode::None;
    uint32_t extended_value = 0;
  };
  FirstHeader encode_first_header(std::vector<uint8_t>& out, const ChunkHeader& header);
  // ... and the payload with its format-3 continuation headers.
  static void append_chunked_payload(std::vector<uint8_t>& out, uint32_t chunk_stream_id, uint32_t chunk_size,
                                     FirstHeader first, const uint8_t* payload, std::size_t len);

 private:
  uint32_t chunk_size_ = 60000;
  std::unordered_map<uint32_t, ChunkHeader> headers_;
};

void write_basic_header(std::vector<uint8_t>& out, uint8_t format, uint32_t chunk_stream_id);

RtmpMessage set_chunk_size_message(uint32_t size);
RtmpMessage window_ack_size_message(uint32_t size);
RtmpMessage set_peer_bandwidth_message(uint32_t size);
RtmpMessage acknowledgement_message(uint32_t bytes);

// Chunk stream ids used for outgoing messages.
inline constexpr uint32_t kCsidControl = 2;
inline constexpr uint32_t kCsidCommand = 3;
inline constexpr uint32_t kCsidAudio = 4;
inline constexpr uint32_t kCsidVideo = 5;
inline constexpr uint32_t kCsidData = 6;

// Encodes one message into `out` (appending) with the writer's state.
void encode_rtmp_message(ChunkWriter& writer, std::vector<uint8_t>& out, const RtmpMessage& msg, uint32_t csid);

// Thread-local pool of write buffers (65536 bytes when new, at most 16 kept per thread).
std::vector<uint8_t> acquire_buffer();
void release_buffer(std::vector<uint8_t> buf);

}  // namespace plugin_rtmp
