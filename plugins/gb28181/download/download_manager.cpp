/*
 * Keeps an in-memory table of recording downloads and runs each one as a coroutine that reports
 * back into that table. A request is checked and stored as pending by create_task; start_download
 * then spawns run_job, which marks it downloading, builds a fetch plan and awaits fetch_recording.
 * While the fetch runs, callbacks update the stored entry, and finish records success or failure.
 * One mutex guards the table and the server list, and it is released before the fetch is awaited.
 * Callers get copies of entries, so they poll for changes.
 */
#include "base/async/fault.hpp"
#include "download/download_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/log.hpp"
#include "device/device_manager.hpp"
#include "download/fetch.hpp"
#include "gb28181/time.hpp"

namespace plugin_gb28181 {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ostrivel::Err;
using ostrivel::Result;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::download"};

// Two 64-bit random numbers supply the digits. The masks force the version digit to 4 (bits 12 to
// 15 of a) and the top two bits of b to binary 10, so the third group starts with 4 and the fourth
// with 8, 9, a or b. The generator is per thread, so no lock is needed.
std::string uuid_v4() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

// One file-name part: separators and anything outside a plain set become "_", so that no
// id can name another directory.
std::string safe_part(std::string_view s) {
  std::string out;
  // Works byte by byte, so "cam/1" becomes "cam_1" and a multi-byte UTF-8 character becomes
  // several underscores. Dots are replaced too, which rules out "..".
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty()) out = "_";
  return out;
}

// The label shows the wall clock of the offset written in the text, not UTC:
// "2024-05-01T08:00:00+08:00" is the instant 00:00 UTC, 480 minutes are added back, and the result
// is 20240501080000. Fractions of a second are dropped.
std::string time_label(const std::string& text) {
  auto p = parse_rfc3339(text);
  if (!p) return "unknown";
  auto local = std::chrono::floor<std::chrono::seconds>(p->instant + std::chrono::minutes(p->offset_minutes));
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{local - days};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}
}  // namespace

std::string_view download_status_text(DownloadStatus s) {
  switch (s) {
    case DownloadStatus::Pending: return "pending";
    case DownloadStatus::Downloading: return "downloading";
    case DownloadStatus::Completed: return "completed";
    case DownloadStatus::Cancelled: return "cancelled";
    case DownloadStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enum; with no default case above, a compiler can warn when
  // a new status is not handled.
  return "failed";
}

nlohmann::json DownloadTask::to_json() const {
  // An absent optional becomes JSON null, so the key is present in every answer.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  return nlohmann::json{{"taskId", task_id},
                        {"deviceId", device_id},
                        {"channelId", opt(channel_id)},
                        {"startTime", start_time},
                        {"endTime", end_time},
                        {"status", download_status_text(status)},
                        {"progress", progress},
                        {"downloadedBytes", downloaded_bytes},
                        {"totalBytes", total_bytes},
                        {"speed", speed},
                        {"filePath", opt(file_path)},
                        {"fileSize", file_size},
                        {"errorMessage", opt(error_message)},
                        {"createdAt", created_at},
                        {"updatedAt", updated_at},
                        {"completedAt", opt(completed_at)}};
}

nlohmann::json DownloadTask::serialize(const std::vector<DownloadTask>& tasks) {
  auto arr = nlohmann::json::array();
  for (const auto& t : tasks) arr.push_back(t.to_json());
  return arr;
}

// Device "cam/1" without a channel gives "cam_1_main_" followed by the two time labels.
std::string download_file_name(const std::string& device_id, const std::optional<std::string>& channel_id,
                               const std::string& start_time, const std::string& end_time) {
  return fmt::format("{}_{}_{}_{}.mp4", safe_part(device_id), channel_id ? safe_part(*channel_id) : "main",
                     time_label(start_time), time_label(end_time));
}

DownloadManager::DownloadManager(asio::any_io_executor ex, std::string storage_path, std::shared_ptr<DeviceManager> devices)
    : ex_(std::move(ex)), storage_path_(std::move(storage_path)), devices_(std::move(devices)) {}

std::shared_ptr<DownloadManager> DownloadManager::create(asio::any_io_executor ex, std::string storage_path,
                                                         std::shared_ptr<DeviceManager> devices) {
  std::error_code ec;
  fs::create_directories(storage_path, ec);
  if (ec) kLog.error("Failed to create download storage directory: {}", ec.message());
  // The constructor is protected, so make_shared cannot call it directly; this local subclass
  // exposes it. Shared ownership is required because run_job calls shared_from_this.
  struct Access : DownloadManager {
    Access(asio::any_io_executor e, std::string p, std::shared_ptr<DeviceManager> d)
        : DownloadManager(std::move(e), std::move(p), std::move(d)) {}
  };
  return std::make_shared<Access>(std::move(ex), std::move(storage_path), std::move(devices));
}

void DownloadManager::set_sip_servers(std::vector<std::shared_ptr<sip::SipServer>> servers) {
  std::lock_guard lock(mu_);
  servers_ = std::move(servers);
}

// Only registers the task; nothing is fetched until start_download is called with the returned id.
// Both times must parse as RFC 3339, and they are stored as given, to be parsed again by run_job.
asio::awaitable<Result<std::string, Gb28181Error>> DownloadManager::create_task(CreateDownloadRequest req) {
  if (!devices_->get_device(req.device_id)) co_return Err(Gb28181Error::device_not_found(req.device_id));
  std::string why;
  if (!parse_rfc3339(req.start_time, &why)) co_return Err(Gb28181Error::validation("Invalid start_time format: " + why));
  if (!parse_rfc3339(req.end_time, &why)) co_return Err(Gb28181Error::validation("Invalid end_time format: " + why));
  DownloadTask t;
  t.task_id = uuid_v4();
  t.device_id = req.device_id;
  t.channel_id = req.channel_id;
  t.start_time = req.start_time;
  t.end_time = req.end_time;
  t.created_at = t.updated_at = now_rfc3339();
  // Copied before t is moved into the map, since the id is still needed for the key, the log and
  // the answer.
  auto id = t.task_id;
  {
    std::lock_guard lock(mu_);
    tasks_[id] = std::move(t);
  }
  kLog.info("Download task created: {}", id);
  co_return id;
}

// Does not wait for the result; success or failure shows up in the task's entry. An id that is not
// in the table makes the job end without effect.
void DownloadManager::start_download(const std::string& task_id) {
  asio::co_spawn(ex_, run_job(task_id), ostrivel::async::report_faults("GB28181 download"));
}

// Entries come in order of id, which is random, so the order says nothing about age.
std::vector<DownloadTask> DownloadManager::list_tasks() {
  std::lock_guard lock(mu_);
  std::vector<DownloadTask> out;
  for (const auto& [id, t] : tasks_) out.push_back(t);
  return out;
}

std::vector<DownloadTask> DownloadManager::list_tasks_by_device(const std::string& device_id) {
  std::lock_guard lock(mu_);
  std::vector<DownloadTask> out;
  for (const auto& [id, t] : tasks_)
    if (t.device_id == device_id) out.push_back(t);
  return out;
}

std::optional<DownloadTask> DownloadManager::get_task(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

Result<void, Gb28181Error> DownloadManager::delete_task(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return Err(Gb28181Error::task_not_found(task_id));
  // A running job still writes to its entry, so pending and downloading tasks are refused.
  if (it->second.status == DownloadStatus::Pending || it->second.status == DownloadStatus::Downloading)
    return Err(Gb28181Error::invalid_state("Cannot delete active task, please cancel first"));
  if (it->second.file_path) {
    std::error_code ec;
    // remove answers false without setting an error when the file is already gone, hence the
    // substitute text. Either way only a warning is logged and the entry is still erased.
    if (!fs::remove(*it->second.file_path, ec) || ec)
      kLog.warn("Failed to delete download file: {}", ec ? ec.message() : "No such file or directory");
  }
  tasks_.erase(it);
  kLog.info("Download task deleted: {}", task_id);
  return {};
}

// Age counts from creation, in whole days, and must exceed the limit: with days = 7, a task aged 7
// days 23 hours is kept and one aged 8 days is removed. Unfinished tasks stay at any age, as do
// those whose creation time does not parse.
std::size_t DownloadManager::cleanup_expired(std::int64_t days) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  std::size_t n = 0;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const auto& t = it->second;
    auto created = parse_rfc3339(t.created_at);
    // Relies on the enum's numeric order: Completed, Cancelled and Failed all follow the active
    // states.
    bool finished = t.status >= DownloadStatus::Completed;
    auto age = created ? std::chrono::duration_cast<std::chrono::seconds>(now - created->instant).count() / 86400 : 0;
    if (!finished || !created || age <= days) {
      ++it;
      continue;
    }
    if (t.file_path) {
      std::error_code ec;
      fs::remove(*t.file_path, ec);
      if (ec) kLog.warn("Failed to delete expired download file: {}", ec.message());
    }
    // Logged before the erase, because t refers into the entry being erased.
    kLog.info("Removed expired download task: {}", t.task_id);
    it = tasks_.erase(it);
    ++n;
  }
  return n;
}

// Takes mu_ itself, and the mutex is not recursive, so callers must have released it. If the entry
// is gone, the result is dropped. Only success sets the file path and completion time.
void DownloadManager::finish(const std::string& task_id, Result<std::pair<std::string, std::uint64_t>, Gb28181Error> r) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  auto& t = it->second;
  auto now = now_rfc3339();
  if (r) {
    t.status = DownloadStatus::Completed;
    t.progress = 100;
    t.file_path = r->first;
    t.file_size = r->second;
    t.completed_at = now;
    kLog.info("Download task completed: {}", task_id);
  } else {
    t.status = DownloadStatus::Failed;
    t.error_message = r.error().to_string();
    kLog.error("Download task failed: {} - {}", task_id, *t.error_message);
  }
  t.updated_at = now;
}

asio::awaitable<void> DownloadManager::run_job(std::string task_id) {
  // Keeps the manager alive while the coroutine is suspended, even if every outside owner lets go.
  auto self = shared_from_this();
  std::optional<DownloadTask> t;
  std::shared_ptr<sip::SipServer> server;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end()) {
      it->second.status = DownloadStatus::Downloading;
      it->second.updated_at = now_rfc3339();
      // The job works from this copy, so the lock need not be held across the fetch.
      t = it->second;
    }
    if (!servers_.empty()) server = servers_.front();
  }
  if (!t) co_return;
  auto start = parse_rfc3339(t->start_time), end = parse_rfc3339(t->end_time);
  auto secs = [](const ParsedTime& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(p.instant.time_since_epoch()).count();
  };
  std::int64_t duration = 3600;
  // At least 1, so that the percentage below never divides by zero, even when start and end are
  // equal.
  if (start && end) duration = std::max<std::int64_t>(1, secs(*end) - secs(*start));
  // Assumes 250000 bytes per second of recording; one hour gives 900000000 bytes.
  const std::uint64_t estimate = static_cast<std::uint64_t>(duration) * 250000;
  auto path = (fs::path(storage_path_) / download_file_name(t->device_id, t->channel_id, t->start_time, t->end_time)).string();
  kLog.info("Starting download: task_id={}, device={}, duration={}s, estimated={}bytes", task_id, t->device_id, duration,
            estimate);
  if (!server) {
    finish(task_id, Err(Gb28181Error::sip("No SIP server available")));
    co_return;
  }
  FetchPlan plan;
  plan.server = server;
  plan.device_id = t->device_id;
  plan.channel_id = t->channel_id;
  plan.start_secs = start ? secs(*start) : 0;
  plan.end_secs = end ? secs(*end) : 0;
  plan.file_path = path;
  // The task id gives each task a stream path of its own, even for the same device and range.
  plan.stream_path = fmt::format("gb28181/{}/download/{}", t->device_id, task_id);
  const auto began = std::chrono::steady_clock::now();
  auto report = [this, self, task_id, duration, estimate, began](const FetchProgress& p) {
    auto elapsed = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
    // Progress follows media time, not bytes: 150000 ms of a 600 s range is 25 percent.
    double pct = static_cast<double>(p.media_ms) / (static_cast<double>(duration) * 1000.0) * 100.0;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    auto& x = it->second;
    // Stops at 99 while the fetch runs; finish alone sets 100.
    x.progress = static_cast<std::uint8_t>(std::clamp(pct, 0.0, 99.0));
    x.downloaded_bytes = p.bytes;
    // The estimate is raised once the bytes pass it, so the total is never below the downloaded
    // count.
    x.total_bytes = std::max(estimate, p.bytes);
    // An average since the fetch began, not the current rate; elapsed is at least 1 second.
    x.speed = p.bytes / static_cast<std::uint64_t>(elapsed);
    x.updated_at = now_rfc3339();
  };
  // Reads the live entry rather than the copy t, which would never show a later change of status.
  auto cancelled = [this, self, task_id] {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    return it != tasks_.end() && it->second.status == DownloadStatus::Cancelled;
  };
  auto r = co_await fetch_recording(std::move(plan), report, cancelled);
  if (!r) {
    finish(task_id, Err(r.error()));
    co_return;
  }
  kLog.info("Download completed: task_id={}, file={}", task_id, path);
  {
    // The real size replaces the estimate. This block must close before finish, which locks mu_
    // again.
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end()) {
      it->second.downloaded_bytes = r->file_size;
      it->second.total_bytes = r->file_size;
    }
  }
  finish(task_id, std::pair<std::string, std::uint64_t>(path, r->file_size));
}

}  // namespace plugin_gb28181
