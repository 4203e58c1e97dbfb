/*
 * Exercises the task tree, Work and the plugin-side handles through their public calls, judging
 * results by states, tokens, snapshots, events and captured log lines. The fixture makes its own
 * io_context the runtime executor, so monitor loops and spawned coroutines advance when a test
 * runs that context: through run_until, through drain or, in the concurrency test, on a runner
 * thread. An effect of stop() on the token or state can be checked at once, but the removal of a
 * child by a Work's loop needs the context to run first. The root task is shared by the whole
 * process and keeps children from earlier tests, so ids and log lines are compared relative to
 * tasks made in the same test.
 */
#include <gtest/gtest.h>

#include <source_location>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/task/sdk_impl.hpp"
#include "core/task/task.hpp"
#include "core/task/work.hpp"

namespace ostrivel::core::task {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines the tests look for, such as "Monitor stopped (cancelled)", are logged at debug level.
    set_log_level(LogLevel::debug);
    set_runtime_executor(io.get_executor());
  }
  void TearDown() override { set_log_level(LogLevel::info); }

  // Runs the runtime until `pred` holds (generous bound for loaded machines).
  bool run_until(const std::function<bool()>& pred) {
    // The predicate is tested before any handler runs, so a condition that already holds returns
    // at once. The deadline is looked at between slices of 5 ms, and passing it gives false
    // instead of a hung test.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work stays stopped; without restart() the next run_for would
      // return at once and the loop would spin until the deadline.
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  // Runs what is ready now and does not wait for more. Tests use it before checking that something
  // has not happened.
  void drain() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  testing::LogCapture cap;
};

// The root's children map holds the new task, so it outlives the returned pointer unless it is
// removed from the root.
Task::Ptr plain(const std::string& name) { return Task::create_child(root_task(), name); }

// Plain tasks and Works draw ids from one sequence: if a gets n, then w gets n+1, b n+2 and c n+3.
// The exact differences hold because nothing else creates tasks between these four lines.
TEST_F(TaskTest, IdsIncreaseByOneAcrossTaskKinds) {
  auto a = plain("a");
  auto w = Work::create("w");
  auto b = w->add_task("b");
  auto c = Task::create_child(b, "c");
  EXPECT_EQ(w->task_ptr()->id(), a->id() + 1);
  EXPECT_EQ(b->id(), a->id() + 2);
  EXPECT_EQ(c->id(), a->id() + 3);
  EXPECT_LT(root_task()->id(), a->id());
  // Work::create gives w depth 1, add_task adds one for b, and create_child adds one more for c.
  EXPECT_EQ(c->depth(), 3);
  EXPECT_EQ(c->parent_id(), b->id());
  EXPECT_EQ(b->task_type(), kPlainTask);
  EXPECT_EQ(w->task_ptr()->task_type(), kWorkTask);
}

TEST_F(TaskTest, StartAndStopFollowTheStateRules) {
  auto t = plain("job");
  EXPECT_EQ(t->state(), TaskState::Created);
  EXPECT_TRUE(cap.contains(fmt::format("Task {}: Created child task {} (job)", root_task()->id(), t->id())));
  Task::start(t);
  EXPECT_EQ(t->state(), TaskState::Started);
  EXPECT_TRUE(t->start_time().has_value());
  EXPECT_EQ(cap.count(fmt::format("Task {}: Started (job)", t->id())), 1u);
  // The task is no longer Created, so this start does nothing and the count of log lines stays at
  // 1.
  Task::start(t);
  EXPECT_EQ(cap.count(fmt::format("Task {}: Started (job)", t->id())), 1u);

  Task::stop(t, "first");
  // The task is already stopped, so this reason is dropped and "first" stays.
  Task::stop(t, "second");
  EXPECT_EQ(t->state(), TaskState::Stopped);
  EXPECT_EQ(t->stop_reason(), "first");
  EXPECT_TRUE(t->cancel_token().is_cancelled());
  EXPECT_EQ(cap.count(fmt::format("Task {}: Stopped (job)", t->id())), 1u);
  Task::start(t);
  EXPECT_EQ(t->state(), TaskState::Stopped);

  // Stopping works straight from Created. It leaves the start time empty, and a later start cannot
  // bring the task back.
  auto never = plain("never");
  Task::stop(never);
  EXPECT_EQ(never->state(), TaskState::Stopped);
  EXPECT_FALSE(never->start_time().has_value());
  EXPECT_FALSE(never->stop_reason().has_value());
  Task::start(never);
  EXPECT_EQ(never->state(), TaskState::Stopped);
}

// Four threads stop one task, and a single call may take effect. Which thread wins is open, so the
// reason is checked for its leading "r" alone.
TEST_F(TaskTest, RacingStopsActOnce) {
  auto t = plain("raced");
  Task::start(t);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([t, i] { Task::stop(t, "r" + std::to_string(i)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.count(fmt::format("Task {}: Stopped (raced)", t->id())), 1u);
  auto reason = t->stop_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->substr(0, 1), "r");
}

TEST_F(TaskTest, StoppingCancelsEveryTokenBelowWithoutChangingStates) {
  auto top = plain("top");
  auto mid = Task::create_child(top, "mid");
  auto leaf = Task::create_child(mid, "leaf");
  auto other = plain("other");
  for (auto* t : {&top, &mid, &leaf}) Task::start(*t);
  Task::stop(top);
  EXPECT_TRUE(mid->cancel_token().is_cancelled());
  EXPECT_TRUE(leaf->cancel_token().is_cancelled());
  // A task under a stopped one still reads Started. Code that must know whether to go on has to
  // look at the token, not at the state.
  EXPECT_EQ(mid->state(), TaskState::Started);
  EXPECT_EQ(leaf->state(), TaskState::Started);
  EXPECT_FALSE(other->cancel_token().is_cancelled());
  // A child of a stopped task is born cancelled.
  EXPECT_TRUE(Task::create_child(mid, "late")->cancel_token().is_cancelled());
  // Children of plain tasks are never taken out.
  EXPECT_TRUE(top->has_child(mid->id()));
}

TEST_F(TaskTest, CallSitesAndCallChains) {
  auto root = root_task();
  EXPECT_EQ(root->name(), "Server");
  EXPECT_EQ(root->state(), TaskState::Started);
  EXPECT_TRUE(root->description("call_site").has_value());
  EXPECT_FALSE(root->description("call_chain").has_value());

  auto sm = Work::create("StreamManager");
  EXPECT_EQ(sm->task_ptr()->description("call_chain"), "Server -> StreamManager");
  EXPECT_EQ(sm->task_ptr()->depth(), 1);
  auto stream = Work::new_child(sm, "Stream");
  auto pub = stream->add_task("Publisher");
  // The root's name shows up in the chain of its direct child, as in "Server -> StreamManager",
  // but not one level further down, where the chain begins at StreamManager.
  EXPECT_EQ(stream->task_ptr()->description("call_chain"), "StreamManager -> Stream");
  EXPECT_EQ(pub->description("call_chain"), "StreamManager -> Stream -> Publisher");
  // Without the parent at hand the chain comes from the registry alone.
  auto orphan = Task::create(async::CancellationToken{}, kPlainTask, "orphan", 4, pub->id(), true,
                             CallSite("x.cpp", 7), nullptr);
  // The registry holds weak references, so this chain can be built because sm, stream and pub are
  // still alive here.
  EXPECT_EQ(orphan->description("call_chain"), "StreamManager -> Stream -> Publisher -> orphan");
  EXPECT_EQ(orphan->description("call_site"), "x.cpp:7");

  // The create_child call must stay on the very next line; a line put between them makes the
  // expected number wrong.
  const auto line = __LINE__ + 1;
  auto here = Task::create_child(pub, "here");
  auto site = here->description("call_site");
  ASSERT_TRUE(site.has_value());
  EXPECT_NE(site->find("task_test.cpp:" + std::to_string(line)), std::string::npos) << *site;
  // Shown from the source tree's root, not the build machine's folders.
  EXPECT_EQ(*site, "src/core/task/tests/task_test.cpp:" + std::to_string(line));
}

TEST_F(TaskTest, CallSitePathsAreRelativeToTheSourceTree) {
  const std::string here = std::source_location::current().file_name();
  // Cuts this file's own relative path off the end of its full path, so
  // "/w/src/core/task/tests/task_test.cpp" leaves "/w/". Just the length of the literal is used,
  // so it must be kept equal to this file's place in the tree.
  const std::string root = here.substr(0, here.size() - std::string_view("src/core/task/tests/task_test.cpp").size());
  struct Case {
    std::string file;
    const char* shown;
  };
  // A path below the source root loses that prefix, while one that is already relative and one
  // outside the tree are shown unchanged.
  const Case cases[] = {
      {root + "plugins/rtmp/plugin.cpp", "plugins/rtmp/plugin.cpp:7"},
      {"src/main/server.cpp", "src/main/server.cpp:7"},
      {"/usr/include/c++/12/bits/x.h", "/usr/include/c++/12/bits/x.h:7"},
  };
  for (const auto& c : cases) {
    auto t = Task::create(async::CancellationToken{}, kPlainTask, "site", 1, std::nullopt, false, CallSite(c.file, 7),
                          nullptr);
    EXPECT_EQ(t->description("call_site"), std::optional<std::string>(c.shown)) << c.file;
  }
}

TEST_F(TaskTest, FindSeesRegisteredLiveTasksOnly) {
  // The root is not to be found by id, although it is alive.
  EXPECT_FALSE(Task::find(root_task()->id()).has_value());
  auto t = plain("findme");
  auto id = t->id();
  // The root's children map owns the task too. Without this removal the resets below would not
  // destroy it and find() would still succeed.
  root_task()->remove_child(id);
  auto found = Task::find(id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), t.get());
  // Copied out beforehand so that the token can still be asked once the task is gone.
  auto token = t->cancel_token();
  // The result of find() is an owning pointer, so it has to go as well as t before the task is
  // destroyed.
  found.reset();
  t.reset();
  EXPECT_FALSE(Task::find(id).has_value());
  EXPECT_TRUE(token.is_cancelled());  // destruction fires the token
  EXPECT_TRUE(cap.contains(fmt::format("Task {}: Dropped (findme)", id)));
}

TEST_F(TaskTest, SnapshotCopiesTheTree) {
  auto top = plain("top");
  Task::start(top);
  top->set_description("stream_path", "live/a");
  top->set_description("stream_path", "live/b");
  auto idle = Task::create_child(top, "idle");
  auto busy = Task::create_child(top, "busy");
  Task::start(busy);
  Task::stop(idle);

  auto before = std::chrono::system_clock::now();
  auto s = snapshot_task_tree(*top);
  EXPECT_EQ(s.owner, "top");
  EXPECT_EQ(s.pointer, top->id());
  EXPECT_EQ(s.id, static_cast<std::uint32_t>(top->id()));
  EXPECT_EQ(s.type, kPlainTask);
  EXPECT_EQ(s.state, 2u);
  EXPECT_EQ(s.level, 1u);
  EXPECT_EQ(s.description.at("stream_path"), "live/b");
  EXPECT_TRUE(s.description.count("call_site"));
  ASSERT_TRUE(s.start_time.has_value());
  // The task keeps a steady-clock time while the snapshot gives a wall-clock one, so the value is
  // checked against a wide window and not for equality.
  EXPECT_LE(*s.start_time, before + 1s);
  EXPECT_GE(*s.start_time, before - 3600s);
  EXPECT_EQ(s.blocked, nullptr);
  EXPECT_FALSE(s.event_loop_running);
  // Children are kept in a map ordered by id, so idle, made first, comes first.
  ASSERT_EQ(s.children.size(), 2u);
  EXPECT_EQ(s.children[0].owner, "idle");
  EXPECT_FALSE(s.children[0].start_time.has_value());
  // 4 is Stopped; idle was never started and therefore has no start time.
  EXPECT_EQ(s.children[0].state, 4u);
  EXPECT_EQ(s.children[1].owner, "busy");
  EXPECT_EQ(s.children[1].level, 2u);
  EXPECT_EQ(s.children[1].description.at("call_chain"), "top -> busy");
}

TEST_F(TaskTest, EventsReachSubscribers) {
  auto t = plain("events");
  // A receiver gets what is published after it subscribes, so this must come before the child is
  // created for ChildAdded to be the first event.
  auto rx = t->events().subscribe();
  auto c = Task::create_child(t, "c");
  Task::start(t);
  Task::stop(t, "bye");
  t->remove_child(c->id());
  t->remove_child(c->id());  // nothing removed, nothing published
  auto e1 = rx->try_recv();
  ASSERT_TRUE(e1);
  auto* added = std::get_if<TaskEvent::ChildAdded>(&e1->value);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->child_id, c->id());
  EXPECT_TRUE(std::holds_alternative<TaskEvent::Started>(rx->try_recv()->value));
  auto e3 = rx->try_recv();
  ASSERT_TRUE(e3);
  EXPECT_EQ(std::get<TaskEvent::Stopped>(e3->value).reason, "bye");
  EXPECT_TRUE(std::holds_alternative<TaskEvent::ChildRemoved>(rx->try_recv()->value));
  EXPECT_FALSE(rx->try_recv());

  // The queue is empty at this point. 70 new children publish 70 ChildAdded events, the newest 64
  // are kept, and the 6 oldest are counted as lagged.
  for (int i = 0; i < 70; ++i) Task::create_child(t, "n");
  int n = 0;
  while (rx->try_recv()) ++n;
  EXPECT_EQ(n, 64);
  EXPECT_EQ(rx->lagged(), 6u);
}

TEST_F(TaskTest, SpawnedWorkOutlivesItsStoppedTask) {
  auto parent = plain("parent");
  async::CancellationToken release;
  std::atomic<bool> finished{false};
  // The token and the pointer are parameters, not captures, so they live in the coroutine frame.
  // The flag behind the pointer must outlive the coroutine.
  auto body = [](async::CancellationToken r, std::atomic<bool>* done) -> asio::awaitable<void> {
    auto wait = r.cancelled();
    co_await std::move(wait);
    done->store(true);
  };
  Task::spawn(parent, "spawned", body(release, &finished));
  auto kids = parent->children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]->state(), TaskState::Started);
  // Fires the child's token, but the body waits on release, so it stays suspended until that one
  // is cancelled.
  Task::stop(kids[0]);
  drain();
  EXPECT_FALSE(finished.load());
  release.cancel();
  EXPECT_TRUE(run_until([&] { return finished.load(); }));
  // The end of the coroutine does not touch the task's state.
  EXPECT_EQ(kids[0]->state(), TaskState::Stopped);
}

TEST_F(TaskTest, WorkRemovesChildrenThatExit) {
  auto w = Work::create("plugin");
  Work::start(w);
  const auto wid = w->task_ptr()->id();
  auto a = w->add_task("a");
  auto b = w->add_task("b");
  EXPECT_TRUE(cap.contains(fmt::format("Task {}: Created child task {} (a) under Work {}", wid, a->id(), wid)));
  // The stop fires a's token, the watcher puts its id into the Work's exit channel, and the
  // monitor loop takes it out of the map. With b still there, the line reports 1 remaining.
  Task::start(a);
  Task::stop(a);
  EXPECT_TRUE(run_until([&] { return !w->task_ptr()->has_child(a->id()); }));
  EXPECT_TRUE(run_until([&] {
    return cap.contains(fmt::format("Work {}: Child {} exited and removed, 1 children remaining", wid, a->id()));
  }));
  EXPECT_TRUE(w->task_ptr()->has_child(b->id()));

  // Removed earlier by hand: still reported, with an unchanged count.
  w->remove_child(b->id());
  Task::stop(b);
  EXPECT_TRUE(run_until([&] {
    return cap.contains(fmt::format("Work {}: Child {} exited and removed, 0 children remaining", wid, b->id()));
  }));

  // Nested Works report their exit to the parent Work too.
  auto inner = Work::new_child(w, "Stream");
  Work::start(inner);
  auto inner_id = inner->task_ptr()->id();
  // One stop has two effects: inner's own loop ends, and w's loop removes inner from its children.
  Task::stop(inner->task_ptr());
  EXPECT_TRUE(run_until([&] { return !w->task_ptr()->has_child(inner_id); }));
  EXPECT_TRUE(run_until([&] {
    return cap.contains(fmt::format("Work {}: Monitor stopped (cancelled)", inner_id));
  }));
}

TEST_F(TaskTest, SecondStartEndsAtOnceAndTheFirstLoopGoesOn) {
  auto w = Work::create("twice");
  Work::start(w);
  Work::start(w);
  const auto wid = w->task_ptr()->id();
  EXPECT_TRUE(run_until([&] { return cap.contains(fmt::format("Work {}: Child exit receiver already taken", wid)); }));
  EXPECT_EQ(cap.count(fmt::format("Task {}: Started (twice)", wid)), 1u);
  // Shows that the first loop still owns the receiver. c is never started, since the firing of its
  // token is enough for removal.
  auto c = w->add_task("c");
  Task::stop(c);
  EXPECT_TRUE(run_until([&] { return w->task_ptr()->child_count() == 0; }));
}

TEST_F(TaskTest, StoppingTheWorkEndsItsLoop) {
  auto w = Work::create("stopped");
  Work::start(w);
  const auto wid = w->task_ptr()->id();
  auto c = w->add_task("c");
  Task::start(c);
  Task::stop(w->task_ptr());
  EXPECT_TRUE(c->cancel_token().is_cancelled());
  EXPECT_EQ(c->state(), TaskState::Started);
  EXPECT_TRUE(run_until([&] { return cap.contains(fmt::format("Work {}: Monitor stopped (cancelled)", wid)); }));

  // Born cancelled; nobody removes it any more.
  auto late = w->add_task("late");
  EXPECT_TRUE(late->cancel_token().is_cancelled());
  drain();
  EXPECT_TRUE(w->task_ptr()->has_child(late->id()));
  // A top-level Work stays under the root.
  EXPECT_TRUE(root_task()->has_child(wid));
}

TEST_F(TaskTest, PluginHandles) {
  auto w = Work::create("plugin");
  Work::start(w);
  std::shared_ptr<sdk::WorkHandle> h = w;
  EXPECT_EQ(h->type_id(), std::type_index(typeid(Work)));
  EXPECT_EQ(h->as_any(), static_cast<void*>(w.get()));

  auto child = h->create_child("RTMP:peer");
  // as_any() of a child handle points to a Task::Ptr, not to a Task, so the cast must name the
  // type that type_id() reports.
  auto* task = static_cast<Task::Ptr*>(child->as_any());
  EXPECT_EQ(child->type_id(), std::type_index(typeid(Task::Ptr)));
  EXPECT_EQ((*task)->state(), TaskState::Created);
  // The location is a default argument evaluated at the call, so the record names the caller's
  // file.
  EXPECT_NE((*task)->description("call_site")->find("task_test.cpp"), std::string::npos);
  // Replaces the state alone: no start time is set and no "Started" line is logged.
  child->mark_started();
  EXPECT_EQ((*task)->state(), TaskState::Started);
  EXPECT_FALSE((*task)->start_time().has_value());
  EXPECT_FALSE(cap.contains(fmt::format("Task {}: Started", child->id())));
  EXPECT_EQ(snapshot_task_tree(**task).state, 2u);
  EXPECT_FALSE(snapshot_task_tree(**task).start_time.has_value());
  // The state is already Started and no longer Created, so the start time stays empty for good.
  Task::start(*task);
  EXPECT_FALSE((*task)->start_time().has_value());

  auto token = child->cancellation_token();
  child->stop();
  EXPECT_TRUE(token.is_cancelled());
  // Overwrites even Stopped, but a fired token cannot be reset: the task reads Started while its
  // token stays cancelled.
  child->mark_started();
  EXPECT_EQ((*task)->state(), TaskState::Started);
  EXPECT_TRUE(token.is_cancelled());

  auto kept = h->create_child("kept");
  auto kept_id = kept->id();
  // Dropping the handle neither stops nor removes the task, because the Work's children map still
  // owns it.
  kept.reset();
  EXPECT_TRUE(w->task_ptr()->has_child(kept_id));
  auto found = Task::find(kept_id);
  ASSERT_TRUE(found);
  EXPECT_FALSE((*found)->cancel_token().is_cancelled());

  const auto before = w->task_ptr()->child_count();
  h->remove_child(999'999'999);
  EXPECT_EQ(w->task_ptr()->child_count(), before);

  auto th = h->task();
  EXPECT_EQ(th->id(), w->task_ptr()->id());
  EXPECT_EQ(th->name(), "plugin");
  h->start();
  EXPECT_EQ(cap.count(fmt::format("Task {}: Started (plugin)", th->id())), 1u);
  EXPECT_EQ(th->as_any(), th->as_any_sync());
  th->stop("done");
  EXPECT_TRUE(th->is_stopped());
  EXPECT_EQ(w->task_ptr()->stop_reason(), "done");
  // is_stopped() follows the state, so marking the task as started turns it back to false.
  th->mark_started();
  EXPECT_FALSE(th->is_stopped());
}

// Work::spawn takes the location inside its own body, so children of different Works carry the
// same call site, whoever called.
TEST_F(TaskTest, SpawnThroughTheHandleRecordsOneCallSiteForAll) {
  auto w1 = Work::create("p1");
  auto w2 = Work::create("p2");
  std::atomic<int> ran{0};
  auto body = [](std::atomic<int>* n) -> asio::awaitable<void> {
    n->fetch_add(1);
    co_return;
  };
  static_cast<sdk::WorkHandle&>(*w1).spawn("loop", body(&ran));
  static_cast<sdk::WorkHandle&>(*w2).spawn("loop", body(&ran));
  auto c1 = w1->task_ptr()->children();
  auto c2 = w2->task_ptr()->children();
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c1[0]->description("call_site"), c2[0]->description("call_site"));
  EXPECT_EQ(c1[0]->state(), TaskState::Started);
  EXPECT_TRUE(run_until([&] { return ran.load() == 2; }));
}

TEST_F(TaskTest, ConcurrentUseFromManyThreads) {
  // Keeps the debug lines of the 1600 tasks made below out of the log.
  set_log_level(LogLevel::info);
  auto w = Work::create("busy");
  Work::start(w);
  std::thread runner([&] {
    io.restart();
    // Keeps run_for from returning while no handler is pending. Its 30 s exceed the 20 s wait
    // below, so the monitor loop is served throughout that wait.
    auto guard = asio::make_work_guard(io);
    asio::post(io, [] {});
    io.run_for(30s);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto t = w->add_task("t");
        Task::start(t);
        t->set_description("k", "v");
        auto c = Task::create_child(t, "c");
        (void)snapshot_task_tree(*w->task_ptr());
        (void)Task::find(c->id());
        // The monitor loop removes t while other threads are adding children and taking snapshots
        // of the same Work.
        Task::stop(t);
      }
    });
  }
  // Joined first so that no more children appear; from then on the count can only fall.
  for (auto& t : threads) t.join();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (w->task_ptr()->child_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w->task_ptr()->child_count(), 0u);
  // The work guard would hold the runner until its 30 s are over, so the context is stopped before
  // the join.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace ostrivel::core::task
