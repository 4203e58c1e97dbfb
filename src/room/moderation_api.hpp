#pragma once
// The moderation API under "/room_moderation": operators ban and chat-mute users of rooms, lift
// bans and mutes and list the active ones. Every change is stored first (room_bans, room_mutes)
// and then applied to the live room when it exists; rooms created later take the stored rows in
// themselves. Bans and mutes act, so they pass the acting guard; the two lists only read.
//   GET /bans, POST /bans, DELETE /bans/{room}/{user}
//   GET /mutes, POST /mutes, DELETE /mutes/{room}/{user}
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/service.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::room {

struct ModerationApiDeps {
  std::shared_ptr<RoomService> rooms;  // may be none: only the tables change then
  std::shared_ptr<db::DbPool> pool;
  // The refusal of a request that changes state, or none when it may go on.
  std::function<std::optional<sdk::http::HttpResponse>(const sdk::http::HttpRequest&)> acting_guard;
  // The same for the lists.
  std::function<std::optional<sdk::http::HttpResponse>(const sdk::http::HttpRequest&)> reading_guard;
  // Whose configured origins get CORS headers on the replies (none: no origin does).
  std::shared_ptr<const sdk::http::AccessGuard> cors_guard;
};

std::shared_ptr<sdk::http::PluginHttpHandler> make_moderation_api(ModerationApiDeps deps);

// The route table the handler dispatches from; `prefix` routes take "{room}/{user}" after the path.
enum class ModerationRouteKind : std::uint8_t { ListMutes, Mute, Unmute, ListBans, Ban, Unban };
struct ModerationRoute {
  std::string_view method;
  std::string_view path;
  bool prefix;
  bool acting;  // changes state: passes the acting guard, else the reading one
  ModerationRouteKind kind;
};
const std::vector<ModerationRoute>& moderation_routes();

// The value of the first "name=value" pair of a raw query whose name matches exactly, not decoded;
// a pair that does not split into exactly two parts at "=" does not count.
std::optional<std::string> moderation_query_param(std::string_view query, std::string_view name);

// Limit and offset of a page: an absent, unreadable or negative page size is 20, a page of 1 or
// less starts at 0; none when the offset does not fit (an empty page).
struct PageWindow {
  std::int64_t limit = 20;
  std::optional<std::int64_t> offset;
};
PageWindow page_window(std::optional<std::string> page, std::optional<std::string> page_size);

}  // namespace ostrivel::room
