#pragma once
// The room WebSocket at "/room/{room}": one connection task per client, its join, its messages and
// its departure.
#include <memory>

#include <nlohmann/json.hpp>

#include "room/service.hpp"
#include "sdk/http/websocket.hpp"

namespace ostrivel::room {

std::shared_ptr<sdk::http::WebSocketHandler> make_room_websocket_handler(std::shared_ptr<RoomService> service);

// The member list entry of "room_update" (camel-case keys).
nlohmann::json member_entry(const RoomUserInfo& u);
nlohmann::json moderation_value(const ModerationSettings& m);
// Object with all four booleans or an array of exactly four; the error text otherwise.
Result<ModerationSettings, std::string> moderation_from_value(const nlohmann::json& v);

// Moves a member's queued messages to the connection's outgoing queue. A message that does not fit
// is dropped and the forwarder goes on; it ends after a close request or once the queue is closed.
boost::asio::awaitable<void> forward_room_user_messages(std::shared_ptr<MemberQueue> queue,
                                                        std::shared_ptr<sdk::http::WsSender> out);

}  // namespace ostrivel::room
