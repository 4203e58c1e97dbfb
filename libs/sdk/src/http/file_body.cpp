/*
 * Serves bytes from a descriptor that a FileBody owns and closes, whether it came from a regular
 * file or from a sealed in-memory file. set_range() narrows the window that read_at() then reads
 * from.
 */
#include "sdk/http/file_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrivel::sdk::http {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FileBody>, std::string> FileBody::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err{e};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{std::string(S_ISDIR(st.st_mode) ? "Is a directory (os error 21)" : "not a regular file")};
  }
  return std::shared_ptr<FileBody>(new FileBody(fd, static_cast<std::uint64_t>(st.st_size)));
}

Result<std::shared_ptr<FileBody>, std::string> FileBody::from_memory(std::string_view data, const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  auto fail = [fd] {
    // The message is taken before close(), which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err{e};
  };
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on from done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  // Sealing has to follow the writes, since F_SEAL_WRITE refuses further ones. It fixes content
  // and size, so size_ stays true.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return fail();
  return std::shared_ptr<FileBody>(new FileBody(fd, data.size()));
}

void FileBody::set_range(std::uint64_t offset, std::uint64_t length) {
  // With size 100, a range of offset 90 and length 50 becomes 90 and 10; offset 200 becomes 100
  // with length 0.
  offset_ = std::min(offset, size_);
  length_ = std::min(length, size_ - offset_);
}

// pos counts from the start of the range, not of the file. Returns 0 at the range's end and -1
// with errno set on failure; pread leaves the shared file position alone.
long FileBody::read_at(std::uint64_t pos, char* out, std::size_t max) const {
  if (pos >= length_) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, length_ - pos));
  for (;;) {
    ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(offset_ + pos));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace ostrivel::sdk::http
