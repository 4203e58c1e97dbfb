/*
 * Keeps the registry of live streams by path and takes each through publishing, subscribing,
 * parking and disposal. publish_stream files an entry, hands its publisher to the requests parked
 * for that path and announces it; unpublish_stream parks a publisher that still has subscribers or
 * disposes of it. A parked publisher waits for the next publish of its path to take it over, until
 * run_maintenance, repeated by start(), disposes of it. Live streams, parked publishers and parked
 * requests sit in separate maps, so the order in which a path moves between them matters.
 */
#include "manager/stream/stream_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/log.hpp"
#include "core/dispatcher/dispatcher_pool.hpp"
#include "core/dispatcher/stream_handle.hpp"
#include "core/task/task.hpp"
#include "core/task/work.hpp"
#include "manager/stream/notifier.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "sdk/plugin/stopping.hpp"

namespace ostrivel::manager::stream {

namespace {

const Logger log{"ostrivel::manager::stream"};
const Logger log_lifecycle{"ostrivel::manager::stream::lifecycle"};
const Logger log_stream{"stream"};

std::int64_t whole_secs(Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string secs_text(Nanos d) {
  if (d == kNever) return "never";
  return std::to_string(whole_secs(d)) + "s";
}

}  // namespace

// One parked subscribe request. Dropping the record (maintenance, shutdown) closes its channel, so
// the request that waits on it ends with "channel closed".
struct OneShotSlot {
  // Guards value, closed and abandoned; the notifier is signalled after it is released.
  std::mutex mu;
  std::optional<SharedPublisher> value;
  // True after a send as well as after a close, so the receiver looks at value first: closed with
  // a value means delivered, closed without one means that no publisher will come.
  bool closed = false;
  // Set by the receiver. From then on send() stores nothing, so a slot still sitting in the
  // waiting list cannot keep a publisher alive.
  bool abandoned = false;
  std::shared_ptr<Notifier> notifier = Notifier::create();

  void send(const SharedPublisher& p) {
    {
      std::lock_guard lk(mu);
      if (closed || abandoned) return;  // a receiver that gave up keeps nothing
      value = p;
      closed = true;
    }
    notifier->notify();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      // After a send this does nothing, which matters because notify_waiting_subscribers destroys
      // the records, and so closes their slots, straight after sending.
      if (closed) return;
      closed = true;
    }
    notifier->close();
  }
  void abandon() {
    std::lock_guard lk(mu);
    abandoned = true;
    value.reset();
  }
};

struct WaitingSubscriber {
  sdk::SubscribeOptions options;
  Instant registered_at;
  // Shared with the coroutine in subscribe_stream, which can therefore still read the slot after
  // the record is gone.
  std::shared_ptr<OneShotSlot> slot;
  ~WaitingSubscriber() {
    if (slot) slot->close();
  }
};

// The manager must be owned by a shared_ptr, since its callbacks and coroutines use weak_from_this
// and shared_from_this. Maintenance does not run until start() is called.
std::shared_ptr<StreamManager> StreamManager::create(StreamManagerConfig cfg, boost::asio::any_io_executor ex,
                                                     std::shared_ptr<Clock> clock, bool task_tree) {
  if (!clock) clock = system_clock();
  return std::shared_ptr<StreamManager>(new StreamManager(std::move(cfg), std::move(ex), std::move(clock), task_tree));
}

StreamManager::StreamManager(StreamManagerConfig cfg, boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock,
                             bool task_tree)
    : cfg_(std::move(cfg)), ex_(std::move(ex)), clock_(std::move(clock)), stop_(Notifier::create()) {
  if (task_tree) {
    work_ = core::task::Work::create("StreamManager");
    core::task::Work::start(work_);
  }
  if (cfg_.dispatcher_workers > 0) dispatcher_ = core::dispatcher::DispatcherPool::create(cfg_.dispatcher_workers, ex_);
}

// Does nothing for an entry made without a task tree. Call it only after the entry has left
// streams_, or the callback set in watch_stream_task takes it for a stop from outside.
void StreamManager::stop_stream_task(const SharedStream& entry, const char* reason) {
  if (entry->work) core::task::Task::stop(entry->work->task_ptr(), std::string(reason));
}

StreamManager::~StreamManager() { shutdown(); }

void StreamManager::set_config_resolver(std::shared_ptr<ConfigResolver> resolver) {
  std::unique_lock lk(resolver_mu_);
  resolver_ = std::move(resolver);
}

void StreamManager::send_event(sdk::StreamEvent ev) { (void)events_.send(ev); }

// ---------------------------------------------------------------------------------------------
// Registry

SharedStream StreamManager::find_stream(const std::string& path) {
  SharedStream out;
  const Instant now = clock_->now();
  // A lookup through here counts as an access. Pass 2 of the maintenance measures idleness from
  // that time when no time without subscribers is recorded, so asking for a pulled stream can put
  // off its idle close.
  streams_.with(path, [&](const SharedStream& s) {
    s->touch(now);
    out = s;
  });
  return out;
}

SharedPublisher StreamManager::find_publisher(const std::string& path) {
  auto s = find_stream(path);
  return s ? s->publisher : nullptr;
}

std::optional<WaitingPublisher> StreamManager::waiting_publisher(const std::string& path) const {
  return waiting_publishers_.get(path);
}

std::size_t StreamManager::waiting_subscriber_count() const {
  std::size_t n = 0;
  waiting_subscribers_.for_each([&](const std::string&, const auto& list) { n += list.size(); });
  return n;
}

// remove() takes the whole list out in one step, so a parked request is served by one publish at
// most and requests parked afterwards start a new list. Sending happens outside the map's lock;
// the records die with the list when this returns.
void StreamManager::notify_waiting_subscribers(const std::string& path, const SharedPublisher& pub) {
  auto list = waiting_subscribers_.remove(path);
  if (!list) return;
  for (auto& rec : *list) rec->slot->send(pub);
}

// ---------------------------------------------------------------------------------------------
// Publish lifecycle

Result<SharedStream, MediaError> StreamManager::publish_stream(
    const std::string& path, std::optional<std::string> plugin_name) {
  // A stream published behind the stop's sweeps would be recorded by nothing that still stores.
  if (sdk::server_stopping()) return Err{MediaError::invalid_state(std::string(sdk::kServerStoppingText))};
  SharedStream entry;
  {
    // Held from the existence check to the filing of the entry: of two publishes racing on one
    // path exactly one files its stream, the other is refused.
    std::lock_guard serial(publish_mu_);
    if (streams_.contains(path)) return Err{err_stream_exists(path)};

    PublishSettings settings = cfg_.publish_defaults;
    // A data time-out of 30 s becomes 120 s for this plugin, while 300 s and kNever stay as they
    // are. Only the entry's copy changes, not cfg_.publish_defaults.
    if (plugin_name && *plugin_name == "gb28181" && settings.data_timeout != kNever &&
        settings.data_timeout < std::chrono::seconds(120)) {
      log_lifecycle.info(
          "raised publish data_timeout for GB28181 (PS/RTP can be bursty) stream_plugin=gb28181 previous_secs={} "
          "applied_secs=120",
          whole_secs(settings.data_timeout));
      settings.data_timeout = std::chrono::seconds(120);
    }

    // Taking the waiting publisher out first means the maintenance loop cannot dispose of it
    // while its subscribers move over.
    auto waiting = waiting_publishers_.remove(path);
    const Instant now = clock_->now();
    entry = std::make_shared<Stream>();
    if (waiting) {
      log_lifecycle.info("Found waiting publisher, taking over stream_path={}", path);
      // The parked publisher is reused: its subscribers keep their readers, ids, buffer times
      // and the codec parameters, and go on with the frames of the returning source.
      if (pa::reclaim(waiting->publisher, now)) {
        entry->publisher = waiting->publisher;
        entry->handle = pa::takeover_handle(entry->publisher);
      }
      log_lifecycle.info("Publisher took over from old publisher stream_path={}", path);
      waiting.reset();
    }
    // There is no publisher yet in two cases: nothing was parked for the path, or the parked one
    // was already disposed and reclaim refused it.
    if (!entry->publisher) {
      entry->publisher = pa::create(path, settings, now);
      entry->handle = entry->publisher;
    }
    // The entry is filled completely before it is filed, because find_stream can hand it to other
    // threads as soon as it is in streams_.
    entry->path = path;
    entry->created_at = now;
    entry->dispatch = std::make_shared<core::dispatcher::StreamHandle>(path);
    entry->settings = settings;
    entry->created_wall = clock_->wall_now();
    entry->last_access_ = now;
    if (work_) {
      entry->work = core::task::Work::new_child(work_, "Stream");
      core::task::Work::start(entry->work);
      entry->work->task_ptr()->set_description("stream_path", path);
      watch_stream_task(entry);
      auto task = entry->work->add_task("Publisher");
      core::task::Task::start(task);
      task->set_description("stream_path", path);
      task->set_description("plugin", plugin_name ? *plugin_name : "unknown");
      entry->publisher->write()->set_task_stop(
          [task](const std::string& reason) { core::task::Task::stop(task, reason); });
    }
    if (dispatcher_) dispatcher_->register_stream(path, entry->publisher, entry->dispatch);
    (void)streams_.insert(path, entry);
  }
  // A take-over counts as another publish and sends published again, although parking sent no
  // unpublished. published_total minus disposed_total is therefore not the number of live streams.
  published_total_.fetch_add(1, std::memory_order_relaxed);
  // Must come after the entry is filed. A request that parked earlier is in the list taken here;
  // one that parks later finds the stream on its second lookup in subscribe_stream. In the reverse
  // order a request could park between the two steps and be found by neither.
  notify_waiting_subscribers(path, entry->publisher);
  send_event(sdk::StreamEvent::published(path));
  return entry;
}

void StreamManager::watch_stream_task(const SharedStream& entry) {
  // The manager stops a stream's task itself only after taking the entry out of the registry
  // (dispose, parking for reconnection); a stop that finds the entry still filed came from
  // outside, and ends the stream and what feeds it.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // The callback hangs on the entry's own task, so a strong pointer to the entry would form a
  // cycle that keeps stream and task alive.
  std::weak_ptr<Stream> weak_entry = entry;
  std::weak_ptr<core::task::Task> weak_task = entry->work->task_ptr();
  entry->work->task_ptr()
      ->cancel_token()
      .on_cancel([weak, weak_entry, weak_task] {
        auto self = weak.lock();
        auto e = weak_entry.lock();
        auto t = weak_task.lock();
        if (!self || !e || !t || t->state() != core::task::TaskState::Stopping) return;
        bool filed = false;
        // Compares the entry and not just the path, since another publish may have filed a new
        // stream there meanwhile.
        self->streams_.with(e->path, [&](const SharedStream& s) { filed = s == e; });
        if (!filed) return;
        log.info("Stream {} ended: its task was stopped ({})", e->path, t->stop_reason().value_or("no reason"));
        (void)self->stop_stream(e->path, true);
      })
      .detach();
}

// Returns whether there was a stream to end. Pull proxies feeding the path are told to stop first,
// as a puller left running could publish the path again. With force, a parked publisher is
// disposed too; without it, the stream may end up parked as in unpublish_stream.
bool StreamManager::stop_stream(const std::string& path, bool force) {
  if (auto runner = proxies_.runner()) {
    for (const auto& rec : proxies_.list_pull_proxies()) {
      if (rec.stream_path != path || !runner->running(rec.id)) continue;
      log.info("Stopping pull proxy '{}' (id={}) of stream {}", rec.name, rec.id, path);
      runner->stop_detached(rec.id);
    }
  }
  return force ? force_dispose(path) : unpublish_stream(path);
}

// The caller has removed the entry from streams_ itself. Removal succeeds for one caller only, so
// a stream is disposed, counted and announced once even when several threads end it together.
void StreamManager::dispose_entry(const SharedStream& entry, const char* reason) {
  stop_stream_task(entry, reason);
  entry->publisher->read()->dispose();
  disposed_total_.fetch_add(1, std::memory_order_relaxed);
  send_event(sdk::StreamEvent::unpublished(entry->path));
}

// Ends a stream in one of two ways. With 2 subscribers and a reconnect time-out of 30 s the
// publisher is parked and its subscribers stay attached; with no subscribers, or a time-out of
// zero, it is disposed at once. Parking sends no unpublished event: that follows only if the
// publisher is disposed later.
bool StreamManager::unpublish_stream(const std::string& path) {
  auto entry = find_stream(path);
  if (!entry) return false;
  const auto& pub = entry->publisher;
  const std::size_t count = pub->read()->subscriber_count();
  const Nanos reconnect = entry->settings.reconnect_timeout;
  // The path may have been unpublished and published again since the lookup; the newer stream must
  // not be removed in place of this one.
  auto same_entry = [&](const SharedStream& s) { return s == entry; };
  if (count != 0 && reconnect != Nanos::zero()) {
    const Instant now = clock_->now();
    {
      auto g = pub->read();
      g->set_state(pa::kStateWaitingReconnect);
      g->set_waiting_since(now);
    }
    // When another caller has removed the entry first, the stream has ended all the same; going on
    // would park a publisher that may already be disposed.
    if (!streams_.remove_if(path, same_entry)) return true;
    stop_stream_task(entry, "publisher waiting reconnect");
    (void)waiting_publishers_.insert(path, WaitingPublisher{pub, entry->settings, now});
    log_lifecycle.info("Publisher moved to waiting reconnect state stream_path={} subscribers={} timeout={}", path,
                       count, secs_text(reconnect));
    return true;
  }
  if (!streams_.remove_if(path, same_entry)) return false;
  dispose_entry(entry, "stream disposed");
  return true;
}

bool StreamManager::force_dispose(const std::string& path) {
  bool live = false;
  if (auto entry = streams_.remove(path)) {
    live = true;
    dispose_entry(*entry, "stream force disposed");
  }
  auto waiting = waiting_publishers_.remove(path);
  if (!waiting) return live;
  waiting->publisher->read()->dispose();
  // One event and one count per call: if a live stream was disposed above, dispose_entry has
  // already seen to both.
  if (!live) {
    disposed_total_.fetch_add(1, std::memory_order_relaxed);
    send_event(sdk::StreamEvent::unpublished(path));
  }
  log.info("Force disposed waiting stream '{}'", path);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Subscribe and delayed close

pa::Attached StreamManager::attach_subscriber(const std::string& path, const SharedPublisher& pub,
                                              const sdk::SubscribeOptions& options, Result<void, MediaError>& err,
                                              bool announce) {
  auto core_sub = std::make_shared<core::subscriber::Subscriber>(options, clock_->now());
  {
    auto g = pub->read();
    err = core_sub->subscribe(*g);
  }
  if (!err.ok()) return {};
  // announce is false for a request that was parked: its subscribed event with id 0 already stands
  // for this player, and a second one would count it twice.
  if (announce) send_event(sdk::StreamEvent::subscribed(core_sub->id(), path));
  pa::Attached out{core_sub, pub};
  auto entry = find_stream(path);
  // The publisher may have left the registry since it was looked up, or been replaced. The
  // subscriber is still returned, but it gets no task and does not cancel the delayed close of a
  // newer stream.
  if (!entry || entry->publisher != pub) return out;
  if (entry->work) {
    auto task = entry->work->add_task("Subscriber");
    core::task::Task::start(task);
    task->set_description("stream_path", path);
    task->set_description("subscriber_id", std::to_string(core_sub->id()));
    core_sub->set_task_stop([task](const std::string& reason) { core::task::Task::stop(task, reason); });
    // A stop of this very task (not one that reached it from the stream above) comes from an
    // operator: the player's loop sees the subscriber closed and ends its connection.
    std::weak_ptr<core::subscriber::Subscriber> weak_sub = core_sub;
    std::weak_ptr<core::task::Task> weak_task = task;
    task->cancel_token()
        .on_cancel([weak_sub, weak_task] {
          auto t = weak_task.lock();
          if (!t || t->state() != core::task::TaskState::Stopping) return;
          if (auto s = weak_sub.lock()) s->request_close();
        })
        .detach();
  }
  // Clearing the time is all the cancelling there is, since pass 2 of the maintenance tests it.
  if (entry->no_subscribers_since()) {
    entry->set_no_subscribers_since(std::nullopt);
    log.info("Stream {} got new subscriber, cancel delayed close", path);
  }
  return out;
}

// The drop callback holds the manager weakly, so a handle kept by a player does not prolong the
// manager's life, and one dropped after the manager is gone changes nothing here.
std::shared_ptr<pa::ManagedSubscriber> StreamManager::subscriber_handle(const std::string& path, pa::Attached a) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  return std::make_shared<pa::ManagedSubscriber>(
      std::move(a), path, [weak](const std::string& p, std::uint64_t id, const pa::WeakPublisher& owner) {
        if (auto self = weak.lock()) self->release_dropped_subscriber(p, id, owner);
      });
}

std::shared_ptr<pa::ManagedServiceSubscriber> StreamManager::service_subscriber(const std::string& path,
                                                                                pa::Attached a) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  return std::make_shared<pa::ManagedServiceSubscriber>(
      std::move(a), path, [weak](const std::string& p, std::uint64_t id, const pa::WeakPublisher& owner) {
        if (auto self = weak.lock()) self->release_dropped_subscriber(p, id, owner);
      });
}

boost::asio::awaitable<Result<pa::Attached, MediaError>> StreamManager::subscribe_stream(
    std::string path, sdk::SubscribeOptions options) {
  auto self = shared_from_this();
  Result<void, MediaError> err;
  if (auto pub = self->find_publisher(path)) {
    auto sub = self->attach_subscriber(path, pub, options, err);
    if (!sub.subscriber) co_return Err{std::move(err).error()};
    co_return sub;
  }

  // No publisher yet, so the request parks a record and waits on its slot. Unless the second
  // lookup finds a stream, the wait ends with a publisher sent, the slot closed, the timer, or
  // cancellation by the caller.
  auto slot = std::make_shared<OneShotSlot>();
  {
    auto rec = std::make_shared<WaitingSubscriber>();
    rec->options = options;
    rec->registered_at = self->clock_->now();
    rec->slot = slot;
    self->waiting_subscribers_.upsert(path, [&](auto& list) { list.push_back(std::move(rec)); });
  }
  // A player waiting for the path counts as its subscriber from now on (the cluster asks the
  // stream's source node for it); a wait that ends without a publisher says so again.
  self->send_event(sdk::StreamEvent::subscribed(0, path));
  // A publish that filed the stream between the first lookup and the parking has already taken
  // the waiting list: look again so that such a request is not left waiting.
  if (auto pub = self->find_publisher(path)) {
    // A publish may have sent to the slot already; abandoning it drops that reference, so the
    // request is attached once, to the publisher just found.
    slot->abandon();
    // upsert creates an empty list when a publish has already taken the old one, hence the removal
    // of an empty list right after.
    self->waiting_subscribers_.upsert(path, [&](auto& list) {
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r->slot == slot; }), list.end());
    });
    (void)self->waiting_subscribers_.remove_if(path, [](const auto& list) { return list.empty(); });
    auto sub = self->attach_subscriber(path, pub, options, err, false);
    if (!sub.subscriber) {
      // Balances the subscribed event with id 0. On success the later unsubscribe of the real id
      // does that instead.
      self->send_event(sdk::StreamEvent::unsubscribed(0, path));
      co_return Err{std::move(err).error()};
    }
    co_return sub;
  }

  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(self->ex_);
  // Set once, outside the loop, so that wake-ups do not extend the total wait.
  timer.expires_after(self->cfg_.subscriber_wait_timeout);
  for (;;) {
    // The version is read before the slot. A send that falls between the check and the wait then
    // shows as a changed version; read after the check, it could go unnoticed until the time-out.
    const auto seen = slot->notifier->version();
    std::optional<SharedPublisher> got;
    bool closed = false;
    {
      std::lock_guard lk(slot->mu);
      got = slot->value;
      closed = slot->closed;
    }
    if (got) {
      slot->abandon();
      auto sub = self->attach_subscriber(path, *got, options, err, false);
      if (!sub.subscriber) {
        self->send_event(sdk::StreamEvent::unsubscribed(0, path));
        co_return Err{std::move(err).error()};
      }
      co_return sub;
    }
    if (closed) {
      self->send_event(sdk::StreamEvent::unsubscribed(0, path));
      co_return Err{err_channel_closed()};
    }
    auto wait = async::on_strand(slot->notifier->async_wait(seen, boost::asio::use_awaitable) ||
                                 timer.async_wait(boost::asio::use_awaitable));
    std::variant<std::monostate, std::monostate> which;
    try {
      which = co_await std::move(wait);
    } catch (const std::exception&) {  // a cancelled wait (both of its waits end with an error)
      which.emplace<0>();
    }
    // The caller stopped waiting (its client left): the record goes now, not at its time-out,
    // and every later wait of this coroutine would end at once.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      slot->abandon();
      self->waiting_subscribers_.upsert(path, [&](auto& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r->slot == slot; }), list.end());
      });
      (void)self->waiting_subscribers_.remove_if(path, [](const auto& list) { return list.empty(); });
      self->send_event(sdk::StreamEvent::unsubscribed(0, path));
      co_return Err{err_channel_closed()};
    }
    if (which.index() == 1) {
      // The timer and a send can finish together. A value that has arrived is kept: the loop goes
      // round and attaches to it. Otherwise abandoned is set under the same lock, so no send can
      // slip in between; the record itself stays in the list until a publish or maintenance takes
      // it out.
      std::lock_guard lk(slot->mu);
      if (!slot->value) {
        slot->abandoned = true;
        self->send_event(sdk::StreamEvent::unsubscribed(0, path));
        co_return Err{err_timeout()};
      }
    }
  }
}

// Only records when the last subscriber left; pass 2 of the maintenance does the closing. The time
// is set even with a zero delay_close_time, because the idle time-out of pulled streams counts
// from it too.
void StreamManager::arm_delayed_close(const SharedStream& entry) {
  entry->set_no_subscribers_since(clock_->now());
  if (cfg_.delay_close_time != Nanos::zero()) {
    log.info("Stream {} has no subscribers, will close after {}s", entry->path, whole_secs(cfg_.delay_close_time));
  }
}

void StreamManager::unsubscribe_stream(const std::string& path, std::uint64_t id, sdk::SubscriberHandle* subscriber,
                                       SharedPublisher owner) {
  auto entry = find_stream(path);
  std::optional<WaitingPublisher> waiting;
  if (!entry) waiting = waiting_publishers_.get(path);
  if (!entry && !waiting) {
    // The usual end of a player whose publisher left first: nothing for an operator to act on.
    log_stream.debug("SDK unsubscribe for {} but publisher not found", path);
    return;
  }
  const SharedPublisher current = entry ? entry->publisher : waiting->publisher;
  // A handle that names no owner is taken to belong to the path's current publisher.
  if (!owner) owner = current;
  if (!entry || owner != current) {
    // A subscriber of a publisher parked for reconnection (or of an earlier publisher of the
    // path) gives its bookkeeping back to that publisher, so nothing is left behind or carried
    // over as a ghost.
    if (pa::remove_subscriber(owner, id)) send_event(sdk::StreamEvent::unsubscribed(id, path));
    if (subscriber) subscriber->stop();
    return;
  }
  // The delay is armed only when the count went from above zero to zero here. Unsubscribing the
  // last id a second time sees 0 before and 0 after and leaves the running delay alone.
  const std::size_t before = current->read()->subscriber_count();
  if (pa::remove_subscriber(current, id)) send_event(sdk::StreamEvent::unsubscribed(id, path));
  if (subscriber) subscriber->stop();
  const std::size_t after = current->read()->subscriber_count();
  if (before > 0 && after == 0) arm_delayed_close(entry);
}

void StreamManager::release_dropped_subscriber(const std::string& path, std::uint64_t id,
                                               const pa::WeakPublisher& weak_owner) {
  // Called from a handle's destructor. With the publisher gone there is no bookkeeping left to
  // give back. The id is removed from the publisher the handle registered with, which need not be
  // the one now filed under path.
  auto owner = weak_owner.lock();
  if (!owner) return;
  const std::size_t before = owner->read()->subscriber_count();
  if (!pa::remove_subscriber(owner, id)) return;
  send_event(sdk::StreamEvent::unsubscribed(id, path));
  if (before == 0 || owner->read()->subscriber_count() != 0 || shut_down_.load()) return;
  SharedStream entry;
  // Looked up directly rather than through find_stream, so a dropped handle does not count as an
  // access.
  streams_.with(path, [&](const SharedStream& s) { entry = s; });
  if (entry && entry->publisher == owner) arm_delayed_close(entry);
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void StreamManager::run_maintenance() {
  const Instant now = clock_->now();

  // Pass 1: streams whose source stopped sending.
  std::vector<std::string> timed_out;
  // The visitor runs under the shard's read lock and unpublish_stream needs its write lock, so
  // paths are collected first and ended after the walk. Ending them inside would deadlock.
  streams_.for_each([&](const std::string& path, const SharedStream& s) {
    const Nanos limit = s->settings.data_timeout;
    if (limit == Nanos::zero() || limit == kNever) return;
    if (elapsed_since(now, s->publisher->read()->last_write_at()) > limit) {
      log.info("Stream {} timed out (no data received for {}s)", path, whole_secs(limit));
      timed_out.push_back(path);
    }
  });
  for (auto& p : timed_out) (void)unpublish_stream(p);
  if (!timed_out.empty()) log.info("Cleaned up {} timed-out streams", timed_out.size());

  // Pass 2: streams without subscribers.
  if (cfg_.idle_timeout != Nanos::zero() || cfg_.delay_close_time != Nanos::zero()) {
    std::vector<std::string> idle;
    // stream path -> the pull proxy whose puller publishes it (not merely one naming the path)
    std::unordered_map<std::string, std::uint64_t> pulled;
    if (cfg_.idle_timeout != Nanos::zero()) {
      auto runner = proxies_.runner();
      for (const auto& rec : proxies_.list_pull_proxies())
        if (runner && runner->holds_stream(rec.id)) pulled.emplace(rec.stream_path, rec.id);
    }
    std::vector<std::uint64_t> idle_pulls;
    streams_.for_each([&](const std::string& path, const SharedStream& s) {
      std::uint8_t state = 0;
      {
        auto g = s->publisher->read();
        if (g->subscriber_count() != 0) return;
        state = g->state();
      }
      const auto since = s->no_subscribers_since();
      // Only a pulled stream closes for want of viewers: a pushing publisher (RTMP, RTSP
      // RECORD, SRT, WHIP, GB28181) is connected and sending, and a source that goes quiet is the
      // data time-out's to end.
      if (cfg_.idle_timeout != Nanos::zero() && state == pa::kStateNoSubscribers && pulled.contains(path)) {
        // Counts from the moment the last subscriber left, or from the last access when no such
        // moment is recorded.
        const Nanos idle_for = elapsed_since(now, since ? *since : s->last_access());
        if (idle_for > cfg_.idle_timeout) {
          idle.push_back(path);
          idle_pulls.push_back(pulled.at(path));
          return;
        }
      }
      // Closing happens at the first pass after the delay: with a delay of 5 s and passes at 0 s
      // and 10 s, a stream that empties at 2 s closes at 10 s.
      if (cfg_.delay_close_time != Nanos::zero() && since) {
        const Nanos quiet = elapsed_since(now, *since);
        if (quiet >= cfg_.delay_close_time) {
          log.info("Stream {} delayed close triggered (no subscribers for {}s), closing now", path, whole_secs(quiet));
          idle.push_back(path);
        }
      }
    });
    // The puller goes with its stream, or it would write on into a disposed publisher (and its
    // reconnect publish the stream again for nobody).
    if (auto runner = proxies_.runner(); runner && !idle_pulls.empty()) {
      for (auto id : idle_pulls) {
        log.info("Pull proxy id={} stopped with its idle stream", id);
        boost::asio::co_spawn(
            ex_, [runner, id]() -> boost::asio::awaitable<void> { co_await runner->stop(id); },
            boost::asio::detached);
      }
    }
    for (auto& p : idle) (void)unpublish_stream(p);
    if (!idle.empty()) log.info("Cleaned up {} idle streams", idle.size());
  }

  // Pass 3: subscribers that waited too long for a publisher.
  std::size_t dropped = 0;
  // Erasing a record runs its destructor, which closes the slot and so ends a request still
  // waiting on it. Returning false drops the path's key along with its empty list.
  waiting_subscribers_.retain([&](const std::string&, auto& list) {
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& r) {
                                return elapsed_since(now, r->registered_at) > cfg_.subscriber_wait_timeout;
                              }),
               list.end());
    dropped += before - list.size();
    return !list.empty();
  });
  if (dropped > 0) log.info("Cleaned up {} expired waiting subscribers", dropped);

  // Pass 4: publishers that waited too long for their source.
  std::vector<std::string> expired;
  waiting_publishers_.for_each([&](const std::string& path, const WaitingPublisher& w) {
    if (elapsed_since(now, w.waiting_since) > w.settings.reconnect_timeout) expired.push_back(path);
  });
  std::size_t disposed = 0;
  for (auto& p : expired) {
    // Tested again under the write lock: since the walk the source may have returned and been
    // parked anew with a fresh waiting_since, and that publisher must keep its full reconnect
    // time.
    auto w = waiting_publishers_.remove_if(p, [&](const WaitingPublisher& cur) {
      return elapsed_since(now, cur.waiting_since) > cur.settings.reconnect_timeout;
    });
    if (!w) continue;
    w->publisher->write()->dispose();
    disposed_total_.fetch_add(1, std::memory_order_relaxed);
    // A stream that ends here ends like any other: its players and plugins hear of it.
    send_event(sdk::StreamEvent::unpublished(p));
    log.info("Waiting publisher timed out and disposed stream_path={}", p);
    ++disposed;
  }
  if (disposed > 0) log.info("Cleaned up {} reconnect-timeout publishers", disposed);
}

void StreamManager::start() {
  // The loop locks the manager only for the length of a pass, so a running loop does not keep it
  // alive. The notifier is held strongly, as the wait uses it after that lock is released.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  auto stop = stop_;
  const Nanos interval = cfg_.maintenance_interval;
  auto ex = ex_;
  boost::asio::co_spawn(
      ex,
      [weak, stop, interval, ex]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(ex);
        for (;;) {
          {
            auto self = weak.lock();
            if (!self || stop->closed()) break;
            // A fault in one pass is reported and the loop goes on: streams must still be cleaned.
            try {
              self->run_maintenance();
            } catch (...) {
              async::report_fault("Stream cleanup loop", std::current_exception());
            }
          }
          // The first pass runs at once, and the interval counts from the end of a pass: with 10 s
          // and a pass that takes 2 s, passes start 12 s apart.
          timer.expires_after(interval);
          const auto seen = stop->version();
          auto wait = async::on_strand(timer.async_wait(boost::asio::use_awaitable) ||
                                       stop->async_wait(seen, boost::asio::use_awaitable));
          auto which = co_await std::move(wait);
          if (which.index() == 1) break;
        }
        log.info("Stream cleanup loop shutting down");
      },
      async::report_faults("Stream cleanup loop"));
}

void StreamManager::shutdown() {
  // The exchange makes a second call return at once, as when an explicit shutdown is followed by
  // the destructor's.
  if (shut_down_.exchange(true)) return;
  running_.store(false);
  stop_->close();
  // The order matters: events_ is still open while the streams end, so their unpublished events
  // can be sent, and the parent task is stopped last, when these streams have left the registry.
  for (auto& path : streams_.keys()) (void)unpublish_stream(path);
  waiting_subscribers_.retain([](const std::string&, auto&) { return false; });
  events_.close();
  if (work_) core::task::Task::stop(work_->task_ptr(), std::string("StreamManager shutdown"));
}

// ---------------------------------------------------------------------------------------------
// Plugin-facing interface

Result<sdk::SharedPublisherHandle, MediaError> StreamManager::publish(std::string path) {
  // Plugins see one kind of error: the text survives, the original kind does not. The other
  // plugin-facing publish and subscribe methods do the same.
  auto r = publish_stream(path, std::nullopt);
  if (!r.ok()) return Err{err_internal(display(r.error()))};
  return r.value()->handle;
}

Result<std::pair<sdk::SharedPublisherHandle, std::shared_ptr<sdk::StreamDispatch>>, MediaError>
StreamManager::publish_default(std::string path) {
  auto r = publish_stream(path, std::nullopt);
  if (!r.ok()) return Err{err_internal(display(r.error()))};
  return std::make_pair(r.value()->handle, r.value()->dispatch);
}

Result<sdk::SharedPublisherHandle, MediaError> StreamManager::publish_as_plugin(std::string path,
                                                                               std::string plugin_name) {
  bool have_resolver = false;
  {
    std::shared_lock lk(resolver_mu_);
    have_resolver = resolver_ != nullptr;
  }
  auto r = have_resolver ? publish_stream(path, std::move(plugin_name)) : publish_stream(path, std::nullopt);
  if (!r.ok()) return Err{err_internal(display(r.error()))};
  return r.value()->handle;
}

bool StreamManager::publish_sign_required(std::string_view plugin_name) {
  std::shared_ptr<ConfigResolver> resolver;
  {
    std::shared_lock lk(resolver_mu_);
    resolver = resolver_;
  }
  return resolver && signs_checked(*resolver->auth_for(plugin_name), true);
}

Result<void, MediaError> StreamManager::check_stream_auth_sign(std::string_view plugin_name, std::string_view path,
                                                               std::optional<std::string_view> query,
                                                               bool is_publish) {
  // Resolver and hook are copied out under their locks and used after release, so the check itself
  // holds up no setter, and a hook replaced midway lives until the check ends.
  std::shared_ptr<ConfigResolver> resolver;
  {
    std::shared_lock lk(resolver_mu_);
    resolver = resolver_;
  }
  if (!resolver) return {};
  const auto settings = resolver->auth_for(plugin_name);
  std::shared_ptr<sdk::AuthHook> hook;
  {
    std::shared_lock lk(hook_mu_);
    hook = auth_hook_;
  }
  const auto wall = clock_->wall_now().time_since_epoch();
  const std::int64_t now_unix =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  return check_signed_request(*settings, plugin_name, path, query, is_publish, now_unix, hook.get());
}

void StreamManager::set_auth_hook(std::shared_ptr<sdk::AuthHook> hook) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the old
  // hook's destructor does not run under hook_mu_.
  std::shared_ptr<sdk::AuthHook> old;
  std::unique_lock lk(hook_mu_);
  old = std::exchange(auth_hook_, std::move(hook));
}

sdk::SharedPublisherHandle StreamManager::get_publisher(const std::string& path) {
  auto s = find_stream(path);
  return s ? s->handle : nullptr;
}

std::shared_ptr<sdk::StreamDispatch> StreamManager::get_stream(const std::string& path) {
  auto s = find_stream(path);
  return s ? s->dispatch : nullptr;
}

boost::asio::awaitable<Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError>> StreamManager::subscribe_async(
    std::string path, sdk::SubscribeOptions options) {
  auto self = shared_from_this();
  auto op = self->subscribe_stream(path, std::move(options));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_internal(display(r.error()))};
  co_return std::shared_ptr<sdk::SubscriberHandle>(self->subscriber_handle(path, std::move(r).value()));
}

Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError> StreamManager::subscribe(std::string path,
                                                                                   sdk::SubscribeOptions options) {
  // Unlike subscribe_async this does not park: a path without a live stream is an error at once.
  auto pub = find_publisher(path);
  if (!pub) return Err{err_internal(display(err_stream_not_found(path)))};
  Result<void, MediaError> err;
  auto sub = attach_subscriber(path, pub, options, err);
  if (!sub.subscriber) return Err{err_internal(display(err.error()))};
  return std::shared_ptr<sdk::SubscriberHandle>(subscriber_handle(path, std::move(sub)));
}

void StreamManager::unsubscribe(const std::string& path, sdk::SubscriberHandle& subscriber) {
  auto owner = pa::owner_of(subscriber);
  unsubscribe_stream(path, subscriber.id(), &subscriber, std::move(owner));
}

// This and the next two methods read the registry without find_stream, so polling them does not
// count as an access.
bool StreamManager::has_stream(const std::string& path) { return streams_.contains(path); }

std::size_t StreamManager::stream_count() { return streams_.size(); }

std::vector<std::string> StreamManager::stream_paths() { return streams_.keys(); }

sdk::StreamManagerStats StreamManager::stats() {
  // The figures are read one after another, so they may not belong to the same instant while
  // streams come and go.
  sdk::StreamManagerStats s;
  s.stream_count = streams_.size();
  s.waiting_subscriber_count = waiting_subscriber_count();
  s.published_total = published_total_.load(std::memory_order_relaxed);
  s.disposed_total = disposed_total_.load(std::memory_order_relaxed);
  return s;
}

std::shared_ptr<sdk::VideoTrackHandle> StreamManager::video_track(const std::string& path) {
  auto s = find_stream(path);
  return s ? s->handle->read()->video_track() : nullptr;
}

std::shared_ptr<sdk::AudioTrackHandle> StreamManager::audio_track(const std::string& path) {
  auto s = find_stream(path);
  return s ? s->handle->read()->audio_track() : nullptr;
}

std::unique_ptr<sdk::StreamEventReceiver> StreamManager::subscribe_events() { return events_.subscribe(); }

bool StreamManager::unpublish(const std::string& path) { return unpublish_stream(path); }

}  // namespace ostrivel::manager::stream
