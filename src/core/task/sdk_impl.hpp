#pragma once
// The plugin-side task handles over shared tasks. Each holds one reference to its task;
// releasing the handle releases that reference and nothing else.
#include <memory>

#include "core/task/task.hpp"
#include "sdk/task/work_handle.hpp"

namespace ostrivel::core::task {

class ChildTaskRef final : public sdk::ChildTaskHandle {
 public:
  explicit ChildTaskRef(Task::Ptr task) : task_(std::move(task)) {}
  std::type_index type_id() const override { return typeid(Task::Ptr); }
  void mark_started() override { task_->exchange_state(TaskState::Started); }
  void stop() override { Task::stop(task_, std::nullopt); }
  std::uint64_t id() const override { return task_->id(); }
  async::CancellationToken cancellation_token() const override { return task_->cancel_token(); }
  // Points to the held Task::Ptr.
  void* as_any() override { return &task_; }

 private:
  Task::Ptr task_;
};

class TaskRef final : public sdk::TaskHandle {
 public:
  explicit TaskRef(Task::Ptr task) : task_(std::move(task)) {}
  std::type_index type_id() const override { return typeid(Task::Ptr); }
  std::uint64_t id() const override { return task_->id(); }
  std::string_view name() const override { return task_->name(); }
  void mark_started() override { task_->exchange_state(TaskState::Started); }
  void stop(std::optional<std::string> reason) override { Task::stop(task_, std::move(reason)); }
  bool is_stopped() const override { return task_->state() == TaskState::Stopped; }
  // Both point to the held Task::Ptr.
  void* as_any() override { return &task_; }
  const void* as_any_sync() const override { return &task_; }

 private:
  Task::Ptr task_;
};

}  // namespace ostrivel::core::task
