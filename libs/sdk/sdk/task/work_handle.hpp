#pragma once
// The task tree as plugins see it. The plugin framework makes one Work per started plugin and
// hands it over as a shared WorkHandle; through it a plugin creates and spawns the tasks of its
// connections, loops and jobs, which then show in the task tree under the plugin and are
// cancelled with it.
//
//   auto child = work->create_child(fmt::format("RTMP:{}", peer));
//   child->mark_started();
//   auto token = child->cancellation_token();   // fires when the child or the plugin stops
//   ...
//   child->stop();
//
// Each handle can give back the object behind it: type_id() names its type and as_any()
// returns a pointer to it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/async/cancellation.hpp"

namespace ostrivel::sdk {

// An owned handle of a task the plugin created. Dropping it neither stops the task nor takes
// it out of the tree.
class ChildTaskHandle {
 public:
  virtual ~ChildTaskHandle() = default;
  virtual std::type_index type_id() const = 0;
  // Marks the task started, whatever its state (no start time is recorded).
  virtual void mark_started() = 0;
  // Stops the task without a reason: its token, and every token below it, fires.
  virtual void stop() = 0;
  virtual std::uint64_t id() const = 0;
  // Fires when the task, an ancestor or the plugin's Work is stopped.
  virtual async::CancellationToken cancellation_token() const = 0;
  virtual void* as_any() = 0;
};

// A shared handle of the task of a plugin's Work.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  virtual std::type_index type_id() const = 0;
  virtual std::uint64_t id() const = 0;
  // Valid while the handle lives.
  virtual std::string_view name() const = 0;
  virtual void mark_started() = 0;
  virtual void stop(std::optional<std::string> reason) = 0;
  virtual bool is_stopped() const = 0;
  virtual void* as_any() = 0;
  virtual const void* as_any_sync() const = 0;
};

// What a plugin holds for its own Work.
class WorkHandle {
 public:
  virtual ~WorkHandle() = default;
  virtual std::type_index type_id() const = 0;
  // Starts the Work's task when it was never started (the framework already does this).
  virtual void start() = 0;
  // Creates a started child task named `name` and runs `work` detached on the runtime. The
  // coroutine is not tied to the task: stopping the task does not interrupt it and its end
  // does not stop the task.
  virtual void spawn(std::string name, boost::asio::awaitable<void> work) = 0;
  virtual void* as_any() = 0;
  // A new, not yet started child task; the call site recorded is the caller's.
  virtual std::unique_ptr<ChildTaskHandle> create_child(
      std::string name, std::source_location where = std::source_location::current()) = 0;
  // Takes a child out of the Work's children; an unknown id changes nothing.
  virtual void remove_child(std::uint64_t child_id) = 0;
  virtual std::shared_ptr<TaskHandle> task() = 0;
};

}  // namespace ostrivel::sdk
