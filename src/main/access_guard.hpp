#pragma once
// The server's one access guard, built from the global configuration once at start-up and
// handed to every door: the management and configuration APIs, the gRPC service and, through
// the engine context, every plugin.
#include <memory>

#include "config/global.hpp"
#include "sdk/http/guard.hpp"

namespace ostrivel::main_app {

// With admin.enable_login off (and no http.username/http.password), logs the one WARN that
// changes are accepted from loopback clients only.
std::shared_ptr<const sdk::http::AccessGuard> build_access_guard(const config::GlobalConfig& g);

// The names a request's Host may carry to count as sent to this server: the HTTP listen address
// (every interface address and the public addresses for a wildcard one), the name it was given
// by, and http.allowed_hosts; and the listening port.
void add_own_names(sdk::http::GuardSettings& s, const config::GlobalConfig& g);

}  // namespace ostrivel::main_app
