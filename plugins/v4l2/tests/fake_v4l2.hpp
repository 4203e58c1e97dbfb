/*
 * Lets tests run the capture code without a camera by answering its ioctl requests from a FakeNode
 * that the test fills in. REQBUFS creates the buffer memory, QUERYBUF and map lead to it through
 * an offset, and QBUF and DQBUF move indexes through a queue. A frame is delivered when the node
 * streams and has both a scripted buffer and a queued index. The nodes are shared between the test
 * and the capture, so the public methods touch them under mu.
 */
#pragma once
// A scripted V4L2 driver behind the device seam: format lists, the answer to S_FMT, the number
// of buffers REQBUFS grants, a queue of filled buffers (index, bytes, bytesused, flags) and
// injected errors per request. Each node's wait handle is an eventfd that is readable exactly
// while a filled buffer waits, as the driver's descriptor is.
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/testing/fake_device_io.hpp"

namespace plugin_v4l2::testing {

// One entry of the format list. With stepwise set, sizes is ignored and the size request answers
// with a range type instead.
struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::string description;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // discrete
  bool stepwise = false;
  std::vector<std::uint32_t> fps;  // 1/fps intervals of the first size
};

// One scripted delivery. Setting index or bytesused makes the driver report something other than
// the truth, which exercises the index check and the copy limit in dequeue_frame.
struct FakeBuffer {
  std::optional<std::uint32_t> index;  // default: the oldest queued buffer
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> bytesused;  // default: bytes.size()
  std::uint32_t flags = 0;
};

// The script and the recorded state of one device path. The first group is set by the test; the
// counters and queues below change as requests come in.
struct FakeNode {
  int open_errno = 0;
  std::vector<FakeFormat> formats;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sfmt_size;  // what S_FMT answers
  std::optional<std::uint32_t> sfmt_fourcc;
  // Answered whatever number was asked for. A grant of 1 makes start_streaming fail for lack of
  // buffers.
  std::uint32_t grant = 4;
  std::uint32_t buffer_length = 1 << 20;
  std::map<unsigned long, int> fail;  // request -> errno
  std::deque<FakeBuffer> pending;     // delivered in order once streaming
  // Filled by the driver:
  std::vector<std::vector<std::uint8_t>> memory;
  std::deque<std::uint32_t> queued;
  std::uint32_t requested = 0;
  bool streaming = false;
  int qbufs = 0, dqbufs = 0, closes = 0, opens = 0, polls = 0;
  std::uint32_t last_fps = 0;
  bool waitable = true;  // false: no wait handle, readiness is polled
  // Stays -1 until wait_handle first asks for it, and is closed by the destructor of FakeV4l2.
  int event_fd = -1;
};

class FakeV4l2 final : public ostrivel::sdk::testing::FakeDeviceIo<FakeNode> {
 public:
  FakeV4l2() : FakeDeviceIo(100) {}
  ~FakeV4l2() override {
    for (auto& [path, n] : nodes)
      if (n.event_fd >= 0) ::close(n.event_fd);
  }

  // Thread-safe queueing of a buffer for a node.
  void push(const std::string& path, FakeBuffer b) {
    // Naming a path that has no node yet creates one. Buffers may be pushed before streaming
    // starts; they wait in pending until then.
    std::lock_guard l(mu);
    auto& n = nodes[path];
    n.pending.push_back(std::move(b));
    signal(n);
  }

  // Thread-safe read of one of a node's counters while a capture runs.
  int count(const std::string& path, int FakeNode::*field) {
    // Takes a pointer to member, as in count(path, &FakeNode::qbufs), so one locked getter serves
    // the int counters.
    std::lock_guard l(mu);
    return nodes[path].*field;
  }

  int ioctl(int fd, unsigned long req, void* arg) override {
    const int r = FakeDeviceIo::ioctl(fd, req, arg);
    std::lock_guard l(mu);
    // Any request may change readiness, such as STREAMON, QBUF or taking the last buffer, so the
    // eventfd is brought up to date after each one.
    if (auto it = fds.find(fd); it != fds.end()) signal(nodes[it->second]);
    return r;
  }

  int poll_readable(int fd) override {
    {
      std::lock_guard l(mu);
      // Counted here so that a test can tell polling from waiting on the handle.
      if (auto it = fds.find(fd); it != fds.end()) ++nodes[it->second].polls;
    }
    return FakeDeviceIo::poll_readable(fd);
  }

  int wait_handle(int fd) override {
    std::lock_guard l(mu);
    auto it = fds.find(fd);
    if (it == fds.end()) return -1;
    auto& n = nodes[it->second];
    if (!n.waitable) return -1;
    if (n.event_fd < 0) n.event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Buffers pushed before the handle existed were not signalled, because signal returns early
    // without one. This call makes up for that.
    signal(n);
    return n.event_fd;
  }

 protected:
  void* map(FakeNode& n, std::size_t length, off_t offset, int* err) override {
    // Reverses the offset handed out by QUERYBUF: with buffers of 1,048,576 bytes, offset
    // 2,097,152 is buffer 2. The pointer stays valid until the next REQBUFS replaces the memory.
    const auto i = static_cast<std::size_t>(offset) / n.buffer_length;
    if (i >= n.memory.size() || length != n.buffer_length) {
      *err = EINVAL;
      return nullptr;
    }
    return n.memory[i].data();
  }
  // The same three conditions under which DQBUF delivers and does not answer EAGAIN, so a ready
  // node always has something to take.
  int readable(FakeNode& n) override { return n.streaming && !n.pending.empty() && !n.queued.empty() ? 1 : 0; }
  // With `mu` held: the node's eventfd follows its readiness.
  void signal(FakeNode& n) {
    if (n.event_fd < 0) return;
    // Reading resets the counter to zero, which clears an earlier signal once the last buffer is
    // gone. The descriptor is non-blocking, so reading an empty counter returns at once.
    eventfd_t v = 0;
    (void)::eventfd_read(n.event_fd, &v);
    if (readable(n)) (void)::eventfd_write(n.event_fd, 1);
  }

  int request(FakeNode& n, unsigned long req, void* arg) override {
    switch (req) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::strcpy(reinterpret_cast<char*>(c->driver), "fakecam");
        std::strcpy(reinterpret_cast<char*>(c->card), "Fake Camera");
        std::strcpy(reinterpret_cast<char*>(c->bus_info), "platform:fake");
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->index >= n.formats.size()) return -EINVAL;
        d->pixelformat = n.formats[d->index].fourcc;
        // Copies at most 31 characters, so the last byte of the 32-byte field keeps the zero the
        // caller set.
        std::strncpy(reinterpret_cast<char*>(d->description), n.formats[d->index].description.c_str(), 31);
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        for (auto& f : n.formats) {
          if (f.fourcc != s->pixel_format) continue;
          if (f.stepwise) {
            // A range is one entry, so index 1 already ends the list. query_info then finds no
            // size for this format.
            if (s->index > 0) return -EINVAL;
            s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            return 0;
          }
          if (s->index >= f.sizes.size()) return -EINVAL;
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete.width = f.sizes[s->index].first;
          s->discrete.height = f.sizes[s->index].second;
          return 0;
        }
        return -EINVAL;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        for (auto& f : n.formats) {
          // Matches on the format code alone; the same rates are given for whatever size is asked.
          if (f.fourcc != iv->pixel_format) continue;
          if (iv->index >= f.fps.size()) return -EINVAL;
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv->discrete.numerator = 1;
          iv->discrete.denominator = f.fps[iv->index];
          return 0;
        }
        return -EINVAL;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // Without overrides the request is echoed unchanged, meaning the driver accepts it.
        // sfmt_size leads to the warning path in set_format and sfmt_fourcc to its
        // unsupported-format error.
        if (n.sfmt_size) {
          f->fmt.pix.width = n.sfmt_size->first;
          f->fmt.pix.height = n.sfmt_size->second;
        }
        if (n.sfmt_fourcc) f->fmt.pix.pixelformat = *n.sfmt_fourcc;
        return 0;
      }
      case VIDIOC_S_PARM:
        n.last_fps = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe.denominator;
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        n.requested = r->count;
        r->count = n.grant;
        // New memory invalidates the earlier buffers, so the indexes queued for them are cleared
        // too.
        n.memory.assign(n.grant, std::vector<std::uint8_t>(n.buffer_length));
        n.queued.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= n.memory.size()) return -EINVAL;
        b->length = n.buffer_length;
        b->m.offset = b->index * n.buffer_length;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= n.memory.size()) return -EINVAL;
        // Includes the first queueing at start: with 4 buffers the count is 4 before any frame and
        // 5 after the first one is returned.
        ++n.qbufs;
        n.queued.push_back(b->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // Nothing to deliver is answered with EAGAIN, as a non-blocking V4L2 descriptor does.
        if (!n.streaming || n.pending.empty() || n.queued.empty()) return -EAGAIN;
        auto fb = std::move(n.pending.front());
        n.pending.pop_front();
        std::uint32_t idx = n.queued.front();
        n.queued.pop_front();
        if (idx < n.memory.size()) {
          // The frame goes into the oldest queued buffer, cut to the buffer length. bytesused is
          // reported separately and may be larger than what was copied.
          std::memcpy(n.memory[idx].data(), fb.bytes.data(), std::min<std::size_t>(fb.bytes.size(), n.buffer_length));
        }
        ++n.dqbufs;
        b->index = fb.index.value_or(idx);
        b->bytesused = fb.bytesused.value_or(static_cast<std::uint32_t>(fb.bytes.size()));
        b->flags = fb.flags;
        if (fb.index) n.queued.push_front(idx);  // a lying index: the real buffer stays queued
        return 0;
      }
      case VIDIOC_STREAMON: n.streaming = true; return 0;
      // Leaves the scripted and queued buffers in place; only readiness ends.
      case VIDIOC_STREAMOFF: n.streaming = false; return 0;
    }
    // The usual errno for a request the device does not know.
    return -ENOTTY;
  }
};

}  // namespace plugin_v4l2::testing
