/*
 * Keeps one process-wide map from port to call function, guarded by a mutex that publishing,
 * withdrawing and lookup all take.
 */
#include "grpc/server/in_process.hpp"

#include <map>
#include <mutex>

namespace ostrivel::grpc {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::uint16_t, LocalCall> by_port;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives the calls that complete during exit
  return *r;
}

}  // namespace

void publish_in_process(std::uint16_t port, LocalCall call) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (call) r.by_port[port] = std::move(call);
  else r.by_port.erase(port);
}

LocalCall in_process_service(std::uint16_t port) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_port.find(port);
  // The copy stays callable once the lock is gone, even if the port is withdrawn.
  return it == r.by_port.end() ? LocalCall() : it->second;
}

}  // namespace ostrivel::grpc
