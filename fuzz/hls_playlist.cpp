// m3u8 playlists as a remote HLS server serves them to the pull client: every line, relative
// segment URIs resolved against the playlist's own address (the first byte picks one), and the
// wait the client takes from the target duration.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hls/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const bases[] = {"http://127.0.0.1:8080/live/test/index.m3u8", "https://h/a/b/c.m3u8?x=1",
                                      "http://[::1]/x", "not a url", ""};
  const std::string base = bases[data[0] % (sizeof bases / sizeof bases[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto pl = plugin_hls::parse_playlist(text, base);
  const auto wait = plugin_hls::next_fetch_wait(pl.target_duration, std::chrono::milliseconds(2000));
  if (wait.count() < 0) __builtin_trap();
  for (const auto& s : pl.segments) {
    if (s.uri.empty()) __builtin_trap();
    (void)plugin_hls::next_fetch_wait(s.duration, std::chrono::milliseconds(0));
  }
  return 0;
}
