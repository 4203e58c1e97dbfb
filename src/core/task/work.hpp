#pragma once
// A Work: a long-lived owner of tasks. Its task (type 2) is the parent of every task made
// through it; once started, a monitor loop takes children out of the task's children map as
// their tokens fire. Stopping the Work's task cancels everything below it and ends the loop.
//
//   auto work = Work::create("StreamManager");
//   Work::start(work);
//   auto t = work->add_task("Publisher");   // work->task_ptr() is the Work's own task
//   Task::start(t);
//
// A Work is also the plugin-side WorkHandle of the plugin it was made for.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "base/async/spawn.hpp"
#include "core/task/task.hpp"
#include "sdk/task/work_handle.hpp"

namespace ostrivel::core::task {

class Work final : public sdk::WorkHandle, public std::enable_shared_from_this<Work> {
  struct Key {};

 public:
  using Ptr = std::shared_ptr<Work>;

  Work(Key, Task::Ptr task);
  ~Work() override;

  // A Work directly under the root task.
  static Ptr create(std::string name, CallSite call_site = std::source_location::current());
  // A Work under another Work; its exit is reported to the parent Work's monitor loop.
  static Ptr new_child(const Ptr& parent, std::string name, CallSite call_site = std::source_location::current());
  // A new plain task under this Work, not started.
  Task::Ptr add_task(std::string name, CallSite call_site = std::source_location::current()) const;
  // Starts the task and a child spawned with `work` detached (see Task::spawn).
  void spawn_task(std::string name, boost::asio::awaitable<void> work,
                  CallSite call_site = std::source_location::current()) const;
  // Starts the Work's task (once) and its monitor loop. A second call starts a loop that
  // finds the exit receiver taken and ends at once.
  static void start(const Ptr& work);
  // The monitor loop; run by start().
  static boost::asio::awaitable<void> monitor(Ptr work);

  // The Work's task (task() is the plugin-side handle of it).
  const Task::Ptr& task_ptr() const noexcept { return task_; }

  // ---- the plugin-side interface ----
  std::type_index type_id() const override;
  void spawn(std::string name, boost::asio::awaitable<void> work) override;
  void* as_any() override { return this; }
  std::unique_ptr<sdk::ChildTaskHandle> create_child(
      std::string name, std::source_location where = std::source_location::current()) override;
  void remove_child(std::uint64_t child_id) override;
  std::shared_ptr<sdk::TaskHandle> task() override;

 private:
  // Starts only the Work's task; reachable through the WorkHandle interface. Use
  // Work::start(work) to run the monitor loop as well.
  void start() override;

  Task::Ptr task_;
  std::mutex monitor_mu_;
  async::JoinHandle monitor_handle_;
};

}  // namespace ostrivel::core::task
