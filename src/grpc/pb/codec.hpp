#pragma once
// A proto3 codec driven by message tables. It is shared by the gRPC server and the HTTP
// bridge's client, so that both write and read exactly the same bytes:
//  - the writer puts fields in field-number order and leaves out every field that holds its
//    default (unless the field is `optional`), map entries included;
//  - the reader is strict: a known field with the wrong wire type, text that is not UTF-8, a
//    length past the data or a nesting deeper than 100 levels fails, and the error names each
//    message and field on the way to the fault ("Msg.field: ... : cause").
// Messages are dynamic values over a table; fields are addressed by their proto names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace ostrivel::grpc::pb {

enum class FieldType : std::uint8_t { Int32, Int64, Uint32, Uint64, Bool, Float, Double, String, Bytes, Message };

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  const char* name;
  FieldType type;
  bool repeated;
  bool presence;                // `optional`: written whenever set, even to the default
  const MessageDesc* message;  // for FieldType::Message
};

struct MessageDesc {
  const char* name;  // without the package, as the error texts name it
  std::span<const FieldDesc> fields;  // ascending field numbers
  bool map_entry;    // key = 1, value = 2; errors inside an entry name no field

  const FieldDesc* by_number(std::uint32_t n) const;
  int index_of(std::string_view field) const;  // -1 when the message has no such field
};

// The well-known messages.
extern const MessageDesc kEmpty;
extern const MessageDesc kTimestamp;
extern const MessageDesc kDuration;

// Thrown for a field name that the message does not have: a programming error.
class UnknownField : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Message {
 public:
  explicit Message(const MessageDesc& desc);
  const MessageDesc& desc() const { return *desc_; }

  // Singular scalars. Integers of any width and bools share set_int/set_uint (int32 and
  // int64 keep the sign; uint32 keeps the low 32 bits).
  Message& set_int(std::string_view field, std::int64_t v);
  Message& set_uint(std::string_view field, std::uint64_t v);
  Message& set_bool(std::string_view field, bool v) { return set_uint(field, v ? 1 : 0); }
  Message& set_float(std::string_view field, float v);
  Message& set_double(std::string_view field, double v);
  Message& set_string(std::string_view field, std::string v);
  // A singular message field, made present (an empty message is still written).
  Message& mutable_message(std::string_view field);
  // Repeated fields.
  Message& add_message(std::string_view field);
  void add_string(std::string_view field, std::string v);
  void add_uint(std::string_view field, std::uint64_t v);
  // One map entry (string or integer key and value, by the entry's own table).
  Message& add_entry(std::string_view field) { return add_message(field); }

  // Readers; absent fields read as their defaults.
  bool has(std::string_view field) const;
  std::int64_t get_int(std::string_view field) const;
  std::uint64_t get_uint(std::string_view field) const;
  bool get_bool(std::string_view field) const { return get_uint(field) != 0; }
  float get_float(std::string_view field) const;
  double get_double(std::string_view field) const;
  const std::string& get_string(std::string_view field) const;
  const Message* get_message(std::string_view field) const;  // nullptr when absent
  const std::vector<Message>& messages(std::string_view field) const;
  const std::vector<std::string>& strings(std::string_view field) const;
  const std::vector<std::uint64_t>& uints(std::string_view field) const;  // raw bits per element

  // By table position (the codec's own access).
  struct Slot {
    bool present = false;
    std::uint64_t bits = 0;  // integers sign- or zero-extended, bools 0/1, floats as their bits
    std::string text;
    std::vector<Message> msgs;  // singular message: 0 or 1 element
    std::vector<std::uint64_t> nums;
    std::vector<std::string> texts;
  };
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  Slot& slot(std::size_t i) { return slots_[i]; }

 private:
  std::size_t index(std::string_view field) const;
  const MessageDesc* desc_;
  std::vector<Slot> slots_;
};

// The decoder's failure: the (message, field) pairs from the fault outwards and the cause.
struct DecodeError {
  std::vector<std::pair<std::string, std::string>> stack;
  std::string description;
  // "failed to decode Protobuf message: Msg.field: cause"
  std::string to_string() const;
};

inline constexpr int kRecursionLimit = 100;

std::string encode(const Message& m);
void encode_to(const Message& m, std::string& out);
Result<Message, DecodeError> decode(const MessageDesc& desc, std::string_view bytes);

using ::ostrivel::base::is_valid_utf8;

// Time values for Timestamp/Duration fields: seconds and nanoseconds (0..999,999,999).
struct WireTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
void set_time(Message& parent, std::string_view field, WireTime t);
WireTime get_time(const Message& time_message);

}  // namespace ostrivel::grpc::pb
