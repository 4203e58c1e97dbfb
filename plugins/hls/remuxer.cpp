#include "hls/remuxer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "hls/segmenter.hpp"
#include "hls/error.hpp"
#include "hls/paths.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/media/track_handle.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
const ostrivel::Logger log{"plugin_hls::remuxer"};
const ostrivel::Logger plugin_log{"plugin_hls::plugin"};

}  // namespace

HlsRemuxer::HlsRemuxer(std::string stream_path, const RemuxerConfig& config)
    : stream_path_(std::move(stream_path)),
      playlist_(config.max_segments, config.segment_duration),
      last_access_(now_ns()) {}

SegmentBytes HlsRemuxer::playlist_text() const {
  std::shared_lock lk(mu_);
  return playlist_.text();
}

bool HlsRemuxer::has_segments() const {
  std::shared_lock lk(mu_);
  return !playlist_.entries().empty();
}

bool HlsRemuxer::ended() const {
  std::shared_lock lk(mu_);
  return playlist_.ended();
}

bool HlsRemuxer::running() const {
  std::shared_lock lk(mu_);
  return running_;
}

std::size_t HlsRemuxer::segment_count() const {
  std::shared_lock lk(mu_);
  return segments_.size();
}

SegmentBody HlsRemuxer::segment(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = segments_.find(name);
  if (it == segments_.end()) return nullptr;
  return it->second.body;
}

bool HlsRemuxer::on_disk(const std::string& name) const {
  auto index = live_segment_index(name);
  std::shared_lock lk(mu_);
  return index && *index < disk_segments_;
}

std::shared_ptr<HlsRemuxer> RemuxerManager::find(const std::string& path) const {
  std::shared_lock lk(mu_);
  auto it = streams_.find(path);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<HlsRemuxer> RemuxerManager::get_or_create(const std::string& path) {
  std::unique_lock lk(mu_);
  auto& slot = streams_[path];
  if (!slot) slot = std::make_shared<HlsRemuxer>(path, config_);
  return slot;
}

SegmentBody RemuxerManager::get_segment(const std::string& path, const std::string& name) const {
  auto e = find(path);
  if (!e) return nullptr;
  return e->segment(name);
}

std::size_t RemuxerManager::size() const {
  std::shared_lock lk(mu_);
  return streams_.size();
}

void RemuxerManager::release_segments(const std::shared_ptr<HlsRemuxer>& entry, std::uint64_t generation) {
  std::unique_lock lk(entry->mu_);
  if (entry->running_ || entry->generation_ != generation) return;  // a newer run owns them
  entry->segments_.clear();
}

void RemuxerManager::remove_if_unused(const std::shared_ptr<HlsRemuxer>& entry, std::uint64_t generation) {
  std::unique_lock lk(mu_);
  auto it = streams_.find(entry->stream_path());
  if (it == streams_.end() || it->second != entry) return;
  {
    std::shared_lock ek(entry->mu_);
    if (entry->running_ || entry->generation_ != generation) return;
  }
  streams_.erase(it);
  log.debug("HLS remuxer entry removed for stream: {}", entry->stream_path());
}

// One run of a remuxer: the subscription and the segment in progress.
struct RemuxerRun {
  std::shared_ptr<RemuxerManager> manager;
  std::shared_ptr<HlsRemuxer> entry;
  const RemuxerConfig& cfg;
  std::uint64_t generation = 0;
  std::optional<fs::path> dir;
  TsSegmenter segmenter;
  std::uint64_t next_index = 0;

  RemuxerRun(std::shared_ptr<RemuxerManager> m, std::shared_ptr<HlsRemuxer> e)
      : manager(std::move(m)),
        entry(std::move(e)),
        cfg(manager->config_),
        segmenter(cfg.segment_duration, cfg.max_segment_bytes, entry->stream_path()) {}

  Result<void, HlsError> store(Bytes data, Duration duration) {
    const std::uint64_t index = next_index++;
    std::string name = std::to_string(index) + ".ts";
    std::vector<std::string> dropped;
    SegmentBytes playlist_text;
    const std::size_t size = data.size();
    // One copy per segment into the shared form every reply sends from as it is.
    SegmentBody body;
    if (auto made = ostrivel::sdk::http::FileBody::from_memory(data.view(), "hls-segment"))
      body = std::move(made).value();
    else
      plugin_log.error("HLS segment {} of {} is not held in memory: {}", index, entry->stream_path(), made.error());
    {
      std::unique_lock lk(entry->mu_);
      entry->playlist_.add_segment(name, duration, segmenter.discontinuous());
      const auto& listed = entry->playlist_.entries();
      for (auto it = entry->segments_.begin(); it != entry->segments_.end();) {
        if (std::any_of(listed.begin(), listed.end(), [&](const LivePlaylistEntry& p) { return p.uri == it->first; })) {
          ++it;
        } else {
          dropped.push_back(it->first);
          it = entry->segments_.erase(it);
        }
      }
      if (body && !listed.empty() && listed.back().uri == name)
        entry->segments_[name] = StoredSegment{name, duration, body, index};
      if (dir) playlist_text = entry->playlist_.text();
    }
    log.debug("HLS segment {} created, duration: {}, size: {}", index, ostrivel::codec::to_debug_string(duration), size);
    if (!dir) return {};
    // The files are written on the file thread, in order; the segment counts as on disk (and may be
    // served from there) once it is written, unless a newer run has begun meanwhile.
    auto job = [entry = entry, gen = generation, dir = *dir, name, index, data = std::move(data), playlist_text = std::move(playlist_text),
                dropped = std::move(dropped), remove_old = cfg.delete_old_segments] {
      auto fail = [&](std::error_code ec) { plugin_log.error("HLS remuxer error: {}", HlsError::io(ec).to_string()); };
      // Always a new file: replies still sending an older file of this name keep what they send.
      const fs::path file = dir / name;
      std::error_code gone;
      fs::remove(file, gone);
      if (auto ec = write_file(file, data.view())) return fail(ec);
      // Once written, replies send from the file: pages of the file cache cost the kernel less
      // to send than those of the in-memory copy, which goes with the last reply still using it.
      SegmentBody from_file;
      if (auto opened = ostrivel::sdk::http::FileBody::open(file.string());
          opened && (*opened)->file_size() == data.size())
        from_file = std::move(opened).value();
      {
        std::unique_lock lk(entry->mu_);
        if (entry->generation_ == gen && entry->running_) {
          entry->disk_segments_ = index + 1;
          if (auto it = entry->segments_.find(name); from_file && it != entry->segments_.end() && it->second.index == index)
            it->second.body = std::move(from_file);
        }
      }
      // The playlist file is replaced in one step, so a reader never sees half of it.
      const fs::path tmp = dir / "index.m3u8.tmp";
      if (auto ec = write_file(tmp, playlist_text.view())) return fail(ec);
      std::error_code ec;
      fs::rename(tmp, dir / "index.m3u8", ec);
      if (ec) return fail(ec);
      if (remove_old) {
        for (const auto& d : dropped) fs::remove(dir / d, ec);
      }
    };
    asio::post(file_pool(), std::move(job));
    return {};
  }

  asio::awaitable<Result<void, HlsError>> run() {
    const std::string& path = entry->stream_path();
    {
      std::unique_lock lk(entry->mu_);
      entry->playlist_ = LivePlaylist(cfg.max_segments, cfg.segment_duration);
      entry->segments_.clear();
      generation = ++entry->generation_;
    }
    if (cfg.write_to_disk) {
      // Made on the file thread, with whatever an earlier run left there removed first.
      using Made = std::optional<ostrivel::Result<fs::path, std::error_code>>;
      auto make = [](std::string root, std::string p) -> asio::awaitable<Made> {
        auto d = make_stream_dir(root, p);
        if (d) remove_live_files(*d);
        co_return Made(std::move(d));
      };
      Made d = co_await asio::co_spawn(file_pool(), make(cfg.output_dir, path), asio::use_awaitable);
      if (!*d) co_return ostrivel::Err{HlsError::io(d->error())};
      dir = **d;
    }
    ostrivel::sdk::SubscribeOptions opts;
    opts.name = "hls";
    opts.buffer_time = Duration::from_secs(2);
    opts.keyframe_wait = Duration::from_secs(30);
    opts.video = true;
    opts.audio = true;
    opts.start_mode = 0;
    auto sm = manager->stream_manager();
    auto op = sm->subscribe_async(path, std::move(opts));
    auto sub = co_await std::move(op);
    if (!sub) co_return ostrivel::Err{HlsError::stream_not_found(sub.error().to_string())};
    std::shared_ptr<ostrivel::sdk::SubscriberHandle> subscriber = *sub;
    // Every way out of the run gives the subscription back.
    struct Unsubscribe {
      std::shared_ptr<ostrivel::sdk::StreamManager> sm;
      const std::string& path;
      std::shared_ptr<ostrivel::sdk::SubscriberHandle>& s;
      ~Unsubscribe() {
        if (s) sm->unsubscribe(path, *s);
      }
    } guard{sm, path, subscriber};
    if (auto pub = sm->get_publisher(path)) {
      auto track = pub->read()->video_track();
      segmenter.expect_video(track && track->is_ready());
    }
    log.info("HLS remuxer started for stream: {}", path);

    const TsSegmenter::OnSegment done = [this](Bytes data, Duration d) { return store(std::move(data), d); };
    std::vector<FramePtr> video, audio;
    // Segments are cut by the frames' own times, so nothing here needs a frame the moment it is
    // published: taking them in batches a few times a second spares the publisher's thread a
    // wake-up of this loop for every frame (the subscription holds seconds, far more than a batch),
    // and a segment is complete at most one batch later.
    constexpr auto kBatch = std::chrono::milliseconds(100);
    for (bool first = true;; first = false) {
      if (!first) co_await ostrivel::async::sleep_for(kBatch);
      auto wait = subscriber->wait_for_data();
      auto w = co_await std::move(wait);
      if (!w) {
        log.debug("Subscriber wait error: {}", w.error().to_string());
        break;
      }
      auto r = drain_into(*subscriber, segmenter, done, video, audio);
      if (!r) co_return r;
      if (manager->stopping()) break;
      if (entry->idle_for() > cfg.idle_timeout) {
        log.info("HLS remuxer idle for stream: {}", path);
        break;
      }
    }
    auto r = segmenter.finish(done);
    if (!r) co_return r;
    {
      std::unique_lock lk(entry->mu_);
      entry->playlist_.set_ended();
    }
    log.info("HLS remuxer stopped for stream: {}", path);
    co_return Result<void, HlsError>{};
  }
};

bool RemuxerManager::ensure_running(const std::shared_ptr<HlsRemuxer>& entry, const asio::any_io_executor& ex) {
  {
    std::unique_lock lk(entry->mu_);
    if (entry->running_) return false;
    entry->running_ = true;
  }
  entry->touch();
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<RemuxerManager> m, std::shared_ptr<HlsRemuxer> e) -> asio::awaitable<void> {
    std::uint64_t generation = 0;
    std::optional<fs::path> dir;
    {
      RemuxerRun run(m, e);
      auto r = co_await run.run();
      generation = run.generation;
      dir = run.dir;
      if (!r) plugin_log.error("HLS remuxer error: {}", r.error().to_string());
    }
    {
      std::unique_lock lk(e->mu_);
      e->running_ = false;
      e->disk_segments_ = 0;
    }
    // An ended run takes its files away (after the writes still queued); the ended playlist stays
    // in memory for the linger, and a later run of the path starts from an empty directory.
    if (dir) asio::post(file_pool(), [d = *dir] { remove_live_files(d); });
    // Its segments (each an open memory file or segment file) stay only for the players that saw
    // the end to fetch the last of them: one playlist reload (a segment's duration) and the fetch.
    // A stream that ends costs no descriptor beyond that, however many streams come and go.
    const auto linger = m->config().linger;
    const auto drain = std::min<std::chrono::milliseconds>(
        linger, std::chrono::duration_cast<std::chrono::milliseconds>(m->config().segment_duration.to_chrono()) +
                    std::chrono::seconds(2));
    co_await ostrivel::async::sleep_for(drain);
    m->release_segments(e, generation);
    co_await ostrivel::async::sleep_for(linger - drain);
    m->remove_if_unused(e, generation);
  };
  asio::co_spawn(ex, task(self, entry), asio::detached);
  return true;
}

}  // namespace plugin_hls
