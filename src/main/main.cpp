#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>

#include "main/cli.hpp"
#include "main/foreign_logs.hpp"
#include "main/server.hpp"
#include "main/shutdown.hpp"

namespace {

// The stop signals are blocked before any library's initialiser runs (some start threads, and
// loading the libraries takes tens of milliseconds): a stop sent in that time waits, pending,
// for the signal thread main starts, instead of ending the process. Only a system call here:
// the C library is not initialised yet.
void block_stop_signals_before_libraries(int, char**, char**) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const block_stop_signals_early)(int, char**, char**) =
    block_stop_signals_before_libraries;

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrivel::main_app;
  // Before anything else, and before any thread exists: a stop asked for at any moment of the
  // start-up is then an ordered stop, never the signal's default end of the process.
  catch_stop_signals();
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
