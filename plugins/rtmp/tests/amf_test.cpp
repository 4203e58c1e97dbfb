/*
 * Exercises the AMF encoder and decoder and the RTMP command parser built on them, partly through
 * round trips and partly through hand-written byte sequences. Decoding runs over an AmfCursor,
 * whose position moves past what was read, so successive amf_decode calls on one cursor read
 * successive values. The helpers enc and object_of produce input bytes, while round_trip encodes a
 * value and decodes it again. Failures are compared by their full error text, so rewording a
 * decoder message breaks these tests.
 */
#include <gtest/gtest.h>

#include "rtmp/amf.hpp"

namespace plugin_rtmp {
namespace {

std::vector<uint8_t> enc(const AmfValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(amf_encode(out, v).ok());
  return out;
}

// Checking the cursor position as well as the value catches a decoder that returns the right
// result but leaves bytes unread, which would corrupt whatever follows in a message. A failed
// decode yields a default AmfValue instead of dereferencing the error.
AmfValue round_trip(const AmfValue& v) {
  auto bytes = enc(v);
  AmfCursor c{bytes, 0};
  auto d = amf_decode(c);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(c.pos, bytes.size());
  return d.ok() ? *d : AmfValue{};
}

TEST(Amf, ValuesRoundTrip) {
  AmfObject o;
  o.set("app", "live");
  o.set("n", 3.5);
  o.set("nested", AmfObject{});
  std::vector<AmfValue> cases = {
      AmfValue(1.25), AmfValue(true), AmfValue("text"), AmfValue(o), AmfValue(AmfNull{}), AmfValue(AmfUndefined{}),
      AmfValue(AmfEcmaArray{o}), AmfValue(AmfValue::Array{AmfValue(1), AmfValue("x")}),
      AmfValue(AmfDate{1.5e12, -60}),
  };
  for (const auto& v : cases) EXPECT_EQ(round_trip(v), v);
}

TEST(Amf, StringLengthsChooseTheMarker) {
  // 65535 is the largest length that fits the two-byte field of marker 0x02. One byte more needs
  // marker 0x0C with its four-byte length, hence the 1 + 4 + 65536 bytes expected below.
  std::string s65535(65535, 'a'), s65536(65536, 'b');
  auto a = enc(AmfValue(s65535));
  auto b = enc(AmfValue(s65536));
  EXPECT_EQ(a[0], 0x02);
  EXPECT_EQ(b[0], 0x0C);
  EXPECT_EQ(b.size(), 1 + 4 + 65536u);
  EXPECT_EQ(*round_trip(AmfValue(s65536)).string(), s65536);
  // A date is one marker byte, an eight-byte double and a two-byte time zone: 1 + 8 + 2 = 11.
  EXPECT_EQ(enc(AmfValue(AmfDate{})).size(), 11u);
  EXPECT_EQ(enc(AmfValue(AmfValue::Array{})), (std::vector<uint8_t>{0x0A, 0, 0, 0, 0}));
}

TEST(Amf, DecoderErrorsAndLeniency) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, "AMF error: Unexpected end of data"},
      {{0x00, 1, 2}, "AMF error: Not enough data for number"},
      {{0x01}, "AMF error: Not enough data for boolean"},
      {{0x02, 0}, "AMF error: Not enough data for string length"},
      {{0x02, 0, 5, 'a'}, "AMF error: Not enough data for string"},
      {{0x0C, 0, 0}, "AMF error: Not enough data for long string length"},
      {{0x0C, 0, 0, 0, 9, 'a'}, "AMF error: Not enough data for long string"},
      {{0x08, 0}, "AMF error: Not enough data for array length"},
      {{0x0B, 0, 0}, "AMF error: Not enough data for date"},
      {{0x04}, "AMF error: Unknown AMF marker: 0x04"},
      {{0x07}, "AMF error: Unknown AMF marker: 0x07"},
      {{0x09}, "AMF error: Unknown AMF marker: 0x09"},
      {{0x10}, "AMF error: Unknown AMF marker: 0x10"},
      {{0x11}, "AMF error: Unknown AMF marker: 0x11"},
      {{0xAB}, "AMF error: Unknown AMF marker: 0xab"},
      // A strict array announcing more elements than bytes left is refused before reserving.
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, "AMF error: Not enough data for array"},
  };
  for (const auto& c : cases) {
    AmfCursor cur{c.bytes, 0};
    auto r = amf_decode(cur);
    // The expected text is printed on failure because it is what tells one table row from another.
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Object end 00 00 followed by another byte ends the object; that byte is the next value.
  std::vector<uint8_t> obj = {0x03, 0, 1, 'a', 0x05, 0, 0, 0x05};
  AmfCursor c{obj, 0};
  auto v = amf_decode(c);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->object()->size(), 1u);
  // Succeeds only if the first decode left the cursor at index 7, on the final 0x05, rather than
  // consuming it as part of the end marker.
  auto next = amf_decode(c);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->is_null());
  // ECMA array count is not trusted; invalid UTF-8 in names becomes U+FFFD.
  std::vector<uint8_t> ecma = {0x08, 0, 0, 0, 5, 0, 2, 0xC3, 0x28, 0x05, 0, 1, 'b', 0x05, 0, 0, 9};
  AmfCursor e{ecma, 0};
  auto ev = amf_decode(e);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->properties()->size(), 2u);
  EXPECT_TRUE(ev->properties()->contains("\xEF\xBF\xBD("));
}

TEST(Amf, NestingDepthIsBounded) {
  // Each level is a strict array holding one element, the next array, with a null at the centre.
  // The data is complete, so the rejection comes from depth and not from truncation.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 10000; ++i) {
    deep.push_back(0x0A);
    deep.insert(deep.end(), {0, 0, 0, 1});
  }
  deep.push_back(0x05);
  AmfCursor c{deep, 0};
  EXPECT_FALSE(amf_decode(c).ok());
}

// An object body (after its marker) with the given names, each holding a number, then the end marker.
std::vector<uint8_t> object_of(const std::vector<std::string>& names) {
  std::vector<uint8_t> out = {0x03};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Name lengths are written high byte first in two bytes, so names must not exceed 65535 bytes.
    out.push_back(static_cast<uint8_t>(names[i].size() >> 8));
    out.push_back(static_cast<uint8_t>(names[i].size()));
    out.insert(out.end(), names[i].begin(), names[i].end());
    // The value is the name's index in the list, which lets a test tell which occurrence of a
    // repeated name was kept.
    auto n = enc(AmfValue(static_cast<double>(i)));
    out.insert(out.end(), n.begin(), n.end());
  }
  out.insert(out.end(), {0, 0, 9});
  return out;
}

TEST(Amf, LargeObjectsKeepLastValueAndOrder) {
  // Past the size where names are indexed, a repeated name still keeps its first position and last value.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("k" + std::to_string(i));
  // The repeats sit at indexes 3000 and 3001, so those become the values of k5 and k2999, while
  // the object still has 3000 distinct names.
  names.push_back("k5");
  names.push_back("k2999");
  auto bytes = object_of(names);
  AmfCursor c{bytes, 0};
  auto v = amf_decode(c);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  const AmfObject& o = *v->object();
  EXPECT_EQ(o.size(), 3000u);
  EXPECT_EQ(o.get_number("k5"), 3000.0);
  EXPECT_EQ(o.get_number("k2999"), 3001.0);
  EXPECT_EQ(o.get_number("k1234"), 1234.0);
  EXPECT_FALSE(o.contains("k3000"));
  EXPECT_EQ(o.begin()[5].first, "k5");
  EXPECT_EQ(round_trip(*v), *v);
}

TEST(Amf, PropertyAndValueCountsAreBounded) {
  std::vector<std::string> many;
  // The inclusive bound yields one name more than the limit. Dropping the last one further down
  // gives exactly the limit, which must still decode.
  for (std::size_t i = 0; i <= kAmfMaxProperties; ++i) many.push_back(std::to_string(i));
  auto too_many = object_of(many);
  AmfCursor c{too_many, 0};
  auto r = amf_decode(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "AMF error: Too many properties in object");
  many.pop_back();
  auto at_limit = object_of(many);
  AmfCursor ok{at_limit, 0};
  EXPECT_TRUE(amf_decode(ok).ok());

  // Many small objects within one message share one budget of values.
  std::vector<uint8_t> arr = {0x0A, 0, 0, 0x60, 0};  // 24576 objects of two properties
  // The loop count matches the array header, 0x6000 = 24576, so the data does not run short. With
  // two properties per object, only a total kept across objects can reject it.
  for (int i = 0; i < 24576; ++i) arr.insert(arr.end(), {0x03, 0, 1, 'a', 0x05, 0, 1, 'b', 0x05, 0, 0, 9});
  AmfCursor m{arr, 0};
  auto mr = amf_decode(m);
  ASSERT_FALSE(mr.ok());
  EXPECT_EQ(mr.error().to_string(), "AMF error: Too many values in message");

  // The connect command of a scanner with 10,000 keys in its command object.
  std::vector<uint8_t> connect = {0x02, 0, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't'};
  auto tid = enc(AmfValue(1.0));
  connect.insert(connect.end(), tid.begin(), tid.end());
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("AA" + std::to_string(i));
  auto obj = object_of(keys);
  connect.insert(connect.end(), obj.begin(), obj.end());
  // The name and transaction ID are valid, so this shows that a decode error in the command object
  // reaches the caller of parse unchanged.
  auto cmd = RtmpCommand::parse(connect);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().to_string(), "AMF error: Too many properties in object");
}

TEST(RtmpCommandTest, ParseStatusInfoAndArguments) {
  AmfObject info;
  info.set("level", "status");
  info.set("code", "NetStream.Play.Start");
  info.set("description", "go");
  AmfObject second;
  second.set("code", "other");
  RtmpCommand c;
  c.name = "onStatus";
  c.transaction_id = 0;
  // Parsing takes the first info object out as status_info, leaving two of the three arguments.
  // The second object also has a code but stays an ordinary argument.
  c.arguments = {AmfValue(info), AmfValue(second), AmfValue(AmfObject{})};
  auto bytes = c.encode();
  ASSERT_TRUE(bytes.ok());
  auto p = RtmpCommand::parse(bytes->span());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "onStatus");
  EXPECT_FALSE(p->command_object.has_value());
  ASSERT_TRUE(p->status_info.has_value());
  EXPECT_EQ(RtmpCommand::status_code(*p->status_info), "NetStream.Play.Start");
  EXPECT_EQ(p->arguments.size(), 2u);

  auto play = RtmpCommand::play(4, "test").encode();
  auto pp = RtmpCommand::parse(play->span());
  ASSERT_TRUE(pp.ok());
  EXPECT_EQ(pp->transaction_id, 4);
  EXPECT_EQ(*pp->arguments.at(0).string(), "test");

  // A name and a transaction ID are enough: nothing follows the nine-byte number, and parse
  // accepts the command with no arguments.
  std::vector<uint8_t> only = {0x02, 0, 1, 'x', 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  auto o = RtmpCommand::parse(only);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->arguments.empty());
  std::vector<uint8_t> bad = {0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(RtmpCommand::parse(bad).error().to_string(), "AMF error: Expected command name");
  // The name is valid here, but a null stands where the number is required.
  std::vector<uint8_t> bad_tid = {0x02, 0, 1, 'x', 0x05};
  EXPECT_EQ(RtmpCommand::parse(bad_tid).error().to_string(), "AMF error: Expected transaction ID");
}

}  // namespace
}  // namespace plugin_rtmp
