#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/async/fault.hpp"
#include "main/panic.hpp"

using namespace ostrivel::main_app;

namespace {
std::string capture(const std::optional<std::string>& message) {
  std::FILE* f = std::tmpfile();
  report_panic("src/x.cpp", 12, 7, message, f);
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}
}  // namespace

TEST(PanicReport, WithMessage) {
  EXPECT_EQ(capture(std::string("boom")),
            "\n=== PANIC DETECTED ===\nLocation: src/x.cpp:12:7\nMessage: boom\n======================\n\n");
}

TEST(PanicReport, WithoutMessage) {
  EXPECT_EQ(capture(std::nullopt), "\n=== PANIC DETECTED ===\nLocation: src/x.cpp:12:7\n======================\n\n");
}

TEST(PanicReport, PanicThrowsAfterReporting) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(panic("Failed to register SIGTERM handler"), PanicError);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Message: Failed to register SIGTERM handler\n"), std::string::npos);
  EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos);
}

TEST(PanicReportDeathTest, UncaughtExceptionExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "Message: escaped");
}

TEST(PanicReport, CaughtFaultsPrintTheBlockAndTheProcessGoesOn) {
  install_panic_hook();
  struct Case {
    std::exception_ptr fault;
    const char* message_line;  // nullptr: no message line
    bool printed;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("kaput")), "Message: kaput\n", true},
      {std::make_exception_ptr(42), nullptr, true},
      // Already reported where it was raised.
      {std::make_exception_ptr(PanicError("once")), nullptr, false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ostrivel::async::report_fault("RTMP:127.0.0.1:1", c.fault);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("=== PANIC DETECTED ===") != std::string::npos, c.printed) << err;
    if (c.printed) {
      EXPECT_NE(err.find("Location: "), std::string::npos) << err;
      EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos) << err;  // where the task was started
    }
    EXPECT_EQ(err.find("Message: ") != std::string::npos, c.message_line != nullptr) << err;
    if (c.message_line) {
      EXPECT_NE(err.find(c.message_line), std::string::npos) << err;
    }
  }
  ostrivel::async::set_fault_hook(nullptr);
}
