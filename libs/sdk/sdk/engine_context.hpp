#pragma once
// The shared services handed to every plugin before init: the stream publish service, and further
// services keyed by their type (at most one per type). Filled once by start-up, read-only afterwards.
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "sdk/http/guard.hpp"

namespace ostrivel::db {
class DbPool;
}

namespace ostrivel::sdk {

class StreamPublishService;
class RecordingDb;
class ServiceRegistry;
class RoomApi;
class PlaybackService;
// The live plugin's store and its second service; no implementation is stored in this system.
class LiveRoomStore;
class LiveAuxService;

// A per-type identity that also works for types only declared here: the address of a variable
// that exists once per type in the whole program.
template <typename T>
inline constexpr char type_key_v = 0;
using TypeKey = const void*;
template <typename T>
constexpr TypeKey type_key() {
  return &type_key_v<T>;
}

class EngineContext {
 public:
  EngineContext() = default;
  explicit EngineContext(std::shared_ptr<StreamPublishService> stream_service)
      : stream_service_(std::move(stream_service)) {}

  const std::shared_ptr<StreamPublishService>& stream_service() const { return stream_service_; }
  void set_stream_service(std::shared_ptr<StreamPublishService> s) { stream_service_ = std::move(s); }

  // Stores the service under its type and returns the one stored before under that type, if any.
  // The type is named explicitly: ctx.insert<RecordingDb>(adapter) stores under the interface type.
  template <typename T>
  std::shared_ptr<T> insert(std::type_identity_t<std::shared_ptr<T>> service) {
    std::shared_ptr<void> prev;
    auto [it, inserted] = services_.try_emplace(type_key<T>(), nullptr);
    prev = std::exchange(it->second, std::shared_ptr<void>(std::move(service)));
    return std::static_pointer_cast<T>(prev);
  }

  // A new reference to the service stored under exactly type T, or none.
  template <typename T>
  std::shared_ptr<T> get() const {
    if (services_.empty()) return nullptr;
    auto it = services_.find(type_key<T>());
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  std::size_t size() const { return services_.size(); }

  // The guard every acting route asks; the loopback rule until the server sets its own.
  const std::shared_ptr<const http::AccessGuard>& access_guard() const {
    return access_guard_ ? access_guard_ : http::loopback_guard();
  }
  void set_access_guard(std::shared_ptr<const http::AccessGuard> g) { access_guard_ = std::move(g); }

  std::shared_ptr<RecordingDb> recording_db() const { return get<RecordingDb>(); }
  std::shared_ptr<ServiceRegistry> service_registry() const { return get<ServiceRegistry>(); }
  std::shared_ptr<RoomApi> room_service() const { return get<RoomApi>(); }
  std::shared_ptr<db::DbPool> db_pool() const { return get<db::DbPool>(); }
  std::shared_ptr<PlaybackService> playback_service() const { return get<PlaybackService>(); }
  std::shared_ptr<LiveRoomStore> live_service_a() const { return get<LiveRoomStore>(); }
  std::shared_ptr<LiveAuxService> live_service_b() const { return get<LiveAuxService>(); }

 private:
  std::shared_ptr<StreamPublishService> stream_service_;
  std::shared_ptr<const http::AccessGuard> access_guard_;
  std::unordered_map<TypeKey, std::shared_ptr<void>> services_;
};

}  // namespace ostrivel::sdk
