// What reading a body costs by its shape: nested, wide (100,000 members of every kind) and long
// inputs through the one reader, beside the same bytes through Python's json in the same run, and
// the library's callback reader (which the reader no longer uses) on the shape it was slow on.
// Prints one row per input: bytes, the reader's best time of three, Python's, and both in
// nanoseconds per byte: a cost linear in the bytes keeps that column flat down each series.
// Usage: json_reader_bench [python]   (default /usr/bin/python3; "none" leaves its column out)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "sdk/http/json_reader.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using ostrivel::sdk::http::read_json;

std::string wide(std::size_t n, char open, std::string_view value) {
  std::string s(1, open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    if (open == '{') s += fmt::format("\"k{}\":", i);
    s += value;
  }
  s += open == '{' ? '}' : ']';
  return s;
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

// json.loads of the file's bytes, best of three, in milliseconds; negative when it could not run
// (Python's own reader recurses, and gives up on deep nesting).
double python_ms(const std::string& python, const std::filesystem::path& file) {
  if (python == "none") return -1;
  const std::string cmd = fmt::format(
      "{} -c 'import json,sys,time\n"
      "b=open(sys.argv[1],\"rb\").read().decode()\n"
      "t=[]\n"
      "for _ in range(3):\n"
      "  s=time.perf_counter(); json.loads(b); t.append(time.perf_counter()-s)\n"
      "print(min(t)*1000)' {} 2>/dev/null",
      python, file.string());
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  pclose(p);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string python = argc > 1 ? argv[1] : "/usr/bin/python3";
  struct Input {
    std::string name;
    std::string text;
  };
  std::vector<Input> inputs = {
      {"wide: 25000 {} members", wide(25000, '{', "{}")},
      {"wide: 50000 {} members", wide(50000, '{', "{}")},
      {"wide: 100000 {} members", wide(100000, '{', "{}")},
      {"wide: 200000 {} members", wide(200000, '{', "{}")},
      {"wide: 400000 {} members", wide(400000, '{', "{}")},
      {"wide: 100000 [] members", wide(100000, '{', "[]")},
      {"wide: 100000 numbers", wide(100000, '{', "1")},
      {"wide: metrics of 100000 {}", "{\"metrics\":" + wide(100000, '[', "{}") + "}"},
      {"wide: array of 100000 {}", wide(100000, '[', "{}")},
      {"wide: array of 400000 {}", wide(400000, '[', "{}")},
      // The deepest the reader takes (127 containers), and past it.
      {"nested: 127 levels x 1000 {}", nested(125, wide(1000, '{', "{}"))},
      {"nested: 5000 x 127 levels", wide(5000, '[', nested(125, "{}"))},
      {"nested: 100000 levels", nested(100000, "{}")},
      {"long: one 8 MiB string", "[\"" + std::string(8 << 20, 'x') + "\"]"},
  };
  ostrivel::sdk::http::JsonReadOptions options;
  options.max_bytes = 64 << 20;
  const auto file = std::filesystem::temp_directory_path() / fmt::format("json_reader_bench.{}", getpid());
  std::printf("%-32s %10s %10s %10s %10s %10s\n", "input", "bytes", "reader ms", "python ms", "reader ns/B",
              "python ns/B");
  for (const auto& in : inputs) {
    bool ok = true;
    const double ms = best_ms([&] { ok = read_json(in.text, options).ok(); });
    std::ofstream(file, std::ios::binary) << in.text;
    const double py = python_ms(python, file);
    const double bytes = static_cast<double>(in.text.size());
    std::printf("%-32s %10zu %10.1f %10s %10.2f %10s%s\n", in.name.c_str(), in.text.size(), ms,
                py < 0 ? "-" : fmt::format("{:.1f}", py).c_str(), ms * 1e6 / bytes,
                py < 0 ? "-" : fmt::format("{:.2f}", py * 1e6 / bytes).c_str(), ok ? "" : " (refused)");
  }
  // The callback reader rescans the enclosing container at each closing brace: shown at a fifth
  // of the wide row, which it already needs seconds for.
  {
    const std::string text = wide(20000, '{', "{}");
    std::size_t members = 0;
    const double ms = best_ms([&] {
      const auto doc =
          nlohmann::json::parse(text, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; });
      members = doc.size();
    });
    const double ours = best_ms([&] { (void)read_json(text, options); });
    std::printf("%-32s %10zu %10.1f %10s   (callback reader: %.1f ms for %zu members)\n", "wide: 20000 {} members",
                text.size(), ours, "-", ms, members);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return 0;
}
