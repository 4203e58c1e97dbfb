/*
 * Checks which configuration sections are accepted, and that opening the log file keeps its
 * contents and reports a directory that cannot be used.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "logrotate/plugin.hpp"

using namespace plugin_logrotate;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A section may also be an array of all nine values in the shape's order; a tenth value makes it
// invalid.
TEST(LogRotateConfig, ReadingRulesAsTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({})", true},
      {R"({"max_size":1.5})", false},
      {R"({"max_size":-1})", false},
      {R"({"max_files":1000})", true},
      {R"({"rotate_interval":"Daily"})", false},
      {R"({"rotate_interval":"weekly"})", false},
      {R"({"rotate_interval":{"hourly":null}})", true},
      {R"({"rotate_interval":{"hourly":1}})", false},
      {R"({"rotate_interval":{"hourly":null,"daily":null}})", false},
      {R"({"path":null})", false},
      {R"({"enable":false,"extension":"txt","prefix":"app"})", true},
      {R"([true,"./x",1,1,"none","info","p","e","d"])", true},
      {R"([true,"./x",1,1,"none","info","p","e","d",1])", false},
      {R"("x")", false},
  };
  // The text goes into the failure message because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(read_logrotate_config(json::parse(c.text)).has_value(), c.valid) << c.text;
}

TEST(LogRotatePlugin, OpensCurrentLogWithoutTruncatingAndFailsOnAFile) {
  // The process id keeps parallel runs apart.
  fs::path dir = fs::temp_directory_path() / ("ostrivel-logrotate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  LogRotator r(dir / "logs");
  // open() returns an error text, so false means it worked, here with both directory levels still
  // to be created.
  ASSERT_FALSE(r.open());
  EXPECT_EQ(r.current_path(), dir / "logs" / "current.log");
  { std::ofstream(dir / "logs" / "current.log", std::ios::app) << "kept\n"; }
  r.close();
  // Reopening must keep the line written through the other stream.
  ASSERT_FALSE(r.open());
  std::ifstream in(dir / "logs" / "current.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "kept");
  { std::ofstream(dir / "file") << "x"; }
  // The plain file passes the existence check, and opening "file/current.log" beneath it fails.
  LogRotator bad(dir / "file");
  EXPECT_TRUE(bad.open());
  fs::remove_all(dir);
}

}  // namespace
