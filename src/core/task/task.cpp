/*
 * Keeps a tree of tasks in which parents own their children through shared pointers, while a
 * process-wide registry refers to tasks weakly for lookup by id. create_child links a new task to
 * its parent, whose child-exit channel hears of the child's end through the child's cancellation
 * token. start and stop claim the atomic state first and publish an event to the subscribers'
 * bounded queues last. Children, stop reason, start time and descriptions have a mutex each, so a
 * snapshot does not show one single moment. Spawned work runs on a shared executor, set from
 * outside or made on first use.
 */
#include "core/task/task.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <shared_mutex>
#include <source_location>
#include <string_view>
#include <unordered_map>

#include "base/async/spawn.hpp"
#include "base/log.hpp"

namespace ostrivel::core::task {

namespace {

const ostrivel::Logger log{"ostrivel::core::task"};

std::atomic<std::uint64_t> g_next_id{1};

// Weak references by id. Never destroyed, so tasks that die during process exit can still
// unregister.
struct Registry {
  // find takes this shared, create and ~Task exclusively. The last reference to a registered task
  // must not be dropped while holding it, because ~Task locks it again.
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Task>> tasks;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

struct Runtime {
  std::mutex mu;
  std::optional<boost::asio::any_io_executor> ex;
};
Runtime& runtime() {
  static auto* r = new Runtime();
  return *r;
}

}  // namespace

void set_runtime_executor(boost::asio::any_io_executor ex) {
  auto& r = runtime();
  std::lock_guard lk(r.mu);
  r.ex = std::move(ex);
}

boost::asio::any_io_executor runtime_executor() {
  auto& r = runtime();
  std::lock_guard lk(r.mu);
  if (!r.ex) {
    // Made only if no executor was set before the first call, then stored, so later calls return
    // the same one. The pool is never destroyed, as its destructor would join the threads at exit.
    // A later set_runtime_executor affects only callers that ask afterwards.
    static auto* pool = new boost::asio::thread_pool(2);
    r.ex = pool->get_executor();
  }
  return *r.ex;
}

// ---- events -----------------------------------------------------------------------------

std::optional<TaskEvent> TaskEventReceiver::try_recv() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  auto e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::uint64_t TaskEventReceiver::lagged() const {
  std::lock_guard lk(mu_);
  return lagged_;
}

void TaskEventChannel::publish(const TaskEvent& e) {
  std::vector<std::shared_ptr<TaskEventReceiver>> live;
  {
    std::lock_guard lk(mu_);
    if (receivers_.empty()) return;
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      if (auto r = it->lock()) {
        live.push_back(std::move(r));
        ++it;
      } else {
        it = receivers_.erase(it);
      }
    }
  }
  for (auto& r : live) {
    std::lock_guard lk(r->mu_);
    // A slow receiver does not hold up the publisher: at kCapacity its oldest event gives way to
    // the new one, and lagged_ counts the loss.
    if (r->queue_.size() >= kCapacity) {
      r->queue_.pop_front();
      ++r->lagged_;
    }
    r->queue_.push_back(e);
  }
}

std::shared_ptr<TaskEventReceiver> TaskEventChannel::subscribe() {
  auto r = std::make_shared<TaskEventReceiver>();
  std::lock_guard lk(mu_);
  // The list holds a weak reference, so dropping the returned pointer ends the subscription and
  // the next publish removes the dead entry. Earlier events are not replayed.
  receivers_.push_back(r);
  return r;
}

// ---- child-exit channel -----------------------------------------------------------------

void ChildExitChannel::send(std::uint64_t id) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(id);
  }
  notify_.notify_one();
}

std::optional<std::uint64_t> ChildExitChannel::try_recv() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  auto id = queue_.front();
  queue_.pop_front();
  return id;
}

boost::asio::awaitable<std::optional<std::uint64_t>> ChildExitChannel::recv() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The queue is looked at before closed_, so ids sent before a close are still delivered.
      if (!queue_.empty()) {
        auto id = queue_.front();
        queue_.pop_front();
        co_return id;
      }
      if (closed_) co_return std::nullopt;
    }
    // The lock is already released, so a send or close can land just before this wait; noticing it
    // then depends on notify_ keeping the signal. After waking, the loop checks the queue again,
    // since another receiver may have taken the id.
    auto wait = notify_.notified();
    bool woken = co_await std::move(wait);
    if (!woken) co_return std::nullopt;
  }
}

void ChildExitChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  notify_.notify_all();
  notify_.notify_one();
}

// ---- Task -------------------------------------------------------------------------------

Task::Task(Key, async::CancellationToken token, std::uint32_t task_type, std::string name, std::uint8_t depth,
           std::optional<std::uint64_t> parent_id)
    : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)),
      name_(std::move(name)),
      task_type_(task_type),
      depth_(depth),
      parent_id_(parent_id),
      token_(std::move(token)),
      exit_(std::make_shared<ChildExitChannel>()) {}

Task::Ptr Task::create(async::CancellationToken token, std::uint32_t task_type, std::string name, std::uint8_t depth,
                       std::optional<std::uint64_t> parent_id, bool register_task, CallSite call_site,
                       const Ptr& parent) {
  auto t = std::make_shared<Task>(Key{}, std::move(token), task_type, std::move(name), depth, parent_id);
  // Must come before the registry lock: set_call_site looks up ancestors through find, which locks
  // the same mutex. It also means that a task has its descriptions before it can be found.
  t->set_call_site(call_site, parent);
  if (register_task) {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.tasks[t->id_] = t;
    t->registered_ = true;
  }
  return t;
}

Task::~Task() {
  token_.cancel();
  if (registered_) {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    auto it = r.tasks.find(id_);
    // A weak entry of this id that still points to a live task cannot exist: ids are unique.
    if (it != r.tasks.end()) r.tasks.erase(it);
  }
  log.debug("Task {}: Dropped ({})", id_, name_);
  exit_->close();
  // Children are released by the members' destruction, outside of any lock of this task.
  std::map<std::uint64_t, Ptr> children;
  {
    // Only the swap needs the lock. The local map lets go of the children when the destructor
    // ends, and a child without other holders then runs its own ~Task, which needs the registry
    // lock released above.
    std::lock_guard lk(children_mu_);
    children.swap(children_);
  }
}

namespace {
std::string source_tree_path(std::string_view file) {
  // This file's own recorded path tells where the source tree lies on the build machine; a file
  // under it is shown from the tree's root, so the build machine's folders stay out of the tree.
  static const std::string root = [] {
    constexpr std::string_view self_in_tree = "src/core/task/task.cpp";
    std::string_view self = std::source_location::current().file_name();
    if (!self.ends_with(self_in_tree)) return std::string();
    return std::string(self.substr(0, self.size() - self_in_tree.size()));
  }();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file);
}
}  // namespace

void Task::set_call_site(const CallSite& site, const Ptr& parent) {
  set_description("call_site", source_tree_path(site.file) + ":" + std::to_string(site.line));
  std::vector<std::string> names;
  std::optional<std::uint64_t> next = parent_id_;
  // The parent is passed in because find misses unregistered tasks such as the root. For task c
  // under b under a, the names are collected as b, a and reversed into "a -> b -> c". The walk
  // ends at the first ancestor find cannot return.
  if (parent) {
    names.push_back(parent->name());
    next = parent->parent_id();
  }
  while (next) {
    auto p = find(*next);
    if (!p) break;
    names.push_back((*p)->name());
    next = (*p)->parent_id();
  }
  if (names.empty()) return;
  std::reverse(names.begin(), names.end());
  std::string chain;
  for (const auto& n : names) {
    chain += n;
    chain += " -> ";
  }
  chain += name_;
  set_description("call_chain", std::move(chain));
}

void Task::start(const Ptr& task) {
  // Claimed with one exchange, so that of two racing starts only one acts.
  auto expected = static_cast<std::uint32_t>(TaskState::Created);
  // A task stopped before its start is no longer in Created, so the exchange fails and neither a
  // start time nor an event results.
  if (!task->state_.compare_exchange_strong(expected, static_cast<std::uint32_t>(TaskState::Starting),
                                            std::memory_order_acq_rel))
    return;
  {
    std::lock_guard lk(task->start_time_mu_);
    task->start_time_ = std::chrono::steady_clock::now();
  }
  task->set_state(TaskState::Started);
  task->events_.publish(TaskEvent{TaskEvent::Started{task->id_}});
  log.debug("Task {}: Started ({})", task->id_, task->name_);
}

void Task::stop(const Ptr& task, std::optional<std::string> reason) {
  // Claimed with one exchange, so that of two racing stops only the first acts and keeps
  // its reason.
  auto cur = task->state_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so each retry tests the newest state again. A task still in
  // Created can be stopped too.
  do {
    if (cur == static_cast<std::uint32_t>(TaskState::Stopping) || cur == static_cast<std::uint32_t>(TaskState::Stopped))
      return;
  } while (!task->state_.compare_exchange_weak(cur, static_cast<std::uint32_t>(TaskState::Stopping),
                                               std::memory_order_acq_rel));
  {
    std::lock_guard lk(task->stop_reason_mu_);
    // Copied, because the event below takes the original. Stored before the cancel, so that code
    // reacting to the token can already read the reason.
    task->stop_reason_ = reason;
  }
  task->token_.cancel();
  task->set_state(TaskState::Stopped);
  task->events_.publish(TaskEvent{TaskEvent::Stopped{task->id_, std::move(reason)}});
  log.debug("Task {}: Stopped ({})", task->id_, task->name_);
}

void Task::set_description(std::string key, std::string value) {
  std::lock_guard lk(descriptions_mu_);
  descriptions_[std::move(key)] = std::move(value);
}

std::optional<Task::Ptr> Task::find(std::uint64_t id) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.tasks.find(id);
  if (it == r.tasks.end()) return std::nullopt;
  auto t = it->second.lock();
  // An entry can briefly outlast the last strong reference, until ~Task erases it; such a task
  // counts as not found.
  if (!t) return std::nullopt;
  return t;
}

void Task::insert_child(const Ptr& child) {
  std::lock_guard lk(children_mu_);
  children_[child->id()] = child;
}

void Task::watch_child_exit(const Task& child) const {
  std::weak_ptr<ChildExitChannel> channel = exit_;
  auto id = child.id();
  // Runs once when the child's token fires (its stop, an ancestor's stop or a destruction).
  // It holds neither the child nor the channel, so it keeps nothing alive.
  auto reg = child.token_.on_cancel([channel, id] {
    if (auto c = channel.lock()) c->send(id);
  });
  reg.detach();
}

Task::Ptr Task::create_child(const Ptr& parent, std::string name, CallSite call_site) {
  auto child = create(parent->token_.child(), kPlainTask, std::move(name), static_cast<std::uint8_t>(parent->depth_ + 1),
                      parent->id_, true, std::move(call_site), parent);
  // The child is inserted and announced before its exit is watched. If the parent's token has
  // already fired, the exit id may be sent at once, and whoever receives it must find the child in
  // remove_child; otherwise the later insert would leave it in the map.
  parent->insert_child(child);
  parent->events_.publish(TaskEvent{TaskEvent::ChildAdded{parent->id_, child->id_}});
  parent->watch_child_exit(*child);
  log.debug("Task {}: Created child task {} ({})", parent->id_, child->id_, child->name_);
  return child;
}

void Task::spawn(const Ptr& parent, std::string name, boost::asio::awaitable<void> work, CallSite call_site) {
  auto child = create_child(parent, std::move(name), std::move(call_site));
  start(child);
  async::spawn(runtime_executor(), std::move(work), child->name());
}

Task::Ptr Task::remove_child(std::uint64_t child_id) {
  Ptr removed;
  {
    std::lock_guard lk(children_mu_);
    auto it = children_.find(child_id);
    if (it == children_.end()) return nullptr;
    // The reference is handed to the caller, so a child that dies with it does so outside
    // children_mu_. Removal does not stop the child, and an unknown id gives null without an
    // event.
    removed = std::move(it->second);
    children_.erase(it);
  }
  events_.publish(TaskEvent{TaskEvent::ChildRemoved{id_, child_id}});
  return removed;
}

std::optional<std::string> Task::stop_reason() const {
  std::lock_guard lk(stop_reason_mu_);
  return stop_reason_;
}

std::optional<std::chrono::steady_clock::time_point> Task::start_time() const {
  std::lock_guard lk(start_time_mu_);
  return start_time_;
}

std::map<std::string, std::string> Task::descriptions() const {
  std::lock_guard lk(descriptions_mu_);
  return descriptions_;
}

std::optional<std::string> Task::description(const std::string& key) const {
  std::lock_guard lk(descriptions_mu_);
  auto it = descriptions_.find(key);
  if (it == descriptions_.end()) return std::nullopt;
  return it->second;
}

std::size_t Task::child_count() const {
  std::lock_guard lk(children_mu_);
  return children_.size();
}

std::vector<Task::Ptr> Task::children() const {
  std::lock_guard lk(children_mu_);
  std::vector<Ptr> out;
  out.reserve(children_.size());
  for (const auto& [id, c] : children_) out.push_back(c);
  return out;
}

bool Task::has_child(std::uint64_t id) const {
  std::lock_guard lk(children_mu_);
  return children_.count(id) != 0;
}

bool Task::take_exit_receiver() {
  std::lock_guard lk(exit_rx_mu_);
  return std::exchange(exit_rx_present_, false);
}

// ---- root and snapshot ------------------------------------------------------------------

const Task::Ptr& root_task() {
  // Never released: the root lives for the whole process.
  static const Task::Ptr* root = [] {
    // Created unregistered, so find does not return the root; other code reaches it through
    // root_task. The static initialiser runs once even when threads race, and the root is started
    // before the first caller gets it.
    auto* p = new Task::Ptr(Task::create(async::CancellationToken{}, kWorkTask, "Server", 0, std::nullopt, false,
                                         std::source_location::current(), nullptr));
    Task::start(*p);
    return p;
  }();
  return *root;
}

TaskSnapshot snapshot_task_tree(const Task& task) {
  TaskSnapshot s;
  {
    std::lock_guard lk(task.children_mu_);
    s.children.reserve(task.children_.size());
    // The lock stays held through the recursion, which keeps the references to the children in
    // place. Locks are thus taken from parent to child, so code holding a child's children_mu_
    // must not ask for its parent's.
    for (const auto& [id, child] : task.children_) s.children.push_back(snapshot_task_tree(*child));
  }
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    std::lock_guard lk(task.start_time_mu_);
    started = task.start_time_;
  }
  if (started) {
    auto elapsed = std::chrono::steady_clock::now() - *started;
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    // Turns the steady start time into wall-clock time by subtracting the elapsed span: a task
    // started 5 s ago, seen at 12:00:05, shows 12:00:00. A task not yet started leaves the field
    // untouched.
    s.start_time = std::chrono::system_clock::now() -
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
  }
  // Keeps the low 32 bits only: id 4294967298 becomes 2 here, while pointer carries the full
  // number. Ids that are 2^32 apart therefore differ only in pointer.
  s.id = static_cast<std::uint32_t>(task.id_ & 0xffffffffu);
  s.pointer = task.id_;
  s.type = task.task_type_;
  s.owner = task.name_;
  {
    std::lock_guard lk(task.descriptions_mu_);
    s.description = task.descriptions_;
    s.state = task.state_.load(std::memory_order_acquire);
    s.level = task.depth_;
  }
  s.blocked = nullptr;
  s.event_loop_running = false;
  return s;
}

}  // namespace ostrivel::core::task
