#pragma once
// The HTTP API below "/live": one router over one ordered route list.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "live/extension.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace plugin_live {

using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;

}  // namespace plugin_live
namespace ostrivel::sdk {
class LiveAuxService;
class LiveRoomStore;
class SecretSealer;
enum class PullProtocol : std::uint8_t;
}
namespace plugin_live {

// What the routes share besides the live state.
struct LiveHttpContext {
  std::shared_ptr<LiveExtension> ext;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  std::shared_ptr<ostrivel::sdk::LiveAuxService> pulls;  // the robots' pull proxies; none without the service
  std::shared_ptr<ostrivel::sdk::LiveRoomStore> store;   // what outlives a restart; none without a database
  std::shared_ptr<const ostrivel::sdk::SecretSealer> sealer;  // seals URL passwords in stored robots
  std::string upload_root = "./uploads";
  std::string recordings_root = "./recordings";
};

boost::asio::awaitable<HttpResponse> route_live_request(std::shared_ptr<LiveHttpContext> ctx, HttpRequest req);

// ---- reply forms shared by the route files
HttpResponse reply_json(HttpResponse base, const ordered_json& body);
HttpResponse envelope(HttpResponse base, std::int64_t code, std::string_view message, ordered_json data);
HttpResponse ok_value(ordered_json data);
HttpResponse ok_value(const json& data);  // keys in ascending order
HttpResponse ok_plain();
HttpResponse error_env(std::uint16_t status, std::string_view message);
HttpResponse text_reply(std::uint16_t status, std::string_view text);
ordered_json ordered(const json& j);

// A JSON request body read as a record of named members; an array gives them by position and
// must hold `fields` values (0: any number, the caller checks).
struct BodyRecord {
  json value;
  std::string text;
  const json* get(std::size_t i, std::string_view name) const;
};
ostrivel::Result<BodyRecord, HttpResponse> read_record(const HttpRequest& req, std::string_view struct_name,
                                                       std::size_t fields);
HttpResponse invalid_json(const BodyRecord& b, std::string_view what);
// Field readers: none on success (the value stored), else the 400 reply.
std::optional<HttpResponse> need_text(const BodyRecord& b, std::size_t i, std::string_view name, std::string& out);
std::optional<HttpResponse> opt_text(const BodyRecord& b, std::size_t i, std::string_view name,
                                     std::optional<std::string>& out, bool null_ok = true);

// Route handlers, by group (the router decides which one answers).
using Ctx = LiveHttpContext;
using Req = HttpRequest;
HttpResponse h_list_gifts(Ctx&, const Req&);
HttpResponse h_list_all_gifts(Ctx&, const Req&);
HttpResponse h_create_gift(Ctx&, const Req&);
HttpResponse h_update_gift(Ctx&, const Req&, const std::string& id);
HttpResponse h_delete_gift(Ctx&, const Req&, const std::string& id);
HttpResponse h_send_gift(Ctx&, const Req&);
HttpResponse h_room_rankings(Ctx&, const Req&, std::string_view path);
HttpResponse h_room_gift_history(Ctx&, const Req&, std::string_view path);
HttpResponse h_pk_invite(Ctx&, const Req&, const std::string& room);
HttpResponse h_pk_status(Ctx&, const Req&, const std::string& room);
HttpResponse h_pk_score(Ctx&, const Req&, const std::string& room);
HttpResponse h_pk_history(Ctx&, const Req&, const std::string& room);
HttpResponse h_pk_accept(Ctx&, const Req&, const std::string& pk_id);
HttpResponse h_pk_reject(Ctx&, const Req&, const std::string& pk_id);
HttpResponse h_pk_end(Ctx&, const Req&, const std::string& pk_id);
// Rows of the link-mic routes; none when the path is not one of theirs.
std::optional<HttpResponse> h_link_mic(Ctx&, const Req&, std::string_view path);
// The robot rows; none when the request is not one of theirs. Changes are stored before the reply.
boost::asio::awaitable<std::optional<HttpResponse>> robot_route(Ctx&, const Req&, std::string_view path);
HttpResponse h_robot_create(Ctx&, const Req&, std::string& id);
HttpResponse h_robot_list(Ctx&, const Req&);
HttpResponse h_robot_files(Ctx&, const Req&);
HttpResponse h_robot_get(Ctx&, const Req&, const std::string& id);
HttpResponse h_robot_update(Ctx&, const Req&, const std::string& id);
HttpResponse h_robot_delete(Ctx&, const Req&, const std::string& id);
HttpResponse h_robot_start(Ctx&, const Req&, const std::string& id);
HttpResponse h_robot_stop(Ctx&, const Req&, const std::string& id);
// Writes the robot's present state to the store (nothing when it is gone or there is no store).
boost::asio::awaitable<void> persist_robot(Ctx&, const std::string& id);
HttpResponse h_upload(Ctx&, const Req&, bool gift);
// Stops the pull proxies of every robot (the plugin's stop).
void stop_robot_pulls(LiveHttpContext& c);
ostrivel::sdk::PullProtocol resolve_pull_protocol(const std::string& proxy_type, const std::string& url);

inline bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
inline bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
// The id between `prefix` and `suffix`; empty when they overlap.
std::string between(std::string_view path, std::string_view prefix, std::string_view suffix);
std::uint64_t query_u64(const HttpRequest& req, std::string_view name, std::uint64_t fallback);

}  // namespace plugin_live
