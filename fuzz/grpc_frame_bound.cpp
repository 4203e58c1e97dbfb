// What a gRPC client sends, cut into the reads the relay would see: the frame bound must never
// pass a byte after its refusal, never let a header block past its bound reach the server, and
// judge the same bytes the same whatever the cuts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <algorithm>

#include "grpc/server/frame_bound.hpp"

namespace g = ostrivel::grpc;

namespace {

// The HTTP/2 frames of what passed, re-read: every header block the server would see stays
// within the bound. Only the whole frames of the passed bytes are judged.
bool passed_blocks_within(std::span<const std::uint8_t> passed, std::size_t bound) {
  constexpr std::size_t kPreface = 24;
  if (passed.size() <= kPreface) return true;
  std::size_t at = kPreface, block = 0;
  bool open = false;
  while (at + 9 <= passed.size()) {
    const std::size_t len = (std::size_t{passed[at]} << 16) | (std::size_t{passed[at + 1]} << 8) | passed[at + 2];
    const std::uint8_t type = passed[at + 3], flags = passed[at + 4];
    if (type == 1) {
      open = !(flags & 4);
      block = len;
    } else if (type == 9 && open) {
      block += len;
      if (flags & 4) open = false;
    }
    if ((type == 1 || type == 9) && block > bound) return false;
    at += 9 + len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: the size of the reads (1 to 256 bytes).
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  // Most inputs would fail at the preface: it is always given first.
  static const std::uint8_t kPreface[] = {'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0',
                                          '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
  const auto t = g::FrameBound::Clock::time_point{};
  g::FrameLimits limits;
  g::FrameBound cut(limits, t), whole(limits, t);
  cut.feed(kPreface, t);
  whole.feed(kPreface, t);

  std::size_t passed = 0;
  g::FrameBound::Outcome outcome = g::FrameBound::Outcome::pass;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const auto piece = bytes.subspan(at, std::min(step, bytes.size() - at));
    const auto v = cut.feed(piece, t);
    if (v.pass > piece.size()) __builtin_trap();
    if (outcome != g::FrameBound::Outcome::pass && v.pass != 0) __builtin_trap();  // nothing after a refusal
    passed += v.pass;
    if (v.outcome != g::FrameBound::Outcome::pass) outcome = v.outcome;
  }
  const auto w = whole.feed(bytes, t);
  // The cuts change nothing of the verdict (one instant, so the rates see the same frames).
  if (w.outcome != outcome) __builtin_trap();
  if (outcome == g::FrameBound::Outcome::pass && passed != bytes.size()) __builtin_trap();
  // What went on holds no header block past the bound.
  static thread_local std::vector<std::uint8_t> seen;
  seen.assign(kPreface, kPreface + sizeof kPreface);
  seen.insert(seen.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(w.pass));
  if (!passed_blocks_within(seen, limits.max_header_block)) __builtin_trap();
  (void)g::FrameBound::describe(outcome);
  (void)g::FrameBound::goaway_code(outcome);
  return 0;
}
