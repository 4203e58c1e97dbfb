/*
 * Records streams into numbered .ts files and answers the HTTP routes that start, stop and list
 * recordings. A start puts an entry in a table and spawns a run, which subscribes, feeds frames to
 * a TsSegmenter and writes each finished segment, then the index once the stream ends or its token
 * is cancelled. Entries leave the table through stop or through the run's own forget, matched by
 * id. The table is guarded by mu_; a run's state belongs to its coroutine once spawned.
 */
#include "hls/recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "sdk/plugin/stopping.hpp"
#include "hls/paths.hpp"
#include "hls/playlist.hpp"
#include "hls/segmenter.hpp"
#include "hls/stored.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ostrivel::sdk::http::HttpResponse;
const ostrivel::Logger log{"plugin_hls::recorder"};

// Leading slashes are skipped, but a trailing one yields an empty last piece:
// "/hls/record/start/live/" gives hls, record, start, live and "". The stream path joined from
// that is "live/", which is_safe_stream_path refuses.
std::vector<std::string> split_pieces(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::size_t start = i;
  for (;; ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      if (i == path.size()) break;
      start = i + 1;
    }
  }
  return out;
}

HttpResponse json(const nlohmann::json& j) { return ostrivel::sdk::http::json_response(HttpResponse::ok(), j); }

struct RecordingRun {
  std::shared_ptr<ostrivel::sdk::StreamManager> sm;
  std::string path;
  fs::path dir;
  RecorderConfig cfg;
  ostrivel::async::CancellationToken cancel;
  std::deque<RecordedSegment> kept;
  std::uint64_t next_index = 0;
  std::uint64_t total_bytes = 0;

  Result<void, HlsError> store(Bytes data, Duration duration, bool discontinuous) {
    // Taken before the write, so next_index is no longer zero even when writing the first segment
    // fails.
    const std::uint64_t index = next_index++;
    if (auto ec = write_file(dir / fmt::format("{}.ts", index), data.view())) return ostrivel::Err{HlsError::io(ec)};
    total_bytes += data.size();
    kept.push_back({index, duration, discontinuous});
    // One segment more than max_segments stays: with 5, files 0 to 5 are kept and storing 6.ts
    // removes 0.ts. A file that cannot be removed still leaves the list, and so the index.
    while (kept.size() > cfg.max_segments + 1) {
      std::error_code ec;
      fs::remove(dir / fmt::format("{}.ts", kept.front().index), ec);
      if (ec) log.debug("Failed to remove old segment: {}", ec.message());
      kept.pop_front();
    }
    return {};
  }

  // Success when the recording ran to its end (stopped, or its stream ended).
  asio::awaitable<Result<void, HlsError>> run() {
    ostrivel::sdk::SubscribeOptions opts;
    opts.name = "hls-record";
    opts.buffer_time = Duration::from_secs(2);
    opts.keyframe_wait = Duration::from_secs(30);
    auto op = sm->subscribe_async(path, std::move(opts));
    auto sub = co_await std::move(op);
    if (!sub) co_return ostrivel::Err{HlsError::stream_not_found(sub.error().to_string())};
    std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber = *sub;
    // Unsubscribes on every way out of the coroutine. It refers to the local subscriber, so it has
    // to be declared after it and thus be destroyed before it.
    struct Unsubscribe {
      std::shared_ptr<ostrivel::sdk::StreamManager> sm;
      const std::string& path;
      std::shared_ptr<ostrivel::sdk::SubscriberHandle>& s;
      ~Unsubscribe() {
        if (s) sm->unsubscribe(path, *s);
      }
    } guard{sm, path, subscriber};
    const auto started = std::chrono::steady_clock::now();
    log.info("Started recording: {}", path);
    TsSegmenter segmenter(Duration::from_secs(cfg.segment_duration_secs), cfg.max_segment_bytes, path);
    // Decided once, from the publisher's state now: with a ready video track, audio before the
    // first key frame is dropped. Without one, segments may open with audio alone.
    if (auto pub = sm->get_publisher(path)) {
      auto track = pub->read()->video_track();
      segmenter.expect_video(track && track->is_ready());
    }
    // The discontinuity flag describes the segment being handed out, so it is read inside the
    // callback and stored with that segment.
    const TsSegmenter::OnSegment done = [this, &segmenter](Bytes data, Duration d) {
      return store(std::move(data), d, segmenter.discontinuous());
    };
    std::vector<FramePtr> video, audio;
    for (;;) {
      auto wait = ostrivel::async::first_of(cancel.cancelled(), subscriber->wait_for_data());
      auto w = co_await std::move(wait);
      // Index 0 is the cancellation branch. The token is asked again because data may have won the
      // race while a cancel came in too.
      if (w.index() == 0 || cancel.is_cancelled()) break;
      if (!std::get<1>(w)) break;  // the stream ended
      auto r = drain_into(*subscriber, segmenter, done, video, audio);
      // An error leaves here without writing an index; segments already stored stay on disk.
      if (!r) co_return r;
    }
    // Writes the segment still in progress, which may be shorter than the target, so that the
    // index below can list it.
    auto r = segmenter.finish(done);
    if (!r) co_return r;
    if (next_index == 0) {
      log.info("Stopped recording: {}, nothing was recorded", path);
      co_return Result<void, HlsError>{};
    }
    if (auto ec = write_file(dir / "index.m3u8", render_recording_index(cfg.segment_duration_secs, kept)))
      co_return ostrivel::Err{HlsError::io(ec)};
    log.info("Stopped recording: {}, duration: {}", path,
             ostrivel::codec::to_debug_string(Duration::from_chrono(std::chrono::steady_clock::now() - started)));
    co_return Result<void, HlsError>{};
  }
};

}  // namespace

void Recordings::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) {
  std::unique_lock lk(mu_);
  work_ = std::move(work);
}

bool Recordings::is_recording(const std::string& path) const {
  std::shared_lock lk(mu_);
  return table_.count(path) > 0;
}

// Entries stay in the table; each run takes its own out through forget when it ends.
void Recordings::stop_all() {
  std::unique_lock lk(mu_);
  for (auto& [path, e] : table_) {
    if (e.task) e.task->stop();
    e.cancel.cancel();
  }
}

// The id tells runs on the same path apart. If run 4 was stopped and run 5 started before run 4
// finished, forget(path, 4) finds id 5 and leaves the newer entry alone.
void Recordings::forget(const std::string& path, std::uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = table_.find(path);
  if (it == table_.end() || it->second.id != id) return;
  if (it->second.task && work_) work_->remove_child(it->second.task->id());
  table_.erase(it);
}

// Expects a prefix, "record", an action and then the stream path, whose slashes are put back from
// the pieces. A known action with the wrong method falls through to not found.
HttpResponse Recordings::handle(const std::string& full_path, const ostrivel::sdk::http::HttpRequest& req,
                                const asio::any_io_executor& ex) {
  auto pieces = split_pieces(full_path);
  auto not_found = [] { return HttpResponse::not_found().with_text("Not found"); };
  if (pieces.size() < 3 || pieces[1] != "record") return not_found();
  const std::string& action = pieces[2];
  std::string path;
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    if (i > 3) path += "/";
    path += pieces[i];
  }
  auto missing = [] { return HttpResponse::bad_request().with_text("Missing stream path"); };
  if (req.method == "GET" && action == "list") {
    nlohmann::json list = nlohmann::json::array();
    {
      std::shared_lock lk(mu_);
      for (const auto& [p, e] : table_) list.push_back(p);
    }
    // Read before the list is moved into the reply.
    const std::size_t count = list.size();
    return json({{"count", count}, {"recordings", std::move(list)}});
  }
  if (req.method == "GET" && action == "status") {
    if (path.empty()) return missing();
    return json({{"recording", is_recording(path)}, {"stream", path}});
  }
  if (req.method == "GET" && action == "records") {
    std::uint64_t skip = 0;
    if (auto o = req.query_param("offset")) {
      const auto [end, ec] = std::from_chars(o->data(), o->data() + o->size(), skip);
      // The whole value must be a number: "20" skips 20 rows, while "20x", an empty value or one
      // too large for 64 bits starts from 0.
      if (ec != std::errc{} || end != o->data() + o->size()) skip = 0;
    }
    // Uses the default limit of kMaxStoredListed rows, so count below is the size of this page and
    // total comes from the listing.
    const StoredPage page = stored_.page(config_.output_dir, skip);
    nlohmann::json records = nlohmann::json::array();
    for (const auto& r : page.rows) {
      // Directory names can hold any bytes, and nlohmann::json by default throws when it
      // serializes invalid UTF-8.
      records.push_back({{"stream", ostrivel::sdk::http::utf8_lossy(r.stream)},
                         {"name", ostrivel::sdk::http::utf8_lossy(r.name)},
                         {"file_path", ostrivel::sdk::http::utf8_lossy(r.dir)},
                         {"segments", r.segments},
                         {"file_size", r.bytes},
                         {"complete", r.complete},
                         {"modified", r.modified},
                         {"type", "hls"}});
    }
    const std::size_t count = records.size();
    return json({{"count", count}, {"records", std::move(records)}, {"status", "success"}, {"total", page.total}});
  }
  if (req.method == "POST" && action == "start") {
    if (path.empty()) return missing();
    return start(path, ex);
  }
  if (req.method == "POST" && action == "stop") {
    if (path.empty()) return missing();
    return stop(path);
  }
  return not_found();
}

HttpResponse Recordings::start(const std::string& path, const asio::any_io_executor& ex) {
  if (!is_safe_stream_path(path)) return HttpResponse::bad_request().with_text("Invalid stream path");
  std::unique_lock lk(mu_);
  // Nothing would finish the recording once the stop has begun. Asked under the lock stop_all
  // takes, which the stop takes only after the signal: a start either is in the table it sweeps
  // or sees the stop.
  if (ostrivel::sdk::server_stopping())
    return HttpResponse::service_unavailable().with_text(std::string(ostrivel::sdk::kServerStoppingText));
  if (table_.count(path)) return json({{"status", "already_recording"}, {"stream", path}});
  if (!stream_manager_ || !stream_manager_->has_stream(path)) return HttpResponse::not_found().with_text("Stream not found");
  // Each recording in a directory of its own, named by its start time (UTC).
  const auto now = std::chrono::system_clock::now();
  std::string name = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(now));
  auto dir = make_stream_dir(config_.output_dir, path + "/" + name);
  // The name has a resolution of one second, so a second recording of the stream within it may
  // find 0.ts there and takes the suffix -1, then -2, up to -99. An error from make_stream_dir
  // ends the loop and is reported below.
  for (int n = 1; dir && fs::exists(*dir / "0.ts") && n < 100; ++n)
    dir = make_stream_dir(config_.output_dir, fmt::format("{}/{}-{}", path, name, n));
  if (!dir) {
    log.error("Cannot record {}: {}", path, dir.error().message());
    return HttpResponse::internal_server_error().with_text("Failed to create recording directory: " +
                                                           dir.error().message());
  }
  Entry e;
  e.id = next_id_++;
  // Without a work handle the entry keeps its own default token, which stop and stop_all cancel as
  // well.
  if (work_) {
    e.task = work_->create_child("HLSRecord:" + path);
    e.task->mark_started();
    e.cancel = e.task->cancellation_token().child();
  }
  auto run = std::make_shared<RecordingRun>();
  run->sm = stream_manager_;
  run->path = path;
  run->dir = *dir;
  run->cfg = config_;
  run->cancel = e.cancel;
  // Copied out because the entry is moved into the table next.
  const std::uint64_t id = e.id;
  // The entry is in the table before the run is spawned, so the run's forget can find it. The lock
  // is released first because forget takes it too.
  table_.emplace(path, std::move(e));
  lk.unlock();
  // Weak, so a run does not keep the Recordings object alive; if that is gone, there is no table
  // to clean up.
  std::weak_ptr<Recordings> weak = weak_from_this();
  // The lambda captures nothing and takes parameters, because those are kept in the coroutine's
  // frame, while captures would be gone with the lambda object before the run resumes.
  auto task = [](std::shared_ptr<RecordingRun> run, std::weak_ptr<Recordings> weak, std::uint64_t id) -> asio::awaitable<void> {
    auto r = co_await run->run();
    if (!r) log.error("HLS recording error: {}", r.error().to_string());
    if (run->next_index == 0) {
      // Nothing was cut (no frame came, or it failed first): no recording is left to list, as
      // with the other formats. Only an empty directory goes.
      std::error_code ec;
      fs::remove(run->dir, ec);
    }
    if (auto self = weak.lock()) self->forget(run->path, id);
  };
  // On a strand: the recording waits for frames or its cancellation at once (first_of), and the two
  // branches must not complete on two runtime threads together.
  asio::co_spawn(asio::make_strand(ex), task(run, weak, id), asio::detached);
  return json({{"status", "started"}, {"stream", path}});
}

// Takes the entry out first, so the path can be recorded again at once and the old run's later
// forget finds no matching id. The reply does not await the run, which may still be writing its
// last segment and the index.
HttpResponse Recordings::stop(const std::string& path) {
  Entry e;
  {
    std::unique_lock lk(mu_);
    auto it = table_.find(path);
    if (it == table_.end()) return json({{"status", "not_recording"}});
    e = std::move(it->second);
    table_.erase(it);
    if (e.task && work_) work_->remove_child(e.task->id());
  }
  // Signalled after the lock is released, on the entry moved out of the table.
  if (e.task) e.task->stop();
  e.cancel.cancel();
  return json({{"status", "stopped"}, {"stream", path}});
}

}  // namespace plugin_hls
