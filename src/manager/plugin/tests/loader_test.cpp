/*
 * Exercises the plugin table and plugin start-up with fake plugins, without a running application.
 * A small helper drives the start coroutine to its end on a private io_context, so the tests
 * themselves stay synchronous. They then look into the loader's public table and the fakes'
 * recorded state.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manager/plugin/loader.hpp"
#include "manager/plugin/tests/fake_plugin.hpp"

namespace ostrivel::manager::plugin {
namespace {

using testing::FakePlugin;

// Runs start_plugin to completion and returns its result. The coroutine captures this function's
// locals by reference, which holds because io.run() returns only after the work is done and before
// those locals go away. No work handle is passed, so the entry's work stays null.
Result<void, codec::MediaError> start(PluginLoader& loader, const std::string& name) {
  boost::asio::io_context io;
  // Empty until the coroutine stores its result, since that result only exists once the start has
  // been awaited.
  std::optional<Result<void, codec::MediaError>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto op = loader.start_plugin(name, nullptr);
        auto r = co_await std::move(op);
        out.emplace(std::move(r));
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(PluginLoaderTable, DuplicateNameKeepsTheFirst) {
  PluginLoader loader;
  auto first = std::make_shared<FakePlugin>("rtmp");
  // The raw pointer is taken before ownership moves into the loader, so the test can tell the
  // first plugin from the rejected one of the same name.
  auto* first_raw = first.get();
  ASSERT_TRUE(loader.register_plugin(std::move(first)));
  auto r = loader.register_plugin(std::make_shared<FakePlugin>("rtmp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "plugin load error: Plugin 'rtmp' already registered");
  ASSERT_EQ(loader.plugins.size(), 1u);
  EXPECT_EQ(loader.plugins.at("rtmp").plugin.get(), first_raw);
  const auto& e = loader.plugins.at("rtmp");
  EXPECT_FALSE(e.error);
  EXPECT_FALSE(e.disabled_reason);
  EXPECT_FALSE(e.cancel);
  EXPECT_FALSE(e.work);
}

// Keys are compared case-sensitively, so "rtmp" and "RTMP" are two plugins.
TEST(PluginLoaderTable, NamesAreExact) {
  PluginLoader loader;
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("rtmp")));
  EXPECT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("RTMP")));
  EXPECT_EQ(loader.plugins.size(), 2u);
}

// Both starts have finished and their io_contexts are gone when the loader is cancelled, yet the
// tokens the fakes kept still see it, as they are children of the loader's token.
TEST(PluginLoaderStart, CancellingTheLoaderFiresEveryPluginToken) {
  PluginLoader loader;
  auto a = std::make_shared<FakePlugin>("a");
  auto b = std::make_shared<FakePlugin>("b");
  ASSERT_TRUE(loader.register_plugin(a));
  ASSERT_TRUE(loader.register_plugin(b));
  ASSERT_TRUE(start(loader, "a"));
  ASSERT_TRUE(start(loader, "b"));
  ASSERT_TRUE(a->token_ && b->token_);
  EXPECT_EQ(a->state_, sdk::PluginState::Running);
  EXPECT_TRUE(loader.plugins.at("a").cancel.has_value());
  EXPECT_FALSE(a->token_->is_cancelled());
  loader.cancel.cancel();
  EXPECT_TRUE(a->token_->is_cancelled());
  EXPECT_TRUE(b->token_->is_cancelled());
}

TEST(PluginLoaderStart, UnknownPlugin) {
  PluginLoader loader;
  auto r = start(loader, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "plugin not found: nope");
}

// The reason must reach both the plugin's entry and the loader's disabled list.
TEST(PluginLoaderTable, MarkDisabled) {
  PluginLoader loader;
  ASSERT_TRUE(loader.register_plugin(std::make_shared<FakePlugin>("hls")));
  loader.mark_disabled("hls", "disabled in configuration");
  EXPECT_EQ(loader.plugins.at("hls").disabled_reason, "disabled in configuration");
  ASSERT_EQ(loader.disabled_plugins.size(), 1u);
  EXPECT_EQ(loader.disabled_plugins[0].first, "hls");
}

}  // namespace
}  // namespace ostrivel::manager::plugin
