#pragma once
// An immutable, reference-counted byte buffer that can be sliced without copying.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(v))), off_(0), len_(owner_->size()) {}
  Bytes(std::shared_ptr<const std::vector<uint8_t>> owner, std::size_t off, std::size_t len)
      : owner_(std::move(owner)), off_(off), len_(len) {}
  static Bytes copy_of(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes copy_of(std::string_view s) {
    return Bytes(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                      reinterpret_cast<const uint8_t*>(s.data()) + s.size()));
  }

  const uint8_t* data() const { return owner_ ? owner_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  Bytes slice(std::size_t from, std::size_t to) const { return Bytes(owner_, off_ + from, to - from); }
  Bytes slice(std::size_t from) const { return slice(from, len_); }
  bool operator==(const Bytes& o) const { return len_ == o.len_ && (len_ == 0 || std::memcmp(data(), o.data(), len_) == 0); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace plugin_rtmp
