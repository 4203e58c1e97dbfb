/*
 * Builds a recording's file name from the configured pattern, checks it, and opens the file
 * without touching an existing one. Starting a recording expands and validates the name; the job
 * later claims a free variant of it. The other helpers take paths apart for database rows and
 * check relative names.
 */
#include "mp4/naming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

namespace plugin_mp4 {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the token is
// not expanded again. An empty token would match forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// With "{stream}_{timestamp}.mp4", "live/cam" and 1000 this gives "live_cam_1000.mp4". Date and
// time are local time.
std::string expand_filename(std::string_view pattern, std::string_view stream_path, std::time_t now) {
  std::string stream(stream_path);
  for (char& c : stream)
    if (c == '/' || c == '\\') c = '_';
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(time, sizeof time, "%H%M%S", &tm);
  std::string out(pattern);
  replace_all(out, "{stream}", stream);
  replace_all(out, "{date}", date);
  replace_all(out, "{time}", time);
  replace_all(out, "{timestamp}", fmt::format("{}", static_cast<long long>(now)));
  return out;
}

bool is_valid_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

// Only the first slash splits: "a/b/c" gives app "a" and stream "b/c".
StreamParts split_stream_path(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {"live", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string row_filename(std::string_view file_path) {
  auto slash = file_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "recording.mp4";
  return std::string(last);
}

ostrivel::Result<ClaimedFile, std::string> claim_file(const std::string& dir, const std::string& name) {
  // A leading dot starts no extension, so ".mp4" is all stem and its next candidate is ".mp4-1".
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = n == 0 ? name : fmt::format("{}-{}{}", stem, n, ext);
    std::string path = (std::filesystem::path(dir) / candidate).string();
    // O_EXCL makes check and creation one step, so two jobs cannot claim the same name. The caller
    // owns the descriptor.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return ClaimedFile{path, fd};
    // Only a taken name is worth another number: "a.mp4", then "a-1.mp4".
    if (errno != EEXIST) return ostrivel::Err{fmt::format("{}: {}", path, std::strerror(errno))};
  }
  return ostrivel::Err{fmt::format("{}: no free file name", name)};
}

// Slashes inside are allowed here; only a whole ".." segment is refused, so "a..b/c.mp4" passes.
bool is_servable_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return name.find('\0') == std::string_view::npos;
}

}  // namespace plugin_mp4
