// Storage of the reports the writer takes off the queue: all reports waiting together go through the
// database's one writer as one write, in queue order, waiting out a busy database; a heartbeat and
// its down-stream rows commit or fail together.
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "db/async.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"

#include <fmt/format.h>
#include <future>
#include <optional>
#include "room/reporting/mod.hpp"

namespace ostrivel::room::reporting {
namespace {
// A message logged from the helpers below goes out under this one name; mod.cpp has its own logger
// for the queue and the task.
const Logger log{"ostrivel::room::reporting::api_storage"};
using db::Value;

// OR IGNORE makes SQLite skip a row that would break a uniqueness rule without reporting an error.
// write_leave doesn't look at the row count, so a skipped duplicate counts as stored.
constexpr const char* kLeaveInsert =
    "INSERT OR IGNORE INTO report_leave_rooms (room_id, user_id, start_time, end_time, joining_duration, end_ret, "
    "data) VALUES (?, ?, ?, ?, ?, ?, ?)";
// The 41 placeholders are filled by position: 8 values for the report and its device, 28 from
// push_stream, then 5 for addresses, byte counts and events. A column added or moved here needs
// the same change in write_heartbeat, or in push_stream and then in the down-stream insert too.
constexpr const char* kHeartbeatInsert =
    "INSERT INTO report_heartbeats (room_id, user_id, timestamp_ms, sdk_version, terminal_type, device_name, "
    "os_version, network_type, up_rtt, up_bitrate, up_lost, up_has_audio, up_has_video, up_audio_bitrate, "
    "up_audio_sample_rate, up_audio_channels, up_audio_codec, up_audio_volume, up_video_bitrate, up_video_fps, "
    "up_video_width, up_video_height, up_video_codec, up_video_frames_processed, up_video_frames_dropped, "
    "up_video_freeze_count, up_video_freeze_duration_ms, up_sub_video_bitrate, up_sub_video_fps, "
    "up_sub_video_width, up_sub_video_height, up_sub_video_codec, up_sub_video_frames_processed, "
    "up_sub_video_frames_dropped, up_sub_video_freeze_count, up_sub_video_freeze_duration_ms, acc_ip, client_ip, "
    "bytes_sent, bytes_received, events_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Takes 30 values: the heartbeat's row id, the remote user, and the same 28 stream values in the
// same order as the up-stream part of the heartbeat insert.
constexpr const char* kDownstreamInsert =
    "INSERT INTO report_heartbeat_downstream (heartbeat_id, remote_user_id, rtt, bitrate, lost, has_audio, "
    "has_video, audio_bitrate, audio_sample_rate, audio_channels, audio_codec, audio_volume, video_bitrate, "
    "video_fps, video_width, video_height, video_codec, video_frames_processed, video_frames_dropped, "
    "video_freeze_count, video_freeze_duration_ms, sub_video_bitrate, sub_video_fps, sub_video_width, "
    "sub_video_height, sub_video_codec, sub_video_frames_processed, sub_video_frames_dropped, "
    "sub_video_freeze_count, sub_video_freeze_duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A count row has NULL as its sub_key, which tells it apart from a distribution row of the same
// key.
constexpr const char* kKvCount =
    "INSERT INTO report_kv (key, sub_key, value, cost_ms, timestamp_ms) VALUES (?, NULL, ?, NULL, ?)";
constexpr const char* kKvDistribution =
    "INSERT INTO report_kv (key, sub_key, value, cost_ms, timestamp_ms) VALUES (?, ?, ?, NULL, ?)";

// Keeps the bits and changes only the sign reading, since SQLite integers are signed. Values up to
// 2^63 - 1 are stored as they are; above that they turn negative, so 2^64 - 1 is stored as -1.
Value u(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Appends nine values whether or not there is a video. A missing one is written with the field
// values of a default VideoQuality, because leaving them out would shift every later value into
// the wrong column.
void push_video(std::vector<Value>& p, const std::optional<VideoQuality>& v) {
  VideoQuality z;
  const VideoQuality& q = v ? *v : z;
  p.insert(p.end(), {u(q.bitrate), static_cast<double>(q.frame_rate), u(q.width), u(q.height), q.codec,
                     u(q.frames_processed), u(q.frames_dropped), u(q.freeze_count), u(q.freeze_duration_ms)});
}
// Appends 28 values: 5 for network and flags, 5 for audio, 9 for video and 9 for sub video. Both
// heartbeat inserts rely on this count and order.
void push_stream(std::vector<Value>& p, const StreamInfo& s) {
  p.insert(p.end(), {u(s.msg_network_status.uint32_rtt), u(s.msg_network_status.uint32_bitrate),
                     u(s.msg_network_status.uint32_lost), u(s.bool_has_audio ? 1 : 0), u(s.bool_has_video ? 1 : 0)});
  // A missing audio part is filled from a default object, for the same reason as in push_video.
  AudioQuality za;
  const AudioQuality& a = s.audio ? *s.audio : za;
  p.insert(p.end(), {u(a.bitrate), u(a.sample_rate), u(a.channels), a.codec, u(a.volume_level)});
  push_video(p, s.video);
  push_video(p, s.sub_video);
}

// The writers of one report answer whether it was stored (false: kept in memory instead), or the
// busy database that ends the whole attempt; the writer rolls it back and runs it again.
using Stored = Result<bool, db::DbError>;

// Answers in three ways: an error only for a busy database, false for another failed insert, true
// otherwise. The true after a failed serialization keeps the report from being put into the
// in-memory store.
Stored write_leave(db::Connection& c, const LeaveRoomReport& r) {
  std::string data;
  try {
    // Serialized before the insert, so an exception here leaves the transaction untouched and the
    // rest of the batch goes on.
    data = leave_report_stored_json(r);
  } catch (const std::exception& e) {
    log.warn("Failed to serialize leave report: {}", e.what());
    return true;  // lost, not kept
  }
  auto res = c.execute(kLeaveInsert, {r.room_id, r.user_id, u(r.uint64_start_time), u(r.uint64_end_time),
                                      u(r.uint32_joining_duration), static_cast<std::int64_t>(r.int32_end_ret), data});
  if (!res) {
    // Busy must be told apart from other errors: it goes up to the writer and ends the attempt for
    // the whole batch, while another error costs only this report its row.
    if (res.error().busy()) return Err(std::move(res).error());
    log.warn("Failed to persist leave report: {}", res.error().to_string());
    return false;
  }
  log.debug("Leave report persisted: room={}, user={}", r.room_id, r.user_id);
  return true;
}

// Takes the report by non-const reference because it fills in an empty room id. A second attempt
// finds the id already set and writes the same row.
Stored write_heartbeat(db::Connection& c, HeartbeatReport& r) {
  if (r.room_id.empty()) r.room_id = "default";
  std::vector<Value> p;
  p.reserve(41);
  p.insert(p.end(), {r.room_id, r.user_id, u(r.uint64_datetime), r.str_sdk_version,
                     u(r.msg_device_info.uint32_terminal_type), r.msg_device_info.string_device_name,
                     r.msg_device_info.string_os_version, u(r.msg_device_info.uint32_network_type)});
  push_stream(p, r.msg_up_stream_info);
  p.insert(p.end(), {r.str_acc_ip, r.str_client_ip, u(r.bytes_sent.value_or(0)), u(r.bytes_received.value_or(0)),
                     events_stored_json(r.msg_event_msg)});
  // The heartbeat and its down-stream rows stand or fall together.
  auto sp = c.execute("SAVEPOINT report_heartbeat");
  // Only a busy database stops here. After another error the rows are written without a savepoint,
  // and the flag below keeps the later ROLLBACK TO and RELEASE from naming one that was never
  // opened.
  if (!sp && sp.error().busy()) return Err(std::move(sp).error());
  const bool savepoint = static_cast<bool>(sp);
  auto res = c.execute(kHeartbeatInsert, p);
  // The savepoint is left open on this path; the rollback of the surrounding transaction discards
  // it.
  if (!res && res.error().busy()) return Err(std::move(res).error());
  // No row written is a failure too: last_insert_rowid would still give the id of an earlier
  // insert, and the down-stream rows would hang on the wrong heartbeat.
  if (!res || res.value() == 0) {
    log.warn("Failed to persist heartbeat: {}", res ? std::string("no row written") : res.error().to_string());
    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE must
    // follow to take it off. Without it, the next heartbeat's savepoint would nest inside this
    // one.
    if (savepoint) {
      (void)c.execute("ROLLBACK TO report_heartbeat");
      (void)c.execute("RELEASE report_heartbeat");
    }
    return false;
  }
  // The row id of this very insert, on this connection.
  const std::int64_t id = c.last_insert_rowid();
  // The heartbeat's id had to be read before this loop, because each successful insert in it
  // changes what last_insert_rowid returns.
  for (const auto& d : r.vec_down_stream_info) {
    std::vector<Value> q;
    // Two values pushed here plus 28 from push_stream.
    q.reserve(30);
    q.push_back(id);
    q.push_back(d.str_user_id);
    push_stream(q, d.stream);
    if (auto dr = c.execute(kDownstreamInsert, q); !dr) {
      if (dr.error().busy()) return Err(std::move(dr).error());
      log.warn("Failed to persist heartbeat downstream row: {}", dr.error().to_string());
    }
  }
  // Releasing folds the rows into the writer's transaction; they become lasting only when that
  // transaction commits.
  if (savepoint) (void)c.execute("RELEASE report_heartbeat");
  return true;
}

// Returns an error only for a busy database. Another failure loses just that one row: it is
// logged, the rows around it stay, and the report isn't handed to the in-memory store. All rows
// get the time t, whatever attempt writes them.
Result<void, db::DbError> write_kv(db::Connection& c, const KvReport& r, std::int64_t t) {
  for (const auto& [k, v] : r.counts)
    if (auto res = c.execute(kKvCount, {u(k), u(v), t}); !res) {
      if (res.error().busy()) return Err(std::move(res).error());
      log.warn("Failed to persist KV count row (key={}): {}", k, res.error().to_string());
    }
  // Writes one row per pair of key and sub key: key 7 with entries {1: 20, 2: 5} gives the rows
  // (7, 1, 20) and (7, 2, 5).
  for (const auto& [k, entries] : r.distributions)
    for (const auto& [sk, v] : entries)
      if (auto res = c.execute(kKvDistribution, {u(k), u(sk), u(v), t}); !res) {
        if (res.error().busy()) return Err(std::move(res).error());
        log.warn("Failed to persist KV distribution row (key={}, sub_key={}): {}", k, sk, res.error().to_string());
      }
  return {};
}

void log_taken(const ReportEvent& ev) {
  if (auto* l = std::get_if<LeaveRoomReport>(&ev))
    log.debug("Storing leave room report: room={}, user={}", l->room_id, l->user_id);
  else if (auto* h = std::get_if<HeartbeatReport>(&ev))
    log.debug("Storing heartbeat report: room={}, user={}", h->room_id, h->user_id);
  else if (auto* k = std::get_if<KvReport>(&ev))
    log.debug("Storing KV report: room={}, {} counts, {} distributions", k->room_id, k->counts.size(),
              k->distributions.size());
}

// Consumes the report. A KV report is stamped with the time of this call, which is what
// purge_before later compares with its cut-off. A leave report the store already holds is dropped
// there, and the answer isn't looked at.
void keep_in_memory(ReportStore& store, ReportEvent ev) {
  if (auto* l = std::get_if<LeaveRoomReport>(&ev)) store.add_leave(std::move(*l));
  else if (auto* h = std::get_if<HeartbeatReport>(&ev)) store.add_heartbeat(std::move(*h));
  else if (auto* k = std::get_if<KvReport>(&ev)) store.add_kv(std::move(*k), now_ms());
}

// Writes the batch inside the writer's transaction; returns the positions of the reports to keep
// in memory instead. The batch itself is left as it is, so that a retried attempt writes it whole.
Result<std::vector<std::size_t>, db::DbError> write_batch(db::Connection& c, std::vector<ReportEvent>& batch,
                                                          std::int64_t kv_time) {
  // Local to one attempt, so positions found in an attempt that was rolled back don't carry over
  // into the next.
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& ev = batch[i];
    // Runs again on a retried attempt, so one report can show up more than once in the debug log.
    log_taken(ev);
    // Starts as true for the KV case, which never asks for a report to be kept in memory.
    Stored stored = true;
    if (auto* l = std::get_if<LeaveRoomReport>(&ev)) stored = write_leave(c, *l);
    else if (auto* h = std::get_if<HeartbeatReport>(&ev)) stored = write_heartbeat(c, *h);
    else if (auto* k = std::get_if<KvReport>(&ev)) {
      if (auto r = write_kv(c, *k, kv_time); !r) return Err(std::move(r).error());
    }
    // Two different tests: this one asks whether there is an error, and the next reads the bool
    // inside. Mixing them up would turn a busy database into a report kept in memory.
    if (!stored) return Err(std::move(stored).error());
    if (!stored.value()) keep.push_back(i);
  }
  return keep;
}

// Builds the text that names the batch to the database's writer. It must be called while the
// reports are still in the vector, before their room ids are moved away.
std::string batch_what(const std::vector<ReportEvent>& batch) {
  std::size_t leaves = 0, beats = 0, kvs = 0;
  for (const auto& ev : batch) {
    if (std::holds_alternative<LeaveRoomReport>(ev)) ++leaves;
    else if (std::holds_alternative<HeartbeatReport>(ev)) ++beats;
    else ++kvs;
  }
  std::string rooms;
  for (const auto& ev : batch) {
    const std::string* room = nullptr;
    if (auto* l = std::get_if<LeaveRoomReport>(&ev)) room = &l->room_id;
    else if (auto* h = std::get_if<HeartbeatReport>(&ev)) room = &h->room_id;
    if (!room || rooms.find(*room) != std::string::npos) continue;
    // Checked before a name is added, so the last name may take the text past 200 characters; the
    // next new room then ends the list.
    if (rooms.size() > 200) {
      rooms += ", ...";
      break;
    }
    rooms += rooms.empty() ? *room : ", " + *room;
  }
  return fmt::format("room reports: {} leave, {} heartbeat, {} KV (rooms: {})", leaves, beats, kvs, rooms);
}

// Returns how many of the batch the in-memory store now holds.
std::size_t no_connection(ReportStore& store, std::vector<ReportEvent>& batch, const std::string& why) {
  // Also used when the write itself failed, with the database's message as the reason. For 2
  // leave, 1 heartbeat and 3 KV reports it returns 3.
  std::size_t kept = 0;
  for (auto& ev : batch) {
    log_taken(ev);
    if (std::holds_alternative<KvReport>(ev)) continue;  // KV rows are not kept on failure
    ++kept;
    if (std::holds_alternative<HeartbeatReport>(ev)) log.warn("Failed to acquire DB connection for heartbeat: {}", why);
    else log.warn("Failed to persist leave report: {}", why);
    // Leaves a moved-from report behind, so afterwards only the size of the batch still means
    // something to the caller.
    keep_in_memory(store, std::move(ev));
  }
  return kept;
}
}  // namespace

// Blocks the calling thread while it waits, which is why Reporter::run uses the coroutine form and
// shutdown uses this one.
BatchOutcome store_batch_sync(const std::shared_ptr<db::DbPool>& pool, ReportStore& store,
                              std::vector<ReportEvent> batch) {
  BatchOutcome out;
  // Without a pool, KV reports go into memory as well, unlike after a failed write, where
  // no_connection skips them.
  if (!pool) {
    out.in_memory = batch.size();
    for (auto& ev : batch) {
      log_taken(ev);
      keep_in_memory(store, std::move(ev));
    }
    return out;
  }
  // Queued behind the writes before it. The wait ends with the writer's stop deadline (a batch
  // not stored by then is failed and logged lost by the writer itself) or, before any stop, after
  // the flush time-out, the batch staying with the writer.
  struct Shared {
    // Held through a shared_ptr by the job and by this function, because the job may still run
    // after the wait below has given up and the function has returned.
    std::vector<ReportEvent> batch;
    std::promise<Result<std::vector<std::size_t>, db::DbError>> done;
    // The answer of the latest attempt, parked here until the writer reports how the job ended.
    std::optional<Result<std::vector<std::size_t>, db::DbError>> last;
  };
  auto sh = std::make_shared<Shared>();
  sh->batch = std::move(batch);
  auto fut = sh->done.get_future();
  db::WriteJob job;
  job.what = batch_what(sh->batch);
  // The time is taken once, when the job is made, so a retry or a long wait in the writer's queue
  // doesn't change the KV timestamps.
  job.run = [sh, t = static_cast<std::int64_t>(now_ms())](db::Connection& c) -> Result<void, db::DbError> {
    // emplace replaces what a former attempt left, whose rows were rolled back.
    sh->last.emplace(write_batch(c, sh->batch, t));
    if (!*sh->last) return Err(sh->last->error());
    return {};
  };
  // A null pointer means success, and then the kept positions of the last attempt are the answer.
  // The promise takes one value only; a second set_value would throw.
  job.done = [sh](const db::DbError* e) {
    if (e) sh->done.set_value(Err(*e));
    else sh->done.set_value(std::move(*sh->last));
  };
  // Never waits for room: the writer's queue is bounded for the runtime's writes, and a stop
  // that waited here would outlast its deadline.
  pool->writer().submit(std::move(job));
  const auto stop = pool->writer().stop_deadline();
  // The writer gives up on a batch at its deadline; a moment more lets its answer arrive.
  const auto until = stop ? *stop + std::chrono::milliseconds(500)
                          : std::chrono::steady_clock::now() + pool->options().writer.flush_timeout;
  // After a time-out the batch belongs to the writer: it must not be moved into memory here, as
  // the job may be reading it or may still store it. The late answer goes to the promise inside
  // the shared state, which the job keeps alive.
  if (fut.wait_until(until) != std::future_status::ready) {
    log.warn("{} room reports are still waiting for the database", sh->batch.size());
    out.waiting = sh->batch.size();
    return out;
  }
  // Once the answer is there, the writer has finished with the batch, so its reports may be moved
  // from below.
  auto r = fut.get();
  if (!r) {
    out.in_memory = no_connection(store, sh->batch, r.error().to_string());
    return out;
  }
  out.in_memory = r.value().size();
  // For 5 reports with positions 1 and 3 returned, in_memory is 2 and stored is 3. A KV report
  // counts as stored here even if some of its rows were logged as failed.
  out.stored = sh->batch.size() - out.in_memory;
  for (auto i : r.value()) keep_in_memory(store, std::move(sh->batch[i]));
  return out;
}

// Takes its arguments by value, so that they live in the coroutine frame; references could dangle
// while it is suspended.
boost::asio::awaitable<BatchOutcome> store_batch(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                                 std::vector<ReportEvent> batch) {
  // With a null pool the synchronous form only fills the in-memory store and doesn't wait, so
  // calling it from a coroutine is harmless.
  if (!pool) co_return store_batch_sync(nullptr, *store, std::move(batch));
  // Shared because the write callback reads the batch during the wait, and this coroutine needs
  // the same reports afterwards to move the failed ones into memory.
  auto shared = std::make_shared<std::vector<ReportEvent>>(std::move(batch));
  auto op = db::async_write(pool, batch_what(*shared),
                            [shared, t = static_cast<std::int64_t>(now_ms())](db::Connection& c) {
                              return write_batch(c, *shared, t);
                            });
  auto r = co_await std::move(op);
  BatchOutcome out;
  // An error means that nothing of the batch was written, so the whole batch goes to the fallback
  // and not just single positions.
  if (!r) {
    out.in_memory = no_connection(*store, *shared, r.error().to_string());
    co_return out;
  }
  out.in_memory = r.value().size();
  out.stored = shared->size() - out.in_memory;
  for (auto i : r.value()) keep_in_memory(*store, std::move((*shared)[i]));
  co_return out;
}

}  // namespace ostrivel::room::reporting
