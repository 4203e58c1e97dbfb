/*
 * Tests the WebSocket framing code from both ends: reading client frames, owing pongs, and
 * building server frames and close replies. client_frame builds the raw bytes, including
 * deliberately broken headers, and read_all feeds them to a ClientReader in pieces of a chosen
 * size, collecting the events and the error code in a Seen. The main table runs through that pair,
 * so a new reader rule usually needs just one more row. The pong and server frame tests compare
 * exact output bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/http/ws_frame.hpp"

namespace ostrivel::sdk::http::ws {
namespace {

// A client frame: `first` is the first byte (FIN, RSV bits, opcode); masked unless said otherwise;
// `len_form` forces the 16-bit (126) or 64-bit (127) length form with `announced` as the length.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true, int len_form = 0,
                         std::uint64_t announced = 0) {
  std::string out(1, static_cast<char>(first));
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  // The top bit of the second header byte says whether the frame is masked; the other seven bits
  // hold the length or the marker 126 or 127.
  const std::uint8_t m = masked ? 0x80 : 0;
  // With a forced form the header's length is independent of the payload, so a frame can claim
  // 2^63 bytes while carrying none.
  const std::uint64_t len = len_form != 0 ? announced : payload.size();
  // Unforced lengths take the shortest form: up to 125 in the byte itself, 126 to 65535 in two
  // more bytes, anything larger in eight. Both extended forms are written with the high byte
  // first.
  if (len_form == 127 || (len_form == 0 && len > 0xFFFF)) {
    out += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  } else if (len_form == 126 || (len_form == 0 && len >= 126)) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>((len >> 8) & 0xFF);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(m | len);
  }
  if (masked) out.append(mask, 4);
  // Masking XORs each byte with the mask byte at its position modulo 4, counted from the start of
  // this frame's payload, so every fragment starts again at mask[0].
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return out;
}

// What one run of the reader produced: the events in order as opcode and payload, and the close
// code, which stays 0 if no feed reported an error.
struct Seen {
  std::vector<std::pair<int, std::string>> events;
  std::uint16_t error = 0;
};

// One reader takes all the pieces, so a header or payload cut between two feeds has to be resumed
// from its own state. The piece size must not be 0, or the loop would never advance.
Seen read_all(const std::string& bytes, std::size_t piece, std::uint64_t max_message, bool keep_data) {
  ClientReader r(max_message, keep_data);
  Seen s;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    const auto st = r.feed(p, std::min(piece, bytes.size() - at), [&](const ClientReader::Event& e) {
      // The payload is copied because the events are returned after the reader, a local here, is
      // gone.
      s.events.emplace_back(e.op, std::string(e.payload));
      return true;
    });
    // Feeding stops at the first error, but events delivered before it stay in the result.
    if (st == ClientReader::Status::Error) {
      s.error = r.error_code();
      break;
    }
  }
  return s;
}

using Events = std::vector<std::pair<int, std::string>>;

// Every rule of the reader, each case fed whole, byte by byte and in pieces of seven, with the
// data kept (as the message queues do) and skipped (as a player that only listens for control
// frames does).
TEST(WsClientReader, MessagesAndControlFramesComeWholeAndBrokenRulesCloseTheConnection) {
  const std::string big(300, 'x');
  // A close body starts with a two-byte status, high byte first: 0x03e8 is 1000. The reserved
  // status in the table below, 0x03ed, is 1005.
  const std::string close_1000("\x03\xe8", 2);
  struct Case {
    const char* name;
    std::string bytes;
    Events kept;      // with the data kept
    Events skipped;   // with the data skipped
    std::uint16_t error;
  } cases[] = {
      {"ping between data frames", client_frame(0x82, big) + client_frame(0x89, "hi") + client_frame(0x81, "text"),
       {{kBinary, big}, {kPing, "hi"}, {kText, "text"}}, {{kPing, "hi"}}, 0},
      {"fragmented message with a ping inside",
       client_frame(0x02, "ab") + client_frame(0x89, "p") + client_frame(0x80, "cd"),
       {{kPing, "p"}, {kBinary, "abcd"}}, {{kPing, "p"}}, 0},
      {"empty frames, pong and close", client_frame(0x81, "") + client_frame(0x8A, "") + client_frame(0x88, close_1000 + "bye"),
       {{kText, ""}, {kPong, ""}, {kClose, close_1000 + "bye"}}, {{kPong, ""}, {kClose, close_1000 + "bye"}}, 0},
      {"16-bit length", client_frame(0x82, std::string(126, 'y')), {{kBinary, std::string(126, 'y')}}, {}, 0},
      {"unmasked frame", client_frame(0x89, "hi", false), {}, {}, kCloseProtocolError},
      {"unmasked data frame", client_frame(0x82, "hi", false), {}, {}, kCloseProtocolError},
      {"reserved data opcode", client_frame(0x83, "x"), {}, {}, kCloseProtocolError},
      {"reserved control opcode", client_frame(0x8B, "x"), {}, {}, kCloseProtocolError},
      {"RSV1 without an extension", client_frame(0xC2, "x"), {}, {}, kCloseProtocolError},
      {"RSV2", client_frame(0xA2, "x"), {}, {}, kCloseProtocolError},
      {"RSV3 on a ping", client_frame(0x99, "x"), {}, {}, kCloseProtocolError},
      {"length of 2^63", client_frame(0x82, "", true, 127, std::uint64_t{1} << 63), {}, {}, kCloseProtocolError},
      {"64-bit length with the top bit set", client_frame(0x82, "", true, 127, ~std::uint64_t{0}), {}, {},
       kCloseProtocolError},
      {"64-bit form for a 16-bit length", client_frame(0x82, "abc", true, 127, 3), {}, {}, kCloseProtocolError},
      {"16-bit form for a short length", client_frame(0x82, "abc", true, 126, 3), {}, {}, kCloseProtocolError},
      {"ping over 125 bytes", client_frame(0x89, std::string(126, 'p')), {}, {}, kCloseProtocolError},
      {"fragmented ping", client_frame(0x09, "x"), {}, {}, kCloseProtocolError},
      {"fragmented close", client_frame(0x08, ""), {}, {}, kCloseProtocolError},
      {"continuation without a message", client_frame(0x80, "x"), {}, {}, kCloseProtocolError},
      {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b"), {}, {},
       kCloseProtocolError},
      {"close with a one-byte body", client_frame(0x88, "\x03"), {}, {}, kCloseProtocolError},
      {"close with a reserved status", client_frame(0x88, std::string("\x03\xed", 2)), {}, {}, kCloseProtocolError},
      {"close reason not UTF-8", client_frame(0x88, close_1000 + "\xff"), {}, {}, kCloseInvalidData},
      {"message over the bound", client_frame(0x82, big), {}, {}, kCloseTooBig},
      {"fragments over the bound together", client_frame(0x02, std::string(60, 'a')) + client_frame(0x80, std::string(60, 'b')),
       {}, {}, kCloseTooBig},
  };
  for (const auto& c : cases) {
    // The small bound applies just to the rows that expect kCloseTooBig. The two fragments of 60
    // bytes each fit in 100 and fail only as a sum of 120, so the bound covers the whole message;
    // it holds for skipped data too.
    const std::uint64_t bound = c.error == kCloseTooBig ? 100 : 1 << 20;
    for (bool keep : {true, false}) {
      // Single bytes split every header, sevens cut at uneven places, and the full size gives the
      // reader several frames in one call. The outcome must be the same each time.
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
        const Seen s = read_all(c.bytes, piece, bound, keep);
        EXPECT_EQ(s.events, keep ? c.kept : c.skipped) << c.name << (keep ? " kept" : " skipped") << " in pieces of " << piece;
        EXPECT_EQ(s.error, c.error) << c.name << (keep ? " kept" : " skipped") << " in pieces of " << piece;
      }
    }
  }
}

// Text is checked as UTF-8 once the whole message is there (a character may straddle fragments).
TEST(WsClientReader, TextMessagesMustBeUtf8) {
  // The bytes c3 and a9 form one two-byte character, split here across two fragments, so checking
  // each fragment by itself would wrongly refuse it.
  const Seen good = read_all(client_frame(0x01, "h\xc3") + client_frame(0x80, "\xa9llo"), 3, 1 << 20, true);
  EXPECT_EQ(good.error, 0);
  EXPECT_EQ(good.events, (Events{{kText, "h\xc3\xa9llo"}}));
  // c3 needs a continuation byte after it and "(" is not one, so the same payload fails as text
  // and passes as binary.
  EXPECT_EQ(read_all(client_frame(0x81, "\xc3("), 64, 1 << 20, true).error, kCloseInvalidData);
  // A binary message is bytes, whatever they are.
  EXPECT_EQ(read_all(client_frame(0x82, "\xc3("), 64, 1 << 20, true).error, 0);
}

// A peer that floods pings and never reads is owed one pong, for its latest ping.
TEST(WsOwedPong, APingFloodOwesOnePong) {
  std::string flood;
  // Each payload is the ping's number plus 100 letters, at most 105 bytes and so under the 125
  // allowed for a control frame. The number shows which ping was answered.
  for (int i = 0; i < 20000; ++i) flood += client_frame(0x89, std::to_string(i) + std::string(100, 'p'));
  ClientReader r(1 << 20, false);
  OwedPong pong;
  std::size_t pings = 0;
  const auto st = r.feed(reinterpret_cast<const std::uint8_t*>(flood.data()), flood.size(), [&](const ClientReader::Event& e) {
    if (e.op == kPing) {
      pong.owe(e.payload);
      ++pings;
    }
    return true;
  });
  // More means the reader took the whole flood without an error and is ready for further bytes.
  EXPECT_EQ(st, ClientReader::Status::More);
  EXPECT_EQ(pings, 20000u);
  ASSERT_TRUE(pong.owed());
  const FrameBytes sent = pong.take();
  ASSERT_TRUE(sent);
  // 8a is a final pong frame and 69 is 105, the five digits of 19999 plus 100 letters. The mask
  // bit is clear, as server frames go unmasked.
  EXPECT_EQ(std::string(sent->begin(), sent->end()), std::string("\x8a\x69", 2) + "19999" + std::string(100, 'p'));
  EXPECT_FALSE(pong.owed());
  // Taking the pong clears the debt, so a second take has nothing to give.
  EXPECT_EQ(pong.take(), nullptr);
}

TEST(WsFrame, ServerFramesAndCloseReplies) {
  const auto f = frame(kBinary, std::string(300, 'z'));
  // 300 is over 125, so the 16-bit form is used: 7e is the marker 126 and 01 2c is 256 + 44. With
  // the four header bytes the frame comes to 304.
  EXPECT_EQ(std::string(f->begin(), f->begin() + 4), std::string("\x82\x7e\x01\x2c", 4));
  EXPECT_EQ(f->size(), 304u);
  const auto c = close_frame(kCloseProtocolError);
  EXPECT_EQ(std::string(c->begin(), c->end()), std::string("\x88\x02\x03\xea", 4));
  // Code 0 stands for no status: the close frame is then just its two header bytes. In the same
  // way an empty close body gives the reply code 0.
  EXPECT_EQ(close_frame(0)->size(), 2u);
  EXPECT_EQ(close_reply_code(std::string("\x03\xe8", 2)), 1000);
  EXPECT_EQ(close_reply_code(std::string("\x0f\xa0", 2)), 4000);
  EXPECT_EQ(close_reply_code(""), 0);
}

}  // namespace
}  // namespace ostrivel::sdk::http::ws
