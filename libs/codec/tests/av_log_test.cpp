// libav's messages reach the log's sink at our levels, whole lines even when given in pieces.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "codec/av_log.hpp"

namespace ostrivel::codec {
namespace {

TEST(LibavLog, LinesGoThroughTheSinkAtOurLevels) {
  route_libav_log();
  route_libav_log();  // once: a second call changes nothing
  set_log_level(LogLevel::trace);
  ostrivel::testing::LogCapture cap;
  av_log(nullptr, AV_LOG_FATAL, "fatal %d\n", 1);
  av_log(nullptr, AV_LOG_ERROR, "bad packet %s\n", "x\x1b[2J");
  av_log(nullptr, AV_LOG_WARNING, "in ");
  av_log(nullptr, AV_LOG_WARNING, "pieces\n");
  av_log(nullptr, AV_LOG_INFO, "info\n");
  av_log(nullptr, AV_LOG_DEBUG, "debug\n");
  set_log_level(LogLevel::info);
  av_log(nullptr, AV_LOG_DEBUG, "not wanted\n");
  std::vector<std::string> libav;
  for (const auto& l : cap.lines())
    if (l.find(" ostrivel::libav: ") != std::string::npos) libav.push_back(l);
  const std::vector<std::string> want = {
      "error ostrivel::libav: fatal 1",
      "warn ostrivel::libav: bad packet x\\x1b[2J",
      "warn ostrivel::libav: in pieces",
      "debug ostrivel::libav: info",
      "trace ostrivel::libav: debug",
  };
  EXPECT_EQ(libav, want);
}

}  // namespace
}  // namespace ostrivel::codec
