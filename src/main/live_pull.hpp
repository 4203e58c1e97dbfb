#pragma once
// The pull proxies of the live plugin's robots, over the pull-proxy table of the management API
// and its runner: a robot's proxy is listed, started and stopped like any other.
#include <memory>

#include "sdk/services/live_pull.hpp"

namespace ostrivel::manager::stream {
class StreamManager;
}
namespace ostrivel::sdk {
class ServiceRegistry;
}

namespace ostrivel::main_app {

std::shared_ptr<sdk::LiveAuxService> make_live_pull_service(std::shared_ptr<manager::stream::StreamManager> streams,
                                                            std::shared_ptr<sdk::ServiceRegistry> registry);

}  // namespace ostrivel::main_app
