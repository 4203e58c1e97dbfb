#include "sdk/util/mask.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MaskUrlPassword, OnlyTheUserinfoPasswordIsHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://cam:secret@10.0.0.5:554/ch1", "rtsp://cam:****@10.0.0.5:554/ch1"},
      {"rtmp://u:p@ss:w@host/live/x", "rtmp://u:****@host/live/x"},
      {"rtsp://cam@10.0.0.5/ch1", "rtsp://cam@10.0.0.5/ch1"},
      {"rtsp://10.0.0.5/ch1?user=a@b", "rtsp://10.0.0.5/ch1?user=a@b"},
      {"http://h/p:q@r", "http://h/p:q@r"},
      {"srt://:pw@127.0.0.1:9000", "srt://:****@127.0.0.1:9000"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrivel::sdk::mask_url_password(c.in), c.out) << c.in;
}

}  // namespace
