#include "hls/stored.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

namespace plugin_hls {
namespace fs = std::filesystem;

namespace {

std::int64_t unix_seconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

struct Walked {
  std::vector<StoredRecording> all;  // newest first
  bool truncated = false;
};

StoredPage page_of(const std::vector<StoredRecording>& all, bool truncated, std::uint64_t offset, std::size_t limit) {
  StoredPage page;
  page.truncated = truncated;
  page.total = all.size();
  for (std::uint64_t i = offset; i < all.size() && page.rows.size() < limit; ++i) page.rows.push_back(all[i]);
  return page;
}

Walked walk(const fs::path& root) {
  Walked page;
  std::map<fs::path, StoredRecording> found;
  std::error_code ec;
  std::size_t walked = 0;
  // Symbolic links are not followed: a listing names only what lies below the folder.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (++walked > kMaxStoredWalk) {
      page.truncated = true;
      break;
    }
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const fs::path& file = it->path();
    const bool playlist = file.filename() == "index.m3u8";
    if (!playlist && file.extension() != ".ts") continue;
    const fs::path dir = file.parent_path();
    auto [at, fresh] = found.try_emplace(dir);
    StoredRecording& r = at->second;
    if (fresh) {
      const fs::path rel = dir.lexically_relative(root);
      r.name = rel.filename().generic_string();
      r.stream = rel.parent_path().generic_string();
      r.dir = dir.generic_string();
    }
    if (playlist) {
      r.complete = true;
    } else {
      ++r.segments;
      r.bytes += it->file_size(fec);
    }
    const auto mtime = it->last_write_time(fec);
    if (!fec) r.modified = std::max(r.modified, unix_seconds(mtime));
  }
  std::vector<StoredRecording> all;
  all.reserve(found.size());
  for (auto& [dir, r] : found)
    if (!r.stream.empty() && r.stream != ".") all.push_back(std::move(r));
  std::sort(all.begin(), all.end(), [](const StoredRecording& a, const StoredRecording& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.dir > b.dir;
  });
  page.all = std::move(all);
  return page;
}

}  // namespace

StoredPage list_stored_recordings(const fs::path& root, std::uint64_t offset, std::size_t limit) {
  const Walked w = walk(root);
  return page_of(w.all, w.truncated, offset, limit);
}

StoredPage StoredListing::page(const fs::path& root, std::uint64_t offset, std::size_t limit) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!have_ || root_ != root || now - taken_ >= fresh_for_) {
    Walked w = walk(root);
    all_ = std::move(w.all);
    truncated_ = w.truncated;
    root_ = root;
    have_ = true;
    ++walks_;
    // Fresh from the walk's end: requests queued behind a slow walk are served by it.
    taken_ = std::chrono::steady_clock::now();
  }
  return page_of(all_, truncated_, offset, limit);
}

std::uint64_t StoredListing::walks() const {
  std::lock_guard lk(mu_);
  return walks_;
}

}  // namespace plugin_hls
