#pragma once
// A region of an open file sent as a response body, so that large files go out from disk in
// pieces instead of being read into memory first.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrivel::sdk::http {

class FileBody {
 public:
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // Opens a regular file for reading; the error text is the system's. Opening a directory fails.
  static Result<std::shared_ptr<FileBody>, std::string> open(const std::string& path);

  // A sealed in-memory file holding a copy of `data`: built once, its pages can be sent to any
  // number of clients by the kernel without a copy per client, and nothing can change them.
  // `name` only labels the file for tools that list descriptors.
  static Result<std::shared_ptr<FileBody>, std::string> from_memory(std::string_view data, const char* name);

  // The open descriptor, for the writer's sendfile; owned by this object.
  int fd() const { return fd_; }
  std::uint64_t file_size() const { return size_; }
  // The region that is sent; defaults to the whole file. Clamped to the file.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  void set_range(std::uint64_t offset, std::uint64_t length);

  // Reads up to `max` bytes at `pos` (relative to the region's start); 0 at the region's end,
  // -1 on a read error.
  long read_at(std::uint64_t pos, char* out, std::size_t max) const;

 private:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size), length_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace ostrivel::sdk::http
