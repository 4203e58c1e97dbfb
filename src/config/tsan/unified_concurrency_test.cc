/*
 * Runs two writing and two reading threads on one UnifiedConfig and its manager, so that a data
 * race or a half-applied layer shows up as a failed read or, under a thread sanitizer, as a
 * report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/media_error.hpp"
#include "config/common.hpp"
#include "config/unified.hpp"

namespace ostrivel::config {
namespace {

// Readers resolve while writers change run-time values, defaults and the global section.
TEST(UnifiedConfigConcurrency, ReadersAndWritersInParallel) {
  auto env = std::make_shared<MapEnv>(MapEnv{{"VX9_RTMP_PUBLISH_MAX_COUNT", "3"}});
  auto manager = std::make_shared<ConfigManager>(env);
  manager->set_file_section("rtmp", yaml::parse("publish: {max_count: 1}").value());
  UnifiedConfig unified(manager);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) {
          auto v = yaml::Value::mapping();
          v.set("publish", yaml::parse("{max_count: 2}").value());
          if (i % 2) unified.set_runtime_config("rtmp", v);
          else unified.remove_runtime_config("rtmp");
        } else if (t == 1) {
          (void)unified.register_default_config("rtmp", "publish: {kick_exist: true}");
          GlobalConfig g;
          g.common.public_ip = "10.0.0." + std::to_string(i % 10);
          manager->set_global_config(g);
        } else {
          auto c = unified.get_plugin_config<CommonConfig>("rtmp");
          // A reader may see 2 while the run-time value is set, or 3 once it is removed, since the
          // variable overrides the file's 1. A 1 would mean that the override was lost.
          if (!c.ok() || c.value().publish.max_count < 2) ++failures;
          (void)unified.get_plugin_config_json("rtmp");
          (void)unified.is_plugin_enabled("rtmp");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The count is read after the joins, when no thread can raise it any more.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ostrivel::config
