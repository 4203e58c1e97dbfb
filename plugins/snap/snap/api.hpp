#pragma once
// The routes under /snap: captures on demand ("take", "api"), the history ("query", "history"),
// the configuration, and the two MJPEG placeholders. Captures and clearing the history change
// the server (they run FFmpeg and write files) and pass the access guard; other reads stay open.
#include <memory>
#include <string>

#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/services/stream_manager.hpp"
#include "snap/config.hpp"
#include "snap/snapshot.hpp"

namespace plugin_snap {

struct SnapApiContext {
  SnapPluginConfig config;
  std::shared_ptr<Snapshotter> snapshotter;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  std::string local_rtmp;  // "rtmp://127.0.0.1:<port>"
  // Whether a stream is published; the stream manager by default (tests replace it).
  std::function<bool(const std::string&)> stream_exists;
};

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_snap_api(std::shared_ptr<SnapApiContext> ctx);

}  // namespace plugin_snap
