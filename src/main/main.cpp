#include <csignal>
#include <cstdio>

#include "main/cli.hpp"
#include "main/foreign_logs.hpp"
#include "main/server.hpp"

int main(int argc, char** argv) {
  using namespace ostrivel::main_app;
  CliOutcome cli = parse_command_line(argc, argv);
  if (cli.exit) {
    std::fputs(cli.out.c_str(), stdout);
    std::fputs(cli.err.c_str(), stderr);
    return cli.exit_code;
  }
  // A peer gone while a reply is written must cost that connection only. sendfile has no
  // no-signal flag, so the process ignores SIGPIPE and every write reports EPIPE instead.
  // Children get the default back before they run (see process/child.cpp).
  std::signal(SIGPIPE, SIG_IGN);
  // Before any plugin opens a muxer, an ICE agent or a channel: these libraries write to stderr
  // until told otherwise.
  route_library_logs();
  return run_server(cli.args);
}
