#pragma once
// /mix/api: launch, update, close, get and list mix jobs. Launch, update and close change the
// server and pass the access guard; list and get are reads.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "mix/task.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_mix {

inline constexpr std::string_view kInputNotAllowed = "Input not allowed";
inline constexpr std::string_view kTargetNotAllowed = "Target not allowed";

struct MixApiContext {
  std::shared_ptr<MixRegistry> jobs;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  std::string local_rtmp = "rtmp://127.0.0.1:1935";
  std::string program = "ffmpeg";
  // Where the processes are watched: the plugin's runtime once started, else the request's.
  std::shared_ptr<boost::asio::any_io_executor> runtime = std::make_shared<boost::asio::any_io_executor>();
};

struct IncomingMixRequest {
  std::string dst_stream_path;
  std::vector<MixInput> inputs;
  std::uint32_t canvas_width = 1920;
  std::uint32_t canvas_height = 1080;
  std::uint32_t fps = 30;
};

// The launch/update body; the error is the reader's message ("missing field `inputs` at line 1 column 30").
ostrivel::Result<IncomingMixRequest, std::string> read_mix_request(std::string_view body);

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_mix_api(std::shared_ptr<MixApiContext> ctx);

}  // namespace plugin_mix
