#pragma once
// /transcode/api: GET config, exist?target=, list; POST launch {source_path, target, options},
// close {id} or {source_path}. Launch and close take the server's access guard. Every method
// reaches the handler; what it does not take is a plain 404 "Not found", never a 405.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/services/stream_manager.hpp"
#include "transcode/config.hpp"
#include "transcode/jobs.hpp"

namespace plugin_transcode {

struct TranscodeApiContext {
  TranscodePluginConfig config;  // as it stood when the routes were collected
  std::shared_ptr<TranscodeJobRegistry> jobs;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;  // none outside the server
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  std::filesystem::path folder;
  // Set when the plugin starts; until then (and in tests) jobs run on the request's executor.
  std::shared_ptr<boost::asio::any_io_executor> runtime;
};

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_transcode_api(std::shared_ptr<const TranscodeApiContext> ctx);

}  // namespace plugin_transcode
