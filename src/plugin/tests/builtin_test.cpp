/*
 * Checks how plugins get into the loader and how they are reported from it. Fake plugins serve
 * where a test needs a chosen name, state or reason, and the real built-in table serves for the
 * checks on names, order and puller factories. Each test builds its own loader or registry, so no
 * registration carries over to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "manager/plugin/tests/fake_plugin.hpp"
#include "manager/service_registry.hpp"
#include "plugin/builtin.hpp"

namespace ostrivel::plugin {
namespace {

using testing::FakePlugin;

// These are plain functions because PluginFactory is a bare function pointer, which has no room
// for a captured name.
std::shared_ptr<sdk::Plugin> make_rtmp() { return std::make_shared<FakePlugin>("rtmp"); }
std::shared_ptr<sdk::Plugin> make_rtsp() { return std::make_shared<FakePlugin>("rtsp"); }
std::shared_ptr<sdk::Plugin> make_flv() { return std::make_shared<FakePlugin>("flv"); }

TEST(BuiltinRegistry, StopsAtTheFirstTakenName) {
  manager::plugin::PluginLoader loader;
  // With "rtsp" taken beforehand, the second of the three factories fails. "rtmp" is already in by
  // then and "flv" is not reached, which leaves two entries.
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("rtsp")));
  const PluginFactory factories[] = {make_rtmp, make_rtsp, make_flv};
  auto r = register_plugins(loader, factories);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "plugin load error: Plugin 'rtsp' already registered");
  EXPECT_EQ(loader.plugins.size(), 2u);
  EXPECT_TRUE(loader.plugins.contains("rtmp"));
  EXPECT_FALSE(loader.plugins.contains("flv"));
}

TEST(BuiltinRegistry, BuiltinNamesAreDistinct) {
  manager::plugin::PluginLoader loader;
  ASSERT_TRUE(register_builtin_plugins(loader));
  // Equal sizes show that no factory's plugin was dropped or merged with another.
  EXPECT_EQ(loader.plugins.size(), builtin_plugin_factories().size());
  for (const auto& [name, entry] : loader.plugins) {
    // The table's key, the plugin's name and its metadata must agree, or a lookup by one would
    // miss what another reports.
    EXPECT_EQ(entry.plugin->name(), name);
    EXPECT_EQ(entry.plugin->metadata().name, name);
  }
}

TEST(BuiltinRegistry, OrderAndPullerFactories) {
  std::vector<std::string> names;
  // The plugin lives just for this statement; its name is copied into the vector before it goes.
  for (PluginFactory make : builtin_plugin_factories()) names.emplace_back(make()->name());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "rtmp");

  manager::ServiceRegistry registry;
  register_builtin_puller_factories(registry);
  EXPECT_NE(registry.get_puller_factory("rtmp"), nullptr);
  EXPECT_NE(registry.puller_for_url("rtmp://127.0.0.1/live/a"), nullptr);
  auto flv = registry.get_puller_factory("http-flv");
  ASSERT_NE(flv, nullptr);
  EXPECT_TRUE(flv->supports("http://127.0.0.1/live/a.flv"));
  EXPECT_NE(std::find(names.begin(), names.end(), "flv"), names.end());
}

TEST(BuiltinRegistry, InfoRecords) {
  manager::plugin::PluginLoader loader;
  EXPECT_TRUE(collect_plugin_infos(loader).empty());
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("on")));
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("off")));  // enabled, but start-up says no
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("self_off", false)));
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("reason", false, "no device")));
  loader.mark_disabled("off", "disabled by OFF_ENABLE");
  loader.plugins.at("off").error = "boom";
  auto infos = collect_plugin_infos(loader);
  ASSERT_EQ(infos.size(), 4u);
  // Returns a copy and expects the name to be present, as the search result is dereferenced
  // unchecked.
  auto get = [&](const std::string& n) {
    return *std::find_if(infos.begin(), infos.end(), [&](const PluginInfoRecord& r) { return r.name == n; });
  };
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> reason;
  };
  // One case per source of the reason: none, the loader, the fallback text and the plugin itself.
  const Case cases[] = {{"on", true, std::nullopt},
                        {"off", false, "disabled by OFF_ENABLE"},
                        {"self_off", false, "plugin config: enable = false"},
                        {"reason", false, "no device"}};
  for (const auto& c : cases) {
    auto rec = get(c.name);
    EXPECT_EQ(rec.enabled, c.enabled) << c.name;
    EXPECT_EQ(rec.disabled_reason, c.reason) << c.name;
    EXPECT_EQ(rec.version, "1.2.3");
    EXPECT_EQ(rec.description, "fake plugin");
    EXPECT_EQ(rec.state, sdk::PluginState::Created);
  }
  // The error set on the disabled entry must come through beside its reason.
  EXPECT_EQ(get("off").error, "boom");
}

}  // namespace
}  // namespace ostrivel::plugin
