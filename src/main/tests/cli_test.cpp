#include <gtest/gtest.h>

#include <vector>

#include "main/cli.hpp"

using namespace ostrivel::main_app;

namespace {
CliOutcome run(std::vector<const char*> args) {
  args.insert(args.begin(), "ostrivel");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}
}  // namespace

TEST(CommandLine, NoArgumentsRuns) {
  auto o = run({});
  EXPECT_FALSE(o.exit);
  EXPECT_FALSE(o.args.config);
}

TEST(CommandLine, ConfigOption) {
  for (auto args : {std::vector<const char*>{"-c", "a.yaml"}, std::vector<const char*>{"--config", "a.yaml"},
                    std::vector<const char*>{"--config=a.yaml"}}) {
    auto o = run(args);
    ASSERT_FALSE(o.exit) << o.err;
    EXPECT_EQ(o.args.config, "a.yaml");
  }
}

TEST(CommandLine, VersionAndHelpExitZero) {
  for (auto flag : {"-V", "--version"}) {
    auto o = run({flag});
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "ostrivel 6.0.0\n");
  }
  auto h = run({"--help"});
  EXPECT_TRUE(h.exit);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("High-performance streaming media server"), std::string::npos);
  EXPECT_NE(h.out.find("Configuration file path"), std::string::npos);
  EXPECT_NE(h.out.find("FILE"), std::string::npos);
}

TEST(CommandLine, UsageErrorsExitTwo) {
  for (auto args : {std::vector<const char*>{"-c"}, std::vector<const char*>{"--bogus"},
                    std::vector<const char*>{"-x"}, std::vector<const char*>{"extra"}}) {
    auto o = run(args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("--help"), std::string::npos);
  }
}
