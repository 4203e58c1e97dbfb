#pragma once
// Customer-service sessions: one conversation between a customer and an agent, bound to a room of
// the type customer_service by sharing its id. The manager's map is the authoritative copy while
// the process runs; every change is mirrored into the table cs_sessions by background writes that
// run, per session, one after the other in the order of the changes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/services/sql.hpp"

namespace plugin_customer_service {

using CsTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class CsSessionStatus : std::uint8_t { Waiting = 0, Active = 1, Ended = 2 };
std::string_view to_string(CsSessionStatus s);
// "Active" and "Ended" as written; every other text is Waiting.
CsSessionStatus status_from_text(std::string_view text);

struct CsSession {
  std::string id;
  std::string title;
  std::string customer_id;
  std::string customer_name;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  CsSessionStatus status = CsSessionStatus::Waiting;
  CsTime created_at{};
  std::optional<CsTime> started_at;
  std::optional<CsTime> ended_at;
};

struct CsSessionStats {
  std::uint64_t total_sessions = 0;
  std::uint64_t active_sessions = 0;
  std::uint64_t waiting_sessions = 0;
};

struct CsTrendEntry {
  std::string date;  // local calendar day, "%Y-%m-%d"
  std::int64_t sessions = 0;
};

CsTime cs_now();
// RFC 3339 in UTC, 0/3/6/9 fraction digits as the value needs, ending in "Z" (replies) or
// "+00:00" (the stored form).
std::string format_time_z(CsTime t);
std::string format_time_stored(CsTime t);
// RFC 3339 with any offset, or "%Y-%m-%d %H:%M:%S" read as UTC; none otherwise.
std::optional<CsTime> parse_time(std::string_view text);
// Whole seconds from start to end, never negative.
std::int64_t duration_secs(CsTime start, CsTime end);
// The local calendar day of an instant, "%Y-%m-%d" (the host's time zone).
std::string local_date(CsTime t);
// Today's local day moved by `days` (negative: earlier).
std::string local_date_offset(int days);

// A caller's proposed id turned into a session id "customer_service_<rest>".
std::string normalize_session_id(std::string_view proposed);
std::string normalize_session_id(std::string_view proposed, std::int64_t now_ms);

class CsSessionManager : public std::enable_shared_from_this<CsSessionManager> {
 public:
  CsSessionManager() = default;

  // The database and the executor the background writes run on.
  void set_pool(std::shared_ptr<ostrivel::sdk::SqlDatabase> db);
  void set_executor(boost::asio::any_io_executor ex);
  std::shared_ptr<ostrivel::sdk::SqlDatabase> pool() const;

  // None once the stop has refused new sessions: nothing would store them.
  std::optional<CsSession> create(const std::string& id, const std::string& title, const std::string& customer_id,
                                  const std::string& customer_name);
  std::optional<CsSession> get(const std::string& id) const;
  std::optional<CsSession> assign_agent(const std::string& id, const std::string& agent_id, const std::string& agent_name);
  // Only when the session has no agent yet: the check and the assignment are one step, so of two
  // users joining at once exactly one becomes the agent. The changed session, or none.
  std::optional<CsSession> assign_agent_if_none(const std::string& id, const std::string& agent_id,
                                                const std::string& agent_name);
  std::optional<CsSession> close(const std::string& id);
  // Closes every Active session now; the number closed.
  std::size_t end_active();

  std::vector<CsSession> list() const;
  CsSessionStats stats() const;
  // Per local day, oldest first, ending today; from the table when there is one, else (or when
  // the query fails) from the sessions in memory.
  boost::asio::awaitable<std::vector<CsTrendEntry>> daily_trend(std::uint32_t days) const;
  std::vector<CsTrendEntry> memory_trend(std::uint32_t days) const;

  boost::asio::awaitable<void> ensure_table();
  boost::asio::awaitable<void> load();

  // Resolves once every write queued so far has run, or when the limit has passed (shutdown
  // does not wait on a database that hangs).
  boost::asio::awaitable<void> flush(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t pending_writes() const;
  // From here on create() takes no session; those taken before are in the writes a flush waits for.
  void refuse_new_sessions();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, CsSession> map;
  };
  enum class WriteKind { Upsert, Update };
  struct Write {
    WriteKind kind;
    CsSession session;
  };
  struct Queue {
    std::deque<Write> writes;
  };

  Shard& shard_of(const std::string& id) const;
  // Called with the session's shard lock held, so the queue order is the order of the changes.
  // False, and nothing queued, for a new session once new sessions are refused.
  bool queue_write(WriteKind kind, const CsSession& s, bool opens = false);
  static boost::asio::awaitable<void> drain(std::shared_ptr<CsSessionManager> self, std::string id);
  static boost::asio::awaitable<void> run_write(std::shared_ptr<ostrivel::sdk::SqlDatabase> db, Write w);

  mutable std::array<Shard, kShards> shards_;
  mutable std::shared_mutex pool_mu_;
  std::shared_ptr<ostrivel::sdk::SqlDatabase> pool_;
  std::optional<boost::asio::any_io_executor> executor_;
  mutable std::mutex queue_mu_;
  std::map<std::string, Queue> queues_;  // present while the session's writer runs
  bool closed_ = false;                  // the stop refuses new sessions
};

}  // namespace plugin_customer_service
