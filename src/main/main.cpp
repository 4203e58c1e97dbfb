#include <cstdio>

#include "main/cli.hpp"
#include "main/server.hpp"

int main(int argc, char** argv) {
  using namespace ostrivel::main_app;
  CliOutcome cli = parse_command_line(argc, argv);
  if (cli.exit) {
    std::fputs(cli.out.c_str(), stdout);
    std::fputs(cli.err.c_str(), stderr);
    return cli.exit_code;
  }
  return run_server(cli.args);
}
