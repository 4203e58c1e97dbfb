/*
 * Gives each database test a private directory and builds SQLite DSNs for files inside it,
 * creating a file on first open.
 */
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace ostrivel::db::test_support {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates test programs running side by side, and the counter separates
    // instances within one.
    path_ = std::filesystem::temp_directory_path() /
            ("ostrivel-db-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" +
             (info ? std::string(info->name()) : std::string("x")));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string dsn(const std::string& name = "test.db") const { return "sqlite:" + file(name) + "?mode=rwc"; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrivel::db::test_support
