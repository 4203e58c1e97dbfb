#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "rtmp/chunk.hpp"
#include "rtmp/handshake.hpp"

namespace plugin_rtmp {
namespace {

RtmpMessage msg(uint8_t type, uint32_t ts, std::size_t len, uint32_t msid = 1, uint8_t fill = 0xAA) {
  RtmpMessage m;
  std::vector<uint8_t> p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(fill + i);
  m.payload = Bytes(std::move(p));
  m.timestamp = ts;
  m.message_stream_id = msid;
  m.message_type = MessageType::from_type_id(type);
  return m;
}

std::vector<RtmpMessage> read_all(ChunkReader& r, const std::vector<uint8_t>& wire, std::size_t step = 7) {
  InputBuffer in;
  std::vector<RtmpMessage> out;
  for (std::size_t off = 0; off < wire.size(); off += step) {
    in.append(wire.data() + off, std::min(step, wire.size() - off));
    for (;;) {
      auto m = r.poll(in);
      EXPECT_TRUE(m.ok());
      if (!m.ok() || !m->has_value()) break;
      out.push_back(std::move(**m));
    }
  }
  return out;
}

TEST(Chunk, BasicHeaderForms) {
  struct Case {
    uint32_t csid;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {{2, {0x02}}, {63, {0x3F}}, {64, {0x00, 0x00}}, {319, {0x00, 0xFF}},
                             {320, {0x01, 0x00, 0x01}}, {65599, {0x01, 0xFF, 0xFF}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    write_basic_header(out, 0, c.csid);
    EXPECT_EQ(out, c.bytes) << c.csid;
  }
}

TEST(Chunk, SplitsAndReassemblesWithCompactHeaders) {
  ChunkWriter w;
  w.set_chunk_size(128);
  std::vector<uint8_t> wire;
  encode_rtmp_message(w, wire, msg(9, 0, 300), 5);
  // 12-byte header + 128, then two 1-byte format-3 headers with 128 and 44 bytes.
  EXPECT_EQ(wire.size(), 12u + 128 + 1 + 128 + 1 + 44);
  EXPECT_EQ(wire[12 + 128], 0xC5);
  EXPECT_EQ((std::vector<uint8_t>(wire.begin() + 8, wire.begin() + 12)), (std::vector<uint8_t>{1, 0, 0, 0}));

  std::size_t before = wire.size();
  encode_rtmp_message(w, wire, msg(9, 40, 300), 5);
  EXPECT_EQ(wire[before] >> 6, 2);
  before = wire.size();
  encode_rtmp_message(w, wire, msg(9, 80, 300), 5);
  EXPECT_EQ(wire[before] >> 6, 3);
  encode_rtmp_message(w, wire, msg(9, 120, 300), 5);

  ChunkReader r;
  ASSERT_TRUE(r.set_chunk_size(128).ok());
  auto got = read_all(r, wire);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].timestamp, 40u * i);
    EXPECT_EQ(got[i].payload, msg(9, 0, 300).payload);
    EXPECT_EQ(got[i].message_stream_id, 1u);
  }
}

TEST(Chunk, ExtendedTimestampsAndUnknownTypes) {
  ChunkWriter w;
  w.set_chunk_size(100);
  std::vector<uint8_t> wire;
  encode_rtmp_message(w, wire, msg(8, 16777215, 250), 4);
  encode_rtmp_message(w, wire, msg(21, 5, 3), 6);
  encode_rtmp_message(w, wire, msg(7, 6, 0), 7);
  EXPECT_EQ((std::vector<uint8_t>(wire.begin() + 1, wire.begin() + 4)), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  ChunkReader r;
  ASSERT_TRUE(r.set_chunk_size(100).ok());
  auto got = read_all(r, wire, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].timestamp, 16777215u);
  EXPECT_EQ(got[0].payload.size(), 250u);
  EXPECT_EQ(got[1].message_type.type_id(), 21);
  EXPECT_EQ(got[1].message_type.to_string(), "Unknown(21)");
  EXPECT_EQ(got[2].payload.size(), 0u);
}

TEST(Chunk, InterleavedChunkStreamsStayApart) {
  // Audio and video messages cut into chunks and interleaved, as encoders do.
  ChunkWriter wa, wv;
  wa.set_chunk_size(64);
  wv.set_chunk_size(64);
  std::vector<uint8_t> a, v;
  encode_rtmp_message(wa, a, msg(8, 10, 150, 1, 0x10), 4);
  encode_rtmp_message(wv, v, msg(9, 20, 200, 1, 0x80), 5);
  // Split both into chunks: header sizes 12 then 1 byte per continuation.
  auto split = [](const std::vector<uint8_t>& w, std::size_t total) {
    std::vector<std::vector<uint8_t>> parts;
    std::size_t off = 0, left = total;
    bool first = true;
    while (off < w.size()) {
      std::size_t h = first ? 12 : 1;
      std::size_t n = h + std::min<std::size_t>(64, left);
      parts.emplace_back(w.begin() + off, w.begin() + off + n);
      off += n;
      left -= n - h;
      first = false;
    }
    return parts;
  };
  auto pa = split(a, 150), pv = split(v, 200);
  std::vector<uint8_t> wire;
  for (std::size_t i = 0; i < std::max(pa.size(), pv.size()); ++i) {
    if (i < pv.size()) wire.insert(wire.end(), pv[i].begin(), pv[i].end());
    if (i < pa.size()) wire.insert(wire.end(), pa[i].begin(), pa[i].end());
  }
  ChunkReader r;
  ASSERT_TRUE(r.set_chunk_size(64).ok());
  auto got = read_all(r, wire, 13);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    if (m.message_type == MessageTypeId::Audio) EXPECT_EQ(m.payload, msg(8, 10, 150, 1, 0x10).payload);
    else EXPECT_EQ(m.payload, msg(9, 20, 200, 1, 0x80).payload);
  }
}

TEST(Chunk, LimitsCloseTheConnection) {
  ChunkReader r(1000);
  EXPECT_FALSE(r.set_chunk_size(0).ok());
  ASSERT_TRUE(r.set_chunk_size(4294967295u).ok());
  EXPECT_EQ(r.chunk_size(), 16777215u);
  ChunkWriter w;
  std::vector<uint8_t> wire;
  encode_rtmp_message(w, wire, msg(9, 0, 5000), 5);
  InputBuffer in;
  in.append(wire.data(), 12);
  auto m = r.poll(in);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), RtmpError::Kind::InvalidChunk);
}

// The first chunk of a message (format 0): the header and `sent` payload bytes.
std::vector<uint8_t> first_chunk(uint32_t csid, uint32_t length, std::size_t sent) {
  std::vector<uint8_t> out;
  write_basic_header(out, 0, csid);
  out.insert(out.end(), {0, 0, 0, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length), 9, 1, 0, 0, 0});
  out.insert(out.end(), sent, 0x55);
  return out;
}

// Feeds the chunks and answers the first error, or nothing.
std::optional<std::string> feed(ChunkReader& r, const std::vector<uint8_t>& wire) {
  InputBuffer in;
  in.append(wire.data(), wire.size());
  for (;;) {
    auto m = r.poll(in);
    if (!m.ok()) return m.error().to_string();
    if (!m->has_value()) return std::nullopt;
  }
}

TEST(Chunk, PartialMessagesAreBoundedPerConnection) {
  struct Case {
    const char* what;
    uint32_t max_message;
    std::size_t streams;   // chunk streams that each start a message and send one chunk of it
    bool restart_on_one;   // the same chunk stream restarts its message every time instead
    const char* error;     // nullptr: accepted
  };
  const Case cases[] = {
      {"many partial chunk streams", 100000, kMaxPartialStreams + 1, false,
       "Invalid chunk: more than 64 chunk streams with a partial message"},
      {"partial streams at the limit", 100000, kMaxPartialStreams, false, nullptr},
      {"bytes held past the largest message, in all chunk streams", 1000, 20, false,
       "Invalid chunk: partial messages would hold more than 1000 bytes on one connection"},
      {"abandoned messages give their bytes back", 1000, 500, true, nullptr},
      {"many chunk streams", 100000, kMaxChunkStreams + 1, false,
       "Invalid chunk: more than 1024 chunk streams on one connection"},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.max_message);
    std::vector<uint8_t> wire;
    for (std::size_t i = 0; i < c.streams; ++i) {
      const uint32_t csid = c.restart_on_one ? 3 : static_cast<uint32_t>(3 + i);
      // Streams past the partial bound send whole small messages, so only the stream count grows.
      const bool whole = c.streams > kMaxPartialStreams + 1 && i >= kMaxPartialStreams / 2;
      auto chunk = whole ? first_chunk(csid, 10, 10) : first_chunk(csid, c.max_message, 128);
      wire.insert(wire.end(), chunk.begin(), chunk.end());
    }
    auto err = feed(r, wire);
    if (c.error) {
      EXPECT_EQ(err, std::optional<std::string>(c.error)) << c.what;
    } else {
      EXPECT_EQ(err, std::nullopt) << c.what;
    }
  }
}

// A continuation chunk (format 3) of `sent` payload bytes.
std::vector<uint8_t> next_chunk(uint32_t csid, std::size_t sent) {
  std::vector<uint8_t> out;
  write_basic_header(out, 3, csid);
  out.insert(out.end(), sent, 0x66);
  return out;
}

// A message of `length` on `csid` sent but its last `held_back` bytes, in chunks of `chunk`.
void append_short_message(std::vector<uint8_t>& wire, uint32_t csid, uint32_t length, std::size_t chunk,
                          std::size_t held_back) {
  const std::size_t sent = length - held_back;
  auto c = first_chunk(csid, length, std::min(chunk, sent));
  wire.insert(wire.end(), c.begin(), c.end());
  for (std::size_t off = std::min(chunk, sent); off < sent; off += chunk) {
    c = next_chunk(csid, std::min(chunk, sent - off));
    wire.insert(wire.end(), c.begin(), c.end());
  }
}

// One connection holds at most one message's bound in assembly across its chunk streams: a
// second large message on another chunk stream is refused while the first is short of its end,
// where interleaving small messages with a large one (audio within video) goes on as before.
TEST(Chunk, OneMessageBoundInAssemblyPerConnection) {
  constexpr std::size_t kChunk = 65536;
  ChunkReader r;
  ASSERT_TRUE(r.set_chunk_size(kChunk).ok());
  std::vector<uint8_t> wire;
  append_short_message(wire, 20, kDefaultMaxMessageSize, kChunk, kChunk);
  EXPECT_EQ(feed(r, wire), std::nullopt);
  EXPECT_EQ(r.held(), kDefaultMaxMessageSize - kChunk);
  wire.clear();
  append_short_message(wire, 21, kDefaultMaxMessageSize, kChunk, kChunk);
  EXPECT_EQ(feed(r, wire),
            std::optional<std::string>("Invalid chunk: partial messages would hold more than 8388608 bytes on one connection"));

  // Interleaved: a 4 MiB video message cut by 64 KiB chunks, an audio message between each two.
  ChunkReader inter;
  ASSERT_TRUE(inter.set_chunk_size(kChunk).ok());
  ChunkWriter w;
  w.set_chunk_size(kChunk);
  std::vector<uint8_t> video;
  encode_rtmp_message(w, video, msg(9, 0, 4u << 20), 6);
  std::vector<uint8_t> mixed;
  const std::size_t chunk_on_wire = kChunk + 1;
  std::size_t audios = 0;
  for (std::size_t off = 0; off < video.size(); off += (off == 0 ? kChunk + 12 : chunk_on_wire)) {
    const std::size_t len = std::min(off == 0 ? kChunk + 12 : chunk_on_wire, video.size() - off);
    mixed.insert(mixed.end(), video.begin() + static_cast<std::ptrdiff_t>(off),
                 video.begin() + static_cast<std::ptrdiff_t>(off + len));
    encode_rtmp_message(w, mixed, msg(8, static_cast<uint32_t>(audios++), 300), 4);
  }
  auto got = read_all(inter, mixed, 4096);
  ASSERT_EQ(got.size(), audios + 1);
  std::size_t videos = 0;
  for (const auto& m : got) {
    if (m.message_type == MessageTypeId::Video) {
      ++videos;
      EXPECT_EQ(m.payload.size(), 4u << 20);
    }
  }
  EXPECT_EQ(videos, 1u);
  EXPECT_EQ(inter.held(), 0u);
}

// The bytes in assembly are held of the budget in all: a message it refuses room is dropped (its
// remaining chunks read past) while the connection goes on, and a connection that gives way to
// a newcomer drops what it had begun and gives its bytes back.
TEST(Chunk, MessagesInAssemblyAreHeldOfTheBudgetInAll) {
  using ostrivel::sdk::network::AssemblyBudget;
  auto budget = AssemblyBudget::create({100000, 100000});
  ChunkReader r;
  r.use_budget(budget->hold("127.0.0.30", "RTMP message"));
  std::vector<uint8_t> wire;
  append_short_message(wire, 4, 469 * 128, 128, 1024);
  EXPECT_EQ(feed(r, wire), std::nullopt);
  EXPECT_EQ(budget->in_use(), 461u * 128);
  EXPECT_EQ(r.budget().held(), 461u * 128);

  // A newcomer of another address takes the room: this connection held the most and gives way.
  // (The session hears it on the newcomer's thread and posts drop_in_assembly to its own.)
  auto other = budget->hold("127.0.0.31", "RTMP message");
  EXPECT_EQ(other.hold_bytes(50000), AssemblyBudget::Refusal::None);
  EXPECT_EQ(budget->in_use(), 50000u);
  r.drop_in_assembly();
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.dropped(), 1u);

  // Its last chunk is read past; the next message on that chunk stream is whole again.
  wire.clear();
  for (std::size_t left = 1024; left > 0; left -= std::min<std::size_t>(left, 128)) {
    auto c = next_chunk(4, std::min<std::size_t>(left, 128));
    wire.insert(wire.end(), c.begin(), c.end());
  }
  ChunkWriter w;
  w.set_chunk_size(128);
  encode_rtmp_message(w, wire, msg(9, 0, 500), 4);
  auto got = read_all(r, wire, 4096);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 500u);

  // Past the room left, where the other address holds no more than this one would: this
  // message is dropped alone.
  wire.clear();
  append_short_message(wire, 5, 469 * 128, 128, 1024);
  EXPECT_EQ(feed(r, wire), std::nullopt);
  EXPECT_EQ(r.dropped(), 2u);
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(budget->in_use(), 50000u);
  EXPECT_EQ(budget->refused(), 1u);
  other.release();
  r = ChunkReader();
  EXPECT_EQ(budget->in_use(), 0u);
}

// A peer's chunk size of megabytes makes one chunk wait whole in the input buffer: past a few
// reads' worth its bytes are held of the budget in all, and refused room the connection ends.
// Once the chunk is whole the budget holds what the message holds, as with small chunks.
TEST(Chunk, ALargeChunkStillArrivingIsHeldOfTheBudget) {
  using ostrivel::sdk::network::AssemblyBudget;
  auto budget = AssemblyBudget::create({4u << 20, 4u << 20});
  ChunkReader r;
  r.use_budget(budget->hold("127.0.0.40", "RTMP message"));
  ASSERT_TRUE(r.set_chunk_size(8u << 20).ok());
  InputBuffer in;
  const auto head = first_chunk(4, 3u << 20, 0);
  in.append(head.data(), head.size());
  const std::vector<uint8_t> part(1u << 20, 0x55);
  in.append(part.data(), part.size());
  auto m = r.poll(in);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  EXPECT_EQ(budget->in_use(), 1u << 20);
  in.append(part.data(), part.size());
  in.append(part.data(), part.size());
  m = r.poll(in);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->payload.size(), 3u << 20);
  EXPECT_EQ(budget->in_use(), 0u);

  // Another address holds half the room, no more than this one would: a chunk passing what is
  // left ends the connection.
  auto other = budget->hold("127.0.0.41", "RTMP message");
  ASSERT_EQ(other.hold_bytes(2u << 20), AssemblyBudget::Refusal::None);
  const auto again = first_chunk(4, 3u << 20, 0);
  in.append(again.data(), again.size());
  in.append(part.data(), part.size());
  in.append(part.data(), part.size());
  in.append(part.data(), 1000);
  m = r.poll(in);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().to_string().find("budget"), std::string::npos);
  r = ChunkReader();
  EXPECT_EQ(budget->in_use(), 2u << 20);
}

TEST(Chunk, DefaultMessageLimitRejectsTheLargestLength) {
  ChunkReader r;
  ASSERT_TRUE(r.set_chunk_size(kMaxChunkSize).ok());
  EXPECT_EQ(feed(r, first_chunk(4, kDefaultMaxMessageSize, 0)), std::nullopt);
  ChunkReader big;
  auto err = feed(big, first_chunk(4, 0xFFFFFF, 0));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("exceeds the limit of 8388608 bytes"), std::string::npos) << *err;
}

TEST(Chunk, ControlMessages) {
  EXPECT_EQ(set_chunk_size_message(4096).payload, Bytes(std::vector<uint8_t>{0, 0, 0x10, 0}));
  EXPECT_EQ(set_peer_bandwidth_message(2500000).payload.size(), 5u);
  EXPECT_EQ(set_peer_bandwidth_message(2500000).payload[4], 2);
  EXPECT_EQ(window_ack_size_message(1).message_type, MessageTypeId::WindowAckSize);
}

TEST(Handshake, ReplyLayoutAndVersionCheck) {
  std::vector<uint8_t> c0c1(kC0C1Size);
  c0c1[0] = 3;
  for (std::size_t i = 1; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 7);
  Handshake hs;
  auto reply = handshake_reply(c0c1, 0x01020304, hs);
  ASSERT_TRUE(reply.ok());
  const auto& s = *reply;
  ASSERT_EQ(s.size(), kS0S1S2Size);
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ((std::vector<uint8_t>(s.begin() + 5, s.begin() + 13)), (std::vector<uint8_t>{0, 0, 0, 0, 0x1F, 0x30, 0x41, 0x52}));
  EXPECT_TRUE(std::equal(s.begin() + 1537, s.begin() + 1541, c0c1.begin() + 1));
  EXPECT_TRUE(std::equal(s.begin() + 1541, s.begin() + 1545, s.begin() + 1));
  EXPECT_TRUE(std::equal(s.begin() + 1545, s.end(), c0c1.begin() + 9));
  c0c1[0] = 6;
  auto bad = handshake_reply(c0c1, 0, hs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Handshake failed: Invalid RTMP version: 6, expected 3");
}

TEST(RtmpErrorTest, DisplayTexts) {
  EXPECT_EQ(RtmpError::from_media_error("publisher not ready").to_string(), "Internal error: publisher not ready");
  EXPECT_EQ(RtmpError::connection_timeout().to_string(), "Connection timeout");
  EXPECT_EQ(RtmpError::connection_closed().to_string(), "Connection closed");
  EXPECT_EQ(RtmpError::eof(true).to_string(), "IO error: early eof");
  EXPECT_TRUE(RtmpError::eof(false).is_unexpected_eof());
}

// A player that leaves is told from a real fault, whichever way the socket reports it: the
// write errors come as boost codes, the library's own as std codes.
TEST(RtmpErrorTest, PeerGoneFromFaults) {
  const std::pair<RtmpError, bool> cases[] = {
      {RtmpError::io(make_error_code(boost::asio::error::broken_pipe)), true},
      {RtmpError::io(make_error_code(boost::asio::error::connection_reset)), true},
      {RtmpError::io(make_error_code(boost::asio::error::connection_aborted)), true},
      {RtmpError::io(std::make_error_code(std::errc::broken_pipe)), true},
      {RtmpError::eof(true), true},
      {RtmpError::connection_closed(), true},
      {RtmpError::write_zero(), false},
      {RtmpError::io(std::make_error_code(std::errc::invalid_argument)), false},
      {RtmpError::timeout("write"), false},
      {RtmpError::internal("publisher not ready"), false},
  };
  for (const auto& [e, gone] : cases) EXPECT_EQ(e.is_peer_gone(), gone) << e.to_string();
}

}  // namespace
}  // namespace plugin_rtmp
