// What laying one configuration layer over another costs by its shape, the steps a save takes on
// each layer: the body read into the document tree (from JSON), the merge over the layer below,
// the result back as JSON (what a reader judges) and as YAML text (what the store holds, read back
// at the next start). Nested, wide (up to 400,000 keys) and long inputs, beside Python's own merge
// of the same layers as dictionaries in the same run, and the merge that scanned the mapping for
// every key (which the merge no longer does) on the shape it was slow on.
// Prints one row per input: bytes, the best time of three of each step, Python's merge, and the
// whole road in nanoseconds per byte: a cost linear in the bytes keeps that column flat down each
// series.
// Usage: config_merge_bench [python]   (default /usr/bin/python3; "none" leaves its column out)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "yaml/json.hpp"
#include "yaml/merge.hpp"
#include "yaml/value.hpp"

namespace {
using Clock = std::chrono::steady_clock;
namespace yaml = ostrivel::yaml;

std::string wide(std::size_t n, std::string_view prefix, std::string_view value) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += fmt::format("\"{}{}\":", prefix, i);
    s += value;
  }
  return s + "}";
}

std::string nested(std::size_t depth, std::string_view inner) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += inner;
  s.append(depth, '}');
  return s;
}

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// A recursive merge of the two layers as Python dictionaries, best of three, in milliseconds;
// negative when it could not run.
double python_ms(const std::string& python, const std::filesystem::path& base, const std::filesystem::path& over) {
  if (python == "none") return -1;
  const std::string cmd = fmt::format(
      "{} -c 'import json,sys,time\n"
      "sys.setrecursionlimit(10000)\n"
      "b=json.load(open(sys.argv[1]));o=json.load(open(sys.argv[2]))\n"
      "def m(b,o):\n"
      "  if not (isinstance(b,dict) and isinstance(o,dict)): return o\n"
      "  r=dict(b)\n"
      "  for k,v in o.items(): r[k]=m(r[k],v) if k in r else v\n"
      "  return r\n"
      "t=[]\n"
      "for _ in range(3):\n"
      "  s=time.perf_counter(); m(b,o); t.append(time.perf_counter()-s)\n"
      "print(min(t)*1000)' {} {} 2>/dev/null",
      python, base.string(), over.string());
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  pclose(p);
  return ms;
}

// The merge as it was: each overlay key looked for by a scan of the entries so far.
yaml::Value scanned(const yaml::Value& base, const yaml::Value& overlay) {
  if (!base.is_mapping() || !overlay.is_mapping()) return overlay;
  yaml::Value out = base;
  for (const auto& e : overlay.entries()) {
    bool found = false;
    for (auto& b : out.entries())
      if (b.key == e.key) {
        b.value = scanned(b.value, e.value);
        found = true;
        break;
      }
    if (!found) out.entries().push_back(e);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string python = argc > 1 ? argv[1] : "/usr/bin/python3";
  struct Input {
    std::string name;
    std::string base;     // the layer below (JSON)
    std::string overlay;  // the change laid over it (JSON)
  };
  const std::string small = R"({"chunk_size":4096,"tcp":{"listen_addr":"127.0.0.1:0"},"publish":{"max_count":0}})";
  std::vector<Input> inputs = {
      // A save of N new keys (the shape that was quadratic), over a section of its usual size.
      {"wide: 25000 new {} keys", small, wide(25000, "k", "{}")},
      {"wide: 50000 new {} keys", small, wide(50000, "k", "{}")},
      {"wide: 100000 new {} keys", small, wide(100000, "k", "{}")},
      {"wide: 200000 new {} keys", small, wide(200000, "k", "{}")},
      {"wide: 400000 new {} keys", small, wide(400000, "k", "{}")},
      // Every key stated by both layers, merged entry by entry.
      {"wide: 100000 keys over 100000", wide(100000, "k", "{\"x\":1}"), wide(100000, "k", "{\"y\":2}")},
      {"wide: 100000 numbers over 100000", wide(100000, "k", "1"), wide(100000, "k", "2")},
      // Deep: the deepest a body may be, with a wide mapping at the bottom, and many deep ones.
      {"nested: 120 levels x 1000 keys", nested(120, wide(1000, "a", "1")), nested(120, wide(1000, "a", "2"))},
      {"nested: 5000 x 120 levels", wide(5000, "k", nested(120, "1")), wide(5000, "k", nested(120, "2"))},
      {"nested: 2000 x 50 keys x 2 levels", wide(2000, "k", wide(50, "a", "{\"b\":1}")),
       wide(2000, "k", wide(50, "a", "{\"c\":2}"))},
      // Long values: one 8 MiB text, and a list of 400,000 numbers.
      {"long: one 8 MiB text", small, "{\"note\":\"" + std::string(8 << 20, 'x') + "\"}"},
      {"long: a list of 400000 numbers", small, "{\"list\":[" + [] {
         std::string s;
         for (int i = 0; i < 400000; ++i) s += (i ? "," : "") + std::to_string(i);
         return s;
       }() + "]}"},
  };
  const auto dir = std::filesystem::temp_directory_path();
  const auto base_file = dir / fmt::format("config_merge_bench.{}.base", getpid());
  const auto over_file = dir / fmt::format("config_merge_bench.{}.over", getpid());
  std::printf("%-36s %10s %9s %9s %9s %9s %9s %10s %11s\n", "input", "bytes", "read ms", "merge ms", "json ms",
              "yaml ms", "python ms", "road ns/B", "python ns/B");
  for (const auto& in : inputs) {
    const yaml::Value base = yaml::from_json(nlohmann::json::parse(in.base));
    const nlohmann::json overlay_json = nlohmann::json::parse(in.overlay);
    yaml::Value overlay;
    const double read = best_ms([&] { overlay = yaml::from_json(overlay_json); });
    yaml::Value merged;
    const double merge = best_ms([&] { merged = yaml::deep_merge(base, overlay, {{"onpub"}}); });
    const double json = best_ms([&] { (void)yaml::to_json(merged); });
    const double text = best_ms([&] { (void)yaml::parse(yaml::emit(merged)); });
    std::ofstream(base_file, std::ios::binary) << in.base;
    std::ofstream(over_file, std::ios::binary) << in.overlay;
    const double py = python_ms(python, base_file, over_file);
    const double bytes = static_cast<double>(in.base.size() + in.overlay.size());
    std::printf("%-36s %10.0f %9.1f %9.1f %9.1f %9.1f %9s %10.2f %11s\n", in.name.c_str(), bytes, read, merge, json, text,
                py < 0 ? "-" : fmt::format("{:.1f}", py).c_str(), (read + merge + json + text) * 1e6 / bytes,
                py < 0 ? "-" : fmt::format("{:.2f}", py * 1e6 / bytes).c_str());
  }
  std::filesystem::remove(base_file);
  std::filesystem::remove(over_file);
  // The scanning merge, at a fifth of the widest row it was measured on and at twice that: its
  // time grows with the square of the keys.
  for (std::size_t n : {10000, 20000}) {
    const yaml::Value base = yaml::from_json(nlohmann::json::parse(small));
    const yaml::Value overlay = yaml::from_json(nlohmann::json::parse(wide(n, "k", "{}")));
    const double ms = best_ms([&] { (void)scanned(base, overlay); });
    const double now = best_ms([&] { (void)yaml::deep_merge(base, overlay); });
    std::printf("scanning merge, %zu new keys: %.1f ms (the index: %.1f ms)\n", n, ms, now);
  }
  return 0;
}
