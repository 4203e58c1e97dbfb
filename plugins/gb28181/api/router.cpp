/*
 * Turns an HTTP request into a call of one API handler and builds the replies that the handlers
 * share. A request first meets the guard in make_api_handler, which may answer it with a refusal;
 * otherwise route splits the path into segments and picks a handler by their number, their words
 * and the method. A known path with the wrong method gets 405 in plain text, an unknown path 404
 * in JSON. The guard and route split the path with the same function, so both see the same
 * segments.
 */
#include "api/router.hpp"

#include <string_view>
#include <vector>

#include "sdk/http/envelope.hpp"
#include "sdk/http/guard.hpp"

namespace plugin_gb28181 {

namespace http = ostrivel::sdk::http;

HttpResponse json_reply(std::uint16_t status, const nlohmann::json& value) {
  return http::json_response(HttpResponse(status, std::string(http::reason_phrase(status))), value);
}

HttpResponse text_reply(std::uint16_t status, std::string_view text) {
  return HttpResponse(status, std::string(http::reason_phrase(status))).with_text(text);
}

HttpResponse device_not_found_reply(const std::string& device_id) {
  return json_reply(404, {{"device_id", device_id}, {"error", "Device not found"}});
}

HttpResponse sip_server_unavailable() { return json_reply(500, {{"error", "No SIP server available"}}); }

namespace {

// Empty segments vanish, so "/devices//42/" gives "devices" and "42", and "/" gives none. The
// results are views into the path and must not outlive the string behind it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    // Leaves the slash at the front; the next round strips it.
    path.remove_prefix(slash);
  }
  return out;
}

HttpResponse method_not_allowed() { return text_reply(405, "Method Not Allowed"); }
HttpResponse not_found() { return json_reply(404, http::error_envelope(404, "Not Found")); }

}  // namespace

// The arguments are taken by value because they must live in the coroutine's frame while a handler
// is suspended.
Reply route(GbApiState state, HttpRequest req) {
  auto seg = segments(req.path);
  const std::string method = req.method;
  const bool post = method == "POST", get = method == "GET", del = method == "DELETE", put = method == "PUT";
  auto n = seg.size();
  // Owned copies: the request is handed on below, and the segments point into its path.
  const std::string s1 = n > 1 ? std::string(seg[1]) : std::string();
  const std::string s3 = n > 3 ? std::string(seg[3]) : std::string();
  if (n == 1 && seg[0] == "devices") {
    if (get) {
      // Calling the handler only creates the awaitable; its body starts at the co_await, with the
      // state already moved into its frame.
      auto op = list_devices(std::move(state));
      co_return co_await std::move(op);
    }
    if (post) {
      auto op = provision_device(std::move(state), std::move(req));
      co_return co_await std::move(op);
    }
    co_return method_not_allowed();
  }
  if (n == 2 && seg[0] == "devices") {
    if (del) {
      auto op = delete_device(std::move(state), s1, std::move(req));
      co_return co_await std::move(op);
    }
    if (!get) co_return method_not_allowed();
    auto op = get_device(std::move(state), s1);
    co_return co_await std::move(op);
  }
  if (n == 3 && seg[0] == "devices" && seg[2] == "channels") {
    if (!get) co_return method_not_allowed();
    auto op = list_channels(std::move(state), s1);
    co_return co_await std::move(op);
  }
  if (n == 3 && seg[0] == "devices" && seg[2] == "transport") {
    if (!put) co_return method_not_allowed();
    auto op = set_device_transport(std::move(state), s1, std::move(req));
    co_return co_await std::move(op);
  }
  if (n == 4 && seg[0] == "devices" && seg[2] == "channels") {
    if (!del) co_return method_not_allowed();
    auto op = remove_device_channel(std::move(state), s1, s3, std::move(req));
    co_return co_await std::move(op);
  }
  if (n == 4 && seg[0] == "platform" && seg[2] == "channels") {
    if (!del) co_return method_not_allowed();
    auto op = remove_platform_channel(std::move(state), s1, s3, std::move(req));
    co_return co_await std::move(op);
  }
  if (n == 5 && seg[0] == "platform" && seg[2] == "channels" && seg[4] == "shared") {
    if (!post) co_return method_not_allowed();
    auto op = set_platform_channel_shared(std::move(state), s1, s3,
                                                   std::move(req));
    co_return co_await std::move(op);
  }
  // Must stand before the general two-segment downloads branch, which would otherwise read
  // "cleanup" as a task id.
  if (n == 2 && seg[0] == "downloads" && seg[1] == "cleanup") {
    if (!post) co_return method_not_allowed();
    auto op = cleanup_downloads(std::move(state), std::move(req));
    co_return co_await std::move(op);
  }
  if (n == 2 && seg[0] == "platform" && seg[1] == "add") {
    if (!post) co_return method_not_allowed();
    // This handler is a plain function, so it borrows the state and the request instead of taking
    // them over.
    co_return add_platform(state, req);
  }
  if (n == 3 && seg[0] == "platform" && seg[1] == "channel" && seg[2] == "add") {
    if (!post) co_return method_not_allowed();
    co_return add_platform_channel(state, req);
  }
  if (n == 1 && seg[0] == "downloads") {
    if (!get) co_return method_not_allowed();
    // No device id is passed here, while the list under a device passes its own.
    co_return list_downloads(state, std::nullopt);
  }
  if (n == 2 && seg[0] == "downloads") {
    if (!del) co_return method_not_allowed();
    co_return delete_download(state, std::string(seg[1]));
  }
  if (n >= 3 && seg[0] == "devices") {
    // The id is copied before the request is moved, since the segments are views into its path.
    // The views "a" and "op" are compared only ahead of the move, and each branch that moves the
    // request returns at once.
    std::string id(seg[1]);
    auto a = seg[2];
    if (n == 3 && a == "records") {
      if (!get) co_return method_not_allowed();
      co_return co_await query_records(std::move(state), std::move(id), std::move(req));
    }
    if (n == 3 && a == "downloads") {
      if (post) co_return co_await create_download(std::move(state), std::move(id), std::move(req));
      if (get) co_return list_downloads(state, id);
      co_return method_not_allowed();
    }
    if (n == 4 && a == "live") {
      if (!post) co_return method_not_allowed();
      if (seg[3] == "start") co_return co_await start_live(std::move(state), std::move(id), std::move(req));
      // An unknown action falls out of the block: POST to devices/42/live/pause ends in the 404
      // below, while a GET of the same path already got 405.
      if (seg[3] == "stop") co_return co_await stop_live(std::move(state), std::move(id), std::move(req));
    }
    if (n == 4 && a == "playback") {
      if (!post) co_return method_not_allowed();
      auto op = seg[3];
      if (op == "start") co_return co_await start_playback(std::move(state), std::move(id), std::move(req));
      if (op == "stop") co_return co_await stop_playback(std::move(state), std::move(id), std::move(req));
      if (op == "pause") co_return co_await pause_playback(std::move(state), std::move(id), std::move(req));
      if (op == "resume") co_return co_await resume_playback(std::move(state), std::move(id), std::move(req));
      if (op == "seek") co_return co_await seek_playback(std::move(state), std::move(id), std::move(req));
      if (op == "speed") co_return co_await set_playback_speed(std::move(state), std::move(id), std::move(req));
    }
  }
  co_return not_found();
}

std::shared_ptr<http::PluginHttpHandler> make_api_handler(GbApiState state) {
  return http::make_http_handler([state = std::move(state)](HttpRequest req) -> Reply {
    // Everything but a read acts (live, playback, downloads, platforms): the guard first. Of the
    // reads, the devices and their channels are open to all; the others (download tasks and their
    // files, a device's recordings) take the read check.
    if (req.method != "GET" && req.method != "HEAD") {
      // A refusal is the whole answer: the request returns here and never reaches route.
      if (auto refused = http::refuse_act(state.guard.get(), req)) co_return std::move(*refused);
    } else {
      const auto seg = segments(req.path);
      // With the path devices/42/channels this is true; devices/42/records also has three segments
      // but fails on the last word, and an empty path fails on the first test. A new read under
      // devices therefore takes the read check until it is named here.
      const bool device_read = !seg.empty() && seg[0] == "devices" &&
                               (seg.size() <= 2 || (seg.size() == 3 && seg[2] == "channels"));
      if (!device_read)
        if (auto refused = http::refuse_read(state.guard.get(), req)) co_return std::move(*refused);
    }
    // The captured state is const and serves later requests too, so route gets a copy that it may
    // move from.
    GbApiState copy = state;
    co_return co_await route(std::move(copy), std::move(req));
  });
}

}  // namespace plugin_gb28181
