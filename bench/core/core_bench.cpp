// Stream-core hot paths: ring writes and reads, and the fan-out of one stream (30 video and
// 47 audio frames per second) to many subscribers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

#include "core/buffer/ring_reader.hpp"
#include "core/core_adapter/shared_publisher.hpp"
#include "core/subscriber/subscriber.hpp"

namespace {

using namespace ostrivel;
using codec::Bytes;
using codec::Duration;
using codec::FrameType;

// Wraps six bytes of AVCC: a four-byte length of 2, then the NAL header (0x65 for a key frame,
// 0x41 otherwise) and one payload byte.
codec::FramePtr make_frame(std::uint64_t seq, bool key) {
  auto f = std::make_shared<codec::AVFrame>();
  // The length 6 must be given, because the literal starts with NUL bytes and would otherwise
  // convert to an empty string.
  const Bytes data(std::string(key ? "\x00\x00\x00\x02\x65\x01" : "\x00\x00\x00\x02\x41\x01", 6));
  f->payload = codec::FramePayload::from_avcc(data, codec::VideoCodec::H264);
  f->data = data;
  f->sequence = seq;
  f->frame_type = key ? FrameType::IDR : FrameType::P;
  return f;
}

void BM_RingWriteShared(benchmark::State& state) {
  core::buffer::RingBuffer ring(256);
  std::vector<codec::FramePtr> frames;
  // Frames are built before the timed loop, so it measures the ring write without the cost of
  // allocating them.
  for (int i = 0; i < 512; ++i) frames.push_back(make_frame(static_cast<std::uint64_t>(i), false));
  std::size_t i = 0;
  for (auto _ : state) {
    // 512 is a power of two, so the mask works as a modulo: write 512 takes frame 0 again, and its
    // sequence number with it.
    ring.write(frames[i++ & 511]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingWriteShared);

void BM_RingRead(benchmark::State& state) {
  auto ring = std::make_shared<core::buffer::RingBuffer>(1024);
  // 1000 frames fit in the 1024 slots, so none is overwritten before the reader gets to it. The
  // first is the key frame.
  for (std::uint64_t i = 0; i < 1000; ++i) ring->write(make_frame(i, i == 0));
  core::buffer::RingReader reader(ring);
  reader.position_at({0, 0, {}});
  for (auto _ : state) {
    auto item = reader.read_next();
    // An iteration that finds nothing puts the reader back at its start, so the loop can run for
    // longer than the ring's content.
    if (!item) {
      reader.position_at({0, 0, {}});
      continue;
    }
    benchmark::DoNotOptimize(item->frame.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingRead);

// The whole publish path of one frame through the plugin interface (lock, number, normalise,
// build the frame record, store, notify).
void BM_PublisherHandleWriteVideo(benchmark::State& state) {
  core::publisher_tracks::PublishOptions o;
  auto sp = std::make_shared<core::core_adapter::SharedPublisher>("bench/w", o);
  sdk::SharedPublisherHandle h = sp;
  h->write()->add_video_track();
  // The length prefix 0x10 is 16: the header byte 0x41 plus 15 bytes of filler, 20 bytes in all.
  const Bytes data(std::string("\x00\x00\x00\x10\x41", 5) + std::string(15, 'v'));
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto t = Duration::from_millis(i++ * 33);
    auto r = h->read()->write_video(FrameType::P, t, t, data);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublisherHandleWriteVideo);

// One publisher with its subscribers and the payloads every write reuses. The counters v and a
// hold the frames written so far; time stamps and key frames are derived from them.
struct Stream {
  std::shared_ptr<core::core_adapter::SharedPublisher> sp;
  std::vector<std::unique_ptr<core::subscriber::Subscriber>> subs;
  Bytes video_idr{std::string("\x00\x00\x00\x10\x65", 5) + std::string(15, 'v')};
  Bytes video_p{std::string("\x00\x00\x00\x10\x41", 5) + std::string(15, 'v')};
  Bytes audio{std::string(300, 'a')};
  std::uint64_t v = 0, a = 0;

  explicit Stream(int subscribers) {
    core::publisher_tracks::PublishOptions o;
    sp = std::make_shared<core::core_adapter::SharedPublisher>("bench/live", o);
    sp->write()->add_video_track();
    sp->write()->add_audio_track();
    // With v at 0 this writes a key frame, so the stream already holds one when the subscribers
    // join.
    write_video();
    for (int i = 0; i < subscribers; ++i) {
      auto s = std::make_unique<core::subscriber::Subscriber>(core::subscriber::service_subscribe_options());
      (void)s->subscribe(*sp->read());
      subs.push_back(std::move(s));
    }
  }
  void write_video() {
    // Derived from the count, so rounding does not add up: frame 1 is at 33 ms, frame 2 at 66 and
    // frame 30 at exactly 1000, where adding 33 each time would give 990.
    const auto t = Duration::from_millis(v * 1000 / 30);
    const bool key = v % 60 == 0;
    (void)sp->read()->write_video(key ? FrameType::IDR : FrameType::P, t, t, key ? video_idr : video_p);
    ++v;
  }
  void write_audio() {
    (void)sp->read()->write_audio(Duration::from_millis(a * 1000 / 47), audio);
    ++a;
  }
  // One second of media in publishing order: 30 video and 47 audio frames interleaved.
  template <typename F>
  void one_second(F&& after_each) {
    int vi = 0, ai = 0;
    while (vi < 30 || ai < 47) {
      // Compares vi/30 with ai/47 without dividing; video wins a tie. The order starts video,
      // audio, audio, video: after one video frame 47 <= 30 fails, and after two audio frames 47
      // <= 60 holds. The outer tests let one kind run on once the other has reached its count.
      if (ai >= 47 || (vi < 30 && vi * 47 <= ai * 30)) {
        write_video();
        ++vi;
      } else {
        write_audio();
        ++ai;
      }
      // Runs after each single frame, 77 times per call, so subscribers are served frame by frame
      // and not in batches.
      after_each();
    }
  }
};

// Subscribers poll after every frame: the cost of handing one frame to one subscriber.
void BM_FanOutPoll(benchmark::State& state) {
  Stream st(static_cast<int>(state.range(0)));
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    st.one_second([&] {
      for (auto& s : st.subs) {
        for (;;) {
          auto v = s->read_video();
          auto a = s->read_audio();
          // A failed read counts as no frame. The loop ends only when neither kind has one, so a
          // pass may deliver two frames.
          const bool got = (v.ok() && *v) || a;
          if (!got) break;
          delivered += (v.ok() && *v ? 1 : 0) + (a ? 1 : 0);
        }
      }
    });
  }
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  // kIsRate divides by the run time and kInvert turns the result over, giving time per delivered
  // frame: 2,000,000 frames in 0.1 s are 50 ns each.
  state.counters["ns/delivered"] = benchmark::Counter(static_cast<double>(delivered),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOutPoll)->Arg(1000)->Unit(benchmark::kMillisecond);

// Subscribers are coroutines that sleep on the frame notification, as player sessions do.
void BM_FanOutWake(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stream st(n);
  // The publisher and the coroutines share this one thread, so stop and delivered need no lock.
  // Declared after st, the context is destroyed first, while the subscribers that the coroutines
  // point to still exist.
  boost::asio::io_context io(1);
  std::uint64_t delivered = 0;
  bool stop = false;
  for (auto& sp : st.subs) {
    auto* s = sp.get();
    boost::asio::co_spawn(
        io,
        [s, &delivered, &stop]() -> boost::asio::awaitable<void> {
          while (!stop) {
            for (;;) {
              auto v = s->read_video();
              auto a = s->read_audio();
              const bool gv = v.ok() && *v;
              if (!gv && !a) break;
              delivered += (gv ? 1 : 0) + (a ? 1 : 0);
            }
            auto w = s->wait_for_data();
            auto r = co_await std::move(w);
            if (!r) co_return;
          }
        },
        boost::asio::detached);
  }
  // Starts the coroutines before the timed loop, so that they have read what is there and sleep
  // when the first frame comes.
  io.poll();
  for (auto _ : state) {
    st.one_second([&] { io.poll(); });
  }
  // The flag goes up before the subscribers are stopped and the last frame is written, so a
  // coroutine woken by either leaves its loop in the final poll.
  stop = true;
  for (auto& s : st.subs) s->stop();
  st.write_audio();
  io.poll();
  state.counters["ns/delivered"] = benchmark::Counter(static_cast<double>(delivered),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOutWake)->Arg(1000)->Unit(benchmark::kMillisecond);

// Memory of one stream and one subscriber (fixed parts; frames themselves are shared).
void BM_Footprint(benchmark::State& state) {
  // Nothing is timed here; the library only needs its loop run once. The counters are sums of
  // object sizes, so heap memory behind the members is not in them.
  for (auto _ : state) {
  }
  constexpr double kSlot = sizeof(core::buffer::AtomicSharedPtr<const codec::AVFrame>) + 8 + 8 + 8;  // frame, version, sequence, filled
  state.counters["stream_bytes"] =
      static_cast<double>(sizeof(core::core_adapter::SharedPublisher) + sizeof(core::publisher_tracks::VideoTrack) +
                          sizeof(core::publisher_tracks::AudioTrack) + 2 * sizeof(core::buffer::RingBuffer)) +
      (256 + 64) * kSlot;
  state.counters["subscriber_bytes"] =
      static_cast<double>(sizeof(core::subscriber::Subscriber) + sizeof(core::publisher_tracks::SubscriberEntry) + 32);
}
BENCHMARK(BM_Footprint)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
