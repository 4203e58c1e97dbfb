#pragma once
// The bookkeeping every scripted driver behind the device seam shares: nodes by path, the
// descriptors handed out, open failures, open/close counts and errors injected per request.
// A driver adds only its own requests (and, where it has them, its mappings and readiness).
//
// `Node` carries at least `int open_errno, opens, closes` and `std::map<unsigned long, int> fail`.
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/device/io.hpp"

namespace ostrivel::sdk::testing {

template <typename Node>
class FakeDeviceIo : public DeviceIo {
 public:
  explicit FakeDeviceIo(int first_fd) : next_fd(first_fd) {}

  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::map<int, std::string> fds;
  std::vector<std::string> dir;  // what list_dir answers, for any directory
  int next_fd;

  Node& node(const std::string& path) { return nodes[path]; }

  int open(const std::string& path, int) override {
    std::lock_guard l(mu);
    auto it = nodes.find(path);
    if (it == nodes.end()) return -ENOENT;
    if (it->second.open_errno) return -it->second.open_errno;
    ++it->second.opens;
    fds[next_fd] = path;
    return next_fd++;
  }
  void close(int fd) override {
    std::lock_guard l(mu);
    if (auto it = fds.find(fd); it != fds.end()) {
      ++nodes[it->second].closes;
      fds.erase(it);
    }
  }
  void* mmap(int fd, std::size_t length, off_t offset, int* err) override {
    std::lock_guard l(mu);
    return map(nodes[fds[fd]], length, offset, err);
  }
  void munmap(void*, std::size_t) override {}
  int poll_readable(int fd) override {
    std::lock_guard l(mu);
    return readable(nodes[fds[fd]]);
  }
  bool exists(const std::string& path) override {
    std::lock_guard l(mu);
    return nodes.count(path) > 0;
  }
  std::vector<std::string> list_dir(const std::string&) override { return dir; }

  int ioctl(int fd, unsigned long req, void* arg) override {
    std::lock_guard l(mu);
    auto fit = fds.find(fd);
    if (fit == fds.end()) return -EBADF;
    auto& n = nodes[fit->second];
    if (auto f = n.fail.find(req); f != n.fail.end()) return -f->second;
    return request(n, req, arg);
  }

 protected:
  // The driver's own requests, with `mu` held: 0, or -errno (-ENOTTY for one it does not know).
  virtual int request(Node& n, unsigned long req, void* arg) = 0;
  // With `mu` held. By default a node maps nothing and is never readable.
  virtual void* map(Node&, std::size_t, off_t, int* err) {
    *err = ENODEV;
    return nullptr;
  }
  virtual int readable(Node&) { return 0; }
};

}  // namespace ostrivel::sdk::testing
