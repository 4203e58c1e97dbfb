#pragma once
// An immutable byte buffer that copies share without copying the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrivel::sdk {

class Bytes {
 public:
  // Empty buffer; refers to no allocation.
  Bytes() = default;
  explicit Bytes(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  static Bytes copy_from(std::string_view v) { return Bytes(std::string(v)); }
  static Bytes copy_from(const void* p, std::size_t n) {
    return Bytes(std::string(static_cast<const char*>(p), n));
  }

  const char* data() const noexcept { return data_ ? data_->data() : ""; }
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(data()); }
  std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::string to_string() const { return std::string(view()); }
  // True when both buffers refer to the same allocation (or are both empty).
  bool shares_with(const Bytes& o) const noexcept { return data_ == o.data_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace ostrivel::sdk
