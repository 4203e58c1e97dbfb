/*
 * Builds tasks under a Work and runs the loop that removes them again. A new child is put into the
 * parent's map and its exit watched; when its token fires, its id travels through the exit channel
 * to monitor(), which takes it out of the map. The exit receiver can be taken once, so one loop at
 * most serves a Work. The plugin-side methods at the end forward to the same task.
 */
#include "core/task/work.hpp"

#include <variant>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "core/task/sdk_impl.hpp"

namespace ostrivel::core::task {

namespace {
const ostrivel::Logger task_log{"ostrivel::core::task"};
const ostrivel::Logger work_log{"ostrivel::core::task::work"};
}  // namespace

Work::Work(Key, Task::Ptr task) : task_(std::move(task)) {}

Work::~Work() = default;

Work::Ptr Work::create(std::string name, CallSite call_site) {
  const auto& root = root_task();
  auto task = Task::create(root->cancel_token().child(), kWorkTask, std::move(name), 1, root->id(), true,
                           std::move(call_site), root);
  // The root neither watches this exit nor announces the child, so a stopped top-level Work stays
  // in the root's map.
  root->insert_child(task);
  return std::make_shared<Work>(Key{}, std::move(task));
}

Work::Ptr Work::new_child(const Ptr& parent, std::string name, CallSite call_site) {
  const auto& pt = parent->task_;
  auto task = Task::create(pt->cancel_token().child(), kWorkTask, std::move(name),
                           static_cast<std::uint8_t>(pt->depth() + 1), pt->id(), true, std::move(call_site), pt);
  pt->insert_child(task);
  pt->events().publish(TaskEvent{TaskEvent::ChildAdded{pt->id(), task->id()}});
  // Comes after the insertion: a token that is already cancelled may report at once, and an exit
  // handled before the child is in the map would leave it there.
  pt->watch_child_exit(*task);
  return std::make_shared<Work>(Key{}, std::move(task));
}

Task::Ptr Work::add_task(std::string name, CallSite call_site) const {
  auto child = Task::create(task_->cancel_token().child(), kPlainTask, std::move(name),
                            static_cast<std::uint8_t>(task_->depth() + 1), task_->id(), true, std::move(call_site),
                            task_);
  task_->insert_child(child);
  task_->events().publish(TaskEvent{TaskEvent::ChildAdded{task_->id(), child->id()}});
  task_->watch_child_exit(*child);
  task_log.debug("Task {}: Created child task {} ({}) under Work {}", task_->id(), child->id(), child->name(),
                 task_->id());
  return child;
}

void Work::spawn_task(std::string name, boost::asio::awaitable<void> work, CallSite call_site) const {
  Task::spawn(task_, std::move(name), std::move(work), std::move(call_site));
}

void Work::start(const Ptr& work) {
  Task::start(work->task_);
  // The coroutine holds its own pointer to the Work, which keeps the Work alive until the loop
  // ends.
  auto loop = monitor(work);
  auto handle = async::spawn(runtime_executor(), std::move(loop));
  std::lock_guard lk(work->monitor_mu_);
  work->monitor_handle_ = std::move(handle);
}

boost::asio::awaitable<void> Work::monitor(Ptr work) {
  const auto& task = work->task_;
  if (!task->take_exit_receiver()) {
    work_log.warn("Work {}: Child exit receiver already taken", task->id());
    co_return;
  }
  auto token = task->cancel_token();
  const auto id = task->id();
  auto channel = task->exit_channel();
  for (;;) {
    auto cancelled = token.cancelled();
    auto exited = channel->recv();
    // On a strand: the runtime is multi-threaded and the two branches must not complete at once.
    auto either = async::on_strand(async::first_of(std::move(cancelled), std::move(exited)));
    auto r = co_await std::move(either);
    // Index 0 is the first argument of first_of, the cancellation.
    if (r.index() == 0) {
      work_log.debug("Work {}: Monitor stopped (cancelled)", id);
      break;
    }
    auto child = std::get<1>(r);
    if (!child) break;  // closed and empty
    // Does nothing for a child already removed by hand; the line below then reports an unchanged
    // count.
    task->remove_child(*child);
    work_log.debug("Work {}: Child {} exited and removed, {} children remaining", id, *child, task->child_count());
  }
}

std::type_index Work::type_id() const { return typeid(Work); }

// No loop runs after this, so exits wait in the channel until Work::start(work) is called.
void Work::start() { Task::start(task_); }

void Work::spawn(std::string name, boost::asio::awaitable<void> work) {
  // Evaluated here, so this line is the call site of every task spawned through the interface.
  Task::spawn(task_, std::move(name), std::move(work), std::source_location::current());
}

std::unique_ptr<sdk::ChildTaskHandle> Work::create_child(std::string name, std::source_location where) {
  return std::make_unique<ChildTaskRef>(Task::create_child(task_, std::move(name), where));
}

void Work::remove_child(std::uint64_t child_id) { task_->remove_child(child_id); }

std::shared_ptr<sdk::TaskHandle> Work::task() { return std::make_shared<TaskRef>(task_); }

}  // namespace ostrivel::core::task
