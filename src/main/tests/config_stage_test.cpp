#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>
#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "config/manager.hpp"
#include "config/unified.hpp"
#include "config_store/hot_reload.hpp"
#include "db/database.hpp"
#include "main/config_stage.hpp"

using namespace ostrivel;
using namespace ostrivel::main_app;

namespace {

int at(const ostrivel::testing::LogCapture& cap, const std::string& text) {
  auto lines = cap.lines();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

}  // namespace

// The store is announced only once it is attached to the configuration, with the database's
// display form first.
TEST(ConfigStage, StoreIsAnnouncedOnceAttached) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrivel-cfgstage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string dsn = "sqlite:" + (dir / "vx9.db").string() + "?mode=rwc";
  auto pool = db::open_config_store(dsn);
  ASSERT_TRUE(pool) << pool.error().to_string();
  auto unified = std::make_shared<config::UnifiedConfig>(std::make_shared<config::ConfigManager>());
  ostrivel::testing::LogCapture cap;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto done = boost::asio::co_spawn(io, attach_config_store(unified, *pool, dsn), boost::asio::use_future);
  auto store = done.get();
  if (store) store->hot_reload->stop();
  work.reset();
  io.stop();
  runner.join();
  ASSERT_TRUE(store);
  const int shown = at(cap, "Database configuration initialized: " + dsn);
  const int attached = at(cap, "Unified configuration database initialized");
  EXPECT_GE(shown, 0);
  EXPECT_GT(attached, shown);
  (*pool)->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
