/*
 * Builds, writes and reads the JSON signalling message, and draws a few facts from an HTTP
 * request: the device from its user agent, the room id from its path and the room type from its
 * query. A message stamped by make goes out through to_json; incoming text passes through parse,
 * which checks size and shape before filling the same struct and hands back an error text
 * otherwise. The functions share no state and need no order of calls.
 */
#include "room/signal.hpp"

#include <ctime>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include "sdk/http/json_reader.hpp"

namespace ostrivel::room {
namespace {

using json = nlohmann::json;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

SignalMessage SignalMessage::make(std::string type, std::string room_id, std::optional<std::string> user_id,
                                  std::optional<json> payload) {
  SignalMessage m;
  m.type = std::move(type);
  m.room_id = std::move(room_id);
  m.user_id = std::move(user_id);
  // A JSON null counts as no payload here and in parse alike, so to_json leaves the member out
  // instead of writing null.
  if (payload && !payload->is_null()) m.payload = std::move(payload);
  m.timestamp = rfc3339_utc(std::chrono::system_clock::now());
  return m;
}

std::string SignalMessage::to_json() const {
  // Written by hand to keep the member order; objects inside the payload come out sorted.
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  // Text that is not valid UTF-8 gets replacement characters; the default handler of dump would
  // throw. The other dumps below do the same.
  out += json(type).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"room_id\":";
  out += json(room_id).dump(-1, ' ', false, json::error_handler_t::replace);
  if (user_id) {
    out += ",\"user_id\":";
    out += json(*user_id).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (payload) {
    out += ",\"payload\":";
    out += payload->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += ",\"timestamp\":";
  out += json(timestamp).dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

Result<SignalMessage, std::string> SignalMessage::parse(std::string_view text) {
  // The house reader: the payload is copied and walked recursively afterwards, so its depth is
  // bounded before anything is built; a member of the envelope named twice is refused.
  sdk::http::JsonReadOptions options;
  options.max_bytes = kMaxSignalMessageBytes;
  options.duplicates = sdk::http::DuplicateKeys::TopLevel;
  auto read = sdk::http::read_json(text, options);
  if (!read) {
    const auto& e = read.error();
    // Only syntax errors are reworded with their position in the text; the reader's other refusals
    // pass on unchanged.
    if (e.kind == sdk::http::JsonReadError::Kind::Syntax)
      return Err{fmt::format("expected value or trailing characters at {}", sdk::http::json_position(text, e.offset))};
    return Err{e.text};
  }
  json j = std::move(read).value();
  SignalMessage m;
  // The type is checked first because get<std::string> throws on any other JSON type.
  auto text_field = [](const json& v, const char* name) -> Result<std::string, std::string> {
    if (!v.is_string()) return Err{fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), name)};
    return v.get<std::string>();
  };
  // The array form goes by position: type, room_id, user_id, payload, timestamp. The user_id and
  // payload may be null but must hold their places, so four elements are refused even without a
  // payload.
  if (j.is_array()) {
    if (j.size() < 5)
      return Err{fmt::format("invalid length {}, expected struct SignalMessage with 5 elements", j.size())};
    if (j.size() > 5) return Err{fmt::format("invalid length {}, expected 5 elements in sequence", j.size())};
    auto t = text_field(j[0], "type");
    if (!t) return Err{t.error()};
    auto r = text_field(j[1], "room_id");
    if (!r) return Err{r.error()};
    if (!j[2].is_null() && !j[2].is_string()) return Err{std::string("invalid type for `user_id`, expected a string")};
    auto ts = text_field(j[4], "timestamp");
    if (!ts) return Err{ts.error()};
    m.type = t.value();
    m.room_id = r.value();
    if (j[2].is_string()) m.user_id = j[2].get<std::string>();
    if (!j[3].is_null()) m.payload = j[3];
    m.timestamp = ts.value();
    return m;
  }
  if (!j.is_object()) return Err{fmt::format("invalid type: {}, expected struct SignalMessage", j.type_name())};
  // All three must be present and strings before any is read: operator[] below would insert a null
  // for a missing name, and get would then throw.
  for (const char* name : {"type", "room_id", "timestamp"}) {
    auto it = j.find(name);
    if (it == j.end()) return Err{fmt::format("missing field `{}`", name)};
    auto v = text_field(*it, name);
    if (!v) return Err{v.error()};
  }
  m.type = j["type"].get<std::string>();
  m.room_id = j["room_id"].get<std::string>();
  m.timestamp = j["timestamp"].get<std::string>();
  if (auto it = j.find("user_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Err{std::string("invalid type for `user_id`, expected a string")};
    m.user_id = it->get<std::string>();
  }
  // A payload may be of any JSON type. Members with other names are ignored.
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) m.payload = *it;
  return m;
}

// The order of the tests matters, since browsers also carry each other's tokens: Edge sends
// "Chrome/" and "Safari/" too, and Chrome sends "Safari/". Likewise "Windows NT 10" comes before
// the plain "Windows NT", and "Android" before "Linux", which Android agents also contain.
ClientDeviceInfo parse_user_agent(std::string_view ua) {
  ClientDeviceInfo d;
  if (contains(ua, "Edg/")) d.device_name = "Edge";
  else if (contains(ua, "OPR/") || contains(ua, "Opera/")) d.device_name = "Opera";
  else if (contains(ua, "Chrome/")) d.device_name = "Chrome";
  else if (contains(ua, "Safari/")) d.device_name = "Safari";
  else if (contains(ua, "Firefox/")) d.device_name = "Firefox";
  else d.device_name = "Other";

  if (contains(ua, "Windows NT 10")) d.os_version = "Windows 10";
  else if (contains(ua, "Windows NT")) d.os_version = "Windows";
  else if (contains(ua, "Mac OS X")) {
    auto at = ua.find("Mac OS X ");
    if (at == std::string_view::npos) {
      d.os_version = "macOS";
    } else {
      // Nine is the length of "Mac OS X ". From "Mac OS X 10_15_7)" this takes "10_15_7" and
      // yields "macOS 10.15.7"; without a ';' or ')' the rest of the text is taken.
      auto rest = ua.substr(at + 9);
      auto end = rest.find_first_of(";)");
      std::string v(rest.substr(0, end));
      for (auto& c : v)
        if (c == '_') c = '.';
      d.os_version = "macOS " + v;
    }
  } else if (contains(ua, "Android")) d.os_version = "Android";
  else if (contains(ua, "iPhone") || contains(ua, "iPad")) d.os_version = "iOS";
  else if (contains(ua, "Linux")) d.os_version = "Linux";
  else d.os_version = "Unknown OS";
  return d;
}

ClientDeviceInfo device_info_from_headers(const std::unordered_map<std::string, std::string>& headers) {
  auto it = headers.find("user-agent");
  // The map compares keys by exact case, so both spellings are tried, lower case first.
  if (it == headers.end()) it = headers.find("User-Agent");
  if (it == headers.end() || it->second.empty()) return ClientDeviceInfo{};
  return parse_user_agent(it->second);
}

// Only leading slashes are dropped: "//lobby/a" gives "lobby/a", and "/" or an empty path gives
// "default". Nothing is percent-decoded.
std::string room_id_from_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string("default") : std::string(path);
}

RoomType parse_room_type(std::string_view query) {
  // The raw pass: the first "type" piece, taken as it stands.
  std::string_view rest = query;
  while (true) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    auto key = piece.substr(0, eq);
    if (key == "type") {
      auto t = room_type_from_text(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      // Basic does not settle it: the value may still be escaped, so the decoded pass reads it
      // again. Later "type" pieces are not tried in this pass.
      if (t != RoomType::Basic) return t;
      break;
    }
    if (amp == std::string_view::npos) break;
    // For "a=1&type=x" the first round drops "a=1&" and the second finds the key.
    rest.remove_prefix(amp + 1);
  }
  // The decoded pass, as a form: percent escapes decoded and "+" read as a blank; a query that is
  // no valid query gives the basic type.
  const boost::urls::string_view text(query.data(), query.size());
  // The check must come first, because params_view throws on a string that is no valid query.
  if (!boost::urls::parse_query(text)) return RoomType::Basic;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (auto p : boost::urls::params_view(text, form)) {
    // Keys are compared decoded, so "ty%70e" matches here though the raw pass skips it. The first
    // match decides, and one without "=" is read as empty text.
    if (p.key != "type") continue;
    const std::string value = p.has_value ? std::string(p.value) : std::string();
    return room_type_from_text(value);
  }
  return RoomType::Basic;
}

}  // namespace ostrivel::room
