/*
 * Polls the peer connections on a timer and keeps a row of traffic figures for each sampled
 * session. The collector loop starts a round each period; a round asks every registration without
 * a pending request for a report, and apply_sample folds it, works out rates from the previous
 * totals and stores the row that snapshot copies. Registrations and rows have separate mutexes;
 * where both are held, reg_mu_ is taken before stats_mu_, and new code must keep that order to
 * avoid a deadlock. The loop and the samples hold the store weakly while they wait.
 */
#include "webrtc/stats.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include "base/log.hpp"

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
const ostrivel::Logger log{"plugin_webrtc::stats"};

// A missing, negative or non-integer value counts as 0, so that a negative one cannot turn into a
// huge unsigned total.
std::uint64_t non_negative(const json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library may hold a positive number as a signed integer, which the unsigned test above
  // does not match.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::uint64_t unix_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json SessionStats::to_json() const {
  json j = json::object();
  j["session_id"] = session_id;
  j["stream_path"] = stream_path;
  j["is_publisher"] = is_publisher;
  j["outbound_packets_sent"] = outbound_packets_sent;
  j["outbound_bytes_sent"] = outbound_bytes_sent;
  j["outbound_bitrate_bps"] = outbound_bitrate_bps;
  j["inbound_packets_received"] = inbound_packets_received;
  j["inbound_bytes_received"] = inbound_bytes_received;
  j["inbound_bitrate_bps"] = inbound_bitrate_bps;
  j["packets_lost"] = packets_lost;
  j["fraction_lost"] = fraction_lost;
  j["jitter"] = jitter;
  // The key is present either way: null stands for no measurement, or for one that JSON cannot
  // express, such as infinity.
  if (rtt_ms && std::isfinite(*rtt_ms)) j["rtt_ms"] = *rtt_ms;
  else j["rtt_ms"] = nullptr;
  return j;
}

// Counters are summed over the report's entries, while fraction lost, jitter and round trip time
// come from the last entry that has them. The session's identity and the bitrates are left for
// apply_sample to fill in.
SessionStats fold_stats_report(const transport::StatsReport& report) {
  SessionStats s;
  for (const auto& e : report) {
    const json& v = e.values;
    if (!v.is_object()) continue;
    if (e.type == "outbound-rtp") {
      s.outbound_packets_sent += non_negative(v, "packetsSent");
      s.outbound_bytes_sent += non_negative(v, "bytesSent");
    } else if (e.type == "inbound-rtp") {
      s.inbound_packets_received += non_negative(v, "packetsReceived");
      s.inbound_bytes_received += non_negative(v, "bytesReceived");
    } else if (e.type == "remote-inbound-rtp") {
      if (auto it = v.find("packetsLost"); it != v.end()) {
        std::int64_t n = 0;
        if (it->is_number_unsigned()) {
          auto u = it->get<std::uint64_t>();
          n = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
        } else if (it->is_number_integer()) {
          // A negative loss is kept, as RTP receivers may report one when duplicates arrive.
          n = it->get<std::int64_t>();
        }
        // Added as unsigned because signed overflow is undefined behaviour. Negative values still
        // work: 10 plus -3 gives 7.
        s.packets_lost = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.packets_lost) + static_cast<std::uint64_t>(n));
      }
      if (v.contains("fractionLost")) s.fraction_lost = static_cast<std::uint8_t>(non_negative(v, "fractionLost") & 0xFF);
      if (v.contains("jitter")) s.jitter = static_cast<std::uint32_t>(non_negative(v, "jitter") & 0xFFFFFFFFu);
      if (auto it = v.find("roundTripTime"); it != v.end()) {
        // Seconds become milliseconds, 0.025 to 25. A value that is not a number clears what an
        // earlier entry set.
        if (it->is_number()) s.rtt_ms = it->get<double>() * 1000.0;
        else s.rtt_ms.reset();
      }
    }
  }
  return s;
}

void WebRtcStatsStore::register_session(const std::string& session_id, const std::string& stream_path,
                                        bool is_publisher, std::shared_ptr<transport::PeerConnection> pc) {
  std::unique_lock lk(reg_mu_);
  Registration r;
  r.session_id = session_id;
  r.stream_path = stream_path;
  r.pc = std::move(pc);
  r.is_publisher = is_publisher;
  // Registering an id again replaces the whole entry, including its media callback. The new number
  // keeps a sample still running for the old entry from clearing the new one's in_flight flag.
  r.generation = next_generation_++;
  registrations_.insert_or_assign(session_id, std::move(r));
}

void WebRtcStatsStore::unregister_session(const std::string& session_id) {
  {
    std::unique_lock lk(reg_mu_);
    // The registration must go first. apply_sample holds reg_mu_ until its row is stored, so after
    // this erase no late sample can bring the row back.
    registrations_.erase(session_id);
  }
  std::unique_lock lk(stats_mu_);
  stats_.erase(session_id);
}

std::vector<SessionStats> WebRtcStatsStore::snapshot() const {
  std::shared_lock lk(stats_mu_);
  std::vector<SessionStats> out;
  out.reserve(stats_.size());
  // Copies, so the caller reads them without the lock. A session has no row until its first
  // successful sample.
  for (const auto& [id, s] : stats_) out.push_back(s);
  return out;
}

void WebRtcStatsStore::watch_media(const std::string& session_id, std::function<void(std::uint64_t)> moved) {
  std::unique_lock lk(reg_mu_);
  // An unknown id is ignored, so the session must be registered before its callback is set.
  if (auto it = registrations_.find(session_id); it != registrations_.end()) it->second.moved = std::move(moved);
}

void WebRtcStatsStore::apply_sample(const std::string& session_id, const transport::StatsReport& report,
                                    std::uint64_t now_ms) {
  std::function<void(std::uint64_t)> moved;
  std::uint64_t bytes = 0;
  {
    std::unique_lock lk(reg_mu_);
    auto it = registrations_.find(session_id);
    // The session may have been unregistered while its report was under way; the report is then
    // dropped.
    if (it == registrations_.end()) return;
    Registration& r = it->second;
    SessionStats row = fold_stats_report(report);
    row.session_id = r.session_id;
    row.stream_path = r.stream_path;
    row.is_publisher = r.is_publisher;
    // Rates need an earlier sample and time that moved forward. The wall clock can be set back,
    // and the subtraction below would then wrap.
    if (r.last_sample_ms != 0 && now_ms > r.last_sample_ms) {
      std::uint64_t elapsed = now_ms - r.last_sample_ms;
      auto rate = [elapsed](std::uint64_t now, std::uint64_t before) {
        // Bytes times 8 bits times 1000 ms, over the elapsed ms: 250000 more bytes in 2000 ms make
        // 1000000 bit/s. A counter that went down gives 0.
        return now > before ? (now - before) * 8000 / elapsed : 0;
      };
      row.outbound_bitrate_bps = rate(row.outbound_bytes_sent, r.last_bytes_sent);
      row.inbound_bitrate_bps = rate(row.inbound_bytes_received, r.last_bytes_received);
    }
    // A publisher's media is what arrives here, a viewer's is what is sent out.
    const std::uint64_t now_bytes = r.is_publisher ? row.inbound_bytes_received : row.outbound_bytes_sent;
    const std::uint64_t before = r.is_publisher ? r.last_bytes_received : r.last_bytes_sent;
    bytes = now_bytes > before ? now_bytes - before : 0;
    // Copied here and called after both locks are released, so the callback may call back into the
    // store without blocking on a mutex this thread holds.
    moved = r.moved;
    r.last_bytes_sent = row.outbound_bytes_sent;
    r.last_bytes_received = row.inbound_bytes_received;
    r.last_sample_ms = now_ms;
    if (row.outbound_bitrate_bps != 0 || row.inbound_bitrate_bps != 0) {
      log.debug("{} stats [{}] {}: out={:.0f}kbps in={:.0f}kbps lost={} jitter={} rtt={}ms",
                row.is_publisher ? "WHIP" : "WHEP", row.session_id, row.stream_path,
                static_cast<double>(row.outbound_bitrate_bps) / 1000.0,
                static_cast<double>(row.inbound_bitrate_bps) / 1000.0, row.packets_lost, row.jitter,
                row.rtt_ms ? fmt::format("{:.1f}", *row.rtt_ms) : std::string("n/a"));
    }
    std::unique_lock slk(stats_mu_);
    stats_.insert_or_assign(session_id, std::move(row));
  }
  // Called for every applied sample, also with 0 bytes when nothing moved.
  if (moved) moved(bytes);
}

void WebRtcStatsStore::finish_sample(const std::string& session_id, std::uint64_t generation) {
  std::unique_lock lk(reg_mu_);
  auto it = registrations_.find(session_id);
  // A registration made since under the same id has another generation and keeps its own flag.
  if (it != registrations_.end() && it->second.generation == generation) it->second.in_flight = false;
}

void WebRtcStatsStore::sample_round(const asio::any_io_executor& ex, std::chrono::milliseconds limit) {
  struct Job {
    std::string id;
    std::shared_ptr<transport::PeerConnection> pc;
    std::uint64_t generation;
  };
  std::vector<Job> jobs;
  {
    std::unique_lock lk(reg_mu_);
    for (auto& [id, r] : registrations_) {
      // A peer that is slow to answer has at most one request outstanding, and later rounds pass
      // it by.
      if (r.in_flight || !r.pc) continue;
      r.in_flight = true;
      jobs.push_back({id, r.pc, r.generation});
    }
  }
  for (auto& job : jobs) {
    // Everything comes in as a parameter and nothing is captured: the coroutine's frame keeps
    // copies of its parameters, whereas captures would live in this lambda, which is gone after
    // the iteration.
    auto run = [](std::weak_ptr<WebRtcStatsStore> weak, Job job,
                  std::chrono::milliseconds limit) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto coro_executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(coro_executor, limit);
      // The first to finish cancels the other; index 0 is the report, index 1 the time limit.
      auto r = co_await (job.pc->stats() || timer.async_wait(asio::use_awaitable));
      auto store = weak.lock();
      if (!store) co_return;
      if (r.index() == 0) {
        auto& res = std::get<0>(r);
        if (res) store->apply_sample(job.id, *res, unix_now_ms());
        else log.debug("Stats collection failed for {}: {}", job.id, res.error().to_string());
      } else {
        log.debug("Stats collection failed for {}: no answer within {} ms", job.id, limit.count());
      }
      // Also reached after an error or a timeout, so that the next round asks this session again.
      store->finish_sample(job.id, job.generation);
    };
    // The sample races its timer (`||`): both branches on one strand, never on two threads at once.
    asio::co_spawn(asio::make_strand(ex), run(weak_from_this(), std::move(job), limit), asio::detached);
  }
}

// The store must be owned by a shared_ptr, since rounds use weak_from_this. The period must be
// above zero, or the catch-up loop would not end; it is also the time limit for each sample.
void WebRtcStatsStore::start_collector(const std::shared_ptr<WebRtcStatsStore>& store, const asio::any_io_executor& ex,
                                       std::chrono::milliseconds period) {
  auto loop = [](std::weak_ptr<WebRtcStatsStore> weak, std::chrono::milliseconds period) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        // The strong reference lives only in this inner block. Held across the wait, it would keep
        // the store alive for as long as the loop runs.
        auto store = weak.lock();
        if (!store) co_return;
        store->sample_round(ex, period);
      }
      // Rounds stay on the period's grid; a late round skips the ticks it missed.
      auto now = std::chrono::steady_clock::now();
      // With a period of 1000 ms and a round due at 0 that ends at 2300, next steps to 1000, 2000
      // and then 3000.
      do next += period;
      while (next <= now);
      timer.expires_at(next);
      boost::system::error_code ec;
      // A failed wait does not throw; the loop goes round and checks the store again.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  asio::co_spawn(ex, loop(store, period), asio::detached);
}

}  // namespace plugin_webrtc
