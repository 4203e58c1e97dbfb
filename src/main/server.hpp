#pragma once
// The server process from the parsed command line to the end of the ordered shutdown.
#include "main/cli.hpp"

namespace ostrivel::main_app {

// Runs the whole server; returns only the exit status of a start-up that ends early
// (the ordered shutdown ends the process itself).
int run_server(const Args& args);

}  // namespace ostrivel::main_app
