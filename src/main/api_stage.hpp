#pragma once
// The management API's place in start-up: its context, the runner that makes pull proxies real,
// and its two handlers ("api" and "annexb").
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "config/global.hpp"
#include "sdk/http/guard.hpp"
#include "yaml/value.hpp"

namespace ostrivel::db {
class DbPool;
}
namespace ostrivel::config {
class UnifiedConfig;
}
namespace ostrivel::http {
class HttpServer;
}
namespace ostrivel::manager {
class ServiceRegistry;
}
namespace ostrivel::manager::plugin {
class PluginLoader;
}
namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::main_app {

struct ApiStageInputs {
  std::shared_ptr<http::HttpServer> http;
  std::shared_ptr<manager::stream::StreamManager> stream_manager;
  std::shared_ptr<manager::ServiceRegistry> registry;
  std::shared_ptr<manager::plugin::PluginLoader> loader;
  std::shared_ptr<config::UnifiedConfig> config;
  const config::GlobalConfig* global = nullptr;
  std::shared_ptr<db::DbPool> db_pool;
  std::shared_ptr<const sdk::http::AccessGuard> guard;
  std::string local_ip;  // found once at start-up
  // What the next start would ignore of a configuration file (the start-up WARN texts).
  std::function<std::vector<std::string>(const yaml::Value& document)> ignored_in_file;
  // Why the next start could not start on a configuration file, in its words.
  std::function<std::optional<std::string>(const yaml::Value& document)> refuse_file;
  // What the next start on a configuration file it takes will not do, one warning each.
  std::function<std::vector<std::string>(const yaml::Value& document)> file_warnings;
};

void register_management_api(const ApiStageInputs& in);

// Asks for the ordered shutdown, as a termination signal would, and records the exit status that
// the process ends with afterwards.
void request_shutdown(int status);
int requested_exit_status();

}  // namespace ostrivel::main_app
