// Decoding AMF0 objects with many properties: the cost per property must stay flat as objects
// grow (a peer controls how many it sends, up to the decoder's bound).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rtmp/amf.hpp"

using namespace plugin_rtmp;

namespace {

std::vector<uint8_t> object_with(std::size_t keys) {
  std::vector<uint8_t> out = {0x03};
  for (std::size_t i = 0; i < keys; ++i) {
    const std::string name = "AA" + std::to_string(i);
    out.push_back(static_cast<uint8_t>(name.size() >> 8));
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0x05);
  }
  out.insert(out.end(), {0, 0, 9});
  return out;
}

void BM_DecodeObject(benchmark::State& state) {
  const auto bytes = object_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    AmfCursor c{bytes, 0};
    auto v = amf_decode(c);
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeObject)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

}  // namespace

BENCHMARK_MAIN();
