/*
 * Reads the Linux kernel's text files under /proc and /sys afresh on each call and turns them into
 * numbers. The functions share no state and can be called in any order. Sources that can't be read
 * raise no error but show as zeros, an empty list or a fallback count.
 */
#include "grpc/api/host_figures.hpp"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace ostrivel::grpc {

namespace {

// 0 also stands for a file that is missing or doesn't start with a number.
std::uint64_t read_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  in >> v;
  return in ? v : 0;
}

}  // namespace

MemoryFigures read_memory() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, std::uint64_t> kib;
  std::string key;
  std::uint64_t value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> value) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      kib[key] = value;
    }
  }
  MemoryFigures m;
  // Values are in units of 1024 bytes: 2048 becomes 2097152. A key the file lacks reads as 0,
  // because operator[] inserts it.
  m.total = kib["MemTotal"] * 1024;
  m.free = kib["MemFree"] * 1024;
  if (kib.count("MemAvailable")) {
    m.available = kib["MemAvailable"] * 1024;
  } else {
    // Signed, so that a larger Shmem gives 0 and doesn't wrap round to a huge number.
    std::int64_t a = static_cast<std::int64_t>(kib["MemFree"] + kib["Buffers"] + kib["Cached"] + kib["SReclaimable"]) -
                     static_cast<std::int64_t>(kib["Shmem"]);
    m.available = a > 0 ? static_cast<std::uint64_t>(a) * 1024 : 0;
  }
  return m;
}

float cpu_usage_since_boot() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  if (label != "cpu") return 0.0f;
  std::uint64_t v[10] = {};
  for (auto& x : v) in >> x;
  // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
  std::uint64_t idle = v[3] + v[4];
  std::uint64_t total = 0;
  // Stops before the guest columns, which would count twice. With user 300, system 100, idle 500
  // and iowait 100, total is 1000, idle 600 and the result 40.
  for (int i = 0; i < 8; ++i) total += v[i];
  if (total == 0) return 0.0f;
  float usage = static_cast<float>(total - idle) / static_cast<float>(total) * 100.0f;
  return std::min(usage, 100.0f);
}

std::vector<InterfaceCounters> read_interfaces() {
  std::vector<InterfaceCounters> out;
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return out;
  while (auto* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    InterfaceCounters c;
    c.name = name;
    c.received = read_number("/sys/class/net/" + name + "/statistics/rx_bytes");
    c.sent = read_number("/sys/class/net/" + name + "/statistics/tx_bytes");
    out.push_back(std::move(c));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

int available_parallelism() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  // cgroup v2: "quota period" or "max period".
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  std::uint64_t period = 0;
  // "150000 100000" is 1.5 CPUs, rounded up to 2.
  if (in >> quota >> period && quota != "max" && period > 0) {
    try {
      auto q = std::stoull(quota);
      int limit = static_cast<int>(std::ceil(static_cast<double>(q) / static_cast<double>(period)));
      // n is 0 when the affinity call failed; the quota then sets the count alone.
      if (limit > 0 && (n == 0 || limit < n)) n = limit;
    } catch (...) {
    }
  }
  return n > 0 ? n : 1;
}

}  // namespace ostrivel::grpc
