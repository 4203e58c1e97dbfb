/*
 * Checks which URLs is_pull_url accepts, with one table of good and bad inputs run in a loop.
 */
#include "sdk/util/url_target.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PullUrl, OnlySchemesSomePullerServesWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live/a", true},
      {"RTMP://h/live/a", true},
      {"rtmps://h/live/a", true},
      {"rtsp://cam:pw@10.0.0.5:554/ch1", true},
      {"rtsps://cam/ch1", true},
      {"srt://h:9000?streamid=x", true},
      {"http://h/flv/live/a.flv", true},
      {"https://h/hls/a.m3u8", true},
      {"http://[::1]:8080/whep", true},
      {"gopher://h/x", false},
      {"file:///etc/passwd", false},
      {"file:x.flv", false},
      {"live/a", false},
      {"127.0.0.1:1935/live/a", false},
      {"rtmp://", false},
      {"rtmp:///live/a", false},
      {"rtmp://h:port/live/a", false},
      {"::::", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::sdk::is_pull_url(c.url), c.ok) << c.url;
}

}  // namespace
