/*
 * Turns AMF0 bytes into values and back, and builds and reads RTMP command messages on top of
 * that. Decoding moves one cursor through the payload; each nested value goes through the same
 * function, which checks the remaining length before reading and charges the value to a budget
 * kept in the cursor. Objects keep their properties in order of insertion and add a hash index
 * once they grow. The first failure ends the decoding and is passed up as an error.
 */
#include "rtmp/amf.hpp"

#include <bit>
#include <cstring>
#include <functional>

#include <fmt/core.h>

namespace plugin_rtmp {
namespace {

// Numbers go out with the high byte first: 0x1234 becomes 12 34. The get functions below undo this
// and check no length, so their callers must.
void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Sends the bits of the IEEE double, sign and exponent first: 1.0 becomes 3F F0 and six zero
// bytes.
void put_f64(std::vector<uint8_t>& o, double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(bits >> s));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get_u32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
double get_f64(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

// UTF-8 text from peer bytes; invalid sequences become U+FFFD.
std::string lossy_utf8(const uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  // True when byte k after the current one exists and is a continuation byte. The bound is tested
  // first, so a sequence cut off by the end of the input counts as invalid.
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = p[i];
    // Stays 0 unless a whole valid sequence starts here. The lead bytes C0 and C1 match no branch,
    // as they could only begin overlong forms.
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF && cont(1)) len = 2;
    else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      uint8_t c1 = p[i + 1];
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate (D800 to DFFF).
      if (!((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      uint8_t c1 = p[i + 1];
      // Likewise F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
      // U+10FFFF.
      if (!((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))) len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next may start a valid character: E2 41 gives U+FFFD and
      // then "A". Each bad byte turns into three, so the text can grow longer than n.
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  return out;
}

void encode_string_body(std::vector<uint8_t>& o, const std::string& s) {
  o.insert(o.end(), s.begin(), s.end());
}

// Declared ahead because objects hold values and values hold objects, so the two encoders call
// each other.
void encode_properties(std::vector<uint8_t>& o, const AmfObject& obj);

void encode_value(std::vector<uint8_t>& o, const AmfValue& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          o.push_back(0x00);
          put_f64(o, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          o.push_back(0x01);
          o.push_back(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The short form has a 16-bit length, so 65535 bytes still fit it and 65536 need the
          // long form with its 32-bit length.
          if (x.size() > 0xFFFF) {
            o.push_back(0x0C);
            put_u32(o, static_cast<uint32_t>(x.size()));
          } else {
            o.push_back(0x02);
            put_u16(o, static_cast<uint16_t>(x.size()));
          }
          encode_string_body(o, x);
        } else if constexpr (std::is_same_v<T, AmfObject>) {
          o.push_back(0x03);
          encode_properties(o, x);
        } else if constexpr (std::is_same_v<T, AmfNull>) {
          o.push_back(0x05);
        } else if constexpr (std::is_same_v<T, AmfUndefined>) {
          o.push_back(0x06);
        } else if constexpr (std::is_same_v<T, AmfEcmaArray>) {
          o.push_back(0x08);
          put_u32(o, static_cast<uint32_t>(x.object.size()));
          encode_properties(o, x.object);
        } else if constexpr (std::is_same_v<T, AmfValue::Array>) {
          o.push_back(0x0A);
          // A strict array has no end mark, so the reader relies on this count alone.
          put_u32(o, static_cast<uint32_t>(x.size()));
          for (const auto& e : x) encode_value(o, e);
        } else if constexpr (std::is_same_v<T, AmfDate>) {
          o.push_back(0x0B);
          put_f64(o, x.millis);
          // The cast keeps the bits of a negative offset; decode casts them back to int16_t.
          put_u16(o, static_cast<uint16_t>(x.timezone));
        }
      },
      value.v);
}

void encode_properties(std::vector<uint8_t>& o, const AmfObject& obj) {
  for (const auto& [k, v] : obj) {
    put_u16(o, static_cast<uint16_t>(k.size()));
    encode_string_body(o, k);
    encode_value(o, v);
  }
  // An empty key followed by the byte 9 closes the list, and decode_properties looks for just
  // that.
  o.push_back(0);
  o.push_back(0);
  o.push_back(9);
}

Result<AmfValue, RtmpError> decode(AmfCursor& c, int depth);

Result<AmfObject, RtmpError> decode_properties(AmfCursor& c, int depth) {
  AmfObject obj;
  for (;;) {
    auto key = amf_read_key(c);
    if (!key) return Err{std::move(key).error()};
    // An empty key ends the object even if the 9 is absent; in that case the next byte is left for
    // whatever follows.
    if (key->empty()) {
      if (c.remaining() > 0 && c.data[c.pos] == 0x09) ++c.pos;
      return obj;
    }
    // Tested before the value is read and whatever the key is, so a full object refuses even a
    // name it already has. Below the limit a repeated name replaces the earlier value.
    if (obj.size() >= kAmfMaxProperties) return Err{RtmpError::amf("Too many properties in object")};
    auto v = decode(c, depth + 1);
    if (!v) return Err{std::move(v).error()};
    obj.set(std::move(*key), std::move(*v));
  }
}

Result<AmfValue, RtmpError> decode(AmfCursor& c, int depth) {
  if (c.remaining() == 0) return Err{RtmpError::amf("Unexpected end of data")};
  if (depth > kAmfMaxDepth) return Err{RtmpError::amf("Nesting too deep")};
  // The budget belongs to the cursor, not to one call, so it covers nested values and all values
  // read one after another from the same message. The depth limit alone would not bound a wide,
  // flat input.
  if (c.values_left == 0) return Err{RtmpError::amf("Too many values in message")};
  --c.values_left;
  uint8_t marker = c.data[c.pos++];
  // p stays at the first byte after the marker while c.pos moves on, which is why the cases below
  // read at p + 2 or p + 4 once the length has been consumed.
  const uint8_t* p = c.data.data() + c.pos;
  switch (marker) {
    case 0x00:
      if (c.remaining() < 8) return Err{RtmpError::amf("Not enough data for number")};
      c.pos += 8;
      return AmfValue(get_f64(p));
    case 0x01:
      if (c.remaining() < 1) return Err{RtmpError::amf("Not enough data for boolean")};
      c.pos += 1;
      return AmfValue(p[0] != 0);
    case 0x02: {
      if (c.remaining() < 2) return Err{RtmpError::amf("Not enough data for string length")};
      std::size_t n = get_u16(p);
      c.pos += 2;
      if (c.remaining() < n) return Err{RtmpError::amf("Not enough data for string")};
      std::string s = lossy_utf8(p + 2, n);
      c.pos += n;
      return AmfValue(std::move(s));
    }
    case 0x0C: {
      if (c.remaining() < 4) return Err{RtmpError::amf("Not enough data for long string length")};
      std::size_t n = get_u32(p);
      c.pos += 4;
      if (c.remaining() < n) return Err{RtmpError::amf("Not enough data for long string")};
      std::string s = lossy_utf8(p + 4, n);
      c.pos += n;
      return AmfValue(std::move(s));
    }
    case 0x03: {
      // The depth is passed on unchanged, since decode_properties adds the level for the values it
      // reads.
      auto o = decode_properties(c, depth);
      if (!o) return Err{std::move(o).error()};
      return AmfValue(std::move(*o));
    }
    case 0x05: return AmfValue(AmfNull{});
    case 0x06: return AmfValue(AmfUndefined{});
    case 0x08: {
      if (c.remaining() < 4) return Err{RtmpError::amf("Not enough data for array length")};
      // The announced count is skipped without being used; the properties run until the empty key,
      // as in a plain object.
      c.pos += 4;
      auto o = decode_properties(c, depth);
      if (!o) return Err{std::move(o).error()};
      return AmfValue(AmfEcmaArray{std::move(*o)});
    }
    case 0x0A: {
      if (c.remaining() < 4) return Err{RtmpError::amf("Not enough data for array length")};
      uint32_t count = get_u32(p);
      c.pos += 4;
      // Every element takes at least one byte: never reserve more than the input can hold.
      if (count > c.remaining()) return Err{RtmpError::amf("Not enough data for array")};
      AmfValue::Array arr;
      arr.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        auto v = decode(c, depth + 1);
        if (!v) return Err{std::move(v).error()};
        arr.push_back(std::move(*v));
      }
      return AmfValue(std::move(arr));
    }
    case 0x0B:
      // Eight bytes of milliseconds and two of time zone.
      if (c.remaining() < 10) return Err{RtmpError::amf("Not enough data for date")};
      c.pos += 10;
      return AmfValue(AmfDate{get_f64(p), static_cast<int16_t>(get_u16(p + 8))});
    default:
      // The length of an unknown type can't be told, so there is no way to step over it and go on.
      return Err{RtmpError::amf(fmt::format("Unknown AMF marker: 0x{:02x}", marker))};
  }
}

}  // namespace

namespace {
// Below this many properties a scan is cheaper than keeping the index.
constexpr std::size_t kIndexFrom = 8;
std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

// Returns the position of the property, or props_.size() when there is none, which callers test
// with i < props_.size().
std::size_t AmfObject::find(std::string_view name) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < props_.size(); ++i)
      if (props_[i].first == name) return i;
    return props_.size();
  }
  // The index is keyed by hash, not by name, so different names can share an entry; comparing the
  // stored name settles it.
  auto [lo, hi] = index_.equal_range(name_hash(name));
  for (auto it = lo; it != hi; ++it)
    if (props_[it->second].first == name) return it->second;
  return props_.size();
}

// Names stay unique: setting an existing one replaces its value and keeps its place in the order.
void AmfObject::set(std::string name, AmfValue value) {
  if (std::size_t i = find(name); i < props_.size()) {
    props_[i].second = std::move(value);
    return;
  }
  // With seven properties stored, the eighth finds the index empty, enters the first seven and
  // then itself. Later ones add only their own entry.
  if (props_.size() + 1 >= kIndexFrom) {
    if (index_.empty())
      for (std::size_t i = 0; i < props_.size(); ++i) index_.emplace(name_hash(props_[i].first), i);
    // Must come before the append, while props_.size() is still the position the new property will
    // take.
    index_.emplace(name_hash(name), props_.size());
  }
  props_.emplace_back(std::move(name), std::move(value));
}

const AmfValue* AmfObject::get(std::string_view name) const {
  std::size_t i = find(name);
  return i < props_.size() ? &props_[i].second : nullptr;
}

// A missing property and one of another type both give an empty string; use get where the
// difference matters.
std::string AmfObject::get_string(std::string_view name) const {
  const AmfValue* v = get(name);
  return v && v->string() ? *v->string() : std::string{};
}

std::optional<double> AmfObject::get_number(std::string_view name) const {
  const AmfValue* v = get(name);
  if (v && v->number()) return *v->number();
  return std::nullopt;
}

// Order does not matter. As names are unique, equal sizes and a match for each property on this
// side mean that the other side has nothing extra.
bool AmfObject::operator==(const AmfObject& o) const {
  if (size() != o.size()) return false;
  for (const auto& [k, v] : props_) {
    const AmfValue* other = o.get(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// Lets callers treat objects and ECMA arrays alike; null for other types. The pointer is into this
// value and must not outlive it.
const AmfObject* AmfValue::properties() const {
  if (auto* o = std::get_if<AmfObject>(&v)) return o;
  if (auto* a = std::get_if<AmfEcmaArray>(&v)) return &a->object;
  return nullptr;
}

Result<void, RtmpError> amf_encode(std::vector<uint8_t>& out, const AmfValue& value) {
  encode_value(out, value);
  return {};
}

Result<AmfValue, RtmpError> amf_decode(AmfCursor& cursor) { return decode(cursor, 0); }

// Keys have a 16-bit length but no type marker, so they can't be read with decode and don't count
// against the budget of values.
Result<std::string, RtmpError> amf_read_key(AmfCursor& c) {
  if (c.remaining() < 2) return Err{RtmpError::amf("Not enough data for string length")};
  std::size_t n = get_u16(c.data.data() + c.pos);
  c.pos += 2;
  if (c.remaining() < n) return Err{RtmpError::amf("Not enough data for string")};
  std::string s = lossy_utf8(c.data.data() + c.pos, n);
  c.pos += n;
  return s;
}

Result<RtmpCommand, RtmpError> RtmpCommand::parse(std::span<const uint8_t> payload) {
  // One cursor serves the whole command, so its budget of values is shared by the name, the
  // command object and the arguments.
  AmfCursor c{payload, 0};
  RtmpCommand cmd;
  auto name = amf_decode(c);
  if (!name) return Err{std::move(name).error()};
  if (!name->string()) return Err{RtmpError::amf("Expected command name")};
  cmd.name = *name->string();
  auto tid = amf_decode(c);
  if (!tid) return Err{std::move(tid).error()};
  if (!tid->number()) return Err{RtmpError::amf("Expected transaction ID")};
  cmd.transaction_id = *tid->number();
  // A message may end after the transaction id; it then has no command object and no arguments.
  if (c.remaining() == 0) return cmd;
  auto obj = amf_decode(c);
  if (!obj) return Err{std::move(obj).error()};
  // Null is kept as an absent object, and encode writes an absent one as null again.
  if (!obj->is_null()) cmd.command_object = std::move(*obj);
  while (c.remaining() > 0) {
    auto v = amf_decode(c);
    if (!v) return Err{std::move(v).error()};
    const AmfObject* o = v->object();
    // The first object with a "code" or "level" becomes the status and is left out of the
    // arguments; later ones like it stay arguments.
    if (!cmd.status_info && o && !o->empty() && (o->contains("code") || o->contains("level"))) {
      cmd.status_info = *o;
      continue;
    }
    cmd.arguments.push_back(std::move(*v));
  }
  return cmd;
}

Result<Bytes, RtmpError> RtmpCommand::encode() const {
  std::vector<uint8_t> out;
  out.reserve(256);
  // Same order as parse reads: name, transaction id, command object, arguments. The object's slot
  // is always filled, or the first argument would be read as the object.
  encode_value(out, AmfValue(name));
  encode_value(out, AmfValue(transaction_id));
  encode_value(out, command_object ? *command_object : AmfValue(AmfNull{}));
  for (const auto& a : arguments) encode_value(out, a);
  return Bytes(std::move(out));
}

RtmpCommand RtmpCommand::create_stream(double transaction_id) {
  RtmpCommand c;
  c.name = "createStream";
  c.transaction_id = transaction_id;
  c.command_object = AmfValue(AmfNull{});
  return c;
}

RtmpCommand RtmpCommand::play(double transaction_id, std::string stream_name) {
  RtmpCommand c;
  c.name = "play";
  c.transaction_id = transaction_id;
  c.command_object = AmfValue(AmfNull{});
  c.arguments.emplace_back(std::move(stream_name));
  return c;
}

// None when the code is missing or not a string, so a malformed status can be told from an empty
// code.
std::optional<std::string> RtmpCommand::status_code(const AmfObject& status_info) {
  const AmfValue* v = status_info.get("code");
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

}  // namespace plugin_rtmp
