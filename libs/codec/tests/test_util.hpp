#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/bytes.hpp"

namespace ostrivel::codec::test {

inline Bytes B(std::initializer_list<std::uint8_t> v) { return Bytes(std::vector<std::uint8_t>(v)); }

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
