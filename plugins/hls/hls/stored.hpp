#pragma once
// The HLS recordings kept on disk: each is a directory below the recordings folder holding its
// segments (and, once it has ended, its "index.m3u8").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace plugin_hls {

struct StoredRecording {
  std::string stream;  // the stream path the recording was made of
  std::string name;    // the recording's own directory (its start time)
  std::string dir;     // the directory as the server reaches it
  std::uint64_t segments = 0;
  std::uint64_t bytes = 0;
  bool complete = false;  // its playlist is written
  std::int64_t modified = 0;  // Unix seconds of the newest file
};

struct StoredPage {
  std::vector<StoredRecording> rows;
  std::uint64_t total = 0;
  bool truncated = false;  // the walk stopped at its bound
};

// The most entries one listing walks, and the most rows it answers.
inline constexpr std::size_t kMaxStoredWalk = 20000;
inline constexpr std::size_t kMaxStoredListed = 1000;

// Newest first; `offset` rows are skipped. The walk is bounded, so a folder full of files costs
// one request no more than `kMaxStoredWalk` directory entries.
StoredPage list_stored_recordings(const std::filesystem::path& root, std::uint64_t offset,
                                  std::size_t limit = kMaxStoredListed);

// The listing the records route answers from. The walk stats every entry on the thread that asks,
// so a burst of requests (or many clients at once) would each walk the whole folder: one walk
// serves every request for `fresh_for`, and requests that arrive while it runs wait for it rather
// than start their own.
class StoredListing {
 public:
  explicit StoredListing(std::chrono::steady_clock::duration fresh_for = std::chrono::seconds(1))
      : fresh_for_(fresh_for) {}
  StoredPage page(const std::filesystem::path& root, std::uint64_t offset, std::size_t limit = kMaxStoredListed);
  // How many walks the listing has made (its cost, for the tests and the bench).
  std::uint64_t walks() const;

 private:
  std::chrono::steady_clock::duration fresh_for_;
  mutable std::mutex mu_;
  std::filesystem::path root_;
  std::vector<StoredRecording> all_;
  bool truncated_ = false;
  bool have_ = false;
  std::chrono::steady_clock::time_point taken_{};
  std::uint64_t walks_ = 0;
};

}  // namespace plugin_hls
