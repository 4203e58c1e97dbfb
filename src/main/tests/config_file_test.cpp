#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config/manager.hpp"
#include "main/config_file.hpp"

using namespace ostrivel::main_app;
namespace config = ostrivel::config;

namespace {
struct Dir {
  std::filesystem::path p;
  Dir() {
    static int seq = 0;
    p = std::filesystem::temp_directory_path() /
        ("ostrivel-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(p);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  void write(const std::string& name, const std::string& text) const { std::ofstream(p / name) << text; }
};

struct Run {
  ConfigFileOutcome outcome;
  std::string messages;
};

Run load(config::ConfigManager& m, const Dir& d, std::optional<std::string> option = std::nullopt) {
  std::FILE* f = std::tmpfile();
  auto o = load_configuration_file(m, option, f, d.p);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return {o, out};
}
}  // namespace

TEST(ConfigFile, CandidateOrder) {
  EXPECT_EQ(config_candidates(std::nullopt),
            (std::vector<std::string>{"config.yaml", "config.yml", "ostrivel.yaml", "ostrivel.yml"}));
  EXPECT_EQ(config_candidates(std::string("x.yaml")), (std::vector<std::string>{"x.yaml"}));
}

TEST(ConfigFile, NothingFoundUsesDefaults) {
  Dir d;
  config::ConfigManager m;
  auto r = load(m, d);
  EXPECT_EQ(r.outcome, ConfigFileOutcome::Defaults);
  EXPECT_EQ(r.messages, "No configuration file found, using defaults\n");
}

TEST(ConfigFile, SecondCandidateWhenFirstMissing) {
  Dir d;
  d.write("config.yml", "global:\n  log_level: debug\nrtmp:\n  enable: false\n");
  d.write("ostrivel.yaml", "global:\n  log_level: error\n");
  config::ConfigManager m;
  auto r = load(m, d);
  EXPECT_EQ(r.outcome, ConfigFileOutcome::Loaded);
  EXPECT_EQ(r.messages, "Loaded configuration from config.yml\n");
  EXPECT_EQ(m.snapshot_global_config().common.log_level, "debug");
  EXPECT_EQ(m.config_path(), "config.yml");
  EXPECT_TRUE(m.file_plugin_section("rtmp").has_value());
}

TEST(ConfigFile, MalformedFileIsReportedAndNextTried) {
  Dir d;
  d.write("config.yaml", "global: [unclosed\n");
  d.write("ostrivel.yaml", "rtmp:\n  enable: true\n");
  config::ConfigManager m;
  auto r = load(m, d);
  EXPECT_EQ(r.outcome, ConfigFileOutcome::Loaded);
  EXPECT_EQ(r.messages.rfind("Failed to load config.yaml: YAML parse error: ", 0), 0u) << r.messages;
  EXPECT_NE(r.messages.find("\nLoaded configuration from ostrivel.yaml\n"), std::string::npos);
}

TEST(ConfigFile, TopLevelMustBeAMapping) {
  Dir d;
  d.write("config.yaml", "- a\n- b\n");
  config::ConfigManager m;
  auto r = load(m, d);
  EXPECT_EQ(r.outcome, ConfigFileOutcome::Defaults);
  EXPECT_EQ(r.messages.rfind("Failed to load config.yaml: YAML parse error: ", 0), 0u);
}

TEST(ConfigFile, MissingOptionFileIsAnError) {
  Dir d;
  d.write("config.yaml", "global: {}\n");
  config::ConfigManager m;
  auto r = load(m, d, std::string("absent.yaml"));
  EXPECT_EQ(r.outcome, ConfigFileOutcome::OptionMissing);
  EXPECT_EQ(r.messages, "Error: Specified configuration file not found\n");
}
