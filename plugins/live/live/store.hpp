#pragma once
// What outlives a restart: robots in the collection "live_robots" and rooms in "live_rooms" of
// the live store, and the store the plugin keeps in the server database when start-up offers none.
#include <memory>
#include <optional>
#include <string>

#include "live/robot.hpp"
#include "sdk/services/live_store.hpp"
#include "sdk/services/secret_sealer.hpp"
#include "sdk/services/sql.hpp"

namespace plugin_live {

inline constexpr const char* kRobotCollection = "live_robots";
inline constexpr const char* kRoomCollection = "live_rooms";

// The store over the server database, in the plugin's own table (made on first use).
std::shared_ptr<ostrivel::sdk::LiveRoomStore> make_sql_live_store(std::shared_ptr<ostrivel::sdk::SqlDatabase> db);

// The stored form of a robot. A password in `remote_url` is never written in clear: the URL is
// kept masked, and sealed whole under "remote_url_sealed" when a sealer is given.
json stored_robot_json(const Robot& r, const ostrivel::sdk::SecretSealer* sealer);
// A stored robot; none when a required key is missing or a value has the wrong form.
std::optional<Robot> read_stored_robot(const json& v, const ostrivel::sdk::SecretSealer* sealer);

// A stored room: five texts; a key whose value is no text counts as missing.
struct StoredLiveRoom {
  std::string id, title, host_id, host_name, status = "Preparing";
};
std::optional<StoredLiveRoom> read_stored_room(const json& v);

}  // namespace plugin_live
