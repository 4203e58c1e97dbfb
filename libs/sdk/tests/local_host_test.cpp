#include "sdk/util/local_host.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

namespace {

using ostrivel::sdk::is_local_host;
using ostrivel::sdk::local_stream_path;

TEST(LocalHost, EverySpellingOfThisMachine) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},  {"LocalHost", true},    {"localhost.", true},      {"a.localhost", true},
      {"127.0.0.1", true},  {"127.1.2.3", true},    {"[::1]", true},           {"::1", true},
      {"[::ffff:127.0.0.1]", true},                 {"0.0.0.0", true},         {"[::]", true},
      {"192.0.2.10", false}, {"[2001:db8::1]", false}, {"localhost.example", false}, {"127.0.0.1.example", false},
      {"", false},          {"evil-localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  EXPECT_TRUE(is_local_host(name.data())) << name.data();
}

TEST(LocalHost, StreamPathOfOurOwnListenerByAnyLocalName) {
  struct Case {
    const char* url;
    const char* origin;
    const char* path;  // nullptr: not ours
  } cases[] = {
      {"rtmp://127.0.0.1:5/hd/test?x=1", "rtmp://127.0.0.1:5", "hd/test"},
      {"rtmp://localhost:5/live/x/", "rtmp://127.0.0.1:5/live", "live/x"},
      {"RTMP://LOCALHOST:5/live/x", "rtmp://127.0.0.1:5", "live/x"},
      {"rtmp://[::1]:5/live/x", "rtmp://127.0.0.1:5", "live/x"},
      {"rtmp://127.0.0.7:5/live/x#f", "rtmp://127.0.0.1:5", "live/x"},
      {"rtmp://user:pw@localhost:5/live/x", "rtmp://127.0.0.1:5", "live/x"},
      {"rtmp://localhost/live/x", "rtmp://127.0.0.1:1935", "live/x"},
      {"rtmp://localhost:1935/live/x", "rtmp://127.0.0.1", "live/x"},
      {"rtmp://localhost:6/live/x", "rtmp://127.0.0.1:5", nullptr},
      {"rtsp://localhost:5/live/x", "rtmp://127.0.0.1:5", nullptr},
      {"rtmp://192.0.2.1:5/live/x", "rtmp://127.0.0.1:5", nullptr},
      {"rtmp://192.0.2.1:5/live/x", "rtmp://192.0.2.1:5", "live/x"},
      {"out.mp4", "rtmp://127.0.0.1:5", nullptr},
      {"rtmp://localhost:99999/live/x", "rtmp://127.0.0.1:5", nullptr},
  };
  for (const auto& c : cases) {
    auto got = local_stream_path(c.url, c.origin);
    if (!c.path) {
      EXPECT_FALSE(got) << c.url << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.path) << c.url;
    }
  }
}

}  // namespace
