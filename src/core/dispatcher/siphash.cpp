/*
 * Computes SipHash by mixing eight-byte little-endian words into a four-word state, then a closing
 * word that carries the tail and the length, and folding the state into 64 bits after the final
 * rounds.
 */
#include "core/dispatcher/siphash.hpp"

#include <bit>

namespace ostrivel::core::dispatcher {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m, int rounds) noexcept {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Assembling the value byte by byte gives the same result on any host byte order and needs no
// alignment; n must not exceed 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  const std::size_t full = n & ~static_cast<std::size_t>(7);
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data.data() + i, 8), c_rounds);
  // For n = 10, full is 8: the top byte holds 10 and the two leftover bytes fill the lowest
  // positions. At most seven bytes are left over, so they cannot reach the length byte.
  std::uint64_t last = (static_cast<std::uint64_t>(n) & 0xff) << 56;
  last |= load_le(data.data() + full, n - full);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ostrivel::core::dispatcher
