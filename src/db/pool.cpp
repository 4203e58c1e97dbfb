#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/fault.hpp"

namespace ostrivel::db {
namespace {
// How long a worker waits with nothing to do before it hands back what its thread cached.
constexpr std::chrono::milliseconds kQuietSpell{1000};
}  // namespace

// The shared state of a pool. Workers hold it too, so that it outlives a pool
// whose last reference is dropped inside a job.
struct DbPool::Core : std::enable_shared_from_this<DbPool::Core> {
  struct Queued {
    PoolJob job;
    std::chrono::steady_clock::time_point since;
  };

  Core(std::string d, SqliteDsn p, PoolOptions o) : dsn(std::move(d)), parsed(std::move(p)), options(o) {}

  const std::string dsn;
  const SqliteDsn parsed;
  const PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> queue;
  std::map<std::uint64_t, std::thread> workers;
  std::vector<std::uint64_t> finished;
  std::uint64_t next_worker = 1;
  std::size_t idle = 0;
  std::size_t starting = 0;
  bool closed = false;

  std::size_t live_locked() const { return workers.size() - finished.size(); }

  void spawn_worker_locked(Connection conn) {
    std::uint64_t id = next_worker++;
    ++starting;
    workers.emplace(id, std::thread([self = shared_from_this(), id, c = std::move(conn)]() mutable {
      self->worker_main(id, std::move(c));
    }));
  }

  void reap_finished_locked(std::vector<std::thread>& out) {
    for (auto id : finished) {
      auto it = workers.find(id);
      if (it != workers.end()) {
        out.push_back(std::move(it->second));
        workers.erase(it);
      }
    }
    finished.clear();
  }

  void submit(PoolJob job) {
    std::vector<std::thread> done;
    {
      std::unique_lock lk(mu);
      if (closed) {
        lk.unlock();
        DbError e{"attempted to acquire a connection on a closed pool"};
        job(nullptr, &e);
        return;
      }
      reap_finished_locked(done);
      queue.push_back(Queued{std::move(job), std::chrono::steady_clock::now()});
      // A new worker is made when no free one can take the work and the limit allows.
      if (idle + starting < queue.size() && live_locked() < options.max_connections) spawn_worker_locked(Connection{});
      cv.notify_one();
    }
    for (auto& t : done) t.join();
  }

  void finish_locked(std::uint64_t id) {
    finished.push_back(id);
    // Work left behind without a free worker gets a new one.
    if (!closed && !queue.empty() && idle + starting < queue.size() && live_locked() < options.max_connections)
      spawn_worker_locked(Connection{});
  }

  void worker_main(std::uint64_t id, Connection conn) {
    using clock = std::chrono::steady_clock;
    std::unique_lock lk(mu);
    --starting;
    for (;;) {
      ++idle;
      auto idle_since = clock::now();
      bool timed_out = false;
      // After a burst of work a worker may wait long (its connection kept for the next one): what
      // its thread cached for the burst is handed back once it has had nothing to do for a second.
      // Not past the idle time-out, when that is shorter: the worker would leave (and hand it all
      // back) then anyway.
      const auto quiet = options.idle_timeout.count() > 0 ? std::min(kQuietSpell, options.idle_timeout) : kQuietSpell;
      if (!closed && queue.empty() &&
          !cv.wait_until(lk, idle_since + quiet, [&] { return closed || !queue.empty(); })) {
        lk.unlock();
        async::note_thread_quiet();
        lk.lock();
      }
      while (!closed && queue.empty()) {
        if (options.idle_timeout.count() > 0 && live_locked() > options.min_connections) {
          if (cv.wait_until(lk, idle_since + options.idle_timeout) == std::cv_status::timeout && queue.empty()) {
            // Several workers may time out together: only those above the minimum leave.
            if (live_locked() > options.min_connections) {
              timed_out = true;
              break;
            }
            idle_since = clock::now();
          }
        } else {
          cv.wait(lk);
        }
      }
      --idle;
      if (closed || timed_out) {
        // A leaving worker is counted out before the lock is released, so idle workers timing
        // out together see it gone and never take the pool below its minimum. After a close
        // the worker list is already empty.
        if (!closed) finish_locked(id);
        lk.unlock();
        conn.close();
        return;
      }
      Queued item = std::move(queue.front());
      queue.pop_front();
      lk.unlock();

      bool keep = true;
      if (clock::now() - item.since > options.acquire_timeout) {
        DbError e{"pool timed out while waiting for an open connection"};
        item.job(nullptr, &e);
      } else {
        bool expired = conn.is_open() && options.max_lifetime.count() > 0 &&
                       clock::now() - conn.opened_at() > options.max_lifetime;
        if (conn.is_open() && (expired || (options.test_before_acquire && !conn.ping()))) conn.close();
        if (!conn.is_open()) {
          auto c = Connection::open(parsed, options.busy_timeout);
          if (c) conn = std::move(c).value();
          else {
            item.job(nullptr, &c.error());
            keep = false;
          }
        }
        if (keep) item.job(&conn, nullptr);
      }
      item = Queued{};
      lk.lock();
      if (!keep) {
        finish_locked(id);
        return;
      }
    }
  }

  void close() {
    std::deque<Queued> pending;
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu);
      closed = true;
      pending.swap(queue);
      for (auto& [id, t] : workers) threads.push_back(std::move(t));
      workers.clear();
      finished.clear();
      cv.notify_all();
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();  // closed from inside a job
      else if (t.joinable()) t.join();
    }
    DbError e{"attempted to acquire a connection on a closed pool"};
    for (auto& q : pending) q.job(nullptr, &e);
  }
};

Result<std::shared_ptr<DbPool>, DbError> DbPool::open(std::string_view dsn, PoolOptions options) {
  auto parsed = parse_sqlite_dsn(dsn);
  if (!parsed) return Err(std::move(parsed).error());
  if (options.max_connections == 0) options.max_connections = 1;
  options.min_connections = std::min(options.min_connections, options.max_connections);
  auto core = std::make_shared<Core>(std::string(dsn), *parsed, options);
  std::shared_ptr<DbPool> pool(new DbPool(core));

  // The minimum connections are opened here, so that a bad path fails the opening.
  std::vector<Connection> conns;
  for (std::uint32_t i = 0; i < options.min_connections; ++i) {
    auto c = Connection::open(core->parsed, options.busy_timeout);
    if (!c) return Err(std::move(c).error());
    conns.push_back(std::move(c).value());
  }
  {
    std::lock_guard lk(core->mu);
    for (auto& c : conns) core->spawn_worker_locked(std::move(c));
  }
  // One connection is obtained and given back, within the acquire time-out.
  auto first = std::make_shared<std::promise<Result<void, DbError>>>();
  auto fut = first->get_future();
  core->submit([first](Connection* c, const DbError* e) {
    if (!c) first->set_value(Err(*e));
    else if (!c->ping()) first->set_value(Err(DbError{"connection test failed"}));
    else first->set_value(Result<void, DbError>{});
  });
  if (fut.wait_for(options.acquire_timeout) != std::future_status::ready) {
    pool->close();
    return Err(DbError{"pool timed out while waiting for an open connection"});
  }
  if (auto r = fut.get(); !r) return Err(std::move(r).error());
  return pool;
}

DbPool::DbPool(std::shared_ptr<Core> core)
    : core_(std::move(core)),
      writer_(std::make_unique<Writer>(core_->parsed, core_->options.busy_timeout, core_->options.writer)) {}
DbPool::~DbPool() { close(); }
void DbPool::submit(PoolJob job) { core_->submit(std::move(job)); }
void DbPool::close() {
  writer_->close();
  core_->close();
}
const std::string& DbPool::dsn() const { return core_->dsn; }
const PoolOptions& DbPool::options() const { return core_->options; }

std::size_t DbPool::size() const {
  std::lock_guard lk(core_->mu);
  return core_->live_locked();
}

std::size_t DbPool::idle_count() const {
  std::lock_guard lk(core_->mu);
  return core_->idle;
}

}  // namespace ostrivel::db
