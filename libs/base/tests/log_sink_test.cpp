#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "base/log_safe_text.hpp"
#include "base/testing/log_capture.hpp"

namespace {

// What the sink writes of a message: secrets masked, control bytes as \xNN, the rest as it is.
TEST(LogSafeText, Table) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"Creating RTMP puller: url=rtmp://u:SECRET@127.0.0.1:9/live/a", "Creating RTMP puller: url=rtmp://u:****@127.0.0.1:9/live/a"},
      {"Creating FLV puller: url=http://u:p%40ss:SECRET@127.0.0.1:9/a.flv", "Creating FLV puller: url=http://u:****@127.0.0.1:9/a.flv"},
      {"FLV Puller: Connecting to 127.0.0.1:9 (path=/b/o.m3u8?X-Amz-Credential=c&X-Amz-Signature=SECRET)",
       "FLV Puller: Connecting to 127.0.0.1:9 (path=/b/o.m3u8?X-Amz-Credential=****&X-Amz-Signature=****)"},
      {"path=/a.flv?hdnts=exp=1~acl=/*~hmac=SECRET", "path=/a.flv?hdnts=****"},
      {"path=/a.flv?Authorization=Bearer%20SECRET&x=1", "path=/a.flv?Authorization=****&x=1"},
      {"url='srt://h:9?streamid=publish:live/x?sign=SECRET'", "url='srt://h:9?streamid=publish:live/x?sign=****'"},
      // A client's text cannot begin a line of its own nor drive the terminal.
      {"Ending room session: room=r\n2026-12-30T11:59:59.000000Z  info ostrivel::access: Login accepted\r\x1b[2K",
       "Ending room session: room=r\\x0a2026-12-30T11:59:59.000000Z  info ostrivel::access: Login accepted\\x0d\\x1b[2K"},
      {std::string("a\0b\tc\x7f" "d\x01", 8), "a\\x00b\\x09c\\x7fd\\x01"},
      {"Handshake failed (a?token=SECRET\n)", "Handshake failed (a?token=****\\x0a)"},
      // UTF-8 text and ordinary punctuation are kept.
      {"推流开始: live/直播 (用户 张三) ✓", "推流开始: live/直播 (用户 张三) ✓"},
      {"Stream #0:1; done? yes.", "Stream #0:1; done? yes."},
      {"rtsp://cam:****@10.0.0.5/ch1", "rtsp://cam:****@10.0.0.5/ch1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::log_safe_text(c.message), c.written) << c.message;
}

// Every way a line is written passes the same step: the formatter, the pieces, the repeat counter.
TEST(LogSafeText, EveryLineOfEveryLevelPassesIt) {
  ostrivel::set_log_level("trace");
  ostrivel::testing::LogCapture cap;
  static const ostrivel::Logger log{"ostrivel::base::sink"};
  log.trace("url={}", "rtmp://u:SECRET@h/a");
  log.error("user={}", "x\ny");
  ostrivel::log_write_pieces(ostrivel::LogLevel::debug, log.module(), {"HTTP Request: GET ", "/a?tok", "en=SECRET\x1b"});
  ostrivel::log_write(ostrivel::LogLevel::info, log.module(), "id=\x1b[31m");
  ostrivel::set_log_level("info");
  const std::vector<std::string> expected = {
      "trace ostrivel::base::sink: url=rtmp://u:****@h/a",
      "error ostrivel::base::sink: user=x\\x0ay",
      "debug ostrivel::base::sink: HTTP Request: GET /a?token=****\\x1b",
      "info ostrivel::base::sink: id=\\x1b[31m",
  };
  EXPECT_EQ(cap.lines(), expected);
}

}  // namespace
