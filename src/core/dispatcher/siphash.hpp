#pragma once
// SipHash with a configurable number of compression and finalisation rounds. The stream
// dispatcher assigns streams to workers with SipHash-1-3 under two zero keys.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrivel::core::dispatcher {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) noexcept;

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  return siphash(1, 3, k0, k1, data);
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  return siphash(2, 4, k0, k1, data);
}

}  // namespace ostrivel::core::dispatcher
