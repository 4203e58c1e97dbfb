#include "transcode/jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"

namespace plugin_transcode {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_transcode::jobs"};

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string_view to_string(TranscodeJobStatus s) {
  switch (s) {
    case TranscodeJobStatus::Running: return "running";
    case TranscodeJobStatus::Finished: return "finished";
    case TranscodeJobStatus::Failed: return "failed";
  }
  return "running";
}

std::uint64_t TranscodeJobRegistry::launch(asio::any_io_executor ex, std::string source_path, std::string input_url,
                                           std::string target_url, TranscodeTaskHandle handle) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto job = std::make_shared<Job>();
  job->info.id = id;
  job->info.source_path = std::move(source_path);
  job->info.input_url = std::move(input_url);
  job->info.target_url = std::move(target_url);
  job->info.created_at_ms = now_ms();
  job->cancel = std::move(handle.cancel);
  job->done = handle.done;
  {
    std::lock_guard lock(mu_);
    jobs_[id] = job;
    by_source_[job->info.source_path].push_back(id);
  }
  asio::co_spawn(asio::make_strand(ex), completion_task(id, handle.done),
                 ostrivel::async::report_faults("Transcode job completion"));
  return id;
}

asio::awaitable<void> TranscodeJobRegistry::completion_task(std::uint64_t id, std::shared_ptr<RunCompletion> done) {
  auto self = shared_from_this();
  // (No co_await inside a conditional expression: GCC 12 mishandles the temporaries there.)
  RunResult r;
  if (done) {
    auto op = done->wait();
    r = co_await std::move(op);
  }
  std::string source;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) co_return;  // stopped meanwhile: nothing to record
    auto& info = it->second->info;
    info.status = r ? TranscodeJobStatus::Finished : TranscodeJobStatus::Failed;
    info.ended_at_ms = now_ms();
    if (!r) info.last_error = r.error().to_string();
    source = info.source_path;
  }
  if (r) log.info("Transcode: job {} finished", id);
  else log.warn("Transcode: job {} failed", id);
  unindex(source, id);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, self->expiry_task(id), ostrivel::async::report_faults("Transcode job expiry"));
}

asio::awaitable<void> TranscodeJobRegistry::expiry_task(std::uint64_t id) {
  auto self = shared_from_this();
  co_await ostrivel::async::sleep_for(kJobRetention);
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second->info.ended_at_ms) co_return;
  const std::uint64_t now = now_ms();
  const std::uint64_t ended = *it->second->info.ended_at_ms;
  if (now > ended && now - ended >= static_cast<std::uint64_t>(kJobRetention.count()) * 1000) jobs_.erase(it);
}

void TranscodeJobRegistry::unindex(const std::string& source_path, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source_path);
  if (it == by_source_.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  if (ids.empty()) by_source_.erase(it);
}

bool TranscodeJobRegistry::stop(std::uint64_t id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    job = it->second;
    jobs_.erase(it);
  }
  if (job->cancel) job->cancel->send();
  unindex(job->info.source_path, id);
  return true;
}

std::size_t TranscodeJobRegistry::stop_by_source(const std::string& source_path) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_source_.find(source_path); it != by_source_.end()) {
      ids = std::move(it->second);
      by_source_.erase(it);
    }
  }
  std::size_t stopped = 0;
  for (auto id : ids) stopped += stop(id) ? 1 : 0;
  // Ended jobs still listed, and any the index lost.
  std::vector<std::uint64_t> rest;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_)
      if (job->info.source_path == source_path) rest.push_back(id);
  }
  for (auto id : rest) stopped += stop(id) ? 1 : 0;
  return stopped;
}

std::vector<TranscodeJobInfo> TranscodeJobRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<TranscodeJobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job->info);
  return out;
}

bool TranscodeJobRegistry::exists(const std::string& target_url) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_)
    if (job->info.status == TranscodeJobStatus::Running && job->info.target_url == target_url) return true;
  return false;
}

std::vector<std::shared_ptr<RunCompletion>> TranscodeJobRegistry::runs() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<RunCompletion>> out;
  for (const auto& [id, job] : jobs_)
    if (job->done) out.push_back(job->done);
  return out;
}

asio::awaitable<void> TranscodeJobRegistry::wait_ended(std::vector<std::shared_ptr<RunCompletion>> runs,
                                                       std::chrono::steady_clock::time_point deadline) {
  for (auto& r : runs) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    auto op = ostrivel::async::on_strand(ostrivel::async::with_timeout(r->wait(), left));
    (void)co_await std::move(op);
  }
}

}  // namespace plugin_transcode
