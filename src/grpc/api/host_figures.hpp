#pragma once
// Figures of the host read from the kernel: memory, CPU time, network counters, usable CPUs.
#include <cstdint>
#include <string>
#include <vector>

namespace ostrivel::grpc {

struct MemoryFigures {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};
// From /proc/meminfo; without MemAvailable: free + buffers + cache + reclaimable - shared.
MemoryFigures read_memory();

// Busy share of all CPUs since boot, in percent (0 to 100).
float cpu_usage_since_boot();

struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;  // bytes
  std::uint64_t sent = 0;
};
// Every interface under /sys/class/net, loopback included, by name.
std::vector<InterfaceCounters> read_interfaces();

// CPUs this process may run on: the affinity mask, capped by a cgroup CPU quota; at least 1.
int available_parallelism();

}  // namespace ostrivel::grpc
