/*
 * Declares the download task record, its states and the manager that owns the table of tasks. A
 * caller obtains the manager from create, supplies SIP servers, registers a request with
 * create_task and passes the returned id to start_download. Progress and outcome are then read by
 * polling for task copies.
 */
#pragma once
// Recording downloads: a task per request, fetched from the device as a Download session of
// the requested range and written as an MP4 file in the storage directory.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "gb28181/error.hpp"

namespace plugin_gb28181 {

namespace sip {
class SipServer;
}
class DeviceManager;

// The order matters: cleanup_expired treats every value from Completed upward as finished, so a
// new active state must be numbered below it.
enum class DownloadStatus : std::uint8_t { Pending = 0, Downloading = 1, Completed = 2, Cancelled = 3, Failed = 4 };
std::string_view download_status_text(DownloadStatus s);

struct DownloadTask {
  std::string task_id, device_id;
  std::optional<std::string> channel_id;
  std::string start_time, end_time;
  DownloadStatus status = DownloadStatus::Pending;
  // Percent, 0 to 99 while fetching and 100 on completion.
  std::uint8_t progress = 0;
  // total_bytes is an estimate until the fetch succeeds; speed is in bytes per second.
  std::uint64_t downloaded_bytes = 0, total_bytes = 0, speed = 0;
  // Set only on success, so a failed task names no file to delete.
  std::optional<std::string> file_path;
  std::uint64_t file_size = 0;
  std::optional<std::string> error_message;
  std::string created_at, updated_at;
  std::optional<std::string> completed_at;

  nlohmann::json to_json() const;
  static nlohmann::json serialize(const std::vector<DownloadTask>& tasks);
};

// Times are RFC 3339 text with an offset; create_task rejects others.
struct CreateDownloadRequest {
  std::string device_id;
  std::optional<std::string> channel_id;
  std::string start_time, end_time;
};

// "{device}_{channel or main}_{start}_{end}.mp4", each id reduced to one safe file-name part.
std::string download_file_name(const std::string& device_id, const std::optional<std::string>& channel_id,
                               const std::string& start_time, const std::string& end_time);

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  // Creates the storage directory (a failure is logged, not returned).
  static std::shared_ptr<DownloadManager> create(boost::asio::any_io_executor ex, std::string storage_path,
                                                 std::shared_ptr<DeviceManager> devices);
  void set_sip_servers(std::vector<std::shared_ptr<sip::SipServer>> servers);

  boost::asio::awaitable<ostrivel::Result<std::string, Gb28181Error>> create_task(CreateDownloadRequest req);
  void start_download(const std::string& task_id);
  std::vector<DownloadTask> list_tasks();
  std::vector<DownloadTask> list_tasks_by_device(const std::string& device_id);
  std::optional<DownloadTask> get_task(const std::string& task_id);
  ostrivel::Result<void, Gb28181Error> delete_task(const std::string& task_id);
  // Answers how many tasks were removed.
  std::size_t cleanup_expired(std::int64_t days);
  const std::string& storage_path() const { return storage_path_; }

 protected:
  // Protected so that only create, through its local subclass, builds instances.
  DownloadManager(boost::asio::any_io_executor ex, std::string storage_path, std::shared_ptr<DeviceManager> devices);

 private:
  boost::asio::awaitable<void> run_job(std::string task_id);
  void finish(const std::string& task_id, ostrivel::Result<std::pair<std::string, std::uint64_t>, Gb28181Error> r);

  boost::asio::any_io_executor ex_;
  std::string storage_path_;
  std::shared_ptr<DeviceManager> devices_;
  // Guards servers_ and tasks_. The members above it are set in the constructor and not
  // reassigned, so they are read without it.
  std::mutex mu_;
  // A job takes the first entry when it starts and keeps it, so a later replacement affects only
  // jobs started afterwards.
  std::vector<std::shared_ptr<sip::SipServer>> servers_;
  // Keyed by task id and held in memory only.
  std::map<std::string, DownloadTask> tasks_;
};

}  // namespace plugin_gb28181
