#pragma once
// A file written through one large buffer: tags and index entries collect in memory and reach the
// file in few system calls.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace plugin_flv {

// Writes bytes to a descriptor as ::write does (the count written, or -1 with errno set).
using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

class BufferedFile {
 public:
  explicit BufferedFile(std::size_t capacity = 256 * 1024, WriteFn write_fn = {})
      : capacity_(capacity), write_fn_(std::move(write_fn)) {}
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Flushes what is buffered (errors ignored) and closes.
  ~BufferedFile();

  // Creates or truncates the file (mode 0666 before the umask).
  std::error_code open(const std::string& path);
  // Creates the file only when it does not exist yet (EEXIST otherwise): nothing is truncated.
  std::error_code open_new(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Buffers the bytes; a full buffer is written out first, and a piece larger than the buffer
  // goes out directly.
  std::error_code write(std::string_view bytes);
  std::error_code flush();
  std::error_code close();
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::error_code write_out(std::string_view bytes);
  int fd_ = -1;
  std::size_t capacity_;
  WriteFn write_fn_;
  std::string buf_;
};

}  // namespace plugin_flv
