/*
 * Deletes expired ".mp4" entries from one directory, pass after pass. run_cleaner sleeps, calls
 * clean_once and logs the count or the error, so a failed pass does not end the loop. An entry
 * that cannot be examined or removed is skipped and the pass goes on.
 */
#include "mp4/cleaner.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/async/select.hpp"
#include "base/log.hpp"

namespace plugin_mp4 {
namespace {

const ostrivel::Logger plugin_log{"plugin_mp4::plugin"};
const ostrivel::Logger recorder_log{"plugin_mp4::recorder"};

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The extension is the text after the last "."; a name whose only "." leads has none.
bool has_mp4_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "mp4") == 0;
}

}  // namespace

ostrivel::Result<std::uint64_t, std::string> RecordingCleaner::clean_once() const {
  if (expire_days == 0) return std::uint64_t{0};
  // Widened to 64 bits before multiplying, since a 32-bit product would wrap from 49711 days on.
  // With now = 1000000 and 2 days the cutoff is 827200; a file stamped exactly then is kept.
  const std::int64_t cutoff = (now ? now() : system_now()) - static_cast<std::int64_t>(expire_days) * 86400;
  DIR* dir = ::opendir(record_dir.c_str());
  if (!dir) return ostrivel::Err{std::string(std::strerror(errno)) + " (" + record_dir + ")"};
  std::uint64_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      // Saved first because closedir may change errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return ostrivel::Err{std::string(std::strerror(err))};
      return count;
    }
    std::string name = e->d_name;
    if (!has_mp4_extension(name)) continue;
    std::string path = (std::filesystem::path(record_dir) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (mtime >= cutoff) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) continue;
    ++count;
    recorder_log.info("Deleted expired recording: {}", path);
  }
}

boost::asio::awaitable<void> run_cleaner(RecordingCleaner cleaner, std::chrono::steady_clock::duration period) {
  for (;;) {
    // Sleeping first puts the first pass one period after launch.
    auto nap = ostrivel::async::sleep_for(period);
    co_await std::move(nap);
    auto r = cleaner.clean_once();
    if (!r) plugin_log.warn("Recording cleaner error: {}", r.error());
    else if (*r > 0) plugin_log.info("Recording cleaner deleted {} old files", *r);
  }
}

}  // namespace plugin_mp4
