/*
 * Parses the arguments into an outcome and leaves printing and exiting to the caller. CLI11
 * reports help, version and errors by throwing, and each catch turns its case into text and an
 * exit code: 0 for help and version, 2 for a bad command line.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <sstream>
#include <vector>

#include "main/version.hpp"

namespace ostrivel::main_app {

CliOutcome parse_command_line(int argc, const char* const* argv) {
  CliOutcome outcome;
  CLI::App app{std::string(kAbout), std::string(kCommandName)};
  std::string config;
  auto* opt = app.add_option("-c,--config", config, "Configuration file path")->option_text("FILE");
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    outcome.exit = true;
    outcome.exit_code = 0;
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.exit = true;
    outcome.exit_code = 0;
    outcome.out = std::string(e.what()) + "\n";
    // Base class of the two exceptions above, so it has to be caught last.
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit = true;
    outcome.exit_code = 2;
    std::ostringstream err;
    err << "error: " << e.what() << "\n\nUsage: " << kCommandName << " [OPTIONS]\n\nFor more information, try '--help'.\n";
    outcome.err = err.str();
    return outcome;
  }
  // Counting occurrences keeps an absent option apart from a given value.
  if (opt->count() > 0) outcome.args.config = config;
  return outcome;
}

}  // namespace ostrivel::main_app
