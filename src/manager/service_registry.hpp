/*
 * Declares the registry behind the sdk's abstract interface, with one table type for both kinds of
 * factory and a type-erased one for services. The three tables are independent, so work on one
 * does not block another.
 */
#pragma once
// The process's registry of puller and pusher factories and named services. Each table has its own
// read-write lock; a looked-up entry is used after the lock is released.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "sdk/services/registry.hpp"

namespace ostrivel::manager {

class ServiceRegistry final : public sdk::ServiceRegistry {
 public:
  ServiceRegistry() = default;

  void register_puller_factory(std::shared_ptr<sdk::PullerFactory> factory) override;
  void register_pusher_factory(std::shared_ptr<sdk::PusherFactory> factory) override;
  void unregister_puller_factory(std::string_view protocol) override;
  void unregister_pusher_factory(std::string_view protocol) override;
  std::shared_ptr<sdk::PullerFactory> get_puller_factory(std::string_view protocol) const override;
  std::shared_ptr<sdk::PusherFactory> get_pusher_factory(std::string_view protocol) const override;
  std::vector<std::string> puller_protocols() const override;
  std::vector<std::string> pusher_protocols() const override;
  void register_service_erased(std::string name, sdk::TypeKey type, std::shared_ptr<void> service) override;
  std::shared_ptr<void> get_service_erased(std::string_view name, sdk::TypeKey type) const override;

 private:
  // Keeps a map together with the mutex that guards it; entries must be touched only with mu held.
  // The mutex is mutable so that const lookups can lock it.
  template <typename T>
  struct Table {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<T>> entries;
  };
  // The type key is stored beside the erased pointer so that a lookup can compare it before
  // handing the object out.
  struct Service {
    sdk::TypeKey type = nullptr;
    std::shared_ptr<void> object;
  };

  Table<sdk::PullerFactory> pullers_;
  Table<sdk::PusherFactory> pushers_;
  // Guards services_.
  mutable std::shared_mutex services_mu_;
  std::unordered_map<std::string, Service> services_;
};

}  // namespace ostrivel::manager
