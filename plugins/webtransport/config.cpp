/*
 * Turns a JSON value into a WebTransportConfig and back. Two tables pair a key with a reader that
 * checks one value and stores it, returning an empty string on success or the text of what was
 * expected. read_webtransport_config starts from the default configuration, walks the tables and
 * stops at the first refusal, which it words with kind_of. A key that is absent keeps its default,
 * and a key in neither table is ignored.
 */
#include "webtransport/config.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/time/bounds.hpp"

namespace plugin_webtransport {
namespace {

using json = nlohmann::json;

std::string kind_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  // Floats are tested first because is_number is true for them as well: 1.5 would otherwise be
  // reported as an integer.
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "a sequence";
  return "a map";
}

// Empty on success, else what was expected.
using FieldReader = std::function<std::string(const json&, WebTransportConfig&)>;

std::string boolean(const json& v, bool& out) {
  if (!v.is_boolean()) return "a boolean";
  out = v.get<bool>();
  return {};
}
std::string text(const json& v, std::string& out) {
  if (!v.is_string()) return "a string";
  out = v.get<std::string>();
  return {};
}
// `max` must fit in U, or the casts below would cut the value; the default is U's own limit. A
// float is refused even when whole, such as 3.0, and `out` is written only on success.
template <typename U>
std::string unsigned_int(const json& v, U& out, const char* what, std::uint64_t max = std::numeric_limits<U>::max()) {
  if (!v.is_number_integer()) return what;
  // Unsigned values are read as such, since one above 2^63-1 would turn negative through int64_t.
  // The signed path below refuses -1 before its cast could make it a huge number.
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return what;
    out = static_cast<U>(x);
    return {};
  }
  if (v.get<std::int64_t>() < 0) return what;
  auto x = static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (x > max) return what;
  out = static_cast<U>(x);
  return {};
}

// At least 1: a bound of 0 would refuse every connection or close each at once.
std::string positive(const json& v, std::uint32_t& out, const char* what, std::uint64_t max) {
  // Read into a local so that a refused 0 leaves `out` as it was. With a max of 3600, 3601 fails
  // inside unsigned_int, while 0 passes there and is refused here.
  std::uint32_t x = 0;
  if (auto e = unsigned_int(v, x, what, max); !e.empty()) return e;
  if (x == 0) return what;
  out = x;
  return {};
}

struct Field {
  const char* key;
  FieldReader read;
};

// The order is part of the format: the array form matches elements to entries by index, from 0 for
// `enable` to 8 for `idle_timeout`. Inserting or moving an entry changes the meaning of existing
// arrays.
const std::array<Field, 9>& fields() {
  static const std::array<Field, 9> f{{
      {"enable", [](const json& v, WebTransportConfig& c) { return boolean(v, c.enable); }},
      {"listen_addr", [](const json& v, WebTransportConfig& c) { return text(v, c.listen_addr); }},
      {"cert_file", [](const json& v, WebTransportConfig& c) { return text(v, c.cert_file); }},
      {"key_file", [](const json& v, WebTransportConfig& c) { return text(v, c.key_file); }},
      {"allowed_origins",
       [](const json& v, WebTransportConfig& c) -> std::string {
         if (!v.is_array()) return "a sequence of strings";
         // Collected aside, so one element that is not a string leaves the configured list whole.
         // On success the list is replaced, not extended.
         std::vector<std::string> out;
         for (const auto& e : v) {
           if (!e.is_string()) return "a sequence of strings";
           out.push_back(e.get<std::string>());
         }
         c.allowed_origins = std::move(out);
         return {};
       }},
      {"max_streams",
       [](const json& v, WebTransportConfig& c) {
         return unsigned_int(v, c.max_streams, "an integer from 0 to 4294967295");
       }},
      {"enable_datagrams", [](const json& v, WebTransportConfig& c) { return boolean(v, c.enable_datagrams); }},
      {"max_datagram_size",
       [](const json& v, WebTransportConfig& c) {
         return unsigned_int(v, c.max_datagram_size, "a non-negative 64-bit integer");
       }},
      {"idle_timeout",
       [](const json& v, WebTransportConfig& c) {
         return unsigned_int(v, c.idle_timeout, "an integer from 0 to 315360000", ostrivel::base::kMaxDurationSecs);
       }},
  }};
  return f;
}

// Named keys only: the array form keeps its nine places.
const std::array<Field, 3>& bounds() {
  static const std::array<Field, 3> f{{
      {"max_connections",
       [](const json& v, WebTransportConfig& c) {
         return positive(v, c.max_connections, "an integer from 1 to 1000000", 1000000);
       }},
      {"max_connections_per_address",
       [](const json& v, WebTransportConfig& c) {
         return positive(v, c.max_connections_per_address, "an integer from 1 to 1000000", 1000000);
       }},
      {"session_timeout",
       [](const json& v, WebTransportConfig& c) {
         return positive(v, c.session_timeout, "an integer from 1 to 3600", 3600);
       }},
  }};
  return f;
}

}  // namespace

// The keys must match those in the two tables for the output to be readable again. The schema also
// looks up its defaults here by key, and its at() throws if one is missing.
json WebTransportConfig::to_json() const {
  return json{{"enable", enable},
              {"listen_addr", listen_addr},
              {"cert_file", cert_file},
              {"key_file", key_file},
              {"allowed_origins", allowed_origins},
              {"max_streams", max_streams},
              {"enable_datagrams", enable_datagrams},
              {"max_datagram_size", max_datagram_size},
              {"idle_timeout", idle_timeout},
              {"max_connections", max_connections},
              {"max_connections_per_address", max_connections_per_address},
              {"session_timeout", session_timeout}};
}

// An array may be shorter than the table: [true] sets `enable` and leaves the rest at their
// defaults. Values out of range are worded like wrong types: a `session_timeout` of 0 gives
// "`session_timeout`: invalid type: integer `0`, expected an integer from 1 to 3600".
ostrivel::Result<WebTransportConfig, std::string> read_webtransport_config(const json& j) {
  WebTransportConfig c;
  const auto& fs = fields();
  auto wrong = [](const std::string& where, const json& v, const std::string& expected) {
    return ostrivel::Err(fmt::format("{}: invalid type: {}, expected {}", where, kind_of(v), expected));
  };
  if (j.is_array()) {
    if (j.size() > fs.size())
      return ostrivel::Err(fmt::format("invalid length {}, expected at most {} elements", j.size(), fs.size()));
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto e = fs[i].read(j[i], c); !e.empty())
        return wrong(fmt::format("element {} (`{}`)", i, fs[i].key), j[i], e);
    }
    return c;
  }
  if (!j.is_object()) return ostrivel::Err(fmt::format("invalid type: {}, expected a map", kind_of(j)));
  // The arrays differ in size and so in type, hence the plain pointers, with the length chosen
  // again by comparing them. A third table would need its own case there.
  for (const auto* group : {fs.data(), bounds().data()}) {
    const std::size_t n = group == fs.data() ? fs.size() : bounds().size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = group[i];
      auto it = j.find(f.key);
      // Only an absent key is skipped; an explicit null is found and goes to the reader, which
      // refuses it.
      if (it == j.end()) continue;
      if (auto e = f.read(*it, c); !e.empty()) return wrong(fmt::format("`{}`", f.key), *it, e);
    }
  }
  return c;
}

}  // namespace plugin_webtransport
