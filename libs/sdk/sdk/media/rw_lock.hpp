#pragma once
// An object reached through an interface and guarded by a reader-writer lock.
//
// The stream manager hands publishers out as std::shared_ptr<RwLockable<PublisherHandle>>.
// The holder locks around every call: read() (shared) for frame writes, codec parameters and
// every getter, write() (exclusive) for the operations that replace the publisher's own fields
// (plugin name, type, metadata, tracks):
//
//   handle->read()->write_audio(ts, data);
//   handle->write()->add_video_track();
#include <mutex>
#include <shared_mutex>

namespace ostrivel::sdk {

template <typename T>
class ReadGuard {
 public:
  ReadGuard(std::shared_mutex& m, T& obj) : lock_(m), obj_(&obj) {}
  T* operator->() const noexcept { return obj_; }
  T& operator*() const noexcept { return *obj_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  T* obj_;
};

template <typename T>
class WriteGuard {
 public:
  WriteGuard(std::shared_mutex& m, T& obj) : lock_(m), obj_(&obj) {}
  T* operator->() const noexcept { return obj_; }
  T& operator*() const noexcept { return *obj_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  T* obj_;
};

// The interface side: lock and reach the object through `I`.
template <typename I>
class RwLockable {
 public:
  RwLockable(const RwLockable&) = delete;
  RwLockable& operator=(const RwLockable&) = delete;
  virtual ~RwLockable() = default;

  ReadGuard<I> read() const { return ReadGuard<I>(mutex_, *iface_); }
  WriteGuard<I> write() const { return WriteGuard<I>(mutex_, *iface_); }

 protected:
  explicit RwLockable(I* iface) : iface_(iface) {}
  std::shared_mutex& mutex() const noexcept { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  I* iface_;
};

}  // namespace ostrivel::sdk
