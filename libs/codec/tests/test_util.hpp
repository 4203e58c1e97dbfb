/*
 * Turns hex text and bit fields into byte buffers for the codec tests. The hex helpers serve the
 * literal tables, while BitWriter assembles parameter sets, with calls that chain because the
 * writing methods return the writer itself.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/bytes.hpp"

namespace ostrivel::codec::test {

inline Bytes B(std::initializer_list<std::uint8_t> v) { return Bytes(std::vector<std::uint8_t>(v)); }

// Pairs up hex digits and skips other characters, so spaces may stand anywhere. A single digit
// left at the end is dropped.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes H(const std::string& hex) { return Bytes(from_hex(hex)); }

}  // namespace ostrivel::codec::test

namespace ostrivel::codec::test {

// Writes bit fields most significant bit first (for synthetic parameter sets).
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t> prefix = {}) : out_(std::move(prefix)) {}
  // Fields wider than 64 bits are zero above bit 63.
  BitWriter& bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(i < 64 ? (v >> i) & 1 : 0);
    return *this;
  }
  BitWriter& bit(unsigned b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
    return *this;
  }
  BitWriter& ue(std::uint32_t v) {
    // Exp-Golomb code of v: for v = 4, x is 5 (binary 101), len is 2, and 00 101 is written. With
    // 64 bits v + 1 cannot wrap to 0.
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    return bits(x, len + 1);
  }
  // Maps signed values to unsigned codes: 5 becomes 9, -8 becomes 16, and 0 stays 0.
  BitWriter& se(std::int32_t v) { return ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
  // Ends with a stop bit and zero padding.
  std::vector<std::uint8_t> finish() {
    bit(1);
    return out_;
  }
  std::vector<std::uint8_t> raw() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  // Counts the bits behind the prefix, so the first bit opens a new byte and leaves the prefix
  // alone.
  std::size_t n_ = 0;
};

}  // namespace ostrivel::codec::test
