/*
 * Delivers scheduler events to listeners and runs the stop sequence of one plan. stop cancels the
 * token, ends the active recordings with one event each, sends the final scheduler event and then
 * closes the broadcast, so listeners get the events before the close callbacks run.
 */
#include "crontab/scheduler.hpp"

#include "base/log.hpp"

namespace plugin_crontab {
namespace {
const ostrivel::Logger log{"plugin_crontab::scheduler"};
}

void SchedulerEvents::listen(Listener l) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(l));
}

// Listeners are called on a copy, outside the lock, so one may call listen or send itself. A
// listener added meanwhile gets only later events.
void SchedulerEvents::send(const SchedulerEvent& e) const {
  std::vector<Listener> ls;
  {
    std::lock_guard g(mu_);
    ls = listeners_;
  }
  for (auto& l : ls) l(e);
}

void SchedulerEvents::on_close(std::function<void()> f) {
  std::lock_guard g(mu_);
  closers_.push_back(std::move(f));
}

void SchedulerEvents::close() {
  std::vector<std::function<void()>> cs;
  {
    std::lock_guard g(mu_);
    // Swapping the callbacks out runs each at most once, even when an explicit stop is followed by
    // the destructor's.
    cs.swap(closers_);
    listeners_.clear();
  }
  for (auto& c : cs) c();
}

CrontabScheduler::CrontabScheduler(RecordPlan plan) : plan_(std::move(plan)) {}

CrontabScheduler::~CrontabScheduler() { stop(); }

void CrontabScheduler::add_recording(const std::string& stream_path, std::shared_ptr<ScheduledRecording> rec) {
  std::lock_guard g(recs_mu_);
  stream_recordings_[stream_path] = std::move(rec);
}

void CrontabScheduler::stop() {
  // The exchange lets a single caller through when several stop at once.
  if (running_.exchange(false)) {
    std::uint64_t plan_id;
    {
      std::shared_lock g(plan_mu_);
      plan_id = plan_.id;
    }
    log.info("Stopping scheduler for plan {}", plan_id);
    cancel_.cancel();
    second_flag_.store(false);
    {
      // Held while listeners run, so a listener must not call add_recording on this scheduler: it
      // would wait for itself.
      std::lock_guard g(recs_mu_);
      for (auto& [path, rec] : stream_recordings_) {
        if (!rec->active.exchange(false)) continue;
        log.info("Stopping recording for stream: {}", path);
        events_->send({SchedulerEvent::Kind::RecordingStopped, path, plan_id});
        rec->status.store(0);
      }
    }
    events_->send({SchedulerEvent::Kind::SchedulerStopped, {}, plan_id});
  }
  // Releasing the sender wakes every listener still waiting.
  if (events_) events_->close();
}

}  // namespace plugin_crontab
