#include "room/signal.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ostrivel::room {
namespace {

using json = nlohmann::json;

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.push_back('%');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

SignalMessage SignalMessage::make(std::string type, std::string room_id, std::optional<std::string> user_id,
                                  std::optional<json> payload) {
  SignalMessage m;
  m.type = std::move(type);
  m.room_id = std::move(room_id);
  m.user_id = std::move(user_id);
  if (payload && !payload->is_null()) m.payload = std::move(payload);
  m.timestamp = rfc3339_utc(std::chrono::system_clock::now());
  return m;
}

std::string SignalMessage::to_json() const {
  // Written by hand to keep the member order; objects inside the payload come out sorted.
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  out += json(type).dump();
  out += ",\"room_id\":";
  out += json(room_id).dump();
  if (user_id) {
    out += ",\"user_id\":";
    out += json(*user_id).dump();
  }
  if (payload) {
    out += ",\"payload\":";
    out += payload->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += ",\"timestamp\":";
  out += json(timestamp).dump();
  out += '}';
  return out;
}

Result<SignalMessage, std::string> SignalMessage::parse(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Err{std::string("expected value or trailing characters")};
  SignalMessage m;
  auto text_field = [](const json& v, const char* name) -> Result<std::string, std::string> {
    if (!v.is_string()) return Err{fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), name)};
    return v.get<std::string>();
  };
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
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) m.payload = *it;
  return m;
}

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
  if (it == headers.end()) it = headers.find("User-Agent");
  if (it == headers.end() || it->second.empty()) return ClientDeviceInfo{};
  return parse_user_agent(it->second);
}

std::string room_id_from_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string("default") : std::string(path);
}

RoomType parse_room_type(std::string_view query) {
  std::string_view rest = query;
  while (true) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    auto key = piece.substr(0, eq);
    if (key == "type") {
      auto t = room_type_from_text(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      if (t != RoomType::Basic) return t;
      break;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  rest = query;
  while (true) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto key = form_decode(piece.substr(0, eq));
      if (key && *key == "type") {
        auto val = eq == std::string_view::npos ? std::optional<std::string>("") : form_decode(piece.substr(eq + 1));
        return val ? room_type_from_text(*val) : RoomType::Basic;
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return RoomType::Basic;
}

}  // namespace ostrivel::room
