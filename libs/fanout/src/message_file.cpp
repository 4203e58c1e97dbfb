#include "fanout/message_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ostrivel::fanout {

std::shared_ptr<MessageFile> MessageFile::make(std::size_t capacity, const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<MessageFile>(new MessageFile(fd, capacity));
}

MessageFile::~MessageFile() { ::close(fd_); }

bool MessageFile::append(std::span<const iovec> iov, std::size_t total, uint64_t& offset) {
  if (broken_ || total > capacity_ - std::min<uint64_t>(size_, capacity_)) return false;
  uint64_t at = size_;
  std::size_t i = 0;
  std::size_t skip = 0;  // bytes of iov[i] already written
  while (i < iov.size()) {
    // A short write leaves the rest of the piece for the next call.
    iovec first = iov[i];
    first.iov_base = static_cast<uint8_t*>(first.iov_base) + skip;
    first.iov_len -= skip;
    std::array<iovec, 64> part;
    std::size_t n = 0;
    part[n++] = first;
    for (std::size_t k = i + 1; k < iov.size() && n < part.size(); ++k) part[n++] = iov[k];
    const ssize_t w = ::pwritev(fd_, part.data(), static_cast<int>(n), static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      broken_ = true;  // what was written of it is never pointed at
      return false;
    }
    at += static_cast<uint64_t>(w);
    auto left = static_cast<std::size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len - skip) {
      left -= iov[i].iov_len - skip;
      skip = 0;
      ++i;
    }
    skip += left;
  }
  offset = size_;
  size_ = at;
  return true;
}

std::shared_ptr<MessageFile> MessageFileWriter::append(std::span<const iovec> iov, std::size_t total,
                                                       uint64_t& offset) {
  if (capacity_ == 0) return nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!file_) {
      file_ = MessageFile::make(std::max(capacity_, total), name_);
      if (!file_) {
        capacity_ = 0;  // no memory files here: everything stays in memory
        return nullptr;
      }
    }
    if (file_->append(iov, total, offset)) return file_;
    file_.reset();  // full (or failed): the next one starts a new file
  }
  return nullptr;
}

}  // namespace ostrivel::fanout
