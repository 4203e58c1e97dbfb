#pragma once
// Helpers of the plugin's tests: a configuration source, a database on a private SQLite file
// behind the sdk's statement interface, and running coroutines to their end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <any>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/testing/sqlite_database.hpp"

namespace gbtest {

class JsonConfig final : public ostrivel::config::ConfigLoader {
 public:
  std::optional<nlohmann::json> section;
  std::type_index type_identity() const override { return typeid(JsonConfig); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view) const override { return section; }
  ostrivel::Result<void, ostrivel::codec::MediaError> register_default_config(std::string_view, std::string_view) override {
    return {};
  }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  ostrivel::config::CorsSettings cors_settings() const override { return {}; }
  std::any as_any() override { return this; }
};

using SqliteDb = ostrivel::sdk::testing::SqliteDatabase;
using ostrivel::sdk::testing::run;

}  // namespace gbtest
