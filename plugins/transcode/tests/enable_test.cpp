#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "transcode/plugin.hpp"

namespace {

// The section as the plugin receives it, whatever source it came from.
class SectionOnly final : public ostrivel::config::ConfigLoader {
 public:
  explicit SectionOnly(std::optional<nlohmann::json> s) : section_(std::move(s)) {}
  std::type_index type_identity() const override { return typeid(SectionOnly); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view) const override { return section_; }
  ostrivel::Result<void, ostrivel::codec::MediaError> register_default_config(std::string_view,
                                                                              std::string_view) override {
    return {};
  }
  // The file says nothing: only the plugin's own reading of its section decides.
  bool is_plugin_enabled(std::string_view) const override { return true; }
  ostrivel::config::CorsSettings cors_settings() const override { return {}; }
  std::any as_any() override { return this; }

 private:
  std::optional<nlohmann::json> section_;
};

// A section that switches transcoding off makes the plugin report itself disabled, so that the
// start pass skips it and every list shows it off; a section that switches it on keeps it in.
TEST(TranscodeEnable, TheSectionDecidesWhetherThePluginRuns) {
  struct Case {
    std::optional<nlohmann::json> section;
    bool enabled;
  };
  const Case cases[] = {
      {nlohmann::json{{"enable", false}}, false},
      {std::nullopt, false},  // transcoding is off unless asked for
      {nlohmann::json{{"enable", "yes"}}, false},  // unreadable: the defaults, off
      {nlohmann::json{{"enable", true}}, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto plugin = std::make_shared<plugin_transcode::TranscodePlugin>();
    auto loader = std::make_shared<SectionOnly>(c.section);
    auto done = boost::asio::co_spawn(io, plugin->init(nullptr, loader), boost::asio::use_future);
    io.run();
    ASSERT_TRUE(done.get().ok());
    EXPECT_EQ(plugin->is_enabled(), c.enabled) << (c.section ? c.section->dump() : "no section");
  }
}

}  // namespace
