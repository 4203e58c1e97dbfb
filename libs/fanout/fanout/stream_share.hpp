#pragma once
// What the players of one stream share across the process, whichever event loop serves them.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrivel::fanout {

// The one T of `stream_path` in the process: made for its first holder, gone with its last.
template <class T>
std::shared_ptr<T> shared_for_stream(const std::string& stream_path) {
  static std::mutex mu;
  static auto* const streams = new std::unordered_map<std::string, std::weak_ptr<T>>();
  std::lock_guard lock(mu);
  auto& w = (*streams)[stream_path];
  auto s = w.lock();
  if (!s) {
    std::erase_if(*streams, [](const auto& e) { return e.second.expired(); });
    s = std::make_shared<T>();
    (*streams)[stream_path] = s;
  }
  return s;
}

}  // namespace ostrivel::fanout
