#pragma once
// AMF0 values and RTMP command messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/error.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

struct AmfValue;

// Property map of objects and ECMA arrays. A name occurs once; setting it again
// replaces the value. Properties are written in the order they were first set.
class AmfObject {
 public:
  using Property = std::pair<std::string, AmfValue>;
  using const_iterator = std::vector<Property>::const_iterator;

  void set(std::string name, AmfValue value);
  const AmfValue* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  // The text of a String property, or empty.
  std::string get_string(std::string_view name) const;
  std::optional<double> get_number(std::string_view name) const;
  bool operator==(const AmfObject& o) const;

 private:
  std::size_t find(std::string_view name) const;

  std::vector<Property> props_;
  // Positions in props_ by hash of the name, kept once an object is large enough that a
  // scan per insertion would make decoding quadratic in the number of properties.
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

struct AmfDate {
  double millis = 0;
  int16_t timezone = 0;
  bool operator==(const AmfDate&) const = default;
};

struct AmfNull {
  bool operator==(const AmfNull&) const = default;
};
struct AmfUndefined {
  bool operator==(const AmfUndefined&) const = default;
};
struct AmfEcmaArray {
  AmfObject object;
  bool operator==(const AmfEcmaArray&) const = default;
};

struct AmfValue {
  using Array = std::vector<AmfValue>;
  std::variant<double, bool, std::string, AmfObject, AmfNull, AmfUndefined, AmfEcmaArray, Array, AmfDate> v;

  AmfValue() : v(AmfNull{}) {}
  AmfValue(double d) : v(d) {}                                  // NOLINT
  AmfValue(int i) : v(static_cast<double>(i)) {}               // NOLINT
  AmfValue(bool b) : v(b) {}                                    // NOLINT
  AmfValue(std::string s) : v(std::move(s)) {}                  // NOLINT
  AmfValue(const char* s) : v(std::string(s)) {}                // NOLINT
  AmfValue(AmfObject o) : v(std::move(o)) {}                    // NOLINT
  AmfValue(AmfNull n) : v(n) {}                                 // NOLINT
  AmfValue(AmfUndefined u) : v(u) {}                            // NOLINT
  AmfValue(AmfEcmaArray a) : v(std::move(a)) {}                 // NOLINT
  AmfValue(Array a) : v(std::move(a)) {}                        // NOLINT
  AmfValue(AmfDate d) : v(d) {}                                 // NOLINT

  bool is_number() const { return std::holds_alternative<double>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_object() const { return std::holds_alternative<AmfObject>(v); }
  bool is_null() const { return std::holds_alternative<AmfNull>(v); }
  const double* number() const { return std::get_if<double>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const AmfObject* object() const { return std::get_if<AmfObject>(&v); }
  // The properties of an Object or an ECMA array.
  const AmfObject* properties() const;
  bool operator==(const AmfValue& o) const { return v == o.v; }
};

inline std::size_t AmfObject::size() const { return props_.size(); }
inline bool AmfObject::empty() const { return props_.empty(); }
inline AmfObject::const_iterator AmfObject::begin() const { return props_.begin(); }
inline AmfObject::const_iterator AmfObject::end() const { return props_.end(); }

// Nesting of objects and arrays in incoming values is limited to this depth.
inline constexpr int kAmfMaxDepth = 64;
// Properties of one incoming object or ECMA array.
inline constexpr std::size_t kAmfMaxProperties = 4096;
// Values decoded through one cursor (one message): with the depth and property bounds this
// keeps the work and memory of any single command or data message small.
inline constexpr std::size_t kAmfMaxValues = 65536;

struct AmfCursor {
  std::span<const uint8_t> data;
  std::size_t pos = 0;
  std::size_t values_left = kAmfMaxValues;
  std::size_t remaining() const { return pos < data.size() ? data.size() - pos : 0; }
};

Result<void, RtmpError> amf_encode(std::vector<uint8_t>& out, const AmfValue& value);
Result<AmfValue, RtmpError> amf_decode(AmfCursor& cursor);
Result<std::string, RtmpError> amf_read_key(AmfCursor& cursor);

struct RtmpCommand {
  std::string name;
  std::vector<AmfValue> arguments;
  std::optional<AmfValue> command_object;
  double transaction_id = 0;
  std::optional<AmfObject> status_info;

  static Result<RtmpCommand, RtmpError> parse(std::span<const uint8_t> payload);
  Result<Bytes, RtmpError> encode() const;
  static RtmpCommand create_stream(double transaction_id);
  static RtmpCommand play(double transaction_id, std::string stream_name);
  static std::optional<std::string> status_code(const AmfObject& status_info);
};

}  // namespace plugin_rtmp
