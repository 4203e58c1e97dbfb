/*
 * Performs device I/O through Linux system calls behind the DeviceIo interface. Failed open, ioctl
 * and poll calls come back as negative errno values, and mmap hands its errno out through a
 * pointer. Paths pass through full() first, which can move absolute ones under a root directory.
 */
#include "sdk/device/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ostrivel::sdk {
namespace {

class SystemIo final : public DeviceIo {
 public:
  explicit SystemIo(std::string root) : root_(std::move(root)) {}

  int open(const std::string& path, int flags) override {
    const int fd = ::open(full(path).c_str(), flags, 0);
    return fd < 0 ? -errno : fd;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt the call, so EINTR repeats it. A positive result of the request is
    // reduced to 0.
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* mmap(int fd, std::size_t length, off_t offset, int* err) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (p == MAP_FAILED) {
      *err = errno;
      return nullptr;
    }
    return p;
  }
  void munmap(void* addr, std::size_t length) override { ::munmap(addr, length); }
  int poll_readable(int fd) override {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if (r == 0) return 0;
    // Tested before POLLIN, so a descriptor that is both readable and in error reports -EIO.
    if (p.revents & (POLLERR | POLLNVAL)) return -EIO;
    return (p.revents & POLLIN) ? 1 : 0;
  }
  int wait_handle(int fd) override { return fd; }
  bool exists(const std::string& path) override {
    struct stat st {};
    return ::stat(full(path).c_str(), &st) == 0;
  }
  std::vector<std::string> list_dir(const std::string& path) override {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(full(path), ec)) out.push_back(e.path().filename());
    return out;
  }

 private:
  std::string full(const std::string& path) const {
    // With root "/tmp/r", "/dev/x" becomes "/tmp/r/dev/x", while "dev/x" stays as it is.
    if (root_.empty() || path.empty() || path.front() != '/') return path;
    return root_ + path;
  }
  std::string root_;
};

}  // namespace

std::shared_ptr<DeviceIo> system_device_io(std::string root) { return std::make_shared<SystemIo>(std::move(root)); }

}  // namespace ostrivel::sdk
