#pragma once

namespace ostrivel::main_app {

// The libraries that run inside the process and would write to stderr (libav, glib and libnice,
// gRPC core) write through the log's one sink instead, at our levels. Called once at start.
void route_library_logs();

}  // namespace ostrivel::main_app
