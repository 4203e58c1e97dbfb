/*
 * Runs one background thread that drains a queue of write jobs into SQLite, up to max_batch of
 * them per transaction. submit and submit_wait append to the queue under `mu`; main_loop moves a
 * batch out, lets go of the lock and has attempt run it, again and again while the database is
 * busy. finish then tells each job's `done` how it ended. close starts the stop's clock, refuses
 * new jobs and joins the thread, which fails what is still queued once the deadline has passed.
 */
#include "db/writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"

namespace ostrivel::db {
namespace {

const Logger log{"ostrivel::db::writer"};
using clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDescribed = 1024;

// Cut at a character boundary, so that the log line stays valid text.
std::string bounded(std::string s) {
  if (s.size() <= kMaxDescribed) return s;
  // s[n] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // moves back: with a three-byte character at 1023 to 1025, n goes from 1024 to 1023 and the
  // whole character is left out.
  std::size_t n = kMaxDescribed;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "...";
}

void log_lost(const WriteJob& job, const DbError& e) {
  log.warn("Database write not stored: {} ({})", bounded(job.what), e.to_string());
}

// Runs `done` on the calling thread: the writer's for a queued job, the submitter's for a refused
// one. Call it without `mu` held, since `done` may itself call submit or close, which lock it.
void finish(WriteJob& job, const DbError* e) {
  if (e) log_lost(job, *e);
  if (!job.done) return;
  try {
    job.done(e);
  } catch (const std::exception& x) {
    log.warn("Database write callback failed: {}", x.what());
  }
}

// Stored means that the batch needs no further attempt, though its jobs may carry errors in
// `failed`; Busy means that nothing was kept and the batch may be tried again.
enum class Outcome { Stored, Busy };

}  // namespace

// `mu` guards the queue, the counters, the flags, the deadline and the thread handle. `conn` is
// used on the writer thread alone and needs no lock.
struct Writer::State {
  State(SqliteDsn d, std::chrono::milliseconds b, WriterOptions o) : dsn(std::move(d)), busy_timeout(b), options(o) {}

  const SqliteDsn dsn;
  const std::chrono::milliseconds busy_timeout;
  const WriterOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;        // work arrived, or the writer closes
  std::condition_variable room_cv;   // the queue has room again
  std::deque<WriteJob> queue;
  // Jobs taken off the queue but not yet finished; they still count against max_queued.
  std::size_t in_batch = 0;
  bool closing = false;
  bool stopping = false;  // the stop's deadline is set
  bool finished = false;
  clock::time_point deadline{};
  std::thread thread;
  Connection conn;

  bool past_deadline_locked() const { return stopping && clock::now() >= deadline; }

  // The first call alone sets the deadline: with a flush time-out of 10 s, a close 3 s after
  // begin_stop leaves 7 s.
  void begin_stop_locked() {
    if (stopping) return;
    stopping = true;
    deadline = clock::now() + options.flush_timeout;
  }

  // Once the stop has begun, one attempt may wait for a lock only as long as the deadline leaves,
  // so that the stop ends when it said it would. Asked before each attempt.
  std::chrono::milliseconds attempt_wait() const {
    std::lock_guard lk(mu);
    if (!stopping) return busy_timeout;
    // With a busy time-out of 5000 ms and 300 ms left the wait is 300 ms; past the deadline it is
    // 1 ms, never zero or negative.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return std::min(busy_timeout, std::max(left, std::chrono::milliseconds(1)));
  }

  // One attempt at the batch; a job that fails for another reason than a busy database is ended
  // (its error kept) and the others go on, each inside a savepoint of its own.
  Outcome attempt(std::vector<WriteJob>& batch, std::vector<std::optional<DbError>>& failed, DbError& busy) {
    const auto wait = attempt_wait();
    if (!conn.is_open()) {
      auto c = Connection::open(dsn, wait);
      if (!c) {
        // Opening can fail for passing reasons too (descriptors, the file system): try again later.
        busy = std::move(c).error();
        return Outcome::Busy;
      }
      conn = std::move(c).value();
    }
    conn.set_busy_timeout(wait);
    // IMMEDIATE takes the write lock up front, so a lock held by another connection normally shows
    // here, before any job has run.
    if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) {
      if (r.error().busy()) {
        busy = std::move(r).error();
        return Outcome::Busy;
      }
      for (auto& f : failed)
        if (!f) f = r.error();
      conn.close();  // a connection that cannot begin is opened again for the next batch
      return Outcome::Stored;
    }
    // Undoes the whole transaction, including jobs that had succeeded in it; those run again in
    // the next attempt. Errors already in `failed` stay, and their jobs are skipped.
    auto rollback_all = [&](DbError e) {
      (void)conn.execute("ROLLBACK");
      busy = std::move(e);
      return Outcome::Busy;
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (failed[i]) continue;
      if (auto r = conn.execute("SAVEPOINT ostrivel_write"); !r) {
        if (r.error().busy()) return rollback_all(std::move(r).error());
        failed[i] = std::move(r).error();
        continue;
      }
      Result<void, DbError> r = [&]() -> Result<void, DbError> {
        try {
          return batch[i].run ? batch[i].run(conn) : Result<void, DbError>{};
        } catch (const std::exception& x) {
          return Err(DbError{fmt::format("write failed: {}", x.what())});
        }
      }();
      // ROLLBACK TO undoes the job's statements but leaves the savepoint open; the RELEASE below
      // removes it for good and failed jobs alike.
      if (!r) {
        if (r.error().busy()) return rollback_all(std::move(r).error());
        (void)conn.execute("ROLLBACK TO ostrivel_write");
        failed[i] = std::move(r).error();
      }
      (void)conn.execute("RELEASE ostrivel_write");
    }
    // No job is stored before this succeeds. An error other than busy therefore fails each job
    // that had no error of its own.
    if (auto r = conn.execute("COMMIT"); !r) {
      if (r.error().busy()) return rollback_all(std::move(r).error());
      (void)conn.execute("ROLLBACK");
      for (auto& f : failed)
        if (!f) f = r.error();
    }
    return Outcome::Stored;
  }

  void main_loop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return closing || !queue.empty(); });
      // The wait ends with an empty queue only when closing, so an empty queue here means the work
      // is done.
      if (queue.empty() || (closing && past_deadline_locked())) break;
      if (past_deadline_locked()) {
        // The stop's deadline has passed before the close: what comes is failed, not tried.
        std::deque<WriteJob> late;
        late.swap(queue);
        in_batch = late.size();
        lk.unlock();
        const DbError stopped{"the server stopped before the write was stored"};
        for (auto& j : late) finish(j, &stopped);
        lk.lock();
        in_batch = 0;
        room_cv.notify_all();
        continue;
      }
      std::vector<WriteJob> batch;
      // A max_batch of 0 counts as 1; an empty batch would leave the queue as it was and the loop
      // spinning.
      const std::size_t n = std::min(queue.size(), std::max<std::size_t>(options.max_batch, 1));
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      in_batch = n;
      lk.unlock();

      // Runs parallel to `batch` and lives across its attempts: an entry, once set, is that job's
      // final error.
      std::vector<std::optional<DbError>> failed(batch.size());
      auto pause = options.retry_first;
      bool stored = false;
      for (;;) {
        DbError busy;
        if (attempt(batch, failed, busy) == Outcome::Stored) {
          stored = true;
          break;
        }
        lk.lock();
        if (past_deadline_locked()) {
          lk.unlock();
          for (auto& f : failed)
            if (!f) f = DbError{fmt::format("the server stopped while the database was busy: {}", busy.to_string()),
                                busy.code};
          break;
        }
        // A stop shortens the pause to its deadline, never the retrying itself.
        auto until = clock::now() + pause;
        if (stopping) until = std::min(until, deadline);
        // submit signals `cv` too; the predicate keeps a new job from cutting the pause short.
        cv.wait_until(lk, until, [&] { return stopping && clock::now() >= deadline; });
        lk.unlock();
        // With the default options the pauses are 50, 100, 200, 400, 800 and then 1000 ms.
        pause = std::min(pause * 2, options.retry_longest);
      }
      (void)stored;
      for (std::size_t i = 0; i < batch.size(); ++i) finish(batch[i], failed[i] ? &*failed[i] : nullptr);
      batch.clear();
      lk.lock();
      in_batch = 0;
      room_cv.notify_all();
    }
    std::deque<WriteJob> left;
    // Both ways out of the loop need `closing`, so submit adds nothing more and this takes the
    // last jobs.
    left.swap(queue);
    finished = true;
    room_cv.notify_all();
    lk.unlock();
    conn.close();
    const DbError stopped{"the server stopped before the write was stored"};
    for (auto& j : left) finish(j, &stopped);
  }
};

Writer::Writer(SqliteDsn dsn, std::chrono::milliseconds busy_timeout, WriterOptions options)
    : st_(std::make_shared<State>(std::move(dsn), busy_timeout, options)) {
  // The lambda holds its own shared_ptr, so State outlives the Writer if the thread is detached.
  st_->thread = std::thread([s = st_] { s->main_loop(); });
}

Writer::~Writer() { close(); }

clock::time_point Writer::begin_stop() {
  std::lock_guard lk(st_->mu);
  st_->begin_stop_locked();
  st_->cv.notify_all();
  return st_->deadline;
}

std::optional<clock::time_point> Writer::stop_deadline() const {
  std::lock_guard lk(st_->mu);
  if (!st_->stopping) return std::nullopt;
  return st_->deadline;
}

void Writer::submit(WriteJob job) {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->closing) {
      st_->queue.push_back(std::move(job));
      // The writer thread is the one waiter on `cv`, so waking one is enough.
      st_->cv.notify_one();
      return;
    }
  }
  const DbError refused{"the database writer is closed"};
  finish(job, &refused);
}

void Writer::submit_wait(WriteJob job) {
  {
    std::unique_lock lk(st_->mu);
    // Closing ends the wait as well; submit then refuses the job. The lock is released before that
    // call because submit takes it again.
    st_->room_cv.wait(lk, [&] {
      return st_->closing || st_->queue.size() + st_->in_batch < st_->options.max_queued;
    });
  }
  submit(std::move(job));
}

bool Writer::has_room() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size() + st_->in_batch < st_->options.max_queued;
}

std::size_t Writer::queued() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size() + st_->in_batch;
}

void Writer::close() {
  std::thread t;
  {
    std::lock_guard lk(st_->mu);
    st_->begin_stop_locked();
    st_->closing = true;
    // Moved out under the lock, so that one caller alone joins; a later close finds nothing to
    // join and returns at once.
    t = std::move(st_->thread);
    st_->cv.notify_all();
    st_->room_cv.notify_all();
  }
  if (!t.joinable()) return;
  // A thread can't join itself. Detached, it carries on with the queue until that is empty or the
  // deadline passes.
  if (t.get_id() == std::this_thread::get_id()) t.detach();  // closed from inside a write's callback
  else t.join();
}

std::string describe_write(std::string_view sql, const std::vector<Value>& params) {
  std::string out(sql);
  out += " [";
  for (std::size_t i = 0; i < params.size() && out.size() < kMaxDescribed; ++i) {
    if (i) out += ", ";
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) out += "NULL";
          else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) out += fmt::format("{}", x);
          else if constexpr (std::is_same_v<T, std::string>) out += "'" + x + "'";
          else out += fmt::format("<{} bytes>", x.size());
        },
        params[i]);
  }
  out += "]";
  return bounded(std::move(out));
}

}  // namespace ostrivel::db
