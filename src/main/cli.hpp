#pragma once
// The command line: `ostrivel [-c FILE]`, with -h/--help and -V/--version.
#include <optional>
#include <string>

namespace ostrivel::main_app {

struct Args {
  std::optional<std::string> config;  // -c/--config FILE
};

struct CliOutcome {
  // Set when the process should end at once with `exit_code` after printing
  // `out` (standard output) and `err` (standard error).
  bool exit = false;
  int exit_code = 0;
  std::string out;
  std::string err;
  Args args;
};

CliOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace ostrivel::main_app
