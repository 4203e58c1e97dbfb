// An FLV byte stream as an HTTP-FLV source or a pushed file delivers it: the file header, then
// tags with their previous-tag sizes, fed in pieces of varying size; every tag is then published
// as the pull client does (codec headers, configuration records, frames).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flv/reader.hpp"
#include "tests/fake_publisher.hpp"

using namespace plugin_flv;
using namespace ostrivel::codec::flv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 251;
  ++data;
  --size;
  auto made = testing::make_fake();
  auto& fake = made.first;
  auto& publisher = made.second;
  FlvPublishState state;
  FlvTagReader reader;
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min(step, size - off);
    auto r = reader.push(std::string_view(reinterpret_cast<const char*>(data + off), n), [&](FlvTag&& tag) {
      publish_flv_tag(publisher, tag, state);
      if (fake->fake.frames.size() > 256) fake->fake.frames.clear();
    });
    if (!r) return 0;
    off += n;
  }
  return 0;
}
