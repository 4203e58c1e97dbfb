#pragma once
// The scheduler of one recording plan and the events it broadcasts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/cancellation.hpp"

namespace plugin_crontab {

struct PlanStream {
  std::string stream_path;
  std::optional<std::string> a, b, c;
};

struct RecordPlan {
  std::uint64_t id = 0;
  std::string name, start, end;
  std::vector<PlanStream> streams;
};

struct ScheduledRecording {
  std::atomic<bool> active{false};
  std::atomic<std::int32_t> status{0};
};

struct SchedulerEvent {
  enum class Kind { RecordingStopped, SchedulerStopped } kind = Kind::SchedulerStopped;
  std::string stream_path;  // RecordingStopped only
  std::uint64_t plan_id = 0;
};

// A broadcast of scheduler events to every current listener; a send without listeners is dropped.
class SchedulerEvents {
 public:
  using Listener = std::function<void(const SchedulerEvent&)>;
  void listen(Listener l);
  void send(const SchedulerEvent& e) const;
  // Called on every listener when the sender goes away.
  void close();
  void on_close(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
  std::vector<std::function<void()>> closers_;
};

class CrontabScheduler {
 public:
  explicit CrontabScheduler(RecordPlan plan);
  // The last holder's release runs the stop sequence.
  ~CrontabScheduler();

  void set_running(bool on) { running_.store(on); }
  bool running() const { return running_.load(); }
  void add_recording(const std::string& stream_path, std::shared_ptr<ScheduledRecording> rec);
  SchedulerEvents& events() { return *events_; }
  const ostrivel::async::CancellationToken& cancel_token() const { return cancel_; }

  // Stops the plan's active recordings and reports it; a scheduler already stopped stays silent.
  void stop();

 private:
  mutable std::shared_mutex plan_mu_;
  RecordPlan plan_;
  std::mutex recs_mu_;
  std::unordered_map<std::string, std::shared_ptr<ScheduledRecording>> stream_recordings_;
  std::atomic<bool> running_{false};
  std::atomic<bool> second_flag_{false};
  ostrivel::async::CancellationToken cancel_;
  std::shared_ptr<SchedulerEvents> events_ = std::make_shared<SchedulerEvents>();
};

}  // namespace plugin_crontab
