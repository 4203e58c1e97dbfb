#pragma once
// An immutable, reference-counted byte buffer. Copies and slices share the
// same allocation; the bytes never change once the buffer is built.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::codec {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage (no copy).
  explicit Bytes(std::vector<std::uint8_t> v);
  // Takes ownership of the string's storage (no copy).
  explicit Bytes(std::string s);
  static Bytes copy_from(const void* p, std::size_t n);
  static Bytes copy_from(std::span<const std::uint8_t> s) { return copy_from(s.data(), s.size()); }
  static Bytes copy_from(std::string_view s) { return copy_from(s.data(), s.size()); }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  std::string to_string() const { return std::string(view()); }

  // Bytes [from, to) of this buffer sharing its allocation; bounds are clamped.
  Bytes slice(std::size_t from, std::size_t to) const {
    if (to > size_) to = size_;
    if (from >= to) return Bytes();
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + from;
    b.size_ = to - from;
    return b;
  }
  Bytes slice_from(std::size_t from) const { return slice(from, size_); }

  // True when both refer to the same bytes of the same allocation.
  bool shares_with(const Bytes& o) const noexcept { return data_ == o.data_ && size_ == o.size_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) noexcept {
    return a.view() == std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrivel::codec
