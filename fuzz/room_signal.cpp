// The room WebSocket's message reader: one text frame as a client sends it. A message read is
// written back out as the room does when it relays it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "room/signal.hpp"

// The reader's file also holds the room-type lookup of the connect URL, whose definition lives
// with the rooms (and their whole runtime); the frames fuzzed here never reach it.
namespace ostrivel::room {
RoomType room_type_from_text(std::string_view) { return RoomType::Basic; }
}  // namespace ostrivel::room

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ostrivel::room::SignalMessage::parse(text);
  if (m) (void)m.value().to_json();
  return 0;
}
