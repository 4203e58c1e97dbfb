// Layout conversion of one 100 kB video frame: Annex-B to AVCC and back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/frame.hpp"
#include "codec/nal.hpp"

namespace {
using namespace ostrivel::codec;

constexpr std::size_t kFrameBytes = 100 * 1024;

// SPS, PPS and slices of pseudo-random bytes without start-code patterns.
NalUnitList make_units() {
  std::mt19937 rng(7);
  NalUnitList units;
  units.push_back(Bytes(std::vector<std::uint8_t>{0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78}));
  units.push_back(Bytes(std::vector<std::uint8_t>{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0}));
  const std::size_t slices = 4;
  for (std::size_t s = 0; s < slices; ++s) {
    std::vector<std::uint8_t> u(kFrameBytes / slices);
    u[0] = s == 0 ? 0x65 : 0x41;
    for (std::size_t i = 1; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(rng() % 255 + 1);
    units.push_back(Bytes(std::move(u)));
  }
  return units;
}

void BM_AnnexBToAvcc(benchmark::State& state) {
  const Bytes annexb = *AVFrame::from_nalus(0, FrameType::IDR, {}, {}, make_units(), VideoCodec::H264).to_annexb();
  for (auto _ : state) {
    // A fresh payload per iteration: split plus mux, as a frame's first reader pays it.
    const FramePayload p = FramePayload::from_annexb(annexb, VideoCodec::H264);
    benchmark::DoNotOptimize(p.to_avcc());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(annexb.size()));
}
BENCHMARK(BM_AnnexBToAvcc);

void BM_AvccToAnnexB(benchmark::State& state) {
  const Bytes avcc = AVFrame::from_nalus(0, FrameType::IDR, {}, {}, make_units(), VideoCodec::H264).data;
  for (auto _ : state) {
    const FramePayload p = FramePayload::from_avcc(avcc, VideoCodec::H264);
    benchmark::DoNotOptimize(p.to_annexb());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(avcc.size()));
}
BENCHMARK(BM_AvccToAnnexB);

// Every later reader of the same frame: one load of the filled cell.
void BM_CachedAnnexB(benchmark::State& state) {
  const auto frame = std::make_shared<const AVFrame>(
      AVFrame::from_nalus(0, FrameType::IDR, {}, {}, make_units(), VideoCodec::H264));
  frame->to_annexb();
  for (auto _ : state) benchmark::DoNotOptimize(frame->to_annexb());
}
BENCHMARK(BM_CachedAnnexB);

}  // namespace

BENCHMARK_MAIN();
