#pragma once
// Deletes recordings older than a number of days from the recording directory.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace plugin_mp4 {

inline constexpr std::chrono::seconds kCleanerPeriod{3600};

struct RecordingCleaner {
  std::string record_dir;
  std::uint32_t expire_days = 0;     // 0: nothing expires
  double disk_max_percent = 0.0;     // only decides whether the cleaner is launched
  // Unix seconds now; replaceable for tests.
  std::function<std::int64_t()> now;

  // One pass over the files directly in `record_dir`: "*.mp4" entries whose own modification time
  // (links are not followed) lies more than expire_days before now are deleted. Answers the count.
  ostrivel::Result<std::uint64_t, std::string> clean_once() const;
};

// Sleeps `period`, runs a pass, logs its outcome, forever. Blocking: run it off the network threads.
boost::asio::awaitable<void> run_cleaner(RecordingCleaner cleaner, std::chrono::steady_clock::duration period);

}  // namespace plugin_mp4
