#pragma once
// The YAML document tree in which configuration layers are held, merged and
// overridden before they are read into records. Mappings keep their entries in
// document (insertion) order; keys are values of any kind. Scalars are resolved
// by the YAML 1.2 core schema (yes/no/on/off are strings).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::yaml {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

struct MapEntry;

class Value {
 public:
  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);    // negative values stay signed
  static Value uinteger(std::uint64_t u);
  static Value real(double d);
  static Value string(std::string s);
  static Value sequence(std::vector<Value> items = {});
  static Value mapping();
  static Value mapping(std::vector<MapEntry> entries);
  static Value tagged(std::string tag, Value inner);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  bool is_tagged() const { return kind_ == Kind::Tagged; }

  bool as_bool() const { return b_; }
  // Integers: negative values are held signed, all others unsigned.
  bool is_negative_int() const { return kind_ == Kind::Int && neg_; }
  std::int64_t as_int() const { return neg_ ? i_ : static_cast<std::int64_t>(u_); }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const;  // ints converted
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const std::string& tag() const { return s_; }  // tagged values only

  // Sequence elements.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Mapping entries in order.
  const std::vector<MapEntry>& entries() const;
  std::vector<MapEntry>& entries();
  // Inner value of a tagged value.
  const Value& inner() const { return items_.front(); }
  Value& inner() { return items_.front(); }

  // Looks through tags (repeatedly).
  const Value& untagged() const;
  Value& untagged();

  // Mapping helpers (string keys; no tag stripping on keys). find answers the first entry.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets the entry of a string key: an existing key keeps its position, otherwise appended.
  // A non-mapping becomes an empty mapping first.
  void set(std::string_view key, Value v);
  void push_back(Value key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool neg_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0.0;
  std::string s_;                  // string text or tag
  std::vector<Value> items_;       // sequence items, or the tagged inner value
  std::vector<MapEntry> map_;      // mapping entries (vector of an incomplete type is allowed)
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// The YAML reader's error text.
struct ParseError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// Parses one YAML document (an empty text is null). A key that repeats inside
// one mapping, or a second document, is an error.
Result<Value, ParseError> parse(std::string_view text);

// Writes a value as YAML text (block style, ends with a newline).
std::string emit(const Value& v);

// Shortest decimal form of a double that reads back to the same number, never in
// exponent notation; integral values have no fraction ("3"). NaN is "NaN", infinities "inf"/"-inf".
std::string format_shortest(double d);

// Deep merge: mappings merge key by key (overlay wins, new keys appended); anything else: overlay.
Value deep_merge(const Value& base, const Value& overlay);

}  // namespace ostrivel::yaml
