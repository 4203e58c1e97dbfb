#pragma once
// The task tree: the server's record of its long-lived activities and the way they are
// cancelled. Every task owns a cancellation token derived from its parent's, so stopping a
// task fires the token of every task below it (their states stay as they are). Tasks are
// always held through std::shared_ptr; a process-wide registry keeps weak references so that
// tasks can be found by id. The root task "Server" is created on first use and never stopped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"

namespace ostrivel::core::task {

// The executor on which the task model runs its coroutines (spawned futures, Work monitor
// loops). Until one is set, a small process-wide thread pool is used.
void set_runtime_executor(boost::asio::any_io_executor ex);
boost::asio::any_io_executor runtime_executor();

enum class TaskState : std::uint32_t { Created = 0, Starting = 1, Started = 2, Stopping = 3, Stopped = 4 };

inline constexpr std::uint32_t kPlainTask = 0;
inline constexpr std::uint32_t kWorkTask = 2;

// Where a task was made: the caller's source file and line.
struct CallSite {
  std::string file;
  std::uint32_t line = 0;

  CallSite() = default;
  CallSite(std::string f, std::uint32_t l) : file(std::move(f)), line(l) {}
  // Implicit on purpose: a std::source_location argument becomes a call site.
  CallSite(const std::source_location& loc) : file(loc.file_name()), line(loc.line()) {}  // NOLINT
  std::string to_string() const { return file + ":" + std::to_string(line); }
};

struct TaskEvent {
  struct Started {
    std::uint64_t id;
  };
  struct Stopped {
    std::uint64_t id;
    std::optional<std::string> reason;
  };
  struct ChildAdded {
    std::uint64_t parent_id;
    std::uint64_t child_id;
  };
  struct ChildRemoved {
    std::uint64_t parent_id;
    std::uint64_t child_id;
  };
  std::variant<Started, Stopped, ChildAdded, ChildRemoved> value;
};

// A bounded broadcast of task events: each receiver keeps the newest 64 events and counts
// what it lost. Publishing never blocks; with no receiver the event is discarded.
class TaskEventReceiver {
 public:
  std::optional<TaskEvent> try_recv();
  std::uint64_t lagged() const;

 private:
  friend class TaskEventChannel;
  mutable std::mutex mu_;
  std::deque<TaskEvent> queue_;
  std::uint64_t lagged_ = 0;
};

class TaskEventChannel {
 public:
  static constexpr std::size_t kCapacity = 64;
  void publish(const TaskEvent& e);
  std::shared_ptr<TaskEventReceiver> subscribe();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<TaskEventReceiver>> receivers_;
};

// The unbounded queue of child ids that the exit watchers of a task's children fill. Any
// number of senders; one receiver (the Work monitor loop).
class ChildExitChannel {
 public:
  void send(std::uint64_t id);
  // The next id; nothing once the channel is closed and empty, or when the awaiting
  // coroutine is cancelled.
  boost::asio::awaitable<std::optional<std::uint64_t>> recv();
  std::optional<std::uint64_t> try_recv();
  void close();

 private:
  std::mutex mu_;
  std::deque<std::uint64_t> queue_;
  bool closed_ = false;
  async::Notify notify_;
};

// The task tree's view of one task for the management API.
struct TaskSnapshot {
  std::uint32_t id = 0;  // low 32 bits of the task id
  std::uint32_t type = 0;
  std::string owner;
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::map<std::string, std::string> description;
  std::vector<TaskSnapshot> children;
  std::uint32_t state = 0;
  std::shared_ptr<const TaskSnapshot> blocked;  // always empty
  std::uint64_t pointer = 0;                    // the whole task id
  bool event_loop_running = false;
  std::uint32_t level = 0;
};

class Task : public std::enable_shared_from_this<Task> {
  struct Key {};

 public:
  using Ptr = std::shared_ptr<Task>;

  // Builds a task; with `register_task` it can be found with find().
  static Ptr create(async::CancellationToken token, std::uint32_t task_type, std::string name, std::uint8_t depth,
                    std::optional<std::uint64_t> parent_id, bool register_task, CallSite call_site,
                    const Ptr& parent);
  Task(Key, async::CancellationToken token, std::uint32_t task_type, std::string name, std::uint8_t depth,
       std::optional<std::uint64_t> parent_id);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Created -> Starting -> Started, once; later calls do nothing.
  static void start(const Ptr& task);
  // Stops the task (unless it is already stopping or stopped): fires its token and so the
  // tokens of every task below it. The first effective reason is kept.
  static void stop(const Ptr& task, std::optional<std::string> reason = std::nullopt);
  void set_description(std::string key, std::string value);
  void set_call_site(const CallSite& site, const Ptr& parent);

  static std::optional<Ptr> find(std::uint64_t id);
  // A new plain child (not started) whose exit is reported to this task's exit channel.
  static Ptr create_child(const Ptr& parent, std::string name,
                          CallSite call_site = std::source_location::current());
  // Creates and starts a child, then runs `work` detached on the runtime. The coroutine is
  // not tied to the child.
  static void spawn(const Ptr& parent, std::string name, boost::asio::awaitable<void> work,
                    CallSite call_site = std::source_location::current());
  Ptr remove_child(std::uint64_t child_id);

  std::uint64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  std::uint32_t task_type() const noexcept { return task_type_; }
  std::uint8_t depth() const noexcept { return depth_; }
  std::optional<std::uint64_t> parent_id() const noexcept { return parent_id_; }
  TaskState state() const noexcept { return static_cast<TaskState>(state_.load(std::memory_order_acquire)); }
  // Replaces the state as a whole (the plugin interface's mark_started).
  TaskState exchange_state(TaskState s) noexcept {
    return static_cast<TaskState>(state_.exchange(static_cast<std::uint32_t>(s), std::memory_order_acq_rel));
  }
  async::CancellationToken cancel_token() const { return token_; }
  std::optional<std::string> stop_reason() const;
  std::optional<std::chrono::steady_clock::time_point> start_time() const;
  std::map<std::string, std::string> descriptions() const;
  std::optional<std::string> description(const std::string& key) const;
  std::size_t child_count() const;
  std::vector<Ptr> children() const;
  bool has_child(std::uint64_t id) const;

  TaskEventChannel& events() noexcept { return events_; }
  const std::shared_ptr<ChildExitChannel>& exit_channel() const noexcept { return exit_; }
  // Takes the child-exit receiving side out, once; later calls get nothing.
  bool take_exit_receiver();
  // Inserts a child made elsewhere (a Work) into the children map.
  void insert_child(const Ptr& child);
  // Reports `child`'s exit (its token firing) to this task's exit channel.
  void watch_child_exit(const Task& child) const;

 private:
  void set_state(TaskState s) noexcept { state_.store(static_cast<std::uint32_t>(s), std::memory_order_release); }

  const std::uint64_t id_;
  const std::string name_;
  const std::uint32_t task_type_;
  const std::uint8_t depth_;
  const std::optional<std::uint64_t> parent_id_;
  std::atomic<std::uint32_t> state_{0};
  async::CancellationToken token_;
  TaskEventChannel events_;
  std::shared_ptr<ChildExitChannel> exit_;
  std::mutex exit_rx_mu_;
  bool exit_rx_present_ = true;
  mutable std::mutex stop_reason_mu_;
  std::optional<std::string> stop_reason_;
  mutable std::mutex children_mu_;
  std::map<std::uint64_t, Ptr> children_;
  mutable std::mutex descriptions_mu_;
  std::map<std::string, std::string> descriptions_;
  mutable std::mutex start_time_mu_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
  bool registered_ = false;

  friend TaskSnapshot snapshot_task_tree(const Task& task);
};

// The root task "Server", created and started on first use.
const Task::Ptr& root_task();
TaskSnapshot snapshot_task_tree(const Task& task);

}  // namespace ostrivel::core::task
