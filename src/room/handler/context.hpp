#pragma once
// The state of one room connection, lent to every message handler, and the replies that go to
// that connection alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log_repeats.hpp"
#include "room/reporting/records.hpp"
#include "room/service.hpp"
#include "room/signal.hpp"
#include "sdk/http/websocket.hpp"

namespace ostrivel::room {

struct ConnectionContext {
  std::string user_id;
  std::string user_name;
  std::string room_id;
  ClientDeviceInfo device_info;
  std::shared_ptr<Room> room;
  std::shared_ptr<sdk::http::WsSender> sender;
  std::shared_ptr<RoomService> service;
  std::shared_ptr<MemberQueue> member_queue;  // the joined member's queue, closed at the end
  bool joined = false;
  bool in_lobby = false;
  bool closing = false;
  bool leave_counted = false;  // a "leave" message counted the departure: the end does not again  // a close frame is queued: wait for the client's answer before ending
  RoomType room_type = RoomType::Basic;
  // Reporting: the client's own description, the pending report of this stay, when it joined.
  reporting::ClientJoinInfo client_info;
  std::optional<reporting::LeaveRoomReport> leave_report;
  std::uint64_t joined_at_ms = 0;
  // Warnings the client's messages cause: each kind once, then counted (a client can send the
  // same bad message without end).
  RepeatLog repeats;
  // This connection wrote its address's parse failure line, and counts its own later ones.
  bool writes_parse_failures = false;
};

// A message to this connection only; `user_id` is the connection's user unless given.
void reply(ConnectionContext& ctx, const std::string& type, std::optional<nlohmann::json> payload);
void reply_as(ConnectionContext& ctx, const std::string& type, std::optional<std::string> user_id,
              std::optional<nlohmann::json> payload);
void send_error(ConnectionContext& ctx, std::optional<std::string> code, const std::string& message);
// The sender as a member of its room, or none before its join.
std::shared_ptr<RoomUser> joined_user(const ConnectionContext& ctx);
// Sends a message of the room to every member (none excluded) or every member but the sender.
void broadcast_signal(ConnectionContext& ctx, const std::string& type, nlohmann::json payload, bool exclude_sender);

}  // namespace ostrivel::room
