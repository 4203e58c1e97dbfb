#pragma once
// Every kernel call of the local device plugins goes through this seam: the real one talks to the
// host's nodes below a /dev root (injectable), tests put scripted drivers behind it.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ostrivel::sdk {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // A descriptor, or -errno.
  virtual int open(const std::string& path, int flags) = 0;
  virtual void close(int fd) = 0;
  // 0, or -errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // The mapping, or nullptr with *err set to the errno.
  virtual void* mmap(int fd, std::size_t length, off_t offset, int* err) = 0;
  virtual void munmap(void* addr, std::size_t length) = 0;
  // 1 when the descriptor is readable, 0 when not (never waits), -errno on failure.
  virtual int poll_readable(int fd) = 0;
  // A descriptor that turns readable with `fd`, for the caller to dup and wait on in the runtime,
  // or -1 when there is none and readiness has to be polled.
  virtual int wait_handle(int fd) {
    (void)fd;
    return -1;
  }
  virtual bool exists(const std::string& path) = 0;
  virtual std::vector<std::string> list_dir(const std::string& path) = 0;
};

// The host's kernel; every absolute path is taken below `root` ("" is the real /).
std::shared_ptr<DeviceIo> system_device_io(std::string root = {});

}  // namespace ostrivel::sdk
