/*
 * Takes room reports from callers that must not wait and passes them to storage in batches.
 * offer() puts a report into a bounded queue under mu_ and wakes the single coroutine run(), which
 * hands a batch to store_batch and takes the next only after the answer, so queue order is kept.
 * shutdown() closes the queue and stores the remainder itself, after which run() ends. The
 * in-memory store is separate from that lock: it keeps one capped list per kind of record, each
 * under its own mutex, and no method holds two of them at once.
 */
#include "room/reporting/mod.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "db/database.hpp"

namespace ostrivel::room::reporting {
namespace {
const Logger log{"ostrivel::room::reporting"};
namespace asio = boost::asio;
}  // namespace

PoolSource global_pool_source() {
  return [] { return db::global_db_pool(); };
}

// ---- ReportStore

bool ReportStore::add_leave(LeaveRoomReport r) {
  // The exclusive lock covers both the search and the push; otherwise two equal reports could both
  // pass the search. The search is linear, so its cost grows with limits_.leave.
  std::unique_lock l(leave_mu_);
  for (const auto& x : leave_)
    if (x.room_id == r.room_id && x.user_id == r.user_id && x.uint64_start_time == r.uint64_start_time) return false;
  leave_.push_back(std::move(r));
  while (leave_.size() > limits_.leave) leave_.pop_front();
  return true;
}

void ReportStore::add_heartbeat(HeartbeatReport r) {
  std::unique_lock l(hb_mu_);
  if (r.room_id.empty()) r.room_id = "default";
  // Counted before the move below, which empties the vector.
  downstream_total_ += r.vec_down_stream_info.size();
  heartbeats_.push_back(std::move(r));
  // The newest heartbeat stays even if it alone exceeds the down-stream limit: with a limit of
  // 200000, one heartbeat with 250000 entries is held until the next one arrives.
  while (heartbeats_.size() > 1 &&
         (heartbeats_.size() > limits_.heartbeats || downstream_total_ > limits_.downstream_entries)) {
    // downstream_total_ must equal the sum over the heartbeats held, so whatever removes one has
    // to subtract its entries first; purge_before does the same.
    downstream_total_ -= heartbeats_.front().vec_down_stream_info.size();
    heartbeats_.pop_front();
  }
}

void ReportStore::add_kv(KvReport r, std::uint64_t stored_ms) {
  std::unique_lock l(kv_mu_);
  if (r.room_id.empty()) r.room_id = "default";
  kv_.push_back(StoredKv{std::move(r), stored_ms});
  while (kv_.size() > limits_.kv) kv_.pop_front();
}

// A known session id is replaced in place and keeps its position, so the cap drops sessions by
// when they were first put, not by their last change.
void ReportStore::put_session(RoomSessionRow row) {
  std::unique_lock l(session_mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const RoomSessionRow& s) { return s.session_id == row.session_id; });
  if (it != sessions_.end()) {
    *it = std::move(row);
    return;
  }
  sessions_.push_back(std::move(row));
  while (sessions_.size() > limits_.sessions) sessions_.pop_front();
}

// f runs under the exclusive session lock, so it must be short and must not call a session method
// of this store, which would lock the same mutex again. An unknown id is ignored.
void ReportStore::update_session(const std::string& session_id, const std::function<void(RoomSessionRow&)>& f) {
  std::unique_lock l(session_mu_);
  for (auto& s : sessions_)
    if (s.session_id == session_id) {
      f(s);
      return;
    }
}

std::vector<LeaveRoomReport> ReportStore::leave_reports(const std::string& room_id) const {
  std::shared_lock l(leave_mu_);
  std::vector<LeaveRoomReport> out;
  for (const auto& r : leave_)
    if (r.room_id == room_id) out.push_back(r);
  return out;
}

// Heartbeats that came without a room are held under "default", so they are found with that key
// and not with an empty one. The result is a copy, usable without the lock.
std::vector<HeartbeatReport> ReportStore::heartbeat_reports(const std::string& room_key) const {
  std::shared_lock l(hb_mu_);
  std::vector<HeartbeatReport> out;
  for (const auto& r : heartbeats_)
    if (r.room_id == room_key) out.push_back(r);
  return out;
}

std::vector<RoomSessionRow> ReportStore::sessions() const {
  std::shared_lock l(session_mu_);
  return {sessions_.begin(), sessions_.end()};
}

// The three lists are locked one after the other, so the result isn't one moment's picture: a
// report added meanwhile may or may not show up.
std::vector<std::string> ReportStore::room_ids() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  {
    std::shared_lock l(leave_mu_);
    for (const auto& r : leave_) add(r.room_id);
  }
  {
    std::shared_lock l(hb_mu_);
    for (const auto& r : heartbeats_) add(r.room_id);
  }
  {
    std::shared_lock l(kv_mu_);
    for (const auto& r : kv_) add(r.report.room_id);
  }
  return out;
}

std::size_t ReportStore::leave_count() const {
  std::shared_lock l(leave_mu_);
  return leave_.size();
}
std::size_t ReportStore::heartbeat_count() const {
  std::shared_lock l(hb_mu_);
  return heartbeats_.size();
}
std::size_t ReportStore::kv_count() const {
  std::shared_lock l(kv_mu_);
  return kv_.size();
}

std::size_t ReportStore::purge_before(std::uint64_t cutoff_ms) {
  std::size_t n = 0;
  {
    std::unique_lock l(leave_mu_);
    auto before = leave_.size();
    // An end time of 0 counts as not set and is never too old. With a cut-off of 1000, an end time
    // of 999 goes while 1000 and 0 stay.
    std::erase_if(leave_, [&](const LeaveRoomReport& r) { return r.uint64_end_time > 0 && r.uint64_end_time < cutoff_ms; });
    n += before - leave_.size();
  }
  {
    std::unique_lock l(hb_mu_);
    auto before = heartbeats_.size();
    // The predicate also lowers downstream_total_. That works because erase_if asks it exactly
    // once per element.
    std::erase_if(heartbeats_, [&](const HeartbeatReport& r) {
      if (r.uint64_datetime >= cutoff_ms) return false;
      downstream_total_ -= r.vec_down_stream_info.size();
      return true;
    });
    n += before - heartbeats_.size();
  }
  {
    std::unique_lock l(kv_mu_);
    auto before = kv_.size();
    std::erase_if(kv_, [&](const StoredKv& r) { return r.stored_ms < cutoff_ms; });
    n += before - kv_.size();
  }
  {
    std::unique_lock l(session_mu_);
    auto before = sessions_.size();
    // Sessions still running have ended_at 0 and are kept however old they are; only the size cap
    // can drop them.
    std::erase_if(sessions_, [&](const RoomSessionRow& s) { return s.ended_at > 0 && s.ended_at < cutoff_ms; });
    n += before - sessions_.size();
  }
  return n;
}

std::string ReportStore::next_session_id(const std::string& room_id, std::uint64_t started_ms) {
  std::lock_guard l(ids_mu_);
  // Creates the entry with 0 for a room not seen before, so 0 stands for no previous id.
  auto& last = last_session_ms_[room_id];
  std::uint64_t ms = started_ms;
  // Keeps ids rising within a room even if the clock stands still or steps back: after 5000, a
  // start at 4990 gives 5001, and a start at 6000 gives 6000.
  if (last != 0 && ms <= last) ms = last + 1;
  last = ms;
  if (last_session_ms_.size() > 100000) last_session_ms_.clear();  // bounded; clashes need one room twice in 1 ms
  // Written through the map again because clear() may have destroyed the entry that last refers
  // to.
  last_session_ms_[room_id] = ms;
  return fmt::format("{}-{}", room_id, ms);
}

// ---- Reporter

Reporter::Reporter(asio::any_io_executor ex, std::shared_ptr<ReportStore> store, PoolSource pool,
                   std::size_t capacity)
    : ex_(ex), store_(std::move(store)), pool_(std::move(pool)), capacity_(capacity == 0 ? 1 : capacity), wake_(ex, 1) {}

Reporter::~Reporter() = default;

std::shared_ptr<Reporter> Reporter::start(asio::any_io_executor ex, std::shared_ptr<ReportStore> store,
                                          PoolSource pool, std::size_t capacity) {
  // Null arguments are replaced here, so the other methods use store_ and pool_ without checking
  // them.
  if (!store) store = std::make_shared<ReportStore>();
  if (!pool) pool = global_pool_source();
  // The shared_ptr must own the object before run() begins, since shared_from_this throws on an
  // object without an owner.
  std::shared_ptr<Reporter> r(new Reporter(ex, std::move(store), std::move(pool), capacity));
  asio::co_spawn(ex, r->run(), async::report_faults("room reporter"));
  return r;
}

// Returns the drops since the last text: with 12 dropped and 5 already told, it says 7. Within the
// minute it changes nothing, so later drops add up for the next text.
std::string Reporter::drops_due_locked(std::chrono::steady_clock::time_point now) {
  const auto total = dropped_.load();
  if (total == dropped_reported_) return {};
  // A zero time point means that nothing has been told yet, so the first drop is reported at once.
  if (last_drop_warn_ != std::chrono::steady_clock::time_point{} && now - last_drop_warn_ < std::chrono::minutes(1))
    return {};
  last_drop_warn_ = now;
  const auto lost = total - dropped_reported_;
  dropped_reported_ = total;
  return fmt::format("Room reports dropped (queue full or closed): {}", lost);
}

bool Reporter::offer(ReportEvent ev) {
  std::string warn;
  {
    std::lock_guard l(mu_);
    if (!closed_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(ev));
    } else {
      ++dropped_;
      // Drops later in the minute are counted and told by the writer's next round.
      warn = drops_due_locked(std::chrono::steady_clock::now());
      if (warn.empty()) return false;
    }
  }
  // A text here means the report was dropped. It is logged after mu_ is released, so a slow log
  // doesn't hold up other callers or the writer task.
  if (!warn.empty()) {
    log.warn("{}", warn);
    return false;
  }
  // The channel holds one signal. A failed send only means that one is waiting already, which is
  // enough, as run() looks at the queue again after it.
  wake_.try_send(boost::system::error_code{});
  return true;
}

void Reporter::send_leave_report(LeaveRoomReport report, std::uint64_t joined_at_ms) {
  const auto now = now_ms();
  report.uint64_end_time = now;
  report.int32_end_ret = 0;
  // A join time of 0 leaves the caller's value in place. Otherwise, joined at 1000 and leaving at
  // 4500 gives 3500; the field is 32 bits wide and so covers about 49.7 days.
  if (joined_at_ms != 0) report.uint32_joining_duration = static_cast<std::uint32_t>(now - joined_at_ms);
  // A refused key ends it here: the report is neither queued nor counted as dropped.
  if (!sent_leaves_.claim(SentReportKeys::key(report.room_id, report.user_id, report.uint64_start_time), now, now))
    return;
  offer(std::move(report));
}

std::size_t Reporter::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

// Returns false when the limit passes first. An empty queue isn't enough, as a batch may have been
// taken but not answered yet; ended_ releases waiters once the task is gone.
bool Reporter::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return (queue_.empty() && !busy_) || ended_; });
}

asio::awaitable<void> Reporter::run() {
  // Keeps the Reporter alive while the coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  while (true) {
    std::vector<ReportEvent> batch;
    {
      std::unique_lock l(mu_);
      // Checked before anything is taken, so once the queue is closed its remainder is left to
      // shutdown().
      if (closed_) break;
      // 600 waiting reports go out as batches of 256, 256 and 88.
      while (!queue_.empty() && batch.size() < kCapacity) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Set under the same lock that emptied the queue; otherwise wait_idle could see an empty
      // queue and no work while the batch is still in hand.
      busy_ = !batch.empty();
    }
    if (batch.empty()) {
      // Waits for work, but wakes each minute to tell of drops no later offer has told yet.
      using namespace boost::asio::experimental::awaitable_operators;
      asio::steady_timer minute(ex_, std::chrono::minutes(1));
      boost::system::error_code ec;
      // The first to finish cancels the other. The channel's error goes into ec because an
      // exception would count as a failed branch, and the operator would then wait for the timer
      // instead.
      auto woke = co_await (wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                            minute.async_wait(asio::as_tuple(asio::use_awaitable)));
      // ec says something only if the channel finished first. An error there means no more signals
      // will come, so the task ends.
      if (woke.index() == 0 && ec) break;
      std::string warn;
      {
        std::lock_guard l(mu_);
        warn = drops_due_locked(std::chrono::steady_clock::now());
      }
      if (!warn.empty()) log.warn("{}", warn);
      // Goes back to look at closed_ and the queue, so a wake without work does no harm.
      continue;
    }
    // The pool is asked for anew with each batch, so a database that appears or goes away later is
    // noticed here.
    auto op = store_batch(pool_(), store_, std::move(batch));
    const auto outcome = co_await std::move(op);
    stored_ += outcome.stored + outcome.in_memory;
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
  {
    std::lock_guard l(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  log.debug("Reporter task shutting down");
}

void Reporter::shutdown() {
  std::vector<ReportEvent> rest;
  {
    std::lock_guard l(mu_);
    // A second call finds the queue closed and empty and returns without waiting for the first.
    if (closed_ && queue_.empty()) return;
    closed_ = true;
    // The batch being written is with the database's writer already, so what is queued now goes
    // behind it without waiting for it here: one deadline, the writer's, bounds them both.
    while (!queue_.empty()) {
      rest.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Without this signal, an idle run() would notice closed_ only when its one-minute timer fires.
  wake_.try_send(boost::system::error_code{});
  if (rest.empty()) return;
  const auto n = rest.size();
  // Fetched once, so that the write and the choice of log text below rest on the same answer.
  const auto pool = pool_();
  const auto outcome = store_batch_sync(pool, *store_, std::move(rest));
  stored_ += outcome.stored + outcome.in_memory;
  if (pool) {
    if (outcome.stored > 0) log.info("Stored {} queued room reports at shutdown", outcome.stored);
    // What was not stored is said by the lines of its failure (or of the writer giving it up).
    if (outcome.stored < n)
      log.warn("{} of {} queued room reports were not stored in the database at shutdown", n - outcome.stored, n);
  } else {
    log.info("Stored {} queued room reports at shutdown", outcome.in_memory);
  }
}

}  // namespace ostrivel::room::reporting
