/*
 * Splits RTMP messages into chunks and puts them together again. ChunkReader keeps, for each chunk
 * stream, the last header and the payload collected so far; poll() consumes input only when a
 * whole chunk is buffered, so it can be repeated after each read. The bytes of partial messages
 * are summed in held_ and reported to budget_, whose refusal makes the reader drop messages.
 * ChunkWriter remembers the last header per chunk stream and shortens the next one against it, so
 * its output has to be sent in the order it was encoded.
 */
#include "rtmp/chunk.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace plugin_rtmp {
namespace {

// The caller must have checked that three bytes are there. The bytes 01 02 03 give 0x010203, which
// is 66051.
uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Least significant byte first, the order RTMP uses for the message stream id alone: 01 00 00 00
// gives 1.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put_be24(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 16));
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 24));
  put_be24(o, v & 0xFFFFFF);
}
void put_le32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// In the 24-bit timestamp field this value says that the real one follows in four more bytes. A
// timestamp or delta of exactly 16777215 therefore has to be sent in the extended form too.
constexpr uint32_t kTsMarker = 0xFFFFFF;
// The largest length the 24-bit field can announce.
constexpr uint32_t kMaxWireLength = 0xFFFFFF;

// Timestamp and message stream id keep the defaults of RtmpMessage.
RtmpMessage control(MessageTypeId type, std::vector<uint8_t> body) {
  RtmpMessage m;
  m.payload = Bytes(std::move(body));
  m.message_type = type;
  return m;
}

std::vector<uint8_t> be32_body(uint32_t v) {
  std::vector<uint8_t> b;
  put_be32(b, v);
  return b;
}

}  // namespace

// Ids 0, 7, 10 to 14, 21 and those above 22 are unknown. The list has to stay in step with
// to_string(), which prints such an id as, for example, "Unknown(7)".
bool MessageType::is_known() const {
  switch (id_) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9:
    case 15: case 16: case 17: case 18: case 19: case 20: case 22:
      return true;
    default:
      return false;
  }
}

std::string MessageType::to_string() const {
  switch (id_) {
    case 1: return "SetChunkSize";
    case 2: return "Abort";
    case 3: return "Acknowledgement";
    case 4: return "UserControl";
    case 5: return "WindowAckSize";
    case 6: return "SetPeerBandwidth";
    case 8: return "Audio";
    case 9: return "Video";
    case 15: return "DataAmf3";
    case 16: return "SharedObjectAmf3";
    case 17: return "CommandAmf3";
    case 18: return "DataAmf0";
    case 19: return "SharedObjectAmf0";
    case 20: return "CommandAmf0";
    case 22: return "Aggregate";
    default: return fmt::format("Unknown({})", id_);
  }
}

// Returns room for n bytes behind the unread ones, moving these to the front before it considers
// growing. With 100 bytes of storage, head_ 60, tail_ 90 and n 40, the 30 unread bytes move to the
// start and 70 are free, so nothing is allocated. Pointers taken into the buffer earlier may no
// longer fit afterwards. tail_ is not advanced over the new room.
uint8_t* InputBuffer::prepare(std::size_t n) {
  if (head_ > 0 && buf_.size() - tail_ < n) {
    // Source and destination may overlap; a forward copy allows this because the destination
    // starts before the source.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(tail_),
              buf_.begin());
    tail_ -= head_;
    head_ = 0;
  }
  if (buf_.size() - tail_ < n) buf_.resize(tail_ + n);
  return buf_.data() + tail_;
}

// With a size of 0, poll() would compute a part of 0 and take each message for an empty one. Sizes
// above kMaxChunkSize are lowered to it without an error.
Result<void, RtmpError> ChunkReader::set_chunk_size(uint32_t size) {
  if (size == 0) return Err{RtmpError::invalid_chunk("chunk size 0")};
  chunk_size_ = std::min(size, kMaxChunkSize);
  return {};
}

// Gives the next complete message, an empty optional when more input is needed, or an error. An
// incomplete chunk stays in the buffer and is parsed again from its first byte on the next call.
// The loop goes on after a chunk that leaves its message unfinished.
Result<std::optional<RtmpMessage>, RtmpError> ChunkReader::poll(InputBuffer& in) {
  for (;;) {
    const uint8_t* p = in.data();
    const std::size_t n = in.size();
    if (n < 1) return std::optional<RtmpMessage>{};
    const uint8_t format = p[0] >> 6;
    const uint8_t low = p[0] & 0x3F;
    std::size_t pos = 1;
    // The low six bits are the id itself from 2 to 63. A 0 means one more byte, a 1 means two with
    // the lower first: 01 0A 01 gives 10 + 1 * 256 + 64 = 330.
    uint32_t csid = low;
    if (low == 0) {
      if (n < 2) return std::optional<RtmpMessage>{};
      csid = uint32_t{p[1]} + 64;
      pos = 2;
    } else if (low == 1) {
      if (n < 3) return std::optional<RtmpMessage>{};
      csid = uint32_t{p[1]} + uint32_t{p[2]} * 256 + 64;
      pos = 3;
    }

    // The entry is made even if the rest of the chunk has yet to arrive; the next call finds it
    // again, so an id counts once towards the limit.
    auto found = streams_.find(csid);
    if (found == streams_.end()) {
      if (streams_.size() >= kMaxChunkStreams)
        return Err{RtmpError::invalid_chunk(fmt::format("more than {} chunk streams on one connection", kMaxChunkStreams))};
      found = streams_.emplace(csid, StreamState{}).first;
    }
    StreamState& st = found->second;
    // Work on a copy: fields that the format leaves out come from the previous header. Changing
    // st.header here would add the delta again each time an incomplete chunk is parsed anew.
    ChunkHeader h = st.header;
    h.chunk_stream_id = csid;
    h.format = format;
    // A format 3 chunk continues the message in progress, or begins a new one with the same header
    // if there is none. The other formats begin a message in either case.
    const bool starts_message = !st.in_progress || format != 3;
    static constexpr std::size_t kHeaderSize[4] = {11, 7, 3, 0};
    if (n < pos + kHeaderSize[format]) return std::optional<RtmpMessage>{};
    const uint8_t* mh = p + pos;
    switch (format) {
      case 0: {
        uint32_t ts = be24(mh);
        h.timestamp = ts;
        h.timestamp_delta = 0;
        h.message_length = be24(mh + 3);
        h.type_id = mh[6];
        h.message_stream_id = le32(mh + 7);
        h.extended_mode = ts == kTsMarker ? ExtendedTimestampMode::Absolute : ExtendedTimestampMode::None;
        break;
      }
      case 1: {
        uint32_t d = be24(mh);
        h.timestamp_delta = d;
        h.message_length = be24(mh + 3);
        h.type_id = mh[6];
        h.extended_mode = d == kTsMarker ? ExtendedTimestampMode::Delta : ExtendedTimestampMode::None;
        break;
      }
      case 2: {
        uint32_t d = be24(mh);
        h.timestamp_delta = d;
        h.extended_mode = d == kTsMarker ? ExtendedTimestampMode::Delta : ExtendedTimestampMode::None;
        break;
      }
      default:
        break;
    }
    pos += kHeaderSize[format];
    // extended_mode is part of the recorded header, so a format 3 chunk inherits it and is
    // expected to repeat the four bytes.
    if (h.extended_mode != ExtendedTimestampMode::None) {
      if (n < pos + 4) return std::optional<RtmpMessage>{};
      uint32_t ext = be32(p + pos);
      if (h.extended_mode == ExtendedTimestampMode::Absolute) h.timestamp = ext;
      else h.timestamp_delta = ext;
      pos += 4;
    }
    // The delta counts once per message. From timestamp 1000, a format 1 header with delta 40 and
    // two format 3 chunks to continue it give 1040; adding at each chunk would give 1120.
    if (format == 1 || format == 2 || (format == 3 && starts_message)) h.timestamp += h.timestamp_delta;

    if (h.message_length > max_message_size_) {
      return Err{RtmpError::invalid_chunk(fmt::format("message length {} on chunk stream {} exceeds the limit of {} bytes",
                                                      h.message_length, csid, max_message_size_))};
    }
    // Bytes of this message that have already gone by, whether kept or only counted. A message of
    // 300 bytes in chunks of 128 gives parts of 128, 128 and 44.
    const std::size_t collected = starts_message ? 0 : st.discarding ? st.discarded : st.payload.size();
    const std::size_t remaining = h.message_length > collected ? h.message_length - collected : 0;
    const std::size_t part = std::min<std::size_t>(chunk_size_, remaining);
    if (n < pos + part) {
      // A large chunk waits whole in the input buffer before it is parsed: past a few reads' worth
      // its bytes are held of the budget too, or a peer announcing a chunk size of megabytes would
      // hold them uncounted on every connection. Refused room, the connection ends: what waits
      // cannot be dropped apart from the bytes after it.
      const std::size_t waiting = n - pos;
      if (waiting <= kUnchargedChunkBytes) return std::optional<RtmpMessage>{};
      using Refusal = ostrivel::sdk::network::AssemblyBudget::Refusal;
      // Each call passes the reader's whole total, not an increment, so it can be repeated as more
      // of the chunk arrives.
      const auto r = budget_.hold_bytes(held_ + waiting);
      if (r == Refusal::None) {
        // held_ stays as it was; the flag records that the budget was told a larger figure, to be
        // corrected once the chunk is complete.
        chunk_charged_ = true;
        return std::optional<RtmpMessage>{};
      }
      if (r == Refusal::GaveWay) drop_in_assembly();
      return Err{RtmpError::invalid_chunk(fmt::format(
          "a chunk of {} bytes on chunk stream {} finds no room in the budget of bytes in assembly", part, csid))};
    }
    if (chunk_charged_) {
      // What the waiting chunk held is charged again below as what it adds to a message.
      chunk_charged_ = false;
      budget_.hold_bytes(held_);
    }

    // The whole chunk is here: commit it. A new header on a chunk stream drops the message it
    // was collecting, and its buffer with it.
    if (starts_message) {
      if (st.in_progress) {
        // Must come before the payload is replaced below. For a message being discarded this
        // subtracts 0, as drop() has already emptied the payload and taken its bytes off.
        held_ -= st.payload.size();
        --partial_streams_;
        // Cleared before charge(), which may call drop() on each stream: one no longer in progress
        // is left alone.
        st.in_progress = false;
        st.discarding = false;
        st.discarded = 0;
        charge();
      }
      st.payload = std::vector<uint8_t>();
    }
    if (part == 0) {
      // An empty message completes at once and leaves the recorded header as it was.
      in.consume(pos);
      RtmpMessage m;
      m.timestamp = h.timestamp;
      m.message_stream_id = h.message_stream_id;
      m.message_type = MessageType::from_type_id(h.type_id);
      return std::optional<RtmpMessage>{std::move(m)};
    }
    if (st.discarding) {
      // The rest of a dropped message: read past, never kept.
      in.consume(pos + part);
      st.header = h;
      st.discarded += part;
      // A dropped message still counts in partial_streams_ until its last byte has gone by. If 300
      // of 1000 bytes had been kept when it was dropped, 700 more are read past, and only then can
      // a format 3 chunk start a new message.
      if (st.discarded >= h.message_length) {
        st.discarding = false;
        st.discarded = 0;
        st.in_progress = false;
        --partial_streams_;
      }
      continue;
    }
    const std::size_t before = st.payload.size();
    const bool completes = before + part >= h.message_length;
    // These limits concern messages that wait in memory between chunks. One that completes with
    // this chunk is handed on at once and need not fit them.
    if (!completes) {
      if (!st.in_progress && partial_streams_ >= kMaxPartialStreams)
        return Err{RtmpError::invalid_chunk(
            fmt::format("more than {} chunk streams with a partial message", kMaxPartialStreams))};
      if (held_ + part > max_held_bytes())
        return Err{RtmpError::invalid_chunk(
            fmt::format("partial messages would hold more than {} bytes on one connection", max_held_bytes()))};
    }
    // Capacity follows what arrived (doubling, never past the announced length), so a peer that
    // announces large messages and never sends them cannot make us allocate them.
    if (st.payload.capacity() < before + part)
      st.payload.reserve(std::min<std::size_t>(h.message_length, std::max(before + part, 2 * st.payload.capacity())));
    // p points into the input buffer, so the copy comes before the bytes are consumed.
    st.payload.insert(st.payload.end(), p + pos, p + pos + part);
    in.consume(pos + part);
    // Stored with the timestamp already advanced, as the base for the next header on this chunk
    // stream.
    st.header = h;
    if (!completes) {
      if (!st.in_progress) ++partial_streams_;
      st.in_progress = true;
      // Tested before part is added: the budget hears of a beginning when held_ leaves zero, not
      // for each further message.
      if (held_ == 0) budget_.unit_began();
      held_ += part;
      // Refused room in all: this message is dropped (or, when this connection gave way, every
      // one it had begun).
      if (!charge()) {
        // Does nothing if charge() has already dropped this message with the others. The second
        // charge() reports the lowered total.
        drop(st);
        charge();
      }
      continue;
    }
    if (st.in_progress) {
      // Only the earlier parts were counted in held_; the last one never was. A message that fits
      // in one chunk skips this block.
      held_ -= before;
      --partial_streams_;
      st.in_progress = false;
      charge();
    }
    RtmpMessage m;
    m.payload = Bytes(std::move(st.payload));
    st.payload = std::vector<uint8_t>();
    m.timestamp = h.timestamp;
    m.message_stream_id = h.message_stream_id;
    m.message_type = MessageType::from_type_id(h.type_id);
    return std::optional<RtmpMessage>{std::move(m)};
  }
}

// Reports held_ to the budget and returns whether there was room. If this connection has to give
// way, its partial messages are gone on return; after another refusal the caller decides what to
// drop.
bool ChunkReader::charge() {
  using Refusal = ostrivel::sdk::network::AssemblyBudget::Refusal;
  const auto r = budget_.hold_bytes(held_);
  if (r == Refusal::None) return true;
  if (r == Refusal::GaveWay) drop_in_assembly();
  return false;
}

// Frees the bytes but leaves the stream in progress, so that poll() can count its way past the
// rest of the message. The size is saved before the payload is replaced. The budget is not told
// here; the callers do that afterwards.
void ChunkReader::drop(StreamState& st) {
  if (!st.in_progress || st.discarding) return;
  held_ -= st.payload.size();
  st.discarded = st.payload.size();
  st.payload = std::vector<uint8_t>();
  st.discarding = true;
  ++dropped_;
}

// held_ is the sum of the payloads still kept, so it is 0 after the loop. That total also replaces
// what a waiting chunk had been charged, hence the cleared flag.
void ChunkReader::drop_in_assembly() {
  for (auto& [csid, st] : streams_) drop(st);
  chunk_charged_ = false;
  budget_.hold_bytes(held_);
}

// The partial messages of all chunk streams together may hold as much as one message of the
// largest length. A max_message_size_ of 20000000 gives 16777215.
std::size_t ChunkReader::max_held_bytes() const {
  return static_cast<std::size_t>(std::min(max_message_size_, kMaxWireLength));
}

// The counterpart of the id parsing in poll(); csid has to lie between 2 and 65599. With format 3,
// id 5 becomes C5, id 100 becomes C0 24, and id 330 becomes C1 0A 01.
void write_basic_header(std::vector<uint8_t>& out, uint8_t format, uint32_t csid) {
  const uint8_t f = static_cast<uint8_t>(format << 6);
  if (csid >= 2 && csid <= 63) {
    out.push_back(static_cast<uint8_t>(f | csid));
  } else if (csid >= 64 && csid <= 319) {
    out.push_back(f);
    out.push_back(static_cast<uint8_t>(csid - 64));
  } else {
    uint32_t v = csid - 64;
    out.push_back(static_cast<uint8_t>(f | 1));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
}

// Picks the shortest header that the last one on this chunk stream allows. After timestamp 1040
// with delta 40, a message of equal type, length and stream at 1080 takes format 3, and one at
// 1090 takes format 2 with delta 50. The returned value is what the continuation chunks must
// repeat.
ChunkWriter::FirstHeader ChunkWriter::encode_first_header(std::vector<uint8_t>& out, const ChunkHeader& in) {
  ChunkHeader h = in;
  auto it = headers_.find(h.chunk_stream_id);
  uint8_t format;
  if (it == headers_.end() || it->second.message_stream_id != h.message_stream_id) {
    format = 0;
  } else if (it->second.type_id != h.type_id || it->second.message_length != h.message_length) {
    format = 1;
  } else if (h.timestamp - it->second.timestamp == it->second.timestamp_delta) {
    format = 3;
  } else {
    format = 2;
  }
  h.format = format;
  if (format == 0) {
    h.timestamp_delta = 0;
    h.extended_mode = h.timestamp >= kTsMarker ? ExtendedTimestampMode::Absolute : ExtendedTimestampMode::None;
  } else if (format == 3) {
    // Format 3 has no timestamp field, so the mode is carried over: the reader expects the
    // extended bytes whenever the previous header had them.
    h.timestamp_delta = it->second.timestamp_delta;
    h.extended_mode = it->second.extended_mode;
  } else {
    // Unsigned arithmetic lets time run backwards: from 1000 to 990 the delta is 4294967286, which
    // goes out extended, and the reader's addition wraps round to 990.
    h.timestamp_delta = h.timestamp - it->second.timestamp;
    h.extended_mode = h.timestamp_delta >= kTsMarker ? ExtendedTimestampMode::Delta : ExtendedTimestampMode::None;
  }
  write_basic_header(out, format, h.chunk_stream_id);
  const bool ext = h.extended_mode != ExtendedTimestampMode::None;
  const uint32_t field = ext ? kTsMarker : (format == 0 ? h.timestamp : h.timestamp_delta);
  if (format <= 2) put_be24(out, field);
  if (format <= 1) {
    put_be24(out, h.message_length & 0xFFFFFF);
    out.push_back(h.type_id);
  }
  if (format == 0) put_le32(out, h.message_stream_id);
  FirstHeader first;
  first.mode = h.extended_mode;
  first.extended_value = h.extended_mode == ExtendedTimestampMode::Absolute ? h.timestamp : h.timestamp_delta;
  if (ext) put_be32(out, first.extended_value);
  // Must match what was just written, since the peer derives the fields left out of the next
  // header from it.
  headers_[h.chunk_stream_id] = h;
  return first;
}

// Expects the first header to be in out already. With 300 bytes and a chunk size of 128 it adds
// 128 bytes, then a format 3 header before each of the pieces of 128 and 44. An empty payload adds
// nothing.
void ChunkWriter::append_chunked_payload(std::vector<uint8_t>& out, uint32_t csid, uint32_t chunk_size,
                                         FirstHeader first, const uint8_t* payload, std::size_t len) {
  // A size of 0 would keep the loop below from ever advancing.
  const std::size_t cs = chunk_size == 0 ? 1 : chunk_size;
  std::size_t n = std::min(cs, len);
  out.insert(out.end(), payload, payload + n);
  std::size_t off = n;
  while (off < len) {
    write_basic_header(out, 3, csid);
    if (first.mode != ExtendedTimestampMode::None) put_be32(out, first.extended_value);
    n = std::min(cs, len - off);
    out.insert(out.end(), payload + off, payload + off + n);
    off += n;
  }
}

void ChunkWriter::encode_message(std::vector<uint8_t>& out, const ChunkHeader& header, const uint8_t* payload,
                                 std::size_t len) {
  const std::size_t cs = chunk_size_ == 0 ? 1 : chunk_size_;
  // Rounded up: 300 bytes at 128 give 427 / 128 = 3 chunks.
  const std::size_t chunks = (len + cs - 1) / cs;
  // A chunk header takes at most 3 + 11 + 4 = 18 bytes. An empty message still needs one header,
  // hence the minimum of one chunk.
  out.reserve(out.size() + len + 18 * std::max<std::size_t>(chunks, 1));
  FirstHeader first = encode_first_header(out, header);
  append_chunked_payload(out, header.chunk_stream_id, chunk_size_, first, payload, len);
}

// Format, delta and extended mode are left unset, because the writer chooses them from its last
// header for csid.
void encode_rtmp_message(ChunkWriter& writer, std::vector<uint8_t>& out, const RtmpMessage& msg, uint32_t csid) {
  ChunkHeader h;
  h.chunk_stream_id = csid;
  h.timestamp = msg.timestamp;
  h.message_length = static_cast<uint32_t>(msg.payload.size());
  h.message_stream_id = msg.message_stream_id;
  h.type_id = msg.message_type.type_id();
  writer.encode_message(out, h, msg.payload.data(), msg.payload.size());
}

// This only builds the message. The ChunkWriter has to be switched separately, after the message
// has been encoded.
RtmpMessage set_chunk_size_message(uint32_t size) { return control(MessageTypeId::SetChunkSize, be32_body(size)); }
RtmpMessage window_ack_size_message(uint32_t size) { return control(MessageTypeId::WindowAckSize, be32_body(size)); }
RtmpMessage set_peer_bandwidth_message(uint32_t size) {
  auto b = be32_body(size);
  // Goes behind the four size bytes, which makes the body five bytes long.
  b.push_back(2);
  return control(MessageTypeId::SetPeerBandwidth, std::move(b));
}
RtmpMessage acknowledgement_message(uint32_t bytes) {
  return control(MessageTypeId::Acknowledgement, be32_body(bytes));
}

namespace {
// One pool per thread, so no lock is needed. A buffer released on another thread joins that
// thread's pool.
struct BufferPool {
  std::vector<std::vector<uint8_t>> free;
};
thread_local BufferPool t_pool;
}  // namespace

// The buffer is empty but keeps its capacity, which is the point of reusing it; a new one starts
// with 64 KiB.
std::vector<uint8_t> acquire_buffer() {
  if (!t_pool.free.empty()) {
    auto b = std::move(t_pool.free.back());
    t_pool.free.pop_back();
    b.clear();
    return b;
  }
  std::vector<uint8_t> b;
  b.reserve(65536);
  return b;
}

// Keeps at most 16 buffers of up to 4 MiB each, so a thread's pool stays within 64 MiB. A buffer
// that is not kept is freed when the parameter goes out of scope.
void release_buffer(std::vector<uint8_t> buf) {
  if (t_pool.free.size() < 16 && buf.capacity() <= (1u << 22)) t_pool.free.push_back(std::move(buf));
}

}  // namespace plugin_rtmp
