#pragma once
// The room service as plugins reach it.
#include <memory>

#include "room/service.hpp"
#include "sdk/services/room_api.hpp"

namespace ostrivel::room {

std::shared_ptr<sdk::RoomApi> make_room_api(std::shared_ptr<RoomService> service);

}  // namespace ostrivel::room
