#pragma once
// A fixed set of worker coroutines that carry frames from publishers' track rings into the
// streams' StreamHandles. Each registered stream belongs to one worker, picked by a hash of
// its path (SipHash-1-3 with zero keys over the path bytes and a final 0xFF byte); the worker
// polls all its streams and forwards every new frame as a shared reference.
//
// The pool is optional: the stream manager makes one only with a worker count above zero.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core_adapter/shared_publisher.hpp"
#include "core/dispatcher/bounded_queue.hpp"
#include "core/dispatcher/stream_handle.hpp"

namespace ostrivel::core::dispatcher {

struct AddStream {
  std::string path;
  core_adapter::SharedPublisherPtr publisher;
  std::shared_ptr<StreamHandle> handle;
};
struct RemoveStream {
  std::string path;
};
struct StopWorker {};
using WorkerCommand = std::variant<AddStream, RemoveStream, StopWorker>;

class DispatcherPool {
  struct Key {};

 public:
  static constexpr std::size_t kQueueCapacity = 1024;

  // Starts `worker_count` workers on `ex` (the task runtime without one); no pool for 0.
  static std::shared_ptr<DispatcherPool> create(std::size_t worker_count, boost::asio::any_io_executor ex);
  static std::shared_ptr<DispatcherPool> create(std::size_t worker_count);
  DispatcherPool(Key, std::size_t worker_count, const boost::asio::any_io_executor& ex);
  // Releasing the pool closes the worker queues; the workers end without sending End.
  ~DispatcherPool();
  DispatcherPool(const DispatcherPool&) = delete;
  DispatcherPool& operator=(const DispatcherPool&) = delete;

  // Records the stream and hands it to its worker without waiting. A full or closed worker
  // queue is logged and the stream stays unserved.
  void register_stream(const std::string& path, core_adapter::SharedPublisherPtr publisher,
                       std::shared_ptr<StreamHandle> handle);
  // The rest of the worker protocol, for an owner that needs it.
  std::optional<TrySendError> remove_stream(const std::string& path);
  std::optional<TrySendError> stop_worker(std::size_t worker);

  std::size_t worker_count() const noexcept { return worker_count_; }
  std::size_t worker_for(std::string_view path) const;
  static std::uint64_t path_hash(std::string_view path);
  std::shared_ptr<StreamHandle> stream(const std::string& path) const;
  std::size_t stream_count() const;

 private:
  std::vector<QueueSender<WorkerCommand>> queues_;
  std::size_t worker_count_;
  mutable std::shared_mutex streams_mu_;
  std::map<std::string, std::shared_ptr<StreamHandle>> streams_;
};

}  // namespace ostrivel::core::dispatcher
