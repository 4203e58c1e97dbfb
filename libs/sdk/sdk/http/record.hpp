#pragma once
// The strict reader of records, for the server's request bodies and every plugin's bodies and
// sections alike: one JSON value read into a fixed record. Undeclared members are skipped, keys
// match exactly, a member given twice, a missing required member or a value of the wrong type
// is an error, null counts as absent where allowed, and the record may also come as an array of
// its values in declared order (as many as declared at most; every required one present).
// Records nest (`Record`, `RecordList`): a nested record is read by the same rules. "Given twice"
// is judged per record level and for the record's own members only: a repeat of a member the
// record does not declare, or inside a value of a free kind (`Object`, `Any`, ...), is not the
// record's business (the last value counts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/bounds.hpp"

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

// `StringMap`: an object whose values are all strings (free-form parameters).
// `RecordMap`: an object of entries the user names, each a record of the field's `shape` (the
// entry's key is the user's text; null is no record).
// `ClockMillis`: a time another host or a client read from its own clock, in milliseconds since
// the Unix epoch, read as an `I64` and given back within this host's clock
// (base::clamp_peer_clock_ms), so that no age or deadline computed from it can wrap.
enum class FieldKind {
  String,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I64,
  ClockMillis,
  F32,
  F64,
  Object,
  StringMap,
  Any,
  Record,
  RecordList,
  RecordMap
};

// The bounds of a section's durations, for a field's `max`.
using ostrivel::base::kMaxDurationMillis;
using ostrivel::base::kMaxDurationSecs;

struct BodyShape;

struct FieldShape {
  std::string_view name;
  FieldKind kind;
  bool required = false;
  bool nullable = true;               // null means absent
  const BodyShape* shape = nullptr;   // the nested record of `Record`, `RecordList` and `RecordMap`
  // The largest value a whole-number kind takes (durations: kMaxDurationSecs or kMaxDurationMillis).
  std::optional<std::uint64_t> max{};
};

struct BodyShape {
  std::string_view record;  // "AdminPullProxyBody", for the error texts
  std::vector<FieldShape> fields;
  // As an array, the record gives every declared member, optional ones too (a fixed tuple).
  bool whole_array = false;
  // The record's own members may be given twice, the last counting (a lenient envelope around
  // strict records); the records inside are still judged, the last value of a member only.
  bool repeats = false;
};

// The members of an already parsed value that were given (nulls dropped, nested records read
// likewise), or the reader's error text without a position ("missing field `fps`").
std::variant<nlohmann::json, std::string> read_record(const nlohmann::json& value, const BodyShape& shape);

// A 32-bit member of a record that read_record returned, read as `I64`: false when it is out of
// the 32-bit range; `out` is left as it is when the member was not given.
bool narrow_i32(const nlohmann::json& record, const char* key, std::int32_t& out);
bool narrow_i32(const nlohmann::json& record, const char* key, std::optional<std::int32_t>& out);

// The first member the text gives twice where a record level of `shape` declares it, as the
// reader's error ("duplicate field `id`"), or none. Text that is not JSON repeats nothing.
std::optional<std::string> repeated_member(std::string_view text, const BodyShape& shape);

// As read_record, from the text: the error text ends with its position ("... at line 1 column 30").
std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodyShape& shape);

// The two plain-text refusals of every body-taking endpoint, or the record:
// 400 "Missing request body" (absent, empty or not UTF-8), 400 "Invalid JSON: {}".
std::variant<nlohmann::json, HttpResponse> read_request_body(const HttpRequest& req, const BodyShape& shape);

}  // namespace ostrivel::sdk::http
