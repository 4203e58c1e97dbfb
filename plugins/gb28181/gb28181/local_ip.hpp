#pragma once
// The address this host would use to reach the given targets, found by connecting UDP sockets
// (which sends nothing). Loopback results are passed over.
#include <string>
#include <vector>

namespace plugin_gb28181 {

std::vector<std::string> default_local_ip_targets();  // "8.8.8.8:80", "1.1.1.1:80", "114.114.114.114:80"
// The text of the first non-loopback local address; "0.0.0.0" when none, "127.0.0.1" when even
// an unconnected socket cannot be bound.
std::string get_local_ip(const std::vector<std::string>& targets);

}  // namespace plugin_gb28181
