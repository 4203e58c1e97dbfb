/*
 * Reads stored leave, heartbeat and KV reports back into structs. Each query builds a statement
 * with its values in placeholder order, runs it through db::async_run and decodes the rows by
 * column position, so a SELECT list and its reader must change together. Leave and heartbeat
 * queries turn to the ReportStore without a pool or after a failed statement; an empty SQL result
 * counts as an answer. Heartbeats take further statements for their down-streams, matched by
 * heartbeat id.
 */
#include "room/reporting/api_room_stats.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/log.hpp"
#include "db/async.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "room/reporting/ping_stats.hpp"

namespace ostrivel::room::reporting {
namespace {
const Logger log{"ostrivel::room::reporting::api_room_stats"};
using db::Value;

// A cursor over one row: each read moves on by one column even when the type does not match, so a
// NULL gives 0, false or empty text and the later columns stay aligned. The row must outlive it.
struct Cols {
  const db::Row& r;
  std::size_t i = 0;
  bool ok_int() const { return i < r.size() && std::holds_alternative<std::int64_t>(r[i]); }
  std::int64_t i64() { return ok_int() ? std::get<std::int64_t>(r[i++]) : (++i, 0); }
  // Keeps the low 32 bits: a stored 4294967297 reads as 1, and -1 as 4294967295.
  std::uint32_t u32() { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i64())); }
  bool flag() { return i64() != 0; }
  std::string text() {
    if (i < r.size() && std::holds_alternative<std::string>(r[i])) return std::get<std::string>(r[i++]);
    ++i;
    return {};
  }
  // Accepts an integer column too, so a rate stored as 30 reads like 30.0; i64() moves the cursor
  // in that case.
  float fps() {
    if (i < r.size() && std::holds_alternative<double>(r[i])) return static_cast<float>(std::get<double>(r[i++]));
    if (ok_int()) return static_cast<float>(i64());
    ++i;
    return 0.0f;
  }
};

VideoQuality read_video(Cols& c) {
  VideoQuality v;
  v.bitrate = c.u32();
  v.frame_rate = c.fps();
  v.width = c.u32();
  v.height = c.u32();
  v.codec = c.text();
  v.frames_processed = c.u32();
  v.frames_dropped = c.u32();
  v.freeze_count = c.u32();
  v.freeze_duration_ms = c.u32();
  return v;
}
// Consumes 28 columns: 3 of network status, 2 flags, 5 of audio and 9 for each of the two videos.
// Both SELECT lists name them in this order, so one reader serves up-streams and down-streams.
StreamInfo read_stream(Cols& c) {
  StreamInfo s;
  s.msg_network_status.uint32_rtt = c.u32();
  s.msg_network_status.uint32_bitrate = c.u32();
  s.msg_network_status.uint32_lost = c.u32();
  s.bool_has_audio = c.flag();
  s.bool_has_video = c.flag();
  AudioQuality a;
  a.bitrate = c.u32();
  a.sample_rate = c.u32();
  a.channels = c.u32();
  a.codec = c.text();
  a.volume_level = c.u32();
  s.audio = a;
  s.video = read_video(c);
  s.sub_video = read_video(c);
  return s;
}

// read_heartbeats consumes 9 columns, the 28 of read_stream, then 5 more. The text ends inside the
// WHERE clause so that callers can append AND terms; the room id is the first value.
constexpr const char* kHeartbeatSelect =
    "SELECT h.id, h.room_id, h.user_id, h.timestamp_ms, h.sdk_version, h.terminal_type, h.device_name, "
    "h.os_version, h.network_type, h.up_rtt, h.up_bitrate, h.up_lost, h.up_has_audio, h.up_has_video, "
    "h.up_audio_bitrate, h.up_audio_sample_rate, h.up_audio_channels, h.up_audio_codec, h.up_audio_volume, "
    "h.up_video_bitrate, h.up_video_fps, h.up_video_width, h.up_video_height, h.up_video_codec, "
    "h.up_video_frames_processed, h.up_video_frames_dropped, h.up_video_freeze_count, "
    "h.up_video_freeze_duration_ms, h.up_sub_video_bitrate, h.up_sub_video_fps, h.up_sub_video_width, "
    "h.up_sub_video_height, h.up_sub_video_codec, h.up_sub_video_frames_processed, "
    "h.up_sub_video_frames_dropped, h.up_sub_video_freeze_count, h.up_sub_video_freeze_duration_ms, h.acc_ip, "
    "h.client_ip, h.bytes_sent, h.bytes_received, h.events_json FROM report_heartbeats h WHERE h.room_id = ?";
// Ends in an open parenthesis that read_heartbeats fills with placeholders and closes. The 28
// columns of read_stream follow the first two.
constexpr const char* kDownstreamSelect =
    "SELECT heartbeat_id, remote_user_id, rtt, bitrate, lost, has_audio, has_video, audio_bitrate, "
    "audio_sample_rate, audio_channels, audio_codec, audio_volume, video_bitrate, video_fps, video_width, "
    "video_height, video_codec, video_frames_processed, video_frames_dropped, video_freeze_count, "
    "video_freeze_duration_ms, sub_video_bitrate, sub_video_fps, sub_video_width, sub_video_height, "
    "sub_video_codec, sub_video_frames_processed, sub_video_frames_dropped, sub_video_freeze_count, "
    "sub_video_freeze_duration_ms FROM report_heartbeat_downstream WHERE heartbeat_id IN (";

// Carries a failed statement as data: the task around it still succeeds, so the caller must test
// `failed` as well as the task's own result.
struct HeartbeatRows {
  std::vector<HeartbeatReport> reports;
  bool failed = false;
  std::string error;
};

HeartbeatRows read_heartbeats(db::Connection& c, const std::string& sql, const std::vector<Value>& params) {
  HeartbeatRows out;
  auto rows = c.query(sql, params);
  if (!rows) {
    out.failed = true;
    out.error = rows.error().to_string();
    return out;
  }
  // ids[k] belongs to out.reports[k]: both grow once per row, and attaching the down-streams at
  // the end relies on equal positions.
  std::vector<std::int64_t> ids;
  for (const auto& row : rows.value()) {
    Cols col{row};
    HeartbeatReport h;
    ids.push_back(col.i64());
    h.room_id = col.text();
    h.user_id = col.text();
    h.uint64_datetime = static_cast<std::uint64_t>(col.i64());
    h.str_sdk_version = col.text();
    h.msg_device_info.uint32_terminal_type = col.u32();
    h.msg_device_info.string_device_name = col.text();
    h.msg_device_info.string_os_version = col.text();
    h.msg_device_info.uint32_network_type = col.u32();
    h.msg_up_stream_info = read_stream(col);
    h.str_acc_ip = col.text();
    h.str_client_ip = col.text();
    h.bytes_sent = static_cast<std::uint64_t>(col.i64());
    h.bytes_received = static_cast<std::uint64_t>(col.i64());
    h.msg_event_msg = decode_events(col.text());
    out.reports.push_back(std::move(h));
  }
  if (ids.empty()) return out;
  std::unordered_map<std::int64_t, std::vector<DownStreamInfo>> by_id;
  // One budget for the whole call, not a cap per heartbeat: one with many down-streams may use the
  // share of others. Each chunk gets what is left as its LIMIT. With 1200 ids the chunks hold 500,
  // 500 and 200.
  std::size_t left = ids.size() * kMaxDownstreamPerPing;
  // In chunks, so that any number of reports keeps under the statement's parameter limit.
  for (std::size_t at = 0; at < ids.size() && left > 0; at += kDownstreamChunk) {
    const std::size_t n = std::min(kDownstreamChunk, ids.size() - at);
    std::string q = kDownstreamSelect;
    std::vector<Value> p;
    for (std::size_t k = 0; k < n; ++k) {
      q += k ? ", ?" : "?";
      p.emplace_back(std::in_place_type<std::int64_t>, ids[at + k]);
    }
    q += ") ORDER BY id ASC LIMIT ?";
    p.emplace_back(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(left));
    auto ds = c.query(q, p);
    // A failed chunk leaves its heartbeats without down-streams; the reports themselves are still
    // returned, and the budget is untouched.
    if (!ds) continue;
    // The min keeps the unsigned count from wrapping below 0.
    left -= std::min(left, ds.value().size());
    for (const auto& row : ds.value()) {
      Cols col{row};
      auto hid = col.i64();
      DownStreamInfo d;
      d.str_user_id = col.text();
      d.stream = read_stream(col);
      by_id[hid].push_back(std::move(d));
    }
  }
  // Going by position keeps the reports in the order of the query, which the hash map does not
  // preserve.
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (auto it = by_id.find(ids[k]); it != by_id.end()) out.reports[k].vec_down_stream_info = std::move(it->second);
  return out;
}
// kUnlimited is SIZE_MAX, which a bare cast to signed 64 bits would turn into -1 where size_t has
// 64 bits; the clamp binds INT64_MAX instead.
Value sql_limit(std::size_t limit) {
  return Value(std::in_place_type<std::int64_t>,
               static_cast<std::int64_t>(std::min<std::size_t>(limit, static_cast<std::size_t>(INT64_MAX))));
}

template <typename T>
std::vector<T> first(std::vector<T> v, std::size_t limit) {
  if (v.size() > limit) v.resize(limit);
  return v;
}
}  // namespace

boost::asio::awaitable<std::vector<LeaveRoomReport>> query_leave_reports(std::shared_ptr<db::DbPool> pool,
                                                                         std::shared_ptr<ReportStore> store,
                                                                         std::string room_id,
                                                                         std::optional<std::int64_t> start_time,
                                                                         std::optional<std::int64_t> end_time,
                                                                         std::size_t limit) {
  if (pool) {
    std::string sql = "SELECT data FROM report_leave_rooms WHERE room_id = ?";
    std::vector<Value> p{room_id};
    // Each bound adds its text and its value together, which keeps the placeholders and `p` in
    // step. Both are inclusive and test start_time, so a stay that ends after the range is still
    // found.
    if (start_time) {
      sql += " AND start_time >= ?";
      p.push_back(*start_time);
    }
    if (end_time) {
      sql += " AND start_time <= ?";
      p.push_back(*end_time);
    }
    sql += " ORDER BY start_time ASC LIMIT ?";
    p.push_back(sql_limit(limit));
    auto op = db::async_run(pool, [sql, p](db::Connection& c) { return c.query(sql, p); });
    auto r = co_await std::move(op);
    if (r) {
      std::vector<LeaveRoomReport> out;
      // Rows that hold no text or do not decode are left out after the LIMIT was applied, so a
      // list shorter than `limit` does not prove that the history ends there.
      for (const auto& row : r.value())
        if (!row.empty() && std::holds_alternative<std::string>(row[0]))
          if (auto rep = decode_leave_report(std::get<std::string>(row[0]))) out.push_back(std::move(*rep));
      co_return out;
    }
    log.warn("Failed to query leave reports: {}", r.error().to_string());
  }
  co_return store ? first(store->leave_reports(room_id), limit) : std::vector<LeaveRoomReport>{};
}

boost::asio::awaitable<std::vector<HeartbeatReport>> query_heartbeat_reports(std::shared_ptr<db::DbPool> pool,
                                                                             std::shared_ptr<ReportStore> store,
                                                                             std::string room_id,
                                                                             std::optional<std::int64_t> start_time,
                                                                             std::optional<std::int64_t> end_time,
                                                                             std::size_t limit) {
  if (pool) {
    std::string sql = kHeartbeatSelect;
    std::vector<Value> p{room_id};
    if (start_time) {
      sql += " AND h.timestamp_ms >= ?";
      p.push_back(*start_time);
    }
    if (end_time) {
      sql += " AND h.timestamp_ms <= ?";
      p.push_back(*end_time);
    }
    sql += " ORDER BY h.timestamp_ms ASC LIMIT ?";
    p.push_back(sql_limit(limit));
    auto op = db::async_run(pool, [sql, p](db::Connection& c) -> Result<HeartbeatRows, db::DbError> {
      return read_heartbeats(c, sql, p);
    });
    auto r = co_await std::move(op);
    // Two kinds of failure meet here: the task's own error in `r` and a failed heartbeat statement
    // in `failed`. Either leads on to the store.
    if (r && !r.value().failed) co_return std::move(r.value().reports);
    log.warn("Failed to query heartbeat reports: {}", r ? r.value().error : r.error().to_string());
  }
  co_return store ? first(store->heartbeat_reports(room_id), limit) : std::vector<HeartbeatReport>{};
}

boost::asio::awaitable<std::vector<KvReportRow>> query_kv_reports(std::shared_ptr<db::DbPool> pool, std::size_t limit) {
  std::vector<KvReportRow> out;
  if (!pool) co_return out;
  auto op = db::async_run(pool, [most = sql_limit(limit)](db::Connection& c) {
    return c.query("SELECT key, sub_key, value, cost_ms, timestamp_ms FROM report_kv ORDER BY id ASC LIMIT ?",
                   std::vector<Value>{most});
  });
  auto r = co_await std::move(op);
  // There is no store to turn to, so a failed query gives the same empty list as a table without
  // rows.
  if (!r) {
    log.warn("Failed to query KV reports: {}", r.error().to_string());
    co_return out;
  }
  for (const auto& row : r.value()) {
    // Read by index rather than through Cols, because sub_key and cost_ms need a NULL told apart
    // from a stored 0: without an integer in the column they keep the default of KvReportRow.
    auto is_int = [&](std::size_t i) { return i < row.size() && std::holds_alternative<std::int64_t>(row[i]); };
    auto iv = [&](std::size_t i) { return is_int(i) ? std::get<std::int64_t>(row[i]) : 0; };
    KvReportRow k;
    k.key = static_cast<std::uint32_t>(iv(0));
    if (is_int(1)) k.sub_key = static_cast<std::uint32_t>(iv(1));
    k.value = static_cast<std::uint32_t>(iv(2));
    if (is_int(3)) k.cost_ms = static_cast<std::uint64_t>(iv(3));
    k.timestamp_ms = iv(4);
    out.push_back(k);
  }
  co_return out;
}

}  // namespace ostrivel::room::reporting
