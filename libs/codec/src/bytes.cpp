/*
 * Gives each byte buffer a shared heap owner, with data_ and size_ describing what it holds; empty
 * input allocates nothing.
 */
#include "codec/bytes.hpp"

#include <cstring>

namespace ostrivel::codec {

Bytes::Bytes(std::vector<std::uint8_t> v) {
  if (v.empty()) return;
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(std::string s) {
  if (s.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(s));
  // The pointer is taken after the move, because a short string may keep its characters inside the
  // string object itself.
  data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy_from(const void* p, std::size_t n) {
  if (n == 0) return Bytes();
  // One allocation holding the control block and the bytes.
  auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::memcpy(owner.get(), p, n);
  Bytes b;
  b.data_ = owner.get();
  b.size_ = n;
  b.owner_ = std::move(owner);
  return b;
}

}  // namespace ostrivel::codec
