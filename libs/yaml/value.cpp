/*
 * Holds a YAML document as a tree of values, reads it from text, writes it back and merges one
 * tree over another. Reading runs libyaml's events through a stack of open containers: each
 * finished value goes to the container above it, or becomes the root. Plain text is given a type
 * by one set of rules, which the writer consults again to decide when a string needs quotes to
 * stay a string. Duplicate detection and merging share one text form of scalar keys, which has to
 * agree with the equality operator. Merging copies the base once, then changes that copy in place.
 */
#include "yaml/value.hpp"
#include "yaml/merge.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace ostrivel::yaml {

// ---------------------------------------------------------------- Value

Value::Value() = default;
// Copies are deep, since both vectors hold their elements by value. A move carries kind_ over but
// empties the vectors, so a moved-from tagged value still says Tagged with no inner value to look
// at; assign to it before reading it again.
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

// Non-negative input goes through uinteger so that each number has one representation, which
// operator== depends on. For -1, i_ is -1 and u_ holds the same bits, 18446744073709551615; neg_
// alone tells it from that large unsigned number.
Value Value::integer(std::int64_t i) {
  if (i >= 0) return uinteger(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Int;
  v.neg_ = true;
  v.i_ = i;
  v.u_ = static_cast<std::uint64_t>(i);
  return v;
}

Value Value::uinteger(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Int;
  v.u_ = u;
  // Above the signed maximum this wraps: 18446744073709551615 gives -1 here and from as_int, so
  // non-negative numbers are to be read with as_uint.
  v.i_ = static_cast<std::int64_t>(u);
  return v;
}

Value Value::real(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::sequence(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

Value Value::mapping() {
  Value v;
  v.kind_ = Kind::Mapping;
  return v;
}

Value Value::mapping(std::vector<MapEntry> entries) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.map_ = std::move(entries);
  return v;
}

// A tag shares storage with other kinds: its text lies in s_ and the wrapped value is the single
// element of items_. inner() and untagged() call front() without a check, so a Tagged value must
// keep exactly one item.
Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.kind_ = Kind::Tagged;
  v.s_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

// neg_ picks the field to convert, because u_ of a negative number would come out near 1.8e19.
double Value::as_float() const {
  if (kind_ == Kind::Int) return neg_ ? static_cast<double>(i_) : static_cast<double>(u_);
  return d_;
}

const std::vector<MapEntry>& Value::entries() const { return map_; }
std::vector<MapEntry>& Value::entries() { return map_; }

const Value& Value::untagged() const {
  const Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->items_.front();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->items_.front();
  return *v;
}

// A linear scan that compares string keys only. A tagged mapping is not looked through and gives
// null; call untagged() first if tags may occur. The pointer refers into map_, so appending an
// entry can invalidate it.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (const auto& e : map_)
    if (e.key.kind_ == Kind::String && e.key.s_ == key) return &e.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  if (kind_ != Kind::Mapping) return nullptr;
  for (auto& e : map_)
    if (e.key.kind_ == Kind::String && e.key.s_ == key) return &e.value;
  return nullptr;
}

// A tagged mapping counts as a non-mapping here, so its tag and entries are discarded before the
// key is set.
void Value::set(std::string_view key, Value v) {
  if (kind_ != Kind::Mapping) *this = mapping();
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  map_.push_back(MapEntry{string(std::string(key)), std::move(v)});
}

// Appends without looking for an equal key, so a mapping built this way can hold a key twice.
void Value::push_back(Value key, Value v) {
  if (kind_ != Kind::Mapping) *this = mapping();
  map_.push_back(MapEntry{std::move(key), std::move(v)});
}

// Kinds must match first, so integer 1 and float 1.0 differ. Sequences and mappings compare
// element by element in order: two mappings with the same entries in another order are unequal. A
// NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b_ == b.b_;
    case Kind::Int: return a.neg_ == b.neg_ && a.u_ == b.u_;
    case Kind::Float: return a.d_ == b.d_;
    case Kind::String: return a.s_ == b.s_;
    case Kind::Sequence: return a.items_ == b.items_;
    case Kind::Mapping: return a.map_ == b.map_;
    case Kind::Tagged: return a.s_ == b.s_ && a.items_ == b.items_;
  }
  return false;
}

// ---------------------------------------------------------------- numbers

std::string format_shortest(double d) {
  // These spellings are not YAML's; the emitter handles NaN and infinities itself before it calls
  // this function.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest doubles need 309 digits, and 5e-324 needs 326
  // characters, a "0." followed by 324 decimals. to_chars writes no terminator, so the length
  // comes from r.ptr.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

// Checked before from_chars, which stops at the first character it cannot use and would read
// "12abc" as 12. The empty case rejects a lone sign, whose body is empty once the sign is removed.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 10   ? (c >= '0' && c <= '9')
              : base == 8  ? (c >= '0' && c <= '7')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Accepts signed decimals and unsigned 0o and 0x forms: "0o17" is 15, "0x1F" is 31 and "007" is
// decimal 7. "-0x10" takes the decimal branch, fails on the x and ends up as a string.
std::optional<Value> resolve_int(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x')) {
    base = body[1] == 'o' ? 8 : 16;
    body.remove_prefix(2);
    if (!all_digits(body, base)) return std::nullopt;
  } else {
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (!all_digits(body, 10)) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (r.ec == std::errc()) {
    // "-0" becomes the ordinary unsigned zero, so it equals "0".
    if (!neg || u == 0) return Value::uinteger(u);
    // The magnitude may be one above the signed maximum, which admits -9223372036854775808.
    // Unsigned 0 - u wraps to the bit pattern of the negative number: for u = 5 it is 2^64 - 5,
    // which casts to -5.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Value::integer(static_cast<std::int64_t>(0 - u));
  }
  // Out of the 64-bit ranges: read as a float.
  if (base != 10) return std::nullopt;
  // Decimals get here when they do not fit: 18446744073709551616 turns into a float near 1.8e19.
  // An oversized hex or octal number has already been turned away and stays a string, as
  // resolve_float does not accept its prefix either.
  double d = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is cut off.
  std::string tmp(s[0] == '+' ? s.substr(1) : s);
  auto rf = std::from_chars(tmp.data(), tmp.data() + tmp.size(), d);
  if (rf.ec == std::errc() || rf.ec == std::errc::result_out_of_range) return Value::real(d);
  return std::nullopt;
}

// Checks the whole text against the grammar by hand, then converts. "1.", ".5" and "1e3" pass;
// ".", "1e" and "1.2.3" do not and stay strings.
std::optional<Value> resolve_float(std::string_view s) {
  std::string_view b = s;
  bool neg = false;
  if (!b.empty() && (b[0] == '-' || b[0] == '+')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  if (b == ".inf" || b == ".Inf" || b == ".INF")
    return Value::real(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with the sign still attached, so "-.nan" is a string while "-.inf" is a float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::real(std::numeric_limits<double>::quiet_NaN());
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then optional exponent
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++int_digits;
  bool dot = false;
  if (i < b.size() && b[i] == '.') {
    dot = true;
    ++i;
    while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++frac_digits;
  }
  // Without a digit on either side of the point there is no number, which rejects ".", "-" and
  // "e5".
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != b.size()) return std::nullopt;
  std::string tmp(b);
  if (!tmp.empty() && tmp[0] == '.') tmp.insert(tmp.begin(), '0');
  double d = 0;
  auto r = std::from_chars(tmp.data(), tmp.data() + tmp.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  // The sign is applied after conversion, so "-0.0" keeps its negative zero.
  return Value::real(neg ? -d : d);
}

// Empty text counts as null, so a key written with nothing after its colon gets a null value.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Resolution of a plain scalar by the core schema.
Value resolve_plain(std::string_view s) {
  if (is_null_text(s)) return Value::null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  // Integers are tried before floats because the float grammar also matches "12", which would then
  // become 12.0.
  if (auto i = resolve_int(s)) return *i;
  if (auto f = resolve_float(s)) return *f;
  return Value::string(std::string(s));
}

// ---------------------------------------------------------------- parser

std::string mark_text(const yaml_mark_t& m) {
  // libyaml counts lines and columns from zero; people count from one.
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

std::string parser_error(const yaml_parser_t& p) {
  std::string msg = p.problem ? p.problem : "unknown YAML error";
  msg += mark_text(p.problem_mark);
  if (p.context) {
    msg += ", ";
    msg += p.context;
    msg += mark_text(p.context_mark);
  }
  return msg;
}

// A configuration document is small: these bounds refuse documents built to exhaust memory
// (aliases that expand exponentially) or the stack (deep nesting, which every recursive walk of
// the tree, such as copying, comparing and writing, would follow).
constexpr std::size_t kMaxNodes = 100000;
constexpr std::size_t kMaxDepth = 128;

// One container that has been opened but not closed. For a mapping, children arrive as key, value,
// key, value; have_key says which of the two comes next, and pending_key holds the key until its
// value arrives.
struct Frame {
  Value node;        // Sequence or Mapping (before tagging)
  // For [1, [2, 3]] this ends at 5: one for the outer list, one for the 1 and three for the inner
  // list. It is saved with an anchor so that an alias can be charged its full size.
  std::size_t nodes = 1;  // this node and all below it, aliases expanded
  std::string tag;   // non-core tag to wrap with, if any
  std::string anchor;
  bool have_key = false;
  Value pending_key;
  // Keys seen so far, for the duplicate check without a scan per key: scalar keys by their text,
  // the rare other keys by position.
  std::unordered_set<std::string> scalar_keys;
  std::vector<std::size_t> other_keys;
  yaml_mark_t key_mark{};
};

// An empty result means the finished container is not wrapped in a Tagged value.
std::string user_tag(const yaml_char_t* tag) {
  if (!tag) return {};
  std::string t(reinterpret_cast<const char*>(tag));
  if (t == "!") return {};
  if (t.rfind(kTagPrefix, 0) == 0) return {};  // a core tag: resolved, not kept
  return t;
}

// Equal scalar keys (as operator== sees them) have equal texts here; floats and containers have none.
std::optional<std::string> scalar_key_text(const Value& k) {
  // The leading letter keeps kinds apart: integer 1 is "u1", string "1" is "s1" and -1 is "i-1".
  // Floats have no text because their equality does not follow spelling: 0.0 equals -0.0, and NaN
  // equals nothing. Any change to operator== for scalars must be matched here.
  switch (k.kind()) {
    case Kind::Null: return std::string("n");
    case Kind::Bool: return std::string(k.as_bool() ? "b1" : "b0");
    case Kind::Int: return k.is_negative_int() ? "i" + std::to_string(k.as_int()) : "u" + std::to_string(k.as_uint());
    case Kind::String: return "s" + k.as_string();
    default: return std::nullopt;
  }
}

// Gives the end of a "duplicate entry" message. Tags are looked through, so a tagged string key
// still shows its text.
std::string key_display(const Value& k) {
  const Value& u = k.untagged();
  if (u.is_string()) return "with key \"" + u.as_string() + "\"";
  return "in mapping";
}

// Turns events into a tree without recursion: a start event pushes a Frame, an end event pops it
// and passes the finished node to add. The stack and node count are never reset, so one Builder
// serves one parse.
class Builder {
 public:
  Result<Value, ParseError> run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Err{ParseError{"cannot initialise the YAML reader"}};
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    // libyaml reads from this buffer as it goes, so the text must stay alive until the loop ends.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int documents = 0;
    std::optional<Value> root;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) return Err{ParseError{parser_error(parser)}};
      // Frees the event at the end of each round, which is why tags, anchors and text are copied
      // into strings before they are kept.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> evg(&ev, yaml_event_delete);
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          // A stream without a document never sets root and reads as null.
          return root ? std::move(*root) : Value::null();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return Err{ParseError{"deserializing from YAML containing more than one document is not supported"}};
          anchors_.clear();
          break;
        case YAML_SCALAR_EVENT: {
          if (auto e = count(1, ev.start_mark)) return Err{*e};
          auto v = scalar(ev);
          if (!v) return Err{std::move(v).error()};
          // Stored before add takes the value away. Anchoring the same name again replaces the
          // earlier value for later aliases.
          if (ev.data.scalar.anchor)
            anchors_[reinterpret_cast<const char*>(ev.data.scalar.anchor)] = Anchored{v.value(), 1};
          if (auto e = add(std::move(v).value(), 1, ev.start_mark, root)) return Err{*e};
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
          auto it = anchors_.find(name);
          // A container's anchor is stored when the container closes, so an alias to it from
          // inside its own body finds nothing, or an earlier anchor of that name. A value can
          // therefore never contain itself.
          if (it == anchors_.end()) return Err{ParseError{"unknown anchor" + mark_text(ev.start_mark)}};
          // Counted before the copy is made, so an expansion past the bound allocates nothing.
          if (auto e = count(it->second.nodes, ev.start_mark)) return Err{*e};
          if (auto e = add(it->second.value, it->second.nodes, ev.start_mark, root)) return Err{*e};
          break;
        }
        case YAML_SEQUENCE_START_EVENT: {
          // open counts the container itself, matching the 1 that Frame::nodes starts with, so the
          // end event has nothing more to count.
          if (auto e = open(ev.start_mark)) return Err{*e};
          Frame f;
          f.node = Value::sequence();
          f.tag = user_tag(ev.data.sequence_start.tag);
          if (ev.data.sequence_start.anchor) f.anchor = reinterpret_cast<const char*>(ev.data.sequence_start.anchor);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_MAPPING_START_EVENT: {
          if (auto e = open(ev.start_mark)) return Err{*e};
          Frame f;
          f.node = Value::mapping();
          f.tag = user_tag(ev.data.mapping_start.tag);
          if (ev.data.mapping_start.anchor) f.anchor = reinterpret_cast<const char*>(ev.data.mapping_start.anchor);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          // The tag is put on at the end because add needs the bare sequence or mapping in the
          // frame while children arrive.
          Value v = f.tag.empty() ? std::move(f.node) : Value::tagged(f.tag, std::move(f.node));
          if (!f.anchor.empty()) anchors_[f.anchor] = Anchored{v, f.nodes};
          if (auto e = add(std::move(v), f.nodes, ev.start_mark, root)) return Err{*e};
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // Untagged quoted text is a string, so "12" in quotes is not a number. A core tag is checked
  // against what the text resolves to, quoted or not: !!int on "12" gives 12, on "x" an error.
  // Other tags are kept around the value.
  Result<Value, ParseError> scalar(const yaml_event_t& ev) {
    std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    const char* raw_tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
    bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (!raw_tag) return plain ? resolve_plain(text) : Value::string(std::string(text));
    std::string tag(raw_tag);
    if (tag == "!") return Value::string(std::string(text));
    if (tag.rfind(kTagPrefix, 0) == 0) {
      std::string core = tag.substr(std::strlen(kTagPrefix));
      Value r = resolve_plain(text);
      if (core == "str") return Value::string(std::string(text));
      if (core == "null" && r.is_null()) return r;
      if (core == "bool" && r.is_bool()) return r;
      if (core == "int" && r.is_int()) return r;
      // An integer under !!float is widened, so !!float 3 becomes 3.0 rather than an error.
      if (core == "float" && r.is_number()) return r.is_float() ? r : Value::real(r.as_float());
      if (core == "null" || core == "bool" || core == "int" || core == "float")
        return Err{ParseError{"invalid value for tag !!" + core + mark_text(ev.start_mark)}};
      return Value::tagged(tag, plain ? r : Value::string(std::string(text)));
    }
    return Value::tagged(tag, plain ? resolve_plain(text) : Value::string(std::string(text)));
  }

  // The sum cannot overflow: parsing stops at the first excess, and an anchored value holds at
  // most kMaxNodes itself, so nodes_ stays within twice the bound.
  std::optional<ParseError> count(std::size_t n, const yaml_mark_t& mark) {
    nodes_ += n;
    if (nodes_ > kMaxNodes)
      return ParseError{"the document holds more than " + std::to_string(kMaxNodes) +
                        " values once aliases are expanded" + mark_text(mark)};
    return std::nullopt;
  }

  // Tested before the frame is pushed, so 128 containers can be open at once and the next one is
  // refused.
  std::optional<ParseError> open(const yaml_mark_t& mark) {
    if (stack_.size() >= kMaxDepth)
      return ParseError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels" + mark_text(mark)};
    return count(1, mark);
  }

  // Puts a finished value where it belongs: the root when nothing is open, else the next item, key
  // or value of the innermost container. Callers have already charged the nodes to the document
  // total; here they are added to the parent's own count.
  std::optional<ParseError> add(Value v, std::size_t nodes, const yaml_mark_t& mark, std::optional<Value>& root) {
    if (stack_.empty()) {
      root = std::move(v);
      return std::nullopt;
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    if (top.node.is_sequence()) {
      top.node.items().push_back(std::move(v));
      return std::nullopt;
    }
    if (!top.have_key) {
      if (auto text = scalar_key_text(v)) {
        if (!top.scalar_keys.insert(std::move(*text)).second)
          return ParseError{"duplicate entry " + key_display(v) + mark_text(mark)};
      } else {
        for (std::size_t i : top.other_keys)
          if (top.node.entries()[i].key == v) return ParseError{"duplicate entry " + key_display(v) + mark_text(mark)};
        // The entry is appended once its value arrives, and no other key can come before that, so
        // the current size is the position it will get.
        top.other_keys.push_back(top.node.entries().size());
      }
      top.pending_key = std::move(v);
      top.have_key = true;
      top.key_mark = mark;
      return std::nullopt;
    }
    top.node.entries().push_back(MapEntry{std::move(top.pending_key), std::move(v)});
    top.pending_key = Value();
    top.have_key = false;
    return std::nullopt;
  }

  // The node count is kept beside the value so that an alias can be checked against the bound
  // without walking the tree.
  struct Anchored {
    Value value;
    std::size_t nodes = 0;
  };

  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
};

// ---------------------------------------------------------------- emitter

int write_handler(void* data, unsigned char* buffer, size_t size) {
  // data is the string registered with yaml_emitter_set_output; returning 1 reports success to
  // libyaml.
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Walks a tree and feeds libyaml the matching events, with the output collected in out_. em_ holds
// a pointer to out_, so the object cannot be copied. Each instance writes one stream.
class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&em_);
    yaml_emitter_set_output(&em_, write_handler, &out_);
    yaml_emitter_set_unicode(&em_, 1);
    // A negative width turns off line folding, so long strings are not broken across lines.
    yaml_emitter_set_width(&em_, -1);
  }
  ~Emitter() { yaml_emitter_delete(&em_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string run(const Value& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    // The last argument marks the document start as implicit, which leaves out the "---" line.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(v, nullptr);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    yaml_emitter_flush(&em_);
    return out_;
  }

 private:
  // yaml_emitter_emit takes over the event's contents, so callers can initialise the same variable
  // again. After one failure no further events are passed on.
  void emit(yaml_event_t& ev) {
    if (!failed_ && !yaml_emitter_emit(&em_, &ev)) failed_ = true;
  }

  void scalar(const std::string& text, const char* tag, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // With no tag, both implicit flags must be set for libyaml to accept the scalar; with a tag,
    // clearing them makes it write the tag out.
    int implicit = tag ? 0 : 1;
    yaml_scalar_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                 reinterpret_cast<const yaml_char_t*>(text.data()), static_cast<int>(text.size()),
                                 implicit, implicit, style);
    emit(ev);
  }

  // tag is the tag to write on this node, or null. The Tagged case passes it down to the value it
  // wraps; children start again with null, so a tag never spreads to them.
  void node(const Value& v, const char* tag) {
    yaml_event_t ev;
    switch (v.kind()) {
      case Kind::Null: scalar("null", tag, YAML_PLAIN_SCALAR_STYLE); break;
      case Kind::Bool: scalar(v.as_bool() ? "true" : "false", tag, YAML_PLAIN_SCALAR_STYLE); break;
      case Kind::Int:
        scalar(v.is_negative_int() ? std::to_string(v.as_int()) : std::to_string(v.as_uint()), tag,
               YAML_PLAIN_SCALAR_STYLE);
        break;
      case Kind::Float: {
        double d = v.as_float();
        std::string t;
        if (std::isnan(d)) t = ".nan";
        else if (std::isinf(d)) t = d > 0 ? ".inf" : "-.inf";
        else {
          t = format_shortest(d);
          // format_shortest writes 3.0 as "3", which would read back as an integer; ".0" keeps it
          // a float.
          if (t.find('.') == std::string::npos) t += ".0";
        }
        scalar(t, tag, YAML_PLAIN_SCALAR_STYLE);
        break;
      }
      case Kind::String: {
        const std::string& s = v.as_string();
        // Strings such as "12", "true", "~" or the empty one would read back as another kind if
        // left plain, so they are quoted. For the rest libyaml chooses a style that suits the
        // characters.
        bool ambiguous = !resolve_plain(s).is_string();
        scalar(s, tag, ambiguous ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
        break;
      }
      case Kind::Sequence:
        yaml_sequence_start_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag), tag ? 0 : 1,
                                             YAML_ANY_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& i : v.items()) node(i, nullptr);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        break;
      case Kind::Mapping:
        yaml_mapping_start_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag), tag ? 0 : 1,
                                            YAML_ANY_MAPPING_STYLE);
        emit(ev);
        for (const auto& e : v.entries()) {
          node(e.key, nullptr);
          node(e.value, nullptr);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        break;
      case Kind::Tagged: {
        // Nested tags cannot be written; the outermost one is kept.
        node(v.inner().untagged(), v.tag().c_str());
        break;
      }
    }
  }

  yaml_emitter_t em_{};
  std::string out_;
  bool failed_ = false;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
  Builder b;
  return b.run(text);
}

std::string emit(const Value& v) {
  Emitter e;
  return e.run(v);
}

namespace {

// The entries of one mapping by key, so that a merge finds the entry an overlay key names without a
// scan of the mapping: scalar keys by their text (scalar_key_text), the rare other keys (floats,
// tagged values, containers) by position. A key that a mapping built in code holds twice is found
// at its first entry, as Value::find finds it.
class KeyIndex {
 public:
  // Stores positions rather than pointers, so it stays valid when appending makes the vector
  // reallocate. Entries must not be removed or reordered while the index is in use, and each call
  // must be given the same vector.
  explicit KeyIndex(const std::vector<MapEntry>& entries) {
    scalar_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) add(entries, i);
  }

  // The position of the entry whose key equals `key`, if any.
  std::optional<std::size_t> find(const std::vector<MapEntry>& entries, const Value& key) const {
    if (auto text = scalar_key_text(key)) {
      auto it = scalar_.find(*text);
      if (it == scalar_.end()) return std::nullopt;
      return it->second;
    }
    // Compared with operator==, so a NaN key is never found and a merge appends it as a new entry.
    for (std::size_t i : other_)
      if (entries[i].key == key) return i;
    return std::nullopt;
  }

  // Records the entry at `i` (just appended).
  void add(const std::vector<MapEntry>& entries, std::size_t i) {
    // emplace leaves an existing position alone, which is what makes the first of two equal keys
    // win.
    if (auto text = scalar_key_text(entries[i].key)) scalar_.emplace(std::move(*text), i);
    else other_.push_back(i);
  }

 private:
  std::unordered_map<std::string, std::size_t> scalar_;
  std::vector<std::size_t> other_;
};

// Lays `overlay` over `out` in place: each step costs the size of what it merges, once, however
// wide or deep the mappings are.
void merge_into(Value& out, const Value& overlay, const std::vector<const KeyPath*>& whole, std::size_t depth) {
  // The overlay wins outright unless both sides are mappings: a null or a tagged mapping in the
  // overlay replaces a whole base mapping.
  if (!out.is_mapping() || !overlay.is_mapping()) {
    out = overlay;
    return;
  }
  auto& entries = out.entries();
  KeyIndex index(entries);
  std::vector<const KeyPath*> inner;
  for (const auto& e : overlay.entries()) {
    // The whole paths that go on through this key.
    inner.clear();
    bool replace = false;
    if (!whole.empty() && e.key.is_string()) {
      for (const KeyPath* p : whole) {
        // The paths in whole have already matched their first depth keys. With the path a, b: at
        // depth 0 key "a" matches and the path goes to inner; at depth 1 key "b" is its last key,
        // so the value is replaced. If the path a is listed as well, it replaces everything below
        // "a" and inner goes unused.
        if (p->size() <= depth || (*p)[depth] != e.key.as_string()) continue;
        if (p->size() == depth + 1) replace = true;
        else inner.push_back(p);
      }
    }
    if (auto at = index.find(entries, e.key)) {
      // The entry keeps its place in the base. The reference stays valid through the recursion,
      // which changes the value but not this vector.
      Value& b = entries[*at].value;
      if (replace) b = e.value;
      else merge_into(b, e.value, inner, depth + 1);
      continue;
    }
    entries.push_back(e);
    // Indexed at once, so if the overlay repeats the key, the later entry is laid over this one
    // instead of being appended again.
    index.add(entries, entries.size() - 1);
  }
}

}  // namespace

Value deep_merge(const Value& base, const Value& overlay) {
  if (!base.is_mapping() || !overlay.is_mapping()) return overlay;
  Value out = base;
  merge_into(out, overlay, {}, 0);
  return out;
}

Value deep_merge(const Value& base, const Value& overlay, const std::vector<KeyPath>& whole) {
  if (!base.is_mapping() || !overlay.is_mapping()) return overlay;
  // Holds pointers into whole, which outlives the merge. Empty paths are dropped, as they name no
  // key.
  std::vector<const KeyPath*> paths;
  for (const auto& p : whole)
    if (!p.empty()) paths.push_back(&p);
  Value out = base;
  merge_into(out, overlay, paths, 0);
  return out;
}

}  // namespace ostrivel::yaml
