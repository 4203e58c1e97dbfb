#pragma once
// The address by which this host reaches the outside network, found without sending anything:
// a UDP socket connected to a public address gets its local address from the routing table.
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::main_app {

// Public DNS resolvers on port 80, tried in order.
const std::vector<std::string>& default_probe_targets();

// The first non-loopback local address towards a target; "0.0.0.0" when no target has a route;
// "127.0.0.1" when no UDP socket can be made. Never fails.
std::string detect_local_ip();
std::string detect_local_ip(const std::vector<std::string>& targets);

}  // namespace ostrivel::main_app
