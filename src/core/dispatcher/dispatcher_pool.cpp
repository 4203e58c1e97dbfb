/*
 * Worker coroutines alternate between two jobs: taking commands from their queue, then sweeping
 * their table of streams and passing new ring frames to each StreamHandle. The pool's methods
 * reach a worker only through its bounded queue, so a Table is touched by one coroutine and needs
 * no lock. The pool's streams_ map is separate bookkeeping for lookups under streams_mu_, and the
 * workers neither read nor change it. Hashing the path sends every command for a stream to the
 * same queue, which keeps an add ahead of a later remove.
 */
#include "core/dispatcher/dispatcher_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "core/buffer/frame_notifier.hpp"
#include "core/buffer/ring_reader.hpp"
#include "core/dispatcher/siphash.hpp"
#include "core/task/task.hpp"

namespace ostrivel::core::dispatcher {

namespace {

const ostrivel::Logger log{"ostrivel::core::dispatcher"};

// Tracks are looked up once, in add_stream, so a reader left empty because the publisher lacked
// that track stays empty for the entry's life.
struct WorkerStream {
  std::optional<buffer::RingReader> video;
  core_adapter::SharedPublisherPtr publisher;
  std::shared_ptr<StreamHandle> handle;
  buffer::FrameReceiver frame_notify;
  std::optional<buffer::RingReader> audio;
};

using Table = std::map<std::string, WorkerStream>;

// End goes out before the flag clears, so whoever reads active() as false knows End was already
// offered to the queues.
void end_stream(StreamHandle& h) {
  h.send_end();
  h.set_active(false);
}

void add_stream(std::size_t index, Table& table, AddStream cmd) {
  WorkerStream ws;
  std::optional<codec::Bytes> vh, ah;
  {
    auto p = cmd.publisher->read();
    // Subscribing comes before the readers are set up, so a frame written in between still shows
    // up as a change in the sweep.
    ws.frame_notify = p->subscribe_frames();
    if (p->video_track()) ws.video.emplace(p->video_track()->ring());
    if (p->audio_track()) ws.audio.emplace(p->audio_track()->ring());
    vh = p->video_seq_header();
    ah = p->audio_seq_header();
  }
  // Without a keyframe the reader waits for one; the result is not needed.
  if (ws.video) (void)ws.video->seek_to_latest_idr();
  cmd.handle->send_sequence_headers(vh, ah);
  // The sweep retires entries whose handle is inactive, so the flag must be up before the first
  // pass. The headers precede it and therefore reach the queues ahead of this worker's frames.
  cmd.handle->set_active(true);
  ws.publisher = std::move(cmd.publisher);
  ws.handle = std::move(cmd.handle);
  // A stream the table already had is released without End.
  table.insert_or_assign(cmd.path, std::move(ws));
  log.debug("Worker {}: Added stream '{}', total={}", index, cmd.path, table.size());
}

// Applies one command; false when the worker is to end.
bool apply(std::size_t index, Table& table, WorkerCommand cmd) {
  if (auto* add = std::get_if<AddStream>(&cmd)) {
    add_stream(index, table, std::move(*add));
    return true;
  }
  if (auto* rm = std::get_if<RemoveStream>(&cmd)) {
    auto it = table.find(rm->path);
    if (it != table.end()) {
      // This extra share keeps the handle alive once erase has destroyed the table entry.
      auto handle = it->second.handle;
      table.erase(it);
      end_stream(*handle);
    }
    log.debug("Worker {}: Removed stream '{}', total={}", index, rm->path, table.size());
    return true;
  }
  log.debug("Worker {}: Shutting down", index);
  for (auto& [path, ws] : table) end_stream(*ws.handle);
  table.clear();
  return false;
}

// Both parameters are taken by value so that they live in the coroutine frame; references would
// dangle once the constructor's loop moves on. No reference to the pool is held, so a worker can
// outlive it.
boost::asio::awaitable<void> run_worker(std::size_t index, QueueReceiver<WorkerCommand> rx) {
  log.debug("DispatcherPool: Worker {} started", index);
  Table table;
  std::vector<std::string> gone;
  for (;;) {
    while (auto cmd = rx.try_recv()) {
      if (!apply(index, table, std::move(*cmd))) co_return;
    }
    if (rx.is_closed_and_empty()) co_return;
    // With no streams there is nothing to poll, so the worker suspends on the queue. An empty
    // result means the queue has closed.
    if (table.empty()) {
      auto wait = rx.recv();
      auto next = co_await std::move(wait);
      if (!next) co_return;
      if (!apply(index, table, std::move(*next))) co_return;
      continue;
    }

    bool worked = false;
    gone.clear();
    for (auto& [path, ws] : table) {
      bool disposed;
      {
        auto p = ws.publisher->read();
        disposed = p->disposed();
      }
      if (disposed || !ws.handle->active()) {
        // Erasing here would invalidate the loop's iterator, so the path is noted and removed
        // after the sweep.
        gone.push_back(path);
        continue;
      }
      if (ws.frame_notify.closed() || !ws.frame_notify.has_changed()) continue;
      (void)ws.frame_notify.borrow_and_update();
      // One change can stand for several frames, so each reader is drained. The change was marked
      // as seen first, so a frame arriving during the drain raises a new one. Waiting video leaves
      // before waiting audio, whatever the timestamps.
      if (ws.video)
        while (auto item = ws.video->read_next()) ws.handle->send_video(item->frame);
      if (ws.audio)
        while (auto item = ws.audio->read_next()) ws.handle->send_audio(item->frame);
      worked = true;
    }
    for (const auto& path : gone) {
      auto it = table.find(path);
      auto handle = it->second.handle;
      table.erase(it);
      end_stream(*handle);
    }
    if (!worked) {
      auto nap = async::sleep_for(std::chrono::microseconds(100));
      co_await std::move(nap);
    }
  }
}

}  // namespace

std::shared_ptr<DispatcherPool> DispatcherPool::create(std::size_t worker_count, boost::asio::any_io_executor ex) {
  // worker_for takes a remainder by worker_count_, so a pool with zero workers must not exist;
  // callers have to handle the null result.
  if (worker_count == 0) return nullptr;
  return std::make_shared<DispatcherPool>(Key{}, worker_count, ex);
}

std::shared_ptr<DispatcherPool> DispatcherPool::create(std::size_t worker_count) {
  return create(worker_count, task::runtime_executor());
}

DispatcherPool::DispatcherPool(Key, std::size_t worker_count, const boost::asio::any_io_executor& ex)
    : worker_count_(worker_count) {
  queues_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto [tx, rx] = bounded_queue<WorkerCommand>(kQueueCapacity);
    queues_.push_back(std::move(tx));
    auto worker = run_worker(i, std::move(rx));
    boost::asio::co_spawn(ex, std::move(worker), boost::asio::detached);
  }
  log.info("DispatcherPool: Started {} workers with queue capacity {}", worker_count, kQueueCapacity);
}

DispatcherPool::~DispatcherPool() = default;

std::uint64_t DispatcherPool::path_hash(std::string_view path) {
  // The path's bytes followed by 0xFF, hashed with zero keys.
  std::array<std::uint8_t, 256> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  // The marker byte needs room too: a 255-byte path fills the 256-byte stack buffer exactly, while
  // a 256-byte path needs 257 and goes to the heap.
  if (path.size() + 1 > small.size()) {
    large.resize(path.size() + 1);
    buf = large.data();
  }
  std::memcpy(buf, path.data(), path.size());
  buf[path.size()] = 0xff;
  return siphash13(0, 0, std::span<const std::uint8_t>(buf, path.size() + 1));
}

std::size_t DispatcherPool::worker_for(std::string_view path) const {
  return static_cast<std::size_t>(path_hash(path) % worker_count_);
}

void DispatcherPool::register_stream(const std::string& path, core_adapter::SharedPublisherPtr publisher,
                                     std::shared_ptr<StreamHandle> handle) {
  {
    std::unique_lock lk(streams_mu_);
    // Recorded before the command is sent, so stream() can find the handle before its worker has
    // activated it. A refused send leaves this entry in place.
    streams_.insert_or_assign(path, handle);
  }
  const auto index = worker_for(path);
  auto refused = queues_[index].try_send(AddStream{path, std::move(publisher), std::move(handle)});
  if (refused) {
    log.warn("DispatcherPool: Worker {} queue full, failed to register stream '{}': {}", index, path,
             to_string(*refused));
    return;
  }
  log.debug("DispatcherPool: Registered stream '{}' to worker {}", path, index);
}

// An empty result means only that the command was queued; the worker acts on it later. The entry
// in streams_ stays, so stream() still returns the handle.
std::optional<TrySendError> DispatcherPool::remove_stream(const std::string& path) {
  return queues_[worker_for(path)].try_send(RemoveStream{path});
}

std::optional<TrySendError> DispatcherPool::stop_worker(std::size_t worker) {
  if (worker >= worker_count_) return TrySendError::Closed;
  return queues_[worker].try_send(StopWorker{});
}

std::shared_ptr<StreamHandle> DispatcherPool::stream(const std::string& path) const {
  std::shared_lock lk(streams_mu_);
  auto it = streams_.find(path);
  return it == streams_.end() ? nullptr : it->second;
}

std::size_t DispatcherPool::stream_count() const {
  std::shared_lock lk(streams_mu_);
  return streams_.size();
}

}  // namespace ostrivel::core::dispatcher
