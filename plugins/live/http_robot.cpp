// Robot, directory-listing and upload routes, and the file handler of the uploads.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "live/http.hpp"
#include "sdk/http/json_reader.hpp"
#include "live/multipart.hpp"
#include "live/store.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_live {
namespace {

namespace fs = std::filesystem;
using ostrivel::sdk::LiveAuxService;
using ostrivel::sdk::PullProtocol;
using ostrivel::sdk::PullProxyConfig;
const ostrivel::Logger http_log{"plugin_live::http"};
const ostrivel::Logger robot_log{"plugin_live::robot"};

// Changes ASCII letters only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters pass through as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim_id(std::string_view s) { return std::string(trim_ws(s)); }

// Cuts the id out of a start or stop path: "/robots/r1/start" loses its prefix, then its suffix,
// and leaves "r1". Slashes left at the end go too, so "/robots/r1//start" gives the same id. The
// handlers and robot_route both use this function, so the robot that is changed is the one that is
// stored.
std::string start_stop_id(std::string_view p, std::string_view suffix) {
  while (starts(p, "/robots/")) p.remove_prefix(8);
  while (ends(p, suffix)) p.remove_suffix(suffix.size());
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return trim_id(p);
}

std::string plain_id(std::string_view id) {
  // The router hands what follows "/robots/"; further repetitions of the prefix go too.
  while (starts(id, "robots/")) id.remove_prefix(7);
  return trim_id(id);
}

}  // namespace

// A recognised proxy_type wins over the URL, in any letter case. Anything else falls through to
// the URL, whose tests are case-sensitive and run from the scheme to the path.
PullProtocol resolve_pull_protocol(const std::string& proxy_type, const std::string& url) {
  const std::string t = lower(proxy_type);
  if (t == "rtmp") return PullProtocol::Rtmp;
  if (t == "rtsp") return PullProtocol::Rtsp;
  if (t == "srt") return PullProtocol::Srt;
  if (t == "hls") return PullProtocol::Hls;
  if (t == "flv") return PullProtocol::Flv;
  if (t == "mp4") return PullProtocol::Mp4;
  if (t == "webrtc" || t == "whep") return PullProtocol::WebRtc;
  std::string_view u = url;
  if (starts(u, "rtmp://") || starts(u, "rtmps://")) return PullProtocol::Rtmp;
  if (starts(u, "rtsp://") || starts(u, "rtsps://")) return PullProtocol::Rtsp;
  if (starts(u, "srt://")) return PullProtocol::Srt;
  if (ends(u, ".m3u8") || has(u, "/hls/")) return PullProtocol::Hls;
  if (ends(u, ".flv") || has(u, "/flv/")) return PullProtocol::Flv;
  if (ends(u, ".mp4")) return PullProtocol::Mp4;
  if (starts(u, "http://") || starts(u, "https://")) return PullProtocol::Flv;
  return PullProtocol::Rtmp;
}

namespace {

// Used both to add a proxy and to update one. When adding, the id is 0 and pull_on_start is forced
// to true, whatever the robot says; an update passes on the robot's own values. Room "r1" gives
// the stream path "live/r1".
PullProxyConfig proxy_config(const Robot& r, bool adding) {
  PullProxyConfig c;
  c.name = r.name;
  c.stream_path = "live/" + r.room_id;
  c.pull_url = r.remote_url;
  c.id = adding || !r.proxy_id ? 0 : static_cast<std::uint64_t>(*r.proxy_id);
  c.pull_on_start = adding ? true : r.pull_on_start;
  c.audio = r.audio_enabled;
  c.stop_on_idle = r.stop_on_idle;
  c.protocol = resolve_pull_protocol(r.proxy_type, r.remote_url);
  return c;
}

// Reads the robot, applies the change, stamps updated_at and puts it back. A robot that has been
// deleted in the meantime is left alone, not created again.
void set_robot(Ctx& c, const std::string& id, const std::function<void(Robot&)>& change) {
  auto r = c.ext->robot_manager->get(id);
  if (!r) return;
  change(*r);
  r->updated_at = now_utc();
  c.ext->robot_manager->put(std::move(*r));
}

// Adds the robot's proxy when it has none, then starts it. The error text, or none.
std::optional<std::string> start_robot_pull(Ctx& c, const std::string& id, bool& add_failed) {
  // Tells the caller which step failed, as the returned text alone does not; it is cleared first
  // so that a start failure is not taken for an add failure.
  add_failed = false;
  auto r = c.ext->robot_manager->get(id);
  if (!r) return std::string("Robot not found");
  std::uint64_t proxy;
  if (!r->proxy_id) {
    auto added = c.pulls->add_pull_proxy(proxy_config(*r, true));
    if (!added) {
      add_failed = true;
      set_robot(c, id, [](Robot& x) { x.status = RobotStatus::Error; });
      return added.error();
    }
    proxy = added.value();
    // Saved before the start is tried, so a failed start still leaves the robot tied to its proxy.
    // The next attempt then skips the add and does not create a second proxy.
    set_robot(c, id, [proxy](Robot& x) { x.proxy_id = static_cast<std::int64_t>(proxy); });
  } else {
    proxy = static_cast<std::uint64_t>(*r->proxy_id);
  }
  auto started = c.pulls->start_pull_proxy(proxy);
  if (!started) {
    // The source URL and the error text may carry credentials, so both are masked before they
    // reach the log.
    robot_log.warn("Robot {} pull of {} failed to start: {}", id, ostrivel::sdk::mask_url_secrets(r->remote_url),
                   ostrivel::sdk::mask_text_secrets(started.error()));
    set_robot(c, id, [](Robot& x) { x.status = RobotStatus::Error; });
    return started.error();
  }
  set_robot(c, id, [](Robot& x) { x.status = RobotStatus::Running; });
  return std::nullopt;
}

// Prepares a robot for display without writing anything back. With a proxy and a pull service the
// live proxy state replaces the stored status; without either, the stored status stands.
Robot robot_view(Ctx& c, Robot r) {
  if (r.proxy_id && c.pulls) {
    using S = ostrivel::sdk::PullProxyState;
    switch (c.pulls->pull_proxy_status(static_cast<std::uint64_t>(*r.proxy_id))) {
      case S::Online: case S::Active: r.status = RobotStatus::Running; break;
      case S::Error: r.status = RobotStatus::Error; break;
      // States other than Online, Active and Error all show as Stopped.
      default: r.status = RobotStatus::Stopped; break;
    }
  }
  if (!r.room_title)
    if (auto room = c.ext->get_live_room(r.room_id)) r.room_title = room->title;
  return r;
}

// Absent and null both give nullopt and leave ok alone; a wrong type clears it. Since ok is never
// set to true here, one flag can gather the outcome of a whole run of reads and be tested once at
// the end.
std::optional<bool> body_bool(const json& v, const char* key, bool& ok) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<bool>();
}
// The text counterpart of body_bool, with the same handling of null and of ok.
std::optional<std::string> body_text(const json& v, const char* key, bool& ok) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<json> robot_body(const Req& req) {
  ostrivel::sdk::http::JsonReadOptions o;
  o.duplicates = ostrivel::sdk::http::DuplicateKeys::TopLevel;
  auto v = ostrivel::sdk::http::read_json_body(req, o);
  // The object check matters to the field readers above, which look keys up with find.
  if (!v || !v.value().is_object()) return std::nullopt;
  return std::move(v).value();
}

}  // namespace

// Stops the proxies but neither removes them nor touches the robots, so the stored proxy ids and
// statuses stay. A failed stop does not keep the others from being stopped.
void stop_robot_pulls(LiveHttpContext& c) {
  if (!c.pulls || !c.ext) return;
  for (const auto& r : c.ext->robot_manager->list())
    if (r.proxy_id) (void)c.pulls->stop_pull_proxy(static_cast<std::uint64_t>(*r.proxy_id));
}

HttpResponse h_robot_list(Ctx& c, const Req&) {
  auto all = c.ext->robot_manager->list();
  // Newest first; robots created at the same instant keep the order the manager gave them.
  std::stable_sort(all.begin(), all.end(), [](const Robot& a, const Robot& b) { return a.created_at > b.created_at; });
  ordered_json list = ordered_json::array();
  for (auto& r : all) list.push_back(robot_json(robot_view(c, std::move(r))));
  return ok_value(std::move(list));
}

// created_id is written only once the request has passed all checks. For a refused request it
// stays as the caller set it, and robot_route takes an empty id to mean that there is nothing to
// store.
HttpResponse h_robot_create(Ctx& c, const Req& req, std::string& created_id) {
  auto body = robot_body(req);
  if (!body) return error_env(400, "Invalid request body");
  const json& v = *body;
  bool ok = true;
  auto room_id = body_text(v, "room_id", ok);
  auto name = body_text(v, "name", ok);
  auto url = body_text(v, "remote_url", ok);
  auto pull = body_bool(v, "pull_on_start", ok);
  auto audio = body_bool(v, "audio_enabled", ok);
  auto idle = body_bool(v, "stop_on_idle", ok);
  auto description = body_text(v, "description", ok);
  auto proxy_type = body_text(v, "proxy_type", ok);
  // The three switches are required, so leaving one out is an error and not the same as false.
  // Only description and proxy_type may be absent.
  if (!ok || !room_id || !name || !url || !pull || !audio || !idle) return error_env(400, "Invalid request body");
  if (trim_ws(*name).empty() || trim_ws(*room_id).empty() || trim_ws(*url).empty())
    return error_env(400, "name, room_id and remote_url are required");
  if (!robot_url_usable(*url)) return error_env(400, kRobotUrlRefused);
  Robot r;
  r.id = new_uuid();
  r.name = *name;
  r.room_id = *room_id;
  r.remote_url = *url;
  r.proxy_type = proxy_type.value_or("rtmp");
  r.description = description.value_or("");
  r.pull_on_start = *pull;
  r.audio_enabled = *audio;
  r.stop_on_idle = *idle;
  // Running only once a pull runs: without a pull-proxy service the robot waits, stopped.
  r.status = RobotStatus::Stopped;
  r.created_at = r.updated_at = now_utc();
  // Copied before r is moved into the manager; the code below needs the id after that.
  const std::string id = r.id;
  created_id = id;
  c.ext->robot_manager->put(std::move(r));
  robot_log.info("Robot created room={} robot={} source={}", *room_id, id, ostrivel::sdk::mask_url_secrets(*url));
  if (*pull) {
    if (c.pulls) {
      bool add_failed = false;
      (void)start_robot_pull(c, id, add_failed);
    } else {
      // A pull was asked for but nothing can run it, so the robot is kept and marked Error. The
      // reply is 201 in this case, as it is when the pull itself fails to start.
      set_robot(c, id, [](Robot& x) { x.status = RobotStatus::Error; });
    }
  }
  return envelope(HttpResponse::created(), 0, "success", ordered(json{{"id", id}}));
}

HttpResponse h_robot_files(Ctx& c, const Req& req) {
  std::string path = req.query_param("path").value_or(c.recordings_root);
  std::optional<std::string> ext;
  if (auto e = req.query_param("ext")) ext = lower(*e);
  json dirs = json::array(), files = json::array();
  std::vector<std::pair<std::string, json>> d, f;
  std::error_code ec;
  // Only the recordings folder and what lies inside it may be listed: ".." and links that lead
  // elsewhere end up outside and list nothing.
  const fs::path root = fs::weakly_canonical(fs::absolute(c.recordings_root, ec), ec);
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  bool inside = false;
  if (!ec) {
    // Decides by the first component of the relative path. With root "/rec", the target "/rec/a"
    // gives "a" and the root itself gives ".", both inside; "/etc" gives "../etc" and is outside.
    auto rel = target.lexically_relative(root);
    inside = !rel.empty() && *rel.begin() != "..";
  }
  if (inside) {
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
    // the reply holds what was collected so far.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      // The entry's own status is read without following links, so a symbolic link is neither a
      // directory nor a regular file here and is left out.
      auto st = it->symlink_status(ec2);
      if (ec2) continue;
      // File names may hold bytes that are not valid UTF-8, which the JSON text cannot carry.
      std::string name = ostrivel::sdk::http::utf8_lossy(it->path().filename().string());
      // Built on the path as the client gave it, not on the resolved target, so entries continue
      // the client's own spelling.
      std::string joined = path.ends_with('/') ? path + name : path + "/" + name;
      joined = ostrivel::sdk::http::utf8_lossy(joined);
      if (fs::is_directory(st)) {
        ordered_json o;
        o["name"] = name;
        o["path"] = joined;
        d.push_back({name, json::parse(dump_text(o))});
      } else if (fs::is_regular_file(st)) {
        if (ext) {
          auto dot = name.rfind('.');
          // A leading dot does not start an extension: ".flv" has none, while "a.FLV" gives "flv".
          // The filter is therefore written without a dot.
          std::string e = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
          if (e != *ext) continue;
        }
        auto size = it->file_size(ec2);
        if (ec2) continue;
        f.push_back({name, json{{"name", name}, {"path", joined}, {"size", size}}});
      }
    }
  }
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(d.begin(), d.end(), by_name);
  std::sort(f.begin(), f.end(), by_name);
  ordered_json data;
  data["path"] = path;
  data["directories"] = ordered_json::array();
  data["files"] = ordered_json::array();
  // Copied key by key into ordered objects, which fixes the order of the keys in the reply.
  for (auto& [n, o] : d) data["directories"].push_back(ordered_json{{"name", o["name"]}, {"path", o["path"]}});
  for (auto& [n, o] : f) data["files"].push_back(ordered_json{{"name", o["name"]}, {"path", o["path"]}, {"size", o["size"]}});
  return ok_value(std::move(data));
}

HttpResponse h_robot_get(Ctx& c, const Req&, const std::string& raw) {
  const std::string id = plain_id(raw);
  if (id.empty()) return error_env(400, "Missing robot id");
  auto r = c.ext->robot_manager->get(id);
  if (!r) return error_env(404, "Robot not found");
  return ok_value(robot_json(robot_view(c, std::move(*r))));
}

// A partial update: fields that are absent or null keep their stored values. A room_id in the body
// is not read, so a robot stays with its room.
HttpResponse h_robot_update(Ctx& c, const Req& req, const std::string& raw) {
  const std::string id = plain_id(raw);
  if (id.empty()) return error_env(400, "Missing robot id");
  auto body = robot_body(req);
  if (!body) return error_env(400, "Invalid request body");
  bool ok = true;
  const json& v = *body;
  auto name = body_text(v, "name", ok);
  auto url = body_text(v, "remote_url", ok);
  auto proxy_type = body_text(v, "proxy_type", ok);
  auto description = body_text(v, "description", ok);
  auto pull = body_bool(v, "pull_on_start", ok);
  auto audio = body_bool(v, "audio_enabled", ok);
  auto idle = body_bool(v, "stop_on_idle", ok);
  if (!ok) return error_env(400, "Invalid request body");
  if (url && !robot_url_usable(*url)) return error_env(400, kRobotUrlRefused);
  auto r = c.ext->robot_manager->get(id);
  if (!r) return error_env(404, "Robot not found");
  if (name) r->name = *name;
  if (url) r->remote_url = *url;
  if (proxy_type) r->proxy_type = *proxy_type;
  if (description) r->description = *description;
  if (pull) r->pull_on_start = *pull;
  if (audio) r->audio_enabled = *audio;
  if (idle) r->stop_on_idle = *idle;
  r->updated_at = now_utc();
  c.ext->robot_manager->put(*r);
  // An existing proxy gets the new settings at once. A robot without one needs nothing here, as
  // its settings are read when the proxy is added.
  if (r->proxy_id && c.pulls) (void)c.pulls->update_pull_proxy(static_cast<std::uint64_t>(*r->proxy_id), proxy_config(*r, false));
  return ok_plain();
}

HttpResponse h_robot_delete(Ctx& c, const Req&, const std::string& raw) {
  const std::string id = plain_id(raw);
  if (id.empty()) return error_env(400, "Missing robot id");
  auto r = c.ext->robot_manager->get(id);
  if (!r) return error_env(404, "Robot not found");
  // The proxy goes first, while the robot that holds its id still exists; stopping comes before
  // removing.
  if (r->proxy_id && c.pulls) {
    (void)c.pulls->stop_pull_proxy(static_cast<std::uint64_t>(*r->proxy_id));
    (void)c.pulls->remove_pull_proxy(static_cast<std::uint64_t>(*r->proxy_id));
  }
  if (!c.ext->robot_manager->remove(id)) return error_env(404, "Robot not found");
  return ok_plain();
}

HttpResponse h_robot_start(Ctx& c, const Req&, const std::string& path) {
  const std::string id = start_stop_id(path, "/start");
  if (id.empty()) return error_env(400, "Missing robot id");
  if (!c.ext->robot_manager->get(id)) return error_env(404, "Robot not found");
  if (!c.pulls) return error_env(400, "Proxy manager not available");
  bool add_failed = false;
  auto err = start_robot_pull(c, id, add_failed);
  // An add failure tells the client the reason. A start failure gets a fixed text, and its details
  // go only to the log, masked.
  if (err && add_failed) return error_env(400, "Failed to create pull proxy: " + *err);
  if (err) return error_env(400, "Failed to start robot pull proxy");
  return ok_plain();
}

HttpResponse h_robot_stop(Ctx& c, const Req&, const std::string& path) {
  const std::string id = start_stop_id(path, "/stop");
  if (id.empty()) return error_env(400, "Missing robot id");
  auto r = c.ext->robot_manager->get(id);
  if (!r) return error_env(404, "Robot not found");
  // The proxy is stopped but kept, along with its id, so a later start reuses it.
  if (r->proxy_id && c.pulls) (void)c.pulls->stop_pull_proxy(static_cast<std::uint64_t>(*r->proxy_id));
  set_robot(c, id, [](Robot& x) { x.status = RobotStatus::Stopped; });
  return ok_plain();
}

// ---- uploads

HttpResponse h_upload(Ctx& c, const Req& req, bool gift) {
  // Folder and URL prefix are a pair: a file written to one is announced under the other, so they
  // have to change together.
  const std::string folder = c.upload_root + (gift ? "/gifts" : "/images");
  const std::string prefix = gift ? "/uploads/gifts/" : "/uploads/images/";
  const std::string* ct = nullptr;
  // Header names are compared in lower case because HTTP does not distinguish case in them.
  for (const auto& [k, v] : req.headers)
    if (lower(k) == "content-type") ct = &v;
  auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
  if (!boundary) return error_env(400, "Missing multipart boundary");
  if (req.body.empty()) return error_env(400, "Empty upload body");
  auto file = parse_multipart_file(req.body.view(), *boundary);
  if (!file) return error_env(400, "Failed to parse multipart data");
  // The stored name is one the file route serves under the returned URL; a client name the
  // server cannot use is the client's error, refused before anything is written.
  const auto named = stored_upload_name(new_uuid(), file->first);
  if (!named) return error_env(400, "Invalid file name");
  const std::string& stored = *named;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The second test catches a path that exists without being a directory, and has no error code to
  // report, hence the fixed text in the log.
  if (ec || !fs::is_directory(folder)) {
    http_log.warn("Failed to create upload directory: {}", ec ? ec.message() : std::string("not a directory"));
    return error_env(500, "Failed to create upload directory");
  }
  {
    std::ofstream out(fs::path(folder) / stored, std::ios::binary | std::ios::trunc);
    if (out) out.write(file->second.data(), static_cast<std::streamsize>(file->second.size()));
    if (!out) {
      http_log.warn("Failed to write uploaded file: {}", std::error_code(errno, std::generic_category()).message());
      return error_env(500, "Failed to save file");
    }
  }
  ordered_json data;
  data["url"] = prefix + stored;
  data["filename"] = stored;
  return ok_value(std::move(data));
}

// Stores the robot as it is now, not as some handler saw it. A failed save is only logged, and the
// change stays in memory. The id is a reference and must outlive the wait; the temporaries passed
// in robot_route last until the end of their co_await expression.
boost::asio::awaitable<void> persist_robot(Ctx& c, const std::string& id) {
  if (!c.store) co_return;
  auto r = c.ext->robot_manager->get(id);
  if (!r) co_return;
  auto saved = co_await c.store->save(kRobotCollection, id, stored_robot_json(*r, c.sealer.get()));
  if (!saved) robot_log.warn("Failed to store robot {}: {}", id, saved.error());
}

boost::asio::awaitable<std::optional<HttpResponse>> robot_route(Ctx& c, const Req& req, std::string_view p) {
  const std::string& m = req.method;
  const bool get = m == "GET", post = m == "POST", put = m == "PUT", del = m == "DELETE";
  const bool robot = starts(p, "/robots/");
  const bool robot_plain = robot && !ends(p, "/start") && !ends(p, "/stop");
  // Every change is stored before the reply goes out; a robot gone meanwhile stores nothing.
  auto stored = [&](HttpResponse reply, const std::string& id) -> boost::asio::awaitable<std::optional<HttpResponse>> {
    // The save also follows an error reply, since a failed start has changed the robot's status to
    // Error.
    if (!id.empty()) co_await persist_robot(c, id);
    co_return std::optional<HttpResponse>(std::move(reply));
  };
  if (post && p == "/robots") {
    std::string id;
    auto reply = h_robot_create(c, req, id);
    co_return co_await stored(std::move(reply), id);
  }
  if (get && p == "/robots") co_return h_robot_list(c, req);
  // Has to come before the plain GET route below, which would otherwise take "files" for a robot
  // id.
  if (get && p == "/robots/files") co_return h_robot_files(c, req);
  if (post && robot && ends(p, "/start")) {
    auto reply = h_robot_start(c, req, std::string(p));
    co_return co_await stored(std::move(reply), start_stop_id(p, "/start"));
  }
  if (get && robot_plain) co_return h_robot_get(c, req, std::string(p.substr(8)));
  if (put && robot_plain) {
    auto reply = h_robot_update(c, req, std::string(p.substr(8)));
    co_return co_await stored(std::move(reply), plain_id(p.substr(8)));
  }
  if (del && robot_plain) {
    const std::string id = plain_id(p.substr(8));
    auto reply = h_robot_delete(c, req, std::string(p.substr(8)));
    // Asks the manager and not the reply: the stored copy goes whenever the robot is no longer
    // there, even if this delete answered 404, and it stays while the robot exists.
    if (c.store && !id.empty() && !c.ext->robot_manager->get(id)) {
      auto gone = co_await c.store->remove(kRobotCollection, id);
      if (!gone) robot_log.warn("Failed to remove stored robot {}: {}", id, gone.error());
    }
    co_return reply;
  }
  if (post && robot && ends(p, "/stop")) {
    auto reply = h_robot_stop(c, req, std::string(p));
    co_return co_await stored(std::move(reply), start_stop_id(p, "/stop"));
  }
  // No robot route matched. This includes a GET, PUT or DELETE on a path that ends in "/start" or
  // "/stop", which robot_plain rules out.
  co_return std::nullopt;
}

}  // namespace plugin_live
