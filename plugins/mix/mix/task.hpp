#pragma once
// Mix jobs: one FFmpeg process per destination that scales (and crops) each input, lays the
// pictures over a black canvas, mixes the audio and publishes the result. The process is watched
// on the event loop: its exit is collected (by itself or after a stop's SIGKILL), its standard
// error drained with the last lines kept for the log.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/spawn.hpp"
#include "base/result.hpp"

namespace plugin_mix {

inline constexpr std::size_t kStderrKeep = 16 * 1024;

struct MixInput {
  std::string stream_url;
  std::uint32_t x = 0, y = 0, width = 0, height = 0, z_index = 0;
  bool crop_enabled = false;
  std::uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  bool audio_enabled = true;
};

struct MixTaskConfig {
  std::string dst_stream_path;  // as requested
  std::vector<MixInput> inputs;  // stream_url resolved
  std::uint32_t canvas_width = 1920;
  std::uint32_t canvas_height = 1080;
  std::uint32_t fps = 30;
};

enum class MixTaskState : std::uint8_t { Created = 0, Starting = 1, Running = 2, Stopping = 3, Stopped = 4 };

// A network URL unchanged; a plain stream path of this server as `local_rtmp` + "/" + path;
// anything else (FFmpeg's file and wrapper protocols, "..", options) is refused.
std::optional<std::string> resolve_stream_url(std::string_view text, std::string_view local_rtmp);
// Whether one of the (resolved) inputs is the stream the (resolved) output publishes on this
// server, however either spells this machine: such a job would wait on itself for ever.
bool reads_its_own_output(const std::vector<std::string>& inputs, const std::string& output, std::string_view local_rtmp);

std::string build_filter_graph(const MixTaskConfig& c);
std::vector<std::string> build_ffmpeg_args(const MixTaskConfig& c, const std::string& graph, const std::string& output_url);

class MixTask : public std::enable_shared_from_this<MixTask> {
 public:
  MixTask(std::string id, MixTaskConfig config, std::string output_url, std::string program = "ffmpeg")
      : id_(std::move(id)), config_(std::move(config)), output_url_(std::move(output_url)), program_(std::move(program)) {}

  const std::string& id() const { return id_; }
  const MixTaskConfig& config() const { return config_; }
  MixTaskState state() const;

  // Spawns FFmpeg (Created only: "Task is not in Created state"); the error is the system's.
  ostrivel::Result<void, std::string> start(boost::asio::any_io_executor ex);
  // Kills and reaps the process, if any; the job ends Stopped.
  boost::asio::awaitable<void> stop();

 private:
  std::string id_;
  MixTaskConfig config_;
  std::string output_url_;
  std::string program_;
  mutable std::mutex mu_;
  MixTaskState state_ = MixTaskState::Created;
  std::optional<ostrivel::async::CancellationToken> kill_;
  ostrivel::async::JoinHandle watcher_;
};

// Jobs by destination, one each.
class MixRegistry {
 public:
  // Registers the job and returns the one it replaced.
  std::shared_ptr<MixTask> insert(std::shared_ptr<MixTask> t);
  std::shared_ptr<MixTask> find(const std::string& dst) const;
  std::shared_ptr<MixTask> remove(const std::string& dst);
  std::vector<std::shared_ptr<MixTask>> all() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MixTask>> jobs_;
};

}  // namespace plugin_mix
