/*
 * Fits the connection caps of all registered gates into the process's descriptor limit. One shared
 * state, guarded by its mutex, holds the limit, the reserve and the gates, and each change to it
 * recomputes every cap from the configured values, not from the last result. Lowered caps are
 * returned as text by lowered_caps(), and only after that call does registering a gate log them.
 */
#include "sdk/network/descriptor_share.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "sdk/network/accept_loop.hpp"

namespace ostrivel::sdk::network {

namespace {

const Logger log{"ostrivel::sdk::network"};

struct Share {
  std::mutex mu;
  std::size_t limit = 0;  // 0: no limit to fit
  std::size_t reserved = 0;
  bool reported = false;
  // Weak, so registering a gate does not keep it alive; fit() drops the expired ones.
  std::vector<std::weak_ptr<ConnectionGate>> gates;
};

Share& share() {
  static Share s;
  return s;
}

// Sets every cap from the configured ones; returns the text of the lowered ones. Under the lock.
std::string fit(Share& s) {
  std::erase_if(s.gates, [](const auto& w) { return w.expired(); });
  std::vector<std::shared_ptr<ConnectionGate>> live;
  std::size_t total = 0;  // descriptors the configured caps would take
  for (auto& w : s.gates) {
    if (auto g = w.lock()) {
      total += g->configured_max_connections() * g->descriptors_per_connection();
      live.push_back(std::move(g));
    }
  }
  // Stays at 1 when the reserve takes the whole limit, so the subtraction cannot wrap.
  const std::size_t room = s.limit > s.reserved ? s.limit - s.reserved : 1;
  // The largest caps give way first: a door configured with a small cap keeps it, and the room
  // left is split evenly among the others (each never above what it asked for), in descriptors.
  std::vector<std::size_t> caps(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) caps[i] = live[i]->configured_max_connections();
  if (s.limit != 0 && total > room) {
    std::vector<std::size_t> order(live.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto weight = [&](std::size_t i) { return live[i]->descriptors_per_connection(); };
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return caps[a] * weight(a) < caps[b] * weight(b); });
    // With a room of 100 and caps of 10, 200 and 80 at one descriptor each, the order is 10, 80,
    // 200. The first keeps 10 of an even 33, leaving 90; the second gets 45, and so does the last.
    std::size_t left = room;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      const std::size_t even = left / (order.size() - k);
      const std::size_t cap = std::max<std::size_t>(1, std::min(caps[i], even / weight(i)));
      caps[i] = cap;
      const std::size_t took = cap * weight(i);
      // The minimum cap of 1 can take more than is left, so this stops at zero instead of
      // wrapping.
      left = left > took ? left - took : 0;
    }
  }
  std::string lowered;
  for (std::size_t i = 0; i < live.size(); ++i) {
    auto& g = live[i];
    const std::size_t want = g->configured_max_connections();
    // Set even when nothing is lowered, so a cap cut earlier rises again once there is room.
    g->set_max_connections(caps[i]);
    if (caps[i] < want) {
      if (!lowered.empty()) lowered += ", ";
      lowered += fmt::format("{} {} -> {}", g->door(), want, caps[i]);
    }
  }
  return lowered;
}

}  // namespace

// Raises the soft limit to the hard one and returns what is in force. 0 stands for both an
// unreadable and an unlimited value, and fit() takes it as no limit.
std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  if (r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(r.rlim_cur);
}

// A limit of 65536 reserves 8192; up to 8192 the floor of 1024 applies.
std::size_t descriptor_reserve(std::size_t limit) { return std::max<std::size_t>(1024, limit / 8); }

void set_descriptor_limit(std::size_t limit, std::size_t reserved) {
  auto& s = share();
  std::lock_guard lock(s.mu);
  s.limit = limit;
  s.reserved = reserved;
  (void)fit(s);
}

void share_descriptors(const std::shared_ptr<ConnectionGate>& gate) {
  auto& s = share();
  std::string lowered;
  std::size_t limit = 0;
  {
    std::lock_guard lock(s.mu);
    s.gates.push_back(gate);
    lowered = fit(s);
    limit = s.limit;
    // Until lowered_caps() has run, the caps are set without a log line, as that call will return
    // them all.
    if (!s.reported) return;
  }
  if (!lowered.empty())
    log.warn("Connection caps lowered to fit the descriptor limit of {}: {}", limit, lowered);
}

std::string lowered_caps() {
  auto& s = share();
  std::lock_guard lock(s.mu);
  s.reported = true;
  return fit(s);
}

}  // namespace ostrivel::sdk::network
