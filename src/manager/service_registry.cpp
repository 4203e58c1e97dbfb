/*
 * Stores factories by protocol and services by name, handing out shared pointers to them. Writers
 * take a table's lock exclusively and readers share it. A lookup copies the shared pointer while
 * the lock is held, so a caller's object stays alive even if its entry is replaced or removed
 * meanwhile. No method holds more than one of the locks, so there is no lock order to keep.
 */
#include "manager/service_registry.hpp"

#include <mutex>

#include "base/log.hpp"

namespace ostrivel::manager {
namespace {
const Logger log{"ostrivel::manager::service_registry"};

// Gives an empty pointer for an unknown key. The caller must hold the table's lock, as the
// returned copy is made from the entry itself.
template <typename Map>
auto lookup(const Map& m, std::string_view key) -> typename Map::mapped_type {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : it->second;
}

// The order is that of the hash map and so is unspecified; the caller holds the lock while the
// keys are copied.
template <typename Map>
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}
}  // namespace

// A null factory is ignored. A factory for a protocol already present replaces the old one.
void ServiceRegistry::register_puller_factory(std::shared_ptr<sdk::PullerFactory> factory) {
  if (!factory) return;
  std::string protocol = factory->protocol();
  log.info("Registering puller factory for protocol: {}", protocol);
  // Declared before the lock because locals are destroyed in reverse order: the mutex is unlocked
  // first, and only then can the old factory's destructor run.
  std::shared_ptr<sdk::PullerFactory> previous;  // released after the lock
  std::unique_lock lock(pullers_.mu);
  auto& slot = pullers_.entries[std::move(protocol)];
  previous = std::exchange(slot, std::move(factory));
}

void ServiceRegistry::register_pusher_factory(std::shared_ptr<sdk::PusherFactory> factory) {
  if (!factory) return;
  std::string protocol = factory->protocol();
  log.info("Registering pusher factory for protocol: {}", protocol);
  std::shared_ptr<sdk::PusherFactory> previous;
  std::unique_lock lock(pushers_.mu);
  auto& slot = pushers_.entries[std::move(protocol)];
  previous = std::exchange(slot, std::move(factory));
}

// An unknown protocol is logged but otherwise changes nothing.
void ServiceRegistry::unregister_puller_factory(std::string_view protocol) {
  log.info("Unregistering puller factory for protocol: {}", protocol);
  std::shared_ptr<sdk::PullerFactory> removed;
  std::unique_lock lock(pullers_.mu);
  if (auto it = pullers_.entries.find(std::string(protocol)); it != pullers_.entries.end()) {
    // Moving the pointer out first keeps erase from destroying the factory while the lock is held.
    removed = std::move(it->second);
    pullers_.entries.erase(it);
  }
}

void ServiceRegistry::unregister_pusher_factory(std::string_view protocol) {
  log.info("Unregistering pusher factory for protocol: {}", protocol);
  std::shared_ptr<sdk::PusherFactory> removed;
  std::unique_lock lock(pushers_.mu);
  if (auto it = pushers_.entries.find(std::string(protocol)); it != pushers_.entries.end()) {
    removed = std::move(it->second);
    pushers_.entries.erase(it);
  }
}

std::shared_ptr<sdk::PullerFactory> ServiceRegistry::get_puller_factory(std::string_view protocol) const {
  std::shared_lock lock(pullers_.mu);
  return lookup(pullers_.entries, protocol);
}

std::shared_ptr<sdk::PusherFactory> ServiceRegistry::get_pusher_factory(std::string_view protocol) const {
  std::shared_lock lock(pushers_.mu);
  return lookup(pushers_.entries, protocol);
}

std::vector<std::string> ServiceRegistry::puller_protocols() const {
  std::shared_lock lock(pullers_.mu);
  return keys(pullers_.entries);
}

std::vector<std::string> ServiceRegistry::pusher_protocols() const {
  std::shared_lock lock(pushers_.mu);
  return keys(pushers_.entries);
}

// Replaces whatever held the name, even a service of another type; lookups with the earlier type
// then find nothing.
void ServiceRegistry::register_service_erased(std::string name, sdk::TypeKey type, std::shared_ptr<void> service) {
  log.info("Registering service: {}", name);
  Service previous;
  std::unique_lock lock(services_mu_);
  auto& slot = services_[std::move(name)];
  previous = std::exchange(slot, Service{type, std::move(service)});
}

std::shared_ptr<void> ServiceRegistry::get_service_erased(std::string_view name, sdk::TypeKey type) const {
  std::shared_lock lock(services_mu_);
  auto it = services_.find(std::string(name));
  // A wrong type gives the same null as an unknown name. The check matters because a
  // shared_ptr<void> no longer knows its type, and casting it to another one would be undefined
  // behaviour.
  if (it == services_.end() || it->second.type != type) return nullptr;
  return it->second.object;
}

}  // namespace ostrivel::manager
