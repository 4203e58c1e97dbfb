// The table's copy of the sessions: one writer per session runs its writes in the order of the
// changes, each after the one before has ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "customer_service/session.hpp"

namespace plugin_customer_service {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::SqlNull;
using ostrivel::sdk::SqlValue;
using namespace std::chrono;

const ostrivel::Logger kLog{"plugin_customer_service::session"};

// A session id created again replaces every column of its row, so table and memory agree.
constexpr std::string_view kUpsert =
    "INSERT INTO cs_sessions (id, title, customer_id, customer_name, agent_id, agent_name, status, duration_secs, "
    "created_at, started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, customer_id = excluded.customer_id, "
    "customer_name = excluded.customer_name, agent_id = excluded.agent_id, agent_name = excluded.agent_name, "
    "status = excluded.status, duration_secs = excluded.duration_secs, created_at = excluded.created_at, "
    "started_at = excluded.started_at, ended_at = excluded.ended_at";
constexpr std::string_view kUpdate =
    "UPDATE cs_sessions SET agent_id = ?, agent_name = ?, status = ?, duration_secs = ?, started_at = ?, "
    "ended_at = ? WHERE id = ?";

SqlValue opt_text(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(SqlNull{}); }
SqlValue opt_time(const std::optional<CsTime>& t) {
  return t ? SqlValue(format_time_stored(*t)) : SqlValue(SqlNull{});
}

std::int64_t stored_duration(const CsSession& s) {
  if (!s.started_at) return 0;
  return duration_secs(*s.started_at, s.ended_at ? *s.ended_at : cs_now());
}

}  // namespace

bool CsSessionManager::queue_write(WriteKind kind, const CsSession& s, bool opens) {
  std::shared_ptr<ostrivel::sdk::SqlDatabase> db;
  std::optional<asio::any_io_executor> ex;
  {
    std::shared_lock l(pool_mu_);
    db = pool_;
    ex = executor_;
  }
  bool start = false;
  {
    std::lock_guard l(queue_mu_);
    // Under the lock the stop closes with: a new session is either flushed by it or refused.
    if (opens && closed_) return false;
    if (!db || !ex) return true;
    auto [it, fresh] = queues_.try_emplace(s.id);
    it->second.writes.push_back(Write{kind, s});
    start = fresh;
  }
  if (start) asio::co_spawn(*ex, drain(shared_from_this(), s.id), asio::detached);
  return true;
}

// One writer per session while it has writes queued: each write starts after the one before ended.
// The frame holds the manager from its creation on, not only from its first step.
asio::awaitable<void> CsSessionManager::drain(std::shared_ptr<CsSessionManager> self, std::string id) {
  for (;;) {
    std::optional<Write> w;
    {
      std::lock_guard l(self->queue_mu_);
      auto it = self->queues_.find(id);
      if (it == self->queues_.end()) co_return;
      if (it->second.writes.empty()) {
        self->queues_.erase(it);
        co_return;
      }
      w = std::move(it->second.writes.front());
      it->second.writes.pop_front();
    }
    auto db = self->pool();
    if (!db) continue;
    try {
      co_await run_write(std::move(db), std::move(*w));
    } catch (const std::exception& e) {
      kLog.warn("Failed to persist CS session update: {}", e.what());
    }
  }
}

asio::awaitable<void> CsSessionManager::run_write(std::shared_ptr<ostrivel::sdk::SqlDatabase> db, Write w) {
  const auto& s = w.session;
  if (w.kind == WriteKind::Upsert) {
    std::vector<SqlValue> p{s.id,          s.title,          s.customer_id,
                            s.customer_name, opt_text(s.agent_id), opt_text(s.agent_name),
                            std::string(to_string(s.status)), stored_duration(s), format_time_stored(s.created_at),
                            opt_time(s.started_at), opt_time(s.ended_at)};
    if (auto r = co_await db->write(std::string(kUpsert), std::move(p)); !r)
      kLog.warn("Failed to persist CS session create: {}", r.error());
    co_return;
  }
  std::vector<SqlValue> p{opt_text(s.agent_id), opt_text(s.agent_name), std::string(to_string(s.status)),
                          stored_duration(s), opt_time(s.started_at), opt_time(s.ended_at), s.id};
  if (auto r = co_await db->write(std::string(kUpdate), std::move(p)); !r)
    kLog.warn("Failed to persist CS session update: {}", r.error());
}

asio::awaitable<void> CsSessionManager::flush(std::chrono::milliseconds limit) {
  const auto coro_executor = co_await asio::this_coro::executor;
  asio::steady_timer t(coro_executor);
  const auto deadline = steady_clock::now() + limit;
  while (pending_writes() > 0 && steady_clock::now() < deadline) {
    t.expires_after(milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

void CsSessionManager::refuse_new_sessions() {
  std::lock_guard l(queue_mu_);
  closed_ = true;
}

std::size_t CsSessionManager::pending_writes() const {
  std::lock_guard l(queue_mu_);
  return queues_.size();
}

}  // namespace plugin_customer_service
