#pragma once
// HLS recordings on disk and their HTTP API under "/hls/record/": a recording subscribes to its
// stream and writes numbered MPEG-TS segments and, when it ends, an "index.m3u8" listing them. It
// runs until it is stopped or its stream ends. Every recording gets a directory of its own below
// the stream's (named by its start time), so no recording ever writes into another one's files.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/async/cancellation.hpp"
#include "hls/stored.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/task/work_handle.hpp"

namespace plugin_hls {

struct RecorderConfig {
  std::filesystem::path output_dir = "./recordings";
  std::uint64_t segment_duration_secs = 6;
  std::uint64_t max_segments = 5;  // files kept besides the one being written
  std::size_t max_segment_bytes = 64 * 1024 * 1024;
};

class Recordings : public std::enable_shared_from_this<Recordings> {
 public:
  Recordings(std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, RecorderConfig config = {})
      : stream_manager_(std::move(stream_manager)), config_(std::move(config)) {}

  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work);
  // One request whose full path ("/hls/record/...") holds "/record/"; recordings run on `ex`.
  ostrivel::sdk::http::HttpResponse handle(const std::string& full_path, const ostrivel::sdk::http::HttpRequest& req,
                                           const boost::asio::any_io_executor& ex);
  bool is_recording(const std::string& path) const;
  // Ends every recording (each finishes its files on its own task).
  void stop_all();

 private:
  struct Entry {
    std::uint64_t id = 0;
    ostrivel::async::CancellationToken cancel;
    std::unique_ptr<ostrivel::sdk::ChildTaskHandle> task;
  };
  ostrivel::sdk::http::HttpResponse start(const std::string& path, const boost::asio::any_io_executor& ex);
  ostrivel::sdk::http::HttpResponse stop(const std::string& path);
  void forget(const std::string& path, std::uint64_t id);

  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  RecorderConfig config_;
  StoredListing stored_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> table_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::uint64_t next_id_ = 1;
};

}  // namespace plugin_hls
