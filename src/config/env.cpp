/*
 * Reads environment variables from the live process or from an in-memory list, and remembers for
 * each source which lines have been said of it.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <cstdint>
#include <cstring>

extern char** environ;  // NOLINT

namespace ostrivel::config {

namespace {

class ProcessEnv final : public EnvSource {
 public:
  std::vector<std::pair<std::string, std::string>> entries() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
      // The split is at the first '=', so A=b=c gives the name A and the value b=c.
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
  }
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

bool EnvSource::first_time(std::string line) const {
  std::lock_guard lk(said_->mu);
  // insert tells whether the line was new, so the test and the recording share one lock and two
  // threads cannot both get true.
  return said_->lines.insert(std::move(line)).second;
}

std::shared_ptr<const EnvSource> process_env() {
  // One shared instance, so what first_time remembers spans all callers.
  static const auto env = std::make_shared<const ProcessEnv>();
  return env;
}

MapEnv::MapEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
  for (const auto& [k, v] : vars) set(k, v);
}

void MapEnv::set(std::string name, std::string value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  // A linear search over a vector, which keeps entries() in insertion order.
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace ostrivel::config
