#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "base/log_safe_text.hpp"
#include "base/testing/log_capture.hpp"

namespace {

// What the sink writes of a message: secrets masked, control characters (C0, DEL, C1) and bytes
// that are not UTF-8 as \xNN, the rest (UTF-8 text) as it is.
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
      // C1 controls (CSI as one byte and as its UTF-8 form) and bytes that are not UTF-8.
      {"Received SIP RESPONSE from 127.0.0.1:5060: \x9b" "2J\xc2\x9b\xff\xfe",
       "Received SIP RESPONSE from 127.0.0.1:5060: \\x9b2J\\xc2\\x9b\\xff\\xfe"},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|\xc2\xa9", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0|\xc2\xa9"},
      {"lead \xc2 then \xe4\xb8 cut", "lead \\xc2 then \\xe4\\xb8 cut"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80",
       "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, past \\xf4\\x90\\x80\\x80"},
      {"emoji \xf0\x9f\x8e\xa5 \xe2\x80\xa8 kept", "emoji \xf0\x9f\x8e\xa5 \xe2\x80\xa8 kept"},
      {"\x80\xbf", "\\x80\\xbf"},
      // Bidirectional controls, each byte of their UTF-8 form; the marks and spaces near them are text.
      {"user=\xe2\x80\xae" "evil\xe2\x80\xac|\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad",
       "user=\\xe2\\x80\\xaeevil\\xe2\\x80\\xac|\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6|\xe2\x81\xa9|\xe2\x80\x8e|\xe2\x80\x8f|\xd8\x9c",
       "\\xe2\\x81\\xa6|\\xe2\\x81\\xa9|\\xe2\\x80\\x8e|\\xe2\\x80\\x8f|\\xd8\\x9c"},
      {"\xe2\x80\x8d|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa|\xd8\x9b", "\xe2\x80\x8d|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa|\xd8\x9b"},
      {"直播\xff间", "直播\\xff间"},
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
  log.info("uri={}", "sip:\xc2\x9b\xff@h");
  ostrivel::set_log_level("info");
  const std::vector<std::string> expected = {
      "trace ostrivel::base::sink: url=rtmp://u:****@h/a",
      "error ostrivel::base::sink: user=x\\x0ay",
      "debug ostrivel::base::sink: HTTP Request: GET /a?token=****\\x1b",
      "info ostrivel::base::sink: id=\\x1b[31m",
      "info ostrivel::base::sink: uri=sip:\\xc2\\x9b\\xff@h",
  };
  EXPECT_EQ(cap.lines(), expected);
}

}  // namespace
