// Fan-out cost of a stream handle and the cost of assigning a path to a worker.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/dispatcher/dispatcher_pool.hpp"
#include "core/dispatcher/stream_handle.hpp"

namespace {

using namespace ostrivel::core::dispatcher;

void BM_SendVideoFanOut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  StreamHandle h("live/bench");
  std::vector<DispatchReceiver> receivers;
  SubscriberList list;
  for (std::size_t i = 0; i < n; ++i) {
    // The receivers are kept until the end of the run, so each queue has both its ends while
    // frames are sent.
    auto [tx, rx] = bounded_queue<DispatchMessage>(1024);
    QueueSubscriber s;
    s.id = i;
    s.sender = std::move(tx);
    list.push_back(std::move(s));
    receivers.push_back(std::move(rx));
  }
  h.set_subscribers(std::make_shared<const SubscriberList>(std::move(list)));
  auto frame = std::make_shared<const ostrivel::codec::AVFrame>();
  std::size_t sent = 0;
  for (auto _ : state) {
    h.send_video(frame);
    // Draining after 512 sends keeps the queues, bounded at 1024, from filling, so a send is not
    // measured against a full queue. The drain itself runs with the clock paused.
    if (++sent == 512) {
      state.PauseTiming();
      for (auto& rx : receivers)
        while (rx.try_recv()) {
        }
      sent = 0;
      state.ResumeTiming();
    }
  }
  // One send counts once per subscriber: with 256 of them an iteration is 256 items, which makes
  // the rates of the three sizes comparable.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SendVideoFanOut)->Arg(1)->Arg(16)->Arg(256);

void BM_PathToWorker(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DispatcherPool::path_hash("live/some-camera-stream-01"));
}
BENCHMARK(BM_PathToWorker);

}  // namespace

BENCHMARK_MAIN();
