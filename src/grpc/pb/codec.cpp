/*
 * Turns table-described messages into Protobuf bytes and back. Message keeps one slot per table
 * field, in table order, and its named accessors look the name up on each call. encode_to walks
 * those slots and goes through encode for children, whose bytes must be complete before their
 * length can be written. decode runs a Reader whose merge, field and nested call one another down
 * the nesting with a shrinking depth budget. Malformed input throws Failure inside the reader; it
 * gathers field names while unwinding, and decode turns it into an Err.
 */
#include "grpc/pb/codec.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace ostrivel::grpc::pb {

namespace {

// Shared by Timestamp and Duration, which have the same layout. Neither field has presence, so a
// zero member is not written.
const FieldDesc kTimeFields[] = {
    {1, "seconds", FieldType::Int64, false, false, nullptr},
    {2, "nanos", FieldType::Int32, false, false, nullptr},
};

}  // namespace

const MessageDesc kEmpty{"Empty", {}, false};
const MessageDesc kTimestamp{"Timestamp", kTimeFields, false};
const MessageDesc kDuration{"Duration", kTimeFields, false};

// The result points into `fields`, and Reader::merge relies on that: it subtracts the start of the
// table to get the slot index.
const FieldDesc* MessageDesc::by_number(std::uint32_t n) const {
  for (const auto& f : fields)
    if (f.number == n) return &f;
  return nullptr;
}

int MessageDesc::index_of(std::string_view field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (field == fields[i].name) return static_cast<int>(i);
  return -1;
}

// ---- Message ------------------------------------------------------------------------------

Message::Message(const MessageDesc& desc) : desc_(&desc), slots_(desc.fields.size()) {}

// Turns the -1 of index_of into an exception, so that a misspelt name cannot become a huge slot
// index.
std::size_t Message::index(std::string_view field) const {
  int i = desc_->index_of(field);
  if (i < 0) throw UnknownField(fmt::format("{} has no field {}", desc_->name, field));
  return static_cast<std::size_t>(i);
}

namespace {

// Brings a 64-bit value into the form a slot holds for its type; the setters and the reader both
// use it. As Int32, 0x1_0000_0000 becomes 0 and 0xFFFFFFFF becomes -1, sign-extended to 64 bits.
// As Bool, 5 becomes 1.
std::uint64_t narrow(FieldType t, std::uint64_t v) {
  switch (t) {
    case FieldType::Int32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    case FieldType::Uint32: return v & 0xFFFFFFFFu;
    case FieldType::Bool: return v != 0 ? 1 : 0;
    default: return v;
  }
}

}  // namespace

Message& Message::set_int(std::string_view field, std::int64_t v) { return set_uint(field, static_cast<std::uint64_t>(v)); }

Message& Message::set_uint(std::string_view field, std::uint64_t v) {
  auto i = index(field);
  slots_[i].bits = narrow(desc_->fields[i].type, v);
  slots_[i].present = true;
  return *this;
}

Message& Message::set_float(std::string_view field, float v) {
  auto i = index(field);
  // The 32-bit pattern is zero-extended, which is what get_float and the four-byte writer expect.
  slots_[i].bits = std::bit_cast<std::uint32_t>(v);
  slots_[i].present = true;
  return *this;
}

Message& Message::set_double(std::string_view field, double v) {
  auto i = index(field);
  slots_[i].bits = std::bit_cast<std::uint64_t>(v);
  slots_[i].present = true;
  return *this;
}

Message& Message::set_string(std::string_view field, std::string v) {
  auto i = index(field);
  slots_[i].text = std::move(v);
  slots_[i].present = true;
  return *this;
}

Message& Message::mutable_message(std::string_view field) {
  auto i = index(field);
  auto& s = slots_[i];
  // Created on the first call and reused later, so repeated calls keep filling the same child. The
  // field must be of type Message, because its table entry supplies the child's own table.
  if (s.msgs.empty()) s.msgs.emplace_back(*desc_->fields[i].message);
  s.present = true;
  return s.msgs.front();
}

// The returned reference lasts until the next add to the same field, which may move the vector's
// elements. `present` is left alone, as has() also looks at the containers.
Message& Message::add_message(std::string_view field) {
  auto i = index(field);
  return slots_[i].msgs.emplace_back(*desc_->fields[i].message);
}

void Message::add_string(std::string_view field, std::string v) { slots_[index(field)].texts.push_back(std::move(v)); }

void Message::add_uint(std::string_view field, std::uint64_t v) {
  auto i = index(field);
  slots_[i].nums.push_back(narrow(desc_->fields[i].type, v));
}

bool Message::has(std::string_view field) const {
  const auto& s = slots_[index(field)];
  return s.present || !s.msgs.empty() || !s.nums.empty() || !s.texts.empty();
}

std::int64_t Message::get_int(std::string_view field) const {
  auto i = index(field);
  // Int32 slots are sign-extended, so the low 32 bits carry the whole value.
  if (desc_->fields[i].type == FieldType::Int32) return static_cast<std::int32_t>(slots_[i].bits);
  return static_cast<std::int64_t>(slots_[i].bits);
}

// Returns the raw slot: an Int32 field holding -1 reads here as 2^64 - 1.
std::uint64_t Message::get_uint(std::string_view field) const { return slots_[index(field)].bits; }

float Message::get_float(std::string_view field) const {
  return std::bit_cast<float>(static_cast<std::uint32_t>(slots_[index(field)].bits));
}

double Message::get_double(std::string_view field) const { return std::bit_cast<double>(slots_[index(field)].bits); }

const std::string& Message::get_string(std::string_view field) const { return slots_[index(field)].text; }

const Message* Message::get_message(std::string_view field) const {
  const auto& s = slots_[index(field)];
  return s.msgs.empty() ? nullptr : &s.msgs.front();
}

const std::vector<Message>& Message::messages(std::string_view field) const { return slots_[index(field)].msgs; }
const std::vector<std::string>& Message::strings(std::string_view field) const { return slots_[index(field)].texts; }
const std::vector<std::uint64_t>& Message::uints(std::string_view field) const { return slots_[index(field)].nums; }

// Creating the child first marks the field present, so a time of zero seconds and zero nanos is
// still written, as an empty message.
void set_time(Message& parent, std::string_view field, WireTime t) {
  auto& m = parent.mutable_message(field);
  m.set_int("seconds", t.seconds);
  m.set_int("nanos", t.nanos);
}

WireTime get_time(const Message& m) {
  return WireTime{m.get_int("seconds"), static_cast<std::int32_t>(m.get_int("nanos"))};
}

// ---- writer -------------------------------------------------------------------------------

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Seven bits per byte, lowest group first, with the high bit set on each byte but the last: 300
// gives AC 02. Zero still gives one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, std::uint32_t number, WireType wt) {
  // Widened before the shift so that no high bits of the number are lost. Field 16 as kFixed64 is
  // 16 * 8 + 1 = 129, written 81 01.
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | wt);
}

void put_fixed(std::string& out, std::uint64_t bits, int bytes) {
  // Lowest byte first by shifting, so the output does not depend on the host's byte order.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Gives the wire type of a single value. The reader also uses it for the elements of a packed
// field, which carry no key of their own.
WireType wire_of(FieldType t) {
  switch (t) {
    case FieldType::Float: return kFixed32;
    case FieldType::Double: return kFixed64;
    case FieldType::String:
    case FieldType::Bytes:
    case FieldType::Message: return kLen;
    default: return kVarint;
  }
}

void put_scalar(std::string& out, FieldType t, std::uint64_t bits) {
  switch (t) {
    case FieldType::Float: put_fixed(out, bits, 4); break;
    case FieldType::Double: put_fixed(out, bits, 8); break;
    default: put_varint(out, bits); break;
  }
}

void put_len(std::string& out, std::uint32_t number, std::string_view bytes) {
  put_key(out, number, kLen);
  put_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

// Appends to `out` without clearing it. Output order is table order, which is why the tables must
// list their fields by ascending number.
void encode_to(const Message& m, std::string& out) {
  const auto& d = m.desc();
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    const auto& s = m.slot(i);
    if (f.type == FieldType::Message) {
      // Covers singular and repeated fields alike, since a singular one holds at most one element.
      // Existence in `msgs` decides, so an empty child still gives a key and a length of 0.
      for (const auto& child : s.msgs) put_len(out, f.number, encode(child));
    } else if (f.repeated) {
      if (f.type == FieldType::String || f.type == FieldType::Bytes) {
        for (const auto& t : s.texts) put_len(out, f.number, t);
      } else if (!s.nums.empty()) {
        // Numeric elements go into a single packed block, built first because its byte length
        // precedes it. Zero elements are kept, as dropping them would change the count; an empty
        // list writes nothing.
        std::string packed;
        for (auto v : s.nums) put_scalar(packed, f.type, v);
        put_len(out, f.number, packed);
      }
    } else if (f.type == FieldType::String || f.type == FieldType::Bytes) {
      if (f.presence ? s.present : !s.text.empty()) put_len(out, f.number, s.text);
    } else if (f.presence ? s.present : s.bits != 0) {
      // Without presence the test is on the bits, not the number: a float or double of -0.0 has
      // its sign bit set and is therefore written.
      put_key(out, f.number, wire_of(f.type));
      put_scalar(out, f.type, s.bits);
    }
  }
}

std::string encode(const Message& m) {
  std::string out;
  encode_to(m, out);
  return out;
}

// ---- reader -------------------------------------------------------------------------------

std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  // Pairs come innermost first, the order in which merge adds them while unwinding, for example
  // "Timestamp.seconds: Recording.start_time: ".
  for (const auto& [msg, field] : stack) s += msg + "." + field + ": ";
  s += description;
  return s;
}

namespace {

// Internal exception of the reader. merge catches it by reference, adds to it and rethrows the
// same object; decode ends its journey.
struct Failure {
  DecodeError error;
};

[[noreturn]] void fail(std::string description) { throw Failure{DecodeError{{}, std::move(description)}}; }

const char* wire_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    // Stands for kFixed32, since key() has already rejected 6 and 7.
    default: return "ThirtyTwoBit";
  }
}

void check_wire(std::uint32_t expected, std::uint32_t actual) {
  if (expected != actual) fail(fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

// A cursor over borrowed bytes, which must outlive it. Reads are bounded by the end of the whole
// input, not by the enclosing message, so code that reads a delimited part has to compare the
// position with its limit afterwards.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const unsigned char* pos() const { return p_; }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) fail("invalid varint");
      unsigned b = *p_++;
      // The tenth byte lands at shift 63, where a single bit is left. Anything above 1 would
      // overflow 64 bits or ask for an eleventh byte.
      if (i == 9 && b > 1) fail("invalid varint");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return v;
    }
    fail("invalid varint");
  }

  std::uint64_t fixed(int bytes) {
    if (remaining() < static_cast<std::size_t>(bytes)) fail("buffer underflow");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += bytes;
    return v;
  }

  std::string_view bytes() {
    auto len = varint();
    // The length is compared with what remains before the pointer moves, so a huge value cannot
    // carry it past the end.
    if (len > remaining()) fail("buffer underflow");
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return s;
  }

  // A length prefix; returns the end of the delimited part.
  const unsigned char* delimited() {
    auto len = varint();
    if (len > remaining()) fail("buffer underflow");
    return p_ + len;
  }

  void key(std::uint32_t& tag, std::uint32_t& wt) {
    auto k = varint();
    // Limits the key to 32 bits, which leaves 29 for the field number. The wire type is checked
    // before the number, so 06 is reported as wire type 6 and not as tag 0.
    if (k > 0xFFFFFFFFull) fail(fmt::format("invalid key value: {}", k));
    wt = static_cast<std::uint32_t>(k & 7);
    if (wt > 5) fail(fmt::format("invalid wire type value: {}", wt));
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag < 1) fail("invalid tag value: 0");
  }

  // Steps over the value of an unknown field whose key has been read. Varints and groups move the
  // cursor themselves and leave `len` at 0; the other types share the bounds check at the end.
  void skip(std::uint32_t wt, std::uint32_t tag, int depth) {
    if (depth <= 0) fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
      case kVarint: varint(); break;
      case kFixed32: len = 4; break;
      case kFixed64: len = 8; break;
      case kLen: len = varint(); break;
      case kStartGroup:
        // A group has no length, so its fields are skipped one by one until an end key, which must
        // carry the number that opened the group.
        for (;;) {
          std::uint32_t itag, iwt;
          key(itag, iwt);
          if (iwt == kEndGroup) {
            if (itag != tag) fail("unexpected end group tag");
            break;
          }
          skip(iwt, itag, depth - 1);
        }
        break;
      default: fail("unexpected end group tag");
    }
    if (len > remaining()) fail("buffer underflow");
    p_ += len;
  }

  // Fields until `limit`; the caller checks that the last field ended exactly there.
  void merge(Message& m, const unsigned char* limit, int depth) {
    const auto& d = m.desc();
    while (p_ < limit) {
      std::uint32_t tag, wt;
      key(tag, wt);
      const FieldDesc* f = d.by_number(tag);
      if (!f) {
        // Unknown fields are dropped, so encoding the decoded message again does not reproduce
        // them.
        skip(wt, tag, depth);
        continue;
      }
      try {
        field(m, static_cast<std::size_t>(f - d.fields.data()), *f, wt, depth);
      } catch (Failure& e) {
        // Each enclosing merge adds its own pair on the way out. An entry adds none, so the error
        // names the map field of the parent instead.
        if (!d.map_entry) e.error.stack.emplace_back(d.name, f->name);
        throw;
      }
    }
  }

 private:
  void nested(Message& child, std::uint32_t wt, int depth) {
    check_wire(kLen, wt);
    // Checked before descending: the top level starts with kRecursionLimit, so the 100th nested
    // message is entered with 1 left and the 101st fails.
    if (depth <= 0) fail("recursion limit reached");
    auto limit = delimited();
    merge(child, limit, depth - 1);
    if (p_ != limit) fail("delimited length exceeded");
  }

  std::uint64_t scalar(FieldType t, std::uint32_t wt) {
    switch (t) {
      case FieldType::Float: check_wire(kFixed32, wt); return fixed(4);
      case FieldType::Double: check_wire(kFixed64, wt); return fixed(8);
      // Narrowed after reading, so an oversized varint in a 32-bit field is cut down rather than
      // rejected.
      default: check_wire(kVarint, wt); return narrow(t, varint());
    }
  }

  std::string text(FieldType t, std::uint32_t wt) {
    check_wire(kLen, wt);
    auto s = bytes();
    // The check applies to String; Bytes fields accept any content.
    if (t == FieldType::String && !is_valid_utf8(s)) fail("invalid string value: data is not UTF-8 encoded");
    return std::string(s);
  }

  void field(Message& m, std::size_t i, const FieldDesc& f, std::uint32_t wt, int depth) {
    auto& s = m.slot(i);
    if (f.type == FieldType::Message) {
      if (f.repeated) {
        // Parsed on its own and then moved in, one element per occurrence. Map entries take this
        // path too, so two entries with the same key are both kept.
        Message child(*f.message);
        nested(child, wt, depth);
        s.msgs.push_back(std::move(child));
      } else {
        // A second occurrence of a singular message merges into the first one, while scalars and
        // strings are replaced by the last value.
        if (s.msgs.empty()) s.msgs.emplace_back(*f.message);
        s.present = true;
        nested(s.msgs.front(), wt, depth);
      }
      return;
    }
    if (f.type == FieldType::String || f.type == FieldType::Bytes) {
      if (f.repeated) {
        s.texts.push_back(text(f.type, wt));
      } else {
        s.text = text(f.type, wt);
        s.present = true;
      }
      return;
    }
    if (f.repeated) {
      // Both forms are accepted and append to the same list: a packed block, or one element under
      // its own key.
      if (wt == kLen) {
        auto limit = delimited();
        while (p_ < limit) s.nums.push_back(scalar(f.type, wire_of(f.type)));
        if (p_ != limit) fail("delimited length exceeded");
      } else {
        s.nums.push_back(scalar(f.type, wt));
      }
      return;
    }
    s.bits = scalar(f.type, wt);
    // Set even when the value read is 0, which is how a written default differs from an absent
    // field.
    s.present = true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

Result<Message, DecodeError> decode(const MessageDesc& desc, std::string_view bytes) {
  Message m(desc);
  Reader r(bytes);
  try {
    // The limit here is the end of the input, which no read can pass, so the position needs no
    // check afterwards as it does in nested().
    r.merge(m, r.pos() + r.remaining(), kRecursionLimit);
  } catch (Failure& f) {
    // The partly filled message is discarded; the caller gets the error alone.
    return Err{std::move(f.error)};
  }
  return m;
}

}  // namespace ostrivel::grpc::pb
