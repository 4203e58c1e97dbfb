// The one strict record reader: plain kinds, positional arrays, nested records and the refusal
// of a member given twice, as bodies (with positions) and as parsed sections (without).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "sdk/http/record.hpp"

namespace {

using namespace ostrivel::sdk::http;
using json = nlohmann::json;

// The two flags after the kind say whether the member is required and whether null is accepted. So
// x must be given, and y may be left out but not sent as null.
const BodyShape kPoint{"Point", {{"x", FieldKind::U8, true, false}, {"y", FieldKind::U16, false, false}}};
// The order of the fields matters: in the array form a value belongs to the member at the same
// index, here name, origin, points, size. With no flags given, as for size, a member may be left
// out or be null.
const BodyShape kShape{"Shape",
                       {{"name", FieldKind::String, true, false},
                        {"origin", FieldKind::Record, false, true, &kPoint},
                        {"points", FieldKind::RecordList, false, false, &kPoint},
                        {"size", FieldKind::U32}}};

// Every refusal is matched as a part of the message, so a case may leave out the position or the
// end of the text.
TEST(RecordReader, BodiesTable) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // Where a case states a column, it is that of the text's last character, not of the offending
  // member: {"size":1} is 10 characters long and reports column 10, and the repeated name is
  // reported at column 23, the closing brace.
  const Case cases[] = {
      {R"({"name":"a","origin":{"x":1},"points":[{"x":2,"y":3},[4]],"size":null})", ""},
      {R"(["a",null,[[1,2]],7])", ""},
      {R"(["a",null,[[1,2]],7,8])", "trailing characters at line 1 column 22"},
      {"[]", "invalid length 0, expected struct Shape with 4 elements at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 23"},
      {R"({"name":"a","points":[{"x":1,"x":2}]})", "duplicate field `x`"},
      {R"({"name":"a","origin":{"x":256}})", "invalid type: integer `256`, expected u8 at line 1 column 31"},
      {R"({"name":"a","origin":{"x":1,"y":65536}})", "invalid type: integer `65536`, expected u16"},
      {R"({"name":"a","origin":{"y":1}})", "missing field `x`"},
      {R"({"name":"a","origin":3})", "invalid type: integer `3`, expected struct Point"},
      {R"({"name":"a","points":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","points":[7]})", "invalid type: integer `7`, expected struct Point"},
      {R"({"name":"a","size":30.0})", "invalid type: floating point `30`, expected u32"},
      {R"({"name":"a","size":-1})", "invalid type: integer `-1`, expected u32"},
      {R"({"name":"a","size":4294967296})", "invalid type: integer `4294967296`, expected u32"},
      {R"({"size":1})", "missing field `name` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = read_body(c.text, kShape);
    if (!*c.error) {
      // The streamed part is evaluated only when the expectation fails. That matters, since
      // std::get<std::string> would throw on a variant that holds the json of a successful read.
      EXPECT_TRUE(std::holds_alternative<json>(r)) << c.text << ": " << std::get<std::string>(r);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_NE(std::get<std::string>(r).find(c.error), std::string::npos) << c.text << ": " << std::get<std::string>(r);
    }
  }
  // Nested records come back as objects of what was given, whatever form they were sent in.
  auto r = std::get<json>(read_body(R"(["a",{"x":1,"z":9},[[4,5]]])", kShape));
  // The undeclared z is dropped, [4,5] becomes an object by position, and the size that was not
  // sent stays absent instead of turning into null.
  EXPECT_EQ(r, json::parse(R"({"name":"a","origin":{"x":1},"points":[{"x":4,"y":5}]})"));
}

// A member given twice refuses a record only where it is one of that record's own members, at
// every record level; repeats the records do not declare, or inside free values, are the values'.
TEST(RecordReader, RepeatsAreJudgedPerRecordLevel) {
  // Three kinds of nesting side by side: origin and points are read by kPoint and so are judged
  // inside, while extra and any hold free values whose inner repeats are let through.
  const BodyShape shape{"Outer",
                        {{"name", FieldKind::String, true, false},
                         {"origin", FieldKind::Record, false, true, &kPoint},
                         {"points", FieldKind::RecordList, false, false, &kPoint},
                         {"extra", FieldKind::Object},
                         {"any", FieldKind::Any}}};
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // What decides is the level at which a name is declared. Inside origin a second x is refused
  // because kPoint declares x, but a second z passes because it does not. In the array form the
  // position picks the member, so the same {"x":1,"x":2} is refused at index 1 (origin) and
  // accepted at index 3 (extra).
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 23"},
      {R"({"name":"a","other":1,"other":2})", ""},
      {R"({"name":"a","other":{"k":1,"k":2}})", ""},
      {R"({"name":"a","extra":{"k":1,"k":2}})", ""},
      {R"({"name":"a","any":[{"x":1,"x":2}]})", ""},
      {R"({"name":"a","origin":{"x":1,"z":{"k":1,"k":2},"z":3}})", ""},
      {R"({"name":"a","origin":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({"name":"a","origin":{"x":1},"origin":{"x":2}})", "duplicate field `origin`"},
      {R"({"name":"a","points":[{"x":1},{"x":2,"y":1,"y":2}]})", "duplicate field `y`"},
      {R"({"name":"a","points":[{"x":1,"q":[1],"q":{}}]})", ""},
      {R"(["a",{"x":1,"x":2}])", "duplicate field `x`"},
      {R"(["a",null,[[1,2],{"x":1,"x":2}]])", "duplicate field `x`"},
      {R"(["a",null,[[1,2]],{"x":1,"x":2},{"x":1,"x":2}])", ""},  // by position: extra and any
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_body(c.text, shape);
    if (!*c.error) {
      EXPECT_TRUE(std::holds_alternative<json>(r)) << std::get<std::string>(r);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_NE(std::get<std::string>(r).find(c.error), std::string::npos) << std::get<std::string>(r);
    }
  }
  // An envelope that may repeat its own members (the last counts) around a strict record: only
  // the last value of a member is judged.
  const BodyShape envelope{"Envelope", {{"data", FieldKind::Record, false, true, &kPoint}}, false, true};
  // nullopt means there is nothing to refuse. The order of the repeats counts: a data with a
  // doubled x passes when a clean data follows it, since the later value replaces it, and is
  // refused when it comes last. The array form of data has no names that could repeat.
  const std::pair<const char*, std::optional<std::string>> repeats[] = {
      {R"({"data":{"x":1},"data":{"x":2}})", std::nullopt},
      {R"({"type":"a","type":"b","meta":{"k":1,"k":2},"data":{"x":1}})", std::nullopt},
      {R"({"data":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({"data":{"x":1,"x":2},"data":{"x":3}})", std::nullopt},
      {R"({"data":{"x":3},"data":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({"data":[1,2]})", std::nullopt},
      {R"({"data":{"x":1,"x":2})", std::nullopt},  // not JSON: nothing to judge
  };
  // The check takes the raw text because a parsed json object keeps one value per key, so the
  // repeats would already be gone. Messages are compared whole, which also shows that they carry
  // no position.
  for (const auto& [text, error] : repeats) EXPECT_EQ(repeated_member(text, envelope), error) << text;
}

// The length error counts the members as the reader's texts do: "1 element", "2 elements".
TEST(RecordReader, LengthErrorsCountTheMembers) {
  // The same shape goes through both readers: read_record gives the bare message, read_body adds
  // the line and column.
  const BodyShape one{"HeartbeatRequest", {{"summary", FieldKind::Record, true, false, &kPoint}}};
  EXPECT_EQ(std::get<std::string>(read_record(json::array(), one)),
            "invalid length 0, expected struct HeartbeatRequest with 1 element");
  EXPECT_EQ(std::get<std::string>(read_body("[]", one)),
            "invalid length 0, expected struct HeartbeatRequest with 1 element at line 1 column 2");
  // The last flag demands that an array give every member. Without it an empty array would do
  // here, since a is optional.
  const BodyShape single{"Single", {{"a", FieldKind::U8}}, true};
  EXPECT_EQ(std::get<std::string>(read_record(json::array(), single)), "invalid length 0, expected struct Single with 1 element");
  // One value for two members: the message gives the length received and the number expected.
  const BodyShape pair{"Pair", {{"a", FieldKind::U8}, {"b", FieldKind::U8}}, true};
  EXPECT_EQ(std::get<std::string>(read_record(json::array({1}), pair)), "invalid length 1, expected struct Pair with 2 elements");
}

// Two kinds of refusal are kept apart. A number the type cannot hold, such as -1 for a u64, is an
// invalid type; one that fits the type but exceeds the member's own bound is an invalid value, and
// its message names the bound.
TEST(RecordReader, BoundedWholeNumbers) {
  // The last value of a field is its upper limit, inclusive. It follows the nested shape, so plain
  // numbers pass nullptr there. count is limited to 10, far below what a u32 can hold.
  const BodyShape timer{"Timer",
                        {{"interval", FieldKind::U64, true, false, nullptr, kMaxDurationSecs},
                         {"ratio", FieldKind::F64, false, false},
                         {"count", FieldKind::U32, false, false, nullptr, 10},
                         {"at", FieldKind::I64, false, false}}};
  struct Case {
    // Held as json and not as text, so that cases can be built from kMaxDurationSecs itself.
    json value;
    const char* error;  // empty: read
  };
  // The limit itself is read and one more is refused. ~0ULL is the largest unsigned value;
  // compared as a signed number it would be -1 and slip under the bound. For at, both ends of the
  // signed 64-bit range are read and the first number beyond it is refused.
  const Case cases[] = {
      {json::parse(R"({"interval":0})"), ""},
      {json{{"interval", kMaxDurationSecs}}, ""},
      {json{{"interval", kMaxDurationSecs + 1}},
       "invalid value: integer `315360001`, expected u64 at most 315360000"},
      {json{{"interval", 4611686018427387904ULL}}, "expected u64 at most 315360000"},
      {json{{"interval", ~0ULL}}, "expected u64 at most"},
      {json::parse(R"({"interval":-1})"), "invalid type: integer `-1`, expected u64"},
      {json::parse(R"({"interval":1,"ratio":1.5,"count":10})"), ""},
      {json::parse(R"({"interval":1,"count":11})"), "invalid value: integer `11`, expected u32 at most 10"},
      {json::parse(R"({"interval":1,"ratio":"x"})"), "invalid type: string \"x\", expected f64"},
      {json::parse(R"({"interval":1,"at":-9223372036854775808})"), ""},
      {json::parse(R"({"interval":1,"at":9223372036854775807})"), ""},
      {json::parse(R"({"interval":1,"at":9223372036854775808})"), "expected i64"},
      {json::parse(R"({"interval":1,"at":1.5})"), "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.value, timer);
    if (!*c.error) {
      EXPECT_TRUE(std::holds_alternative<json>(r)) << c.value.dump() << ": " << std::get<std::string>(r);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.value.dump();
      EXPECT_NE(std::get<std::string>(r).find(c.error), std::string::npos) << c.value.dump() << ": " << std::get<std::string>(r);
    }
  }
  // The bound keeps a deadline of now plus the longest duration representable in nanoseconds.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(kMaxDurationSecs));
  // 315360000 seconds are about 3.2e17 nanoseconds, while a quarter of the signed 64-bit range is
  // about 2.3e18. The rest of the range is left for the clock reading the duration is added to.
  EXPECT_LT(ns.count(), std::chrono::nanoseconds::max().count() / 4);
  // The limit in milliseconds has to stand for the same span as the one in seconds.
  EXPECT_EQ(kMaxDurationMillis, kMaxDurationSecs * 1000);
}

TEST(RecordReader, WholeArraysGiveEveryMember) {
  // b is optional, yet the final flag makes an array carry it. [1,null] is complete because null
  // fills b's place, [1] is refused, and the object form {"a":1} may still leave b out.
  const BodyShape tuple{"Pair", {{"a", FieldKind::U8, true, false}, {"b", FieldKind::String}}, true};
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"([1,"x"])", ""},
      {R"([1,null])", ""},
      {R"({"a":1})", ""},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements"},
      {R"([1,"x",2])", "trailing characters"},
  };
  for (const auto& c : cases) {
    // Parsed first, so the messages have no position and can be compared whole below.
    auto r = read_record(json::parse(c.text), tuple);
    if (*c.error == '\0') {
      EXPECT_TRUE(std::holds_alternative<json>(r)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.text;
    }
  }
  // Without the option the optional tail may be left out.
  const BodyShape loose{"Pair", {{"a", FieldKind::U8, true, false}, {"b", FieldKind::String}}};
  // The same two fields without the flag: [1] gives the required a and simply ends before b.
  EXPECT_TRUE(std::holds_alternative<json>(read_record(json::parse("[1]"), loose)));
}

// A parsed value no longer knows where it stood in the text, so the messages end without line and
// column. The comparisons are exact and would fail if a position were added.
TEST(RecordReader, ParsedSectionsHaveNoPosition) {
  EXPECT_EQ(std::get<std::string>(read_record(json::parse(R"({"name":1})"), kShape)),
            "invalid type: integer `1`, expected a string");
  // Null is accepted for members that allow it, but not in place of the record itself.
  EXPECT_EQ(std::get<std::string>(read_record(json(nullptr), kShape)), "invalid type: null, expected struct Shape");
  // Members the shape does not declare are no reason to refuse, whatever they hold.
  EXPECT_TRUE(std::holds_alternative<json>(read_record(json::parse(R"({"name":"n","other":[1]})"), kShape)));
}

// A map of user-named entries holds records: every entry is read by the record's shape, its key
// whole, and a null entry is no record.
TEST(RecordReader, RecordMapsReadEveryEntry) {
  // kPoint describes the value of every entry, not the map. The keys are the user's and are not
  // checked against any list of names.
  const BodyShape rules{"Rules", {{"rules", FieldKind::RecordMap, false, false, &kPoint}}};
  struct Case {
    const char* text;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"rules":{"^a.b(.+)$":{"x":1},"c":[2,3]}})", ""},
      {R"({"rules":{}})", ""},
      {R"({"rules":{"a":null}})", "invalid type: null, expected struct Point"},
      {R"({"rules":{"a":{"x":[[1]]}}})", "invalid type: sequence, expected u8"},
      {R"({"rules":{"a":{"y":1}}})", "missing field `x`"},
      {R"({"rules":[{"x":1}]})", "invalid type: sequence, expected a map"},
  };
  // An entry may use the array form too: "c":[2,3] is read as x 2 and y 3. The map itself may not
  // be an array, and an empty map is fine.
  for (const auto& c : cases) {
    auto r = read_record(json::parse(c.text), rules);
    if (!*c.error) {
      EXPECT_TRUE(std::holds_alternative<json>(r)) << c.text << ": " << std::get<std::string>(r);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.text;
    }
  }
  // The dot and the other signs in the key come back untouched; it is not split as a path. The
  // entry's array has become an object with named members.
  EXPECT_EQ(std::get<json>(read_record(json::parse(R"({"rules":{"^a.b$":[2,3]}})"), rules)),
            json::parse(R"({"rules":{"^a.b$":{"x":2,"y":3}}})"));
}

// A reading is pulled into the range from 0 to this host's clock instead of being refused:
// negative values become 0, values in the future become the current time, and a past time comes
// back unchanged.
TEST(RecordReader, ClockReadingsComeBackWithinThisHostsClock) {
  const BodyShape beat{"Beat", {{"at", FieldKind::ClockMillis, true, false}}};
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the reads. A future value is replaced by the clock at the moment of its read, so
  // the result cannot be predicted exactly, only enclosed between this and a second reading.
  const std::int64_t before = now();
  // One hour back, in milliseconds.
  const std::int64_t past = before - 3'600'000;
  struct Case {
    std::string text;
    std::int64_t at_least, at_most;  // at_most -1: up to the clock after the read
  };
  // The smallest and largest signed 64-bit numbers are included to show that the extremes are
  // pulled in as well. The last case lies one day ahead.
  const Case cases[] = {
      {"-9223372036854775808", 0, 0},
      {"-1", 0, 0},
      {std::to_string(past), past, past},
      {"9223372036854775807", before, -1},
      {std::to_string(before + 86'400'000), before, -1},
  };
  for (const auto& c : cases) {
    // The number is pasted in as text, so the extremes reach the parser exactly as a client would
    // send them.
    auto r = read_body(R"({"at":)" + c.text + "}", beat);
    ASSERT_TRUE(std::holds_alternative<json>(r)) << c.text << ": " << std::get<std::string>(r);
    const auto at = std::get<json>(r).at("at").get<std::int64_t>();
    // Must come after the read, since it is the upper end of the enclosure for the cases marked
    // -1.
    const std::int64_t after = now();
    EXPECT_GE(at, c.at_least) << c.text;
    EXPECT_LE(at, c.at_most < 0 ? after : c.at_most) << c.text;
  }
  // Beyond the signed range it is no reading at all, as for an i64.
  EXPECT_EQ(std::get<std::string>(read_record(json::parse(R"({"at":9223372036854775808})"), beat)),
            "invalid type: integer `9223372036854775808`, expected i64");
  // A string of digits is not converted. The message names i64, the type that is read before the
  // range is applied.
  EXPECT_EQ(std::get<std::string>(read_record(json::parse(R"({"at":"1"})"), beat)),
            "invalid type: string \"1\", expected i64");
}

}  // namespace
