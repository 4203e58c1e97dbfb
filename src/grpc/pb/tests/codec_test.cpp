/*
 * Checks the codec from three sides: against bytes written out by hand, against the descriptors of
 * the compiled proto definition, and against libprotobuf reading and writing the same messages.
 * The hand-written cases fix the exact output, the values decoded from unusual input and the full
 * error texts. The descriptor test compares the message tables that the codec depends on, and the
 * round trips then use some of those tables in both directions.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <limits>
#include <string>

#include "global.pb.h"
#include "grpc/pb/codec.hpp"
#include "grpc/pb/global/messages.hpp"

namespace ostrivel::grpc::pb {
namespace {

namespace g = global;
namespace gp = google::protobuf;

// Takes ints so that values above 127 can be listed in braces without a narrowing error.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Success gives a fixed text, so a table of expected errors can also hold an input that must
// decode.
std::string decode_error(const MessageDesc& d, const std::string& in) {
  auto r = decode(d, in);
  return r ? std::string("(decoded)") : r.error().to_string();
}

TEST(Codec, GoldenReplies) {
  Message ok(g::kSuccessResponse);
  ok.set_string("message", "success");
  // 12 is field 2 with a length (2 * 8 + 2) and 07 the size of the text. The unset code writes
  // nothing.
  EXPECT_EQ(encode(ok), bytes({0x12, 0x07}) + "success");

  Message nf(g::kSuccessResponse);
  nf.set_int("code", 1).set_string("message", "task not found");
  EXPECT_EQ(encode(nf), bytes({0x08, 0x01, 0x12, 0x0E}) + "task not found");

  Message neg(g::kSuccessResponse);
  neg.set_int("code", -1);
  // A negative integer is sign-extended to 64 bits before it is written, hence ten bytes: nine of
  // FF, holding 63 bits, and 01 for the last.
  EXPECT_EQ(encode(neg), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  // Defaults are left out, maps included: an entry with an empty key writes only its value.
  Message wait(g::kStreamWaitListResponse);
  EXPECT_EQ(encode(wait), "");
  wait.add_entry("list").set_int("value", 2);
  // 0A 02 opens the entry as two bytes of field 1; inside, 10 02 is its field 2 with the value 2.
  EXPECT_EQ(encode(wait), bytes({0x0A, 0x02, 0x10, 0x02}));

  // A time with both members zero is still present: key and length 0.
  Message info(g::kSysInfoData);
  set_time(info, "start_time", WireTime{0, 0});
  EXPECT_EQ(encode(info), bytes({0x0A, 0x00}));
  Message neg_nanos(g::kSysInfoData);
  set_time(neg_nanos, "start_time", WireTime{0, -1});
  // Two bytes for the key and length of the time, one for the key of nanos and ten for the
  // negative varint. The zero seconds are left out.
  EXPECT_EQ(encode(neg_nanos).size(), 2u + 1 + 10);

  // `optional` fields are written even when they hold the default.
  Message pull(g::kGlobalPullRequest);
  pull.set_bool("pub_audio", false);
  // 28 is field 5 as a varint (5 * 8).
  EXPECT_EQ(encode(pull), bytes({0x28, 0x00}));
  Message scale(g::kGlobalPullRequest);
  scale.set_double("scale", 0.0);
  // The key needs two bytes, as field 16 with a 64-bit value is 129. Eight zero bytes of the
  // double follow.
  EXPECT_EQ(encode(scale), bytes({0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Codec, DecodesLikeProtobuf3) {
  struct Case {
    const char* name;
    std::string in;
    std::int64_t id;
    std::string path;
  };
  // The large id is 10 hex shifted by 28, which is 2^32, so its low 32 bits are 0. Field 99 has
  // the key 99 * 8 = 792, or 98 06; as a group it opens with 9B 06 and closes with 9C 06. Each
  // skipped field is followed by a known one, which proves that the reader resumed at the right
  // byte.
  const Case cases[] = {
      {"empty body", "", 0, ""},
      {"id above 32 bits keeps the low bits", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), 0, ""},
      {"negative id as ten bytes", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1, ""},
      {"unknown field 99 varint skipped", bytes({0x98, 0x06, 0x05, 0x12, 0x01, 'a'}), 0, "a"},
      {"unknown field 99 group skipped", bytes({0x9B, 0x06, 0x08, 0x01, 0x9C, 0x06, 0x12, 0x01, 'b'}), 0, "b"},
      {"repeated singular field overwrites", bytes({0x12, 0x01, 'x', 0x12, 0x01, 'y', 0x08, 0x07}), 7, "y"},
  };
  for (const auto& c : cases) {
    auto r = decode(g::kRequestWithId, c.in);
    // The case name is printed because a failure here ends the whole test, not just this round of
    // the loop.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->get_int("id"), c.id) << c.name;
    EXPECT_EQ(r->get_string("stream_path"), c.path) << c.name;
  }
}

TEST(Codec, DecodeErrorsNameTheField) {
  struct Case {
    const MessageDesc* desc;
    std::string in;
    std::string text;
  };
  const std::string p = "failed to decode Protobuf message: ";
  // Errors in a key name no field, since no field is known yet. In 12 01 80 01 the varint starts
  // inside the one-byte block and ends beyond it, so the length is exceeded; in 12 02 01 80 the
  // input itself runs out, so the varint is invalid. Two map entries that both leave out the key
  // decode without error. The last case shows the order of the names, from the innermost message
  // outwards.
  const Case cases[] = {
      {&g::kStreamSnapRequest, bytes({0x0A, 0x01, 0xFF}),
       p + "StreamSnapRequest.stream_path: invalid string value: data is not UTF-8 encoded"},
      {&g::kRequestWithId64, bytes({0x0A, 0x00}), p + "RequestWithId64.id: invalid wire type: LengthDelimited (expected Varint)"},
      {&g::kRequestWithId, bytes({0x12, 0x05, 'a'}), p + "RequestWithId.stream_path: buffer underflow"},
      {&g::kRequestWithId, bytes({0x08, 0x80}), p + "RequestWithId.id: invalid varint"},
      {&g::kRequestWithId, bytes({0x00}), p + "invalid tag value: 0"},
      {&g::kRequestWithId, bytes({0x0E}), p + "invalid wire type value: 6"},
      {&g::kRequestWithId, bytes({0x0C}), p + "RequestWithId.id: invalid wire type: EndGroup (expected Varint)"},
      {&g::kRequestWithId, bytes({0x1C}), p + "unexpected end group tag"},
      {&g::kChangeSubscribeRequest, bytes({0x0A, 0x00}),
       p + "ChangeSubscribeRequest.id: invalid wire type: LengthDelimited (expected Varint)"},
      {&g::kSetStreamSpeedRequest, bytes({0x10, 0x01}),
       p + "SetStreamSpeedRequest.speed: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {&g::kGlobalPullRequest, bytes({0x41, 0x00, 0x00}), p + "GlobalPullRequest.speed: buffer underflow"},
      {&g::kReqRecordDelete, bytes({0x12, 0x01, 0x80, 0x01}), p + "ReqRecordDelete.ids: delimited length exceeded"},
      {&g::kReqRecordDelete, bytes({0x12, 0x02, 0x01, 0x80}), p + "ReqRecordDelete.ids: invalid varint"},
      {&g::kStreamWaitListResponse, bytes({0x0A, 0x01, 0x10, 0x00}),
       p + "StreamWaitListResponse.list: delimited length exceeded"},
      {&g::kStreamWaitListResponse, bytes({0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x10, 0x02}), "(decoded)"},
      {&g::kStreamWaitListResponse, bytes({0x0A, 0x02, 0x12, 0x00}),
       p + "StreamWaitListResponse.list: invalid wire type: LengthDelimited (expected Varint)"},
      {&g::kStreamWaitListResponse, bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}),
       p + "StreamWaitListResponse.list: invalid string value: data is not UTF-8 encoded"},
      {&g::kStreamWaitListResponse, bytes({0x0A, 0x05, 0x0A, 0x05}), p + "StreamWaitListResponse.list: buffer underflow"},
      {&g::kRecordingListResponse, bytes({0x1A, 0x04, 0x12, 0x02, 0x08, 0x80}),
       p + "Timestamp.seconds: Recording.start_time: RecordingListResponse.data: invalid varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(*c.desc, c.in), c.text) << c.desc->name;
}

TEST(Codec, NestingStopsAtOneHundredLevels) {
  // `levels` TaskTreeData nodes, each the only child of the one above, under the reply.
  auto tree = [](int levels) {
    Message reply(g::kTaskTreeResponse);
    // The "data" message is the first level, so the loop starts at 1. Each node gets a single
    // child, so no later add moves a node that `node` points to.
    Message* node = &reply.mutable_message("data");
    for (int i = 1; i < levels; ++i) node = &node->add_message("children");
    return encode(reply);
  };
  // 99 levels stay within the budget of 100; with 101 the innermost node finds it used up.
  EXPECT_TRUE(decode(g::kTaskTreeResponse, tree(99)));
  auto deep = decode(g::kTaskTreeResponse, tree(101));
  ASSERT_FALSE(deep);
  // The cause alone is compared, as the full text would repeat a name pair for each level passed.
  EXPECT_EQ(deep.error().description, "recursion limit reached");
}

TEST(Codec, TablesMatchTheProtoDefinition) {
  const auto* file = gp::DescriptorPool::generated_pool()->FindFileByName("global.proto");
  ASSERT_NE(file, nullptr);
  auto type_of = [](const gp::FieldDescriptor* f) {
    switch (f->type()) {
      case gp::FieldDescriptor::TYPE_INT32: return FieldType::Int32;
      case gp::FieldDescriptor::TYPE_INT64: return FieldType::Int64;
      case gp::FieldDescriptor::TYPE_UINT32: return FieldType::Uint32;
      case gp::FieldDescriptor::TYPE_UINT64: return FieldType::Uint64;
      case gp::FieldDescriptor::TYPE_BOOL: return FieldType::Bool;
      case gp::FieldDescriptor::TYPE_FLOAT: return FieldType::Float;
      case gp::FieldDescriptor::TYPE_DOUBLE: return FieldType::Double;
      case gp::FieldDescriptor::TYPE_STRING: return FieldType::String;
      case gp::FieldDescriptor::TYPE_BYTES: return FieldType::Bytes;
      // Other types, enums included, also end up here, so a table that lists such a field as an
      // integer fails the type comparison.
      default: return FieldType::Message;
    }
  };
  // Compares one message with its table. For a field that is itself a message it checks the name
  // and the map flag but does not descend, so the fields of nested types need a call of their own.
  std::function<void(const gp::Descriptor*, const MessageDesc&)> same = [&](const gp::Descriptor* d,
                                                                             const MessageDesc& m) {
    ASSERT_EQ(d->name(), m.name);
    // Equal counts together with the lookup of each table number show that neither side has an
    // extra field, provided the table repeats no number.
    ASSERT_EQ(static_cast<std::size_t>(d->field_count()), m.fields.size()) << m.name;
    for (const auto& f : m.fields) {
      const auto* pf = d->FindFieldByNumber(static_cast<int>(f.number));
      ASSERT_NE(pf, nullptr) << m.name << "." << f.name;
      EXPECT_EQ(pf->name(), f.name) << m.name;
      EXPECT_EQ(type_of(pf), f.type) << m.name << "." << f.name;
      EXPECT_EQ(pf->is_repeated(), f.repeated) << m.name << "." << f.name;
      // Descriptors report presence for singular message fields too. The tables keep the flag for
      // scalars, because the writer goes by whether a child exists.
      EXPECT_EQ(pf->has_presence() && pf->type() != gp::FieldDescriptor::TYPE_MESSAGE, f.presence)
          << m.name << "." << f.name;
      if (f.type == FieldType::Message) {
        ASSERT_NE(f.message, nullptr);
        EXPECT_EQ(pf->message_type()->name(), f.message->name) << m.name << "." << f.name;
        EXPECT_EQ(pf->message_type()->options().map_entry(), f.message->map_entry);
      }
    }
  };
  const auto* svc = file->FindServiceByName("api");
  ASSERT_NE(svc, nullptr);
  // Methods are matched by position, so the table must follow the order of the service definition.
  // The assertion also keeps the index below in range.
  ASSERT_EQ(static_cast<std::size_t>(svc->method_count()), g::kMethods.size());
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), g::kMethods[static_cast<std::size_t>(i)].name);
    // A failed ASSERT inside the lambda leaves just that call, so the remaining messages are still
    // compared.
    same(m->input_type(), *g::kMethods[static_cast<std::size_t>(i)].request);
    same(m->output_type(), *g::kMethods[static_cast<std::size_t>(i)].reply);
  }
  // These types are compared by name because `same` stops at the name of a nested message.
  same(file->FindMessageTypeByName("TaskTreeData"), g::kTaskTreeData);
  same(file->FindMessageTypeByName("PullProxyInfo"), g::kPullProxyInfo);
  same(file->FindMessageTypeByName("StreamInfo"), g::kStreamInfo);
  same(file->FindMessageTypeByName("SysInfoData"), g::kSysInfoData);
}

TEST(Codec, RoundTripsWithLibprotobuf) {
  // Ours -> libprotobuf.
  Message tree(g::kTaskTreeResponse);
  tree.set_string("message", "success");
  auto& root = tree.mutable_message("data");
  // The pointer value needs more than 32 bits, so cutting a Uint64 down to its low half would show
  // up in the comparison below.
  root.set_uint("id", 7).set_uint("type", 2).set_string("owner", "Server").set_uint("pointer", (1ull << 40) + 7);
  set_time(root, "start_time", WireTime{1700000000, 5});
  // An entry is filled like any other child message; libprotobuf then finds it in its own map
  // under "call_site".
  root.add_entry("description").set_string("key", "call_site").set_string("value", "main.cpp:1");
  root.add_message("children").set_string("owner", "StreamManager").set_uint("level", 1).set_bool("event_loop_running", true);
  ::global::TaskTreeResponse theirs;
  ASSERT_TRUE(theirs.ParseFromString(encode(tree)));
  EXPECT_EQ(theirs.message(), "success");
  EXPECT_EQ(theirs.data().owner(), "Server");
  EXPECT_EQ(theirs.data().pointer(), (1ull << 40) + 7);
  EXPECT_EQ(theirs.data().start_time().nanos(), 5);
  EXPECT_EQ(theirs.data().description().at("call_site"), "main.cpp:1");
  ASSERT_EQ(theirs.data().children_size(), 1);
  EXPECT_TRUE(theirs.data().children(0).event_loop_running());
  // Nothing set this field, so the other side must see it as absent and not as a default.
  EXPECT_FALSE(theirs.data().has_blocked());

  Message info(g::kStreamInfo);
  info.set_string("path", "live/test").set_int("state", 1).set_float("speed", 1.0f);
  info.mutable_message("video_track").set_string("codec", "H264").set_uint("width", 640);
  ::global::StreamInfo si;
  ASSERT_TRUE(si.ParseFromString(encode(info)));
  EXPECT_EQ(si.speed(), 1.0f);
  EXPECT_EQ(si.video_track().width(), 640u);
  // A child that was not created leaves no bytes, unlike an empty one.
  EXPECT_FALSE(si.has_audio_track());

  // libprotobuf -> ours; and the bytes of fields in order match exactly.
  ::global::GlobalPullRequest pull;
  pull.set_remote_url("rtmp://127.0.0.1/live/x");
  pull.set_test_mode(-1);
  pull.set_speed(1.5);
  pull.set_loop(3);
  // An explicit false on an optional field has to survive the trip, while pub_video, left unset,
  // must stay absent.
  pull.set_pub_audio(false);
  pull.mutable_buffer_time()->set_seconds(2);
  std::string wire;
  ASSERT_TRUE(pull.SerializeToString(&wire));
  auto ours = decode(g::kGlobalPullRequest, wire);
  ASSERT_TRUE(ours) << ours.error().to_string();
  EXPECT_EQ(ours->get_int("test_mode"), -1);
  EXPECT_EQ(ours->get_double("speed"), 1.5);
  EXPECT_TRUE(ours->has("pub_audio"));
  EXPECT_FALSE(ours->has("pub_video"));
  EXPECT_EQ(get_time(*ours->get_message("buffer_time")).seconds, 2);
  // Equality relies on libprotobuf writing this message in field-number order, as the codec does,
  // and on every written field being in our table, since unknown ones are dropped.
  EXPECT_EQ(encode(*ours), wire);

  ::global::ReqRecordDelete del;
  // The value 300 takes two bytes (AC 02), so the packed block holds elements of different sizes.
  del.add_ids(1);
  del.add_ids(300);
  ASSERT_TRUE(del.SerializeToString(&wire));
  auto d = decode(g::kReqRecordDelete, wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uints("ids"), (std::vector<std::uint64_t>{1, 300}));
  // Unpacked elements append too.
  auto mixed = decode(g::kReqRecordDelete, wire + bytes({0x10, 0x05}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->uints("ids").size(), 3u);
}

TEST(Codec, Utf8Check) {
  // The valid text mixes sequences of one, two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("live/\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // In order: an overlong form of "/", the surrogate U+D800, a value just above U+10FFFF, a
  // three-byte sequence cut short, and a continuation byte with no lead.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace ostrivel::grpc::pb
