/*
 * Collects written bytes in memory and passes them to a file descriptor in larger pieces. Opening
 * closes any earlier file first, and closing flushes before the descriptor is released. On a
 * closed file, writing and flushing fail, but closing succeeds.
 */
#include "flv/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plugin_flv {

BufferedFile::~BufferedFile() { (void)close(); }

std::error_code BufferedFile::open(const std::string& path) {
  (void)close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return {errno, std::generic_category()};
  buf_.clear();
  buf_.reserve(capacity_);
  return {};
}

std::error_code BufferedFile::open_new(const std::string& path) {
  (void)close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) return {errno, std::generic_category()};
  buf_.clear();
  buf_.reserve(capacity_);
  return {};
}

std::error_code BufferedFile::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_fn_ ? write_fn_(fd_, bytes.data(), bytes.size()) : ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // No progress without an error would otherwise repeat this loop forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code BufferedFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // With capacity 100 and 80 bytes buffered, a 30-byte piece flushes the 80 and is then buffered;
  // a 100-byte piece goes straight out after them, which keeps the order.
  if (buf_.size() + bytes.size() > capacity_) {
    if (auto ec = flush()) return ec;
    if (bytes.size() >= capacity_) return write_out(bytes);
  }
  buf_.append(bytes);
  return {};
}

std::error_code BufferedFile::flush() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (buf_.empty()) return {};
  auto ec = write_out(buf_);
  // Cleared after a failure too, so a later flush cannot repeat bytes that already reached the
  // file.
  buf_.clear();
  return ec;
}

std::error_code BufferedFile::close() {
  if (fd_ < 0) return {};
  std::error_code ec = flush();
  if (::close(fd_) != 0 && !ec) ec = {errno, std::generic_category()};
  fd_ = -1;
  return ec;
}

}  // namespace plugin_flv
