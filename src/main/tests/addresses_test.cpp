#include <gtest/gtest.h>

#include "main/listen_addr.hpp"
#include "main/local_ip.hpp"
#include "main/logging.hpp"

using namespace ostrivel::main_app;

TEST(ListenAddr, Rule) {
  struct Case { const char* text; std::uint16_t def; const char* out; };
  for (auto c : {Case{":8080", 50051, "0.0.0.0:8080"}, Case{":+9000", 50051, "0.0.0.0:9000"},
                 Case{":abc", 50051, "0.0.0.0:50051"}, Case{":70000", 50051, "0.0.0.0:50051"},
                 Case{"127.0.0.1:9000", 50051, "127.0.0.1:9000"}, Case{"[::1]:443", 4433, "[::1]:443"},
                 Case{"localhost:9000", 50051, "0.0.0.0:50051"}, Case{"", 4433, "0.0.0.0:4433"},
                 Case{"1.2.3:80", 80, "0.0.0.0:80"}, Case{"10.0.0.1", 443, "0.0.0.0:443"}}) {
    EXPECT_EQ(parse_listen_addr(c.text, c.def).to_string(), c.out) << c.text;
  }
}

TEST(LocalIp, LoopbackRoutesAreSkipped) {
  // Connecting a UDP socket sends nothing; a loopback-only answer is never returned.
  EXPECT_EQ(detect_local_ip({"127.0.0.1:80", "127.0.0.2:80"}), "0.0.0.0");
  EXPECT_EQ(detect_local_ip({"not-an-address:80", "::1"}), "0.0.0.0");
  EXPECT_EQ(detect_local_ip({}), "0.0.0.0");
}

TEST(LogLevel, FromText) {
  using ostrivel::LogLevel;
  struct Case { const char* text; LogLevel level; };
  for (auto c : {Case{"trace", LogLevel::trace}, Case{"debug", LogLevel::debug}, Case{"info", LogLevel::info},
                 Case{"warn", LogLevel::warn}, Case{"warning", LogLevel::warn}, Case{"error", LogLevel::error},
                 Case{"DEBUG", LogLevel::info}, Case{"", LogLevel::info}, Case{"verbose", LogLevel::info}}) {
    EXPECT_EQ(log_level_from_text(c.text), c.level) << c.text;
  }
}
