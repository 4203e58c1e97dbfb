/*
 * Checks stream names, maps them to directories and files below a root, and does plain file I/O.
 * Both mapping functions check the name first, so the steps after that see well-formed pieces.
 * Making a directory refuses links piece by piece, while looking up a file resolves links and then
 * compares the result with the root.
 */
#include "hls/paths.hpp"

namespace plugin_hls {

namespace fs = std::filesystem;
using ostrivel::Err;

// Looks at each piece between slashes: "live/cam1" passes, while "live//cam1", "/live" and
// "a/../b" fail. Bytes from 0x80 up are let through, so UTF-8 names work.
bool is_safe_stream_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char ch : piece) {
      // Plain char may be signed; without the cast UTF-8 bytes would be negative and count as
      // control characters.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F || ch == '\\') return false;
    }
    start = end + 1;
  }
  return true;
}

ostrivel::Result<fs::path, std::error_code> make_stream_dir(const fs::path& root, std::string_view stream_path) {
  if (!is_safe_stream_path(stream_path)) return Err{std::make_error_code(std::errc::invalid_argument)};
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err{ec};
  fs::path dir = root;
  std::size_t start = 0;
  while (start < stream_path.size()) {
    std::size_t end = stream_path.find('/', start);
    if (end == std::string_view::npos) end = stream_path.size();
    dir /= std::string(stream_path.substr(start, end - start));
    // symlink_status looks at the entry itself; status would follow a link and hide it from the
    // check below.
    auto st = fs::symlink_status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Err{ec};
    if (fs::is_symlink(st)) return Err{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
    if (!fs::exists(st)) {
      fs::create_directory(dir, ec);
      if (ec) return Err{ec};
    } else if (!fs::is_directory(st)) {
      return Err{std::make_error_code(std::errc::not_a_directory)};
    }
    start = end + 1;
  }
  return dir;
}

// Both sides are resolved before they are compared: with root /srv/hls, a link leading to
// /srv/other/0.ts gives ../other/0.ts and is refused for its first piece. A missing file already
// fails in canonical.
ostrivel::Result<fs::path, std::error_code> existing_file_inside(const fs::path& root, std::string_view stream_path,
                                                                 std::string_view name) {
  if (!is_safe_stream_path(stream_path) || !is_safe_stream_path(name) || name.find('/') != std::string_view::npos)
    return Err{std::make_error_code(std::errc::invalid_argument)};
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Err{ec};
  const fs::path real = fs::canonical(root / std::string(stream_path) / std::string(name), ec);
  if (ec) return Err{ec};
  auto rel = real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return Err{std::make_error_code(std::errc::permission_denied)};
  if (!fs::is_regular_file(real, ec)) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};
  return real;
}

}  // namespace plugin_hls

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plugin_hls {

// O_NOFOLLOW makes the open fail when the last component is a link. An error after the open can
// leave the file truncated or partly written.
std::error_code write_file(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  std::error_code ec;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      break;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error; it is returned unless an earlier error is already
  // held.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

// The limit is checked before each append: a file of exactly max_bytes is returned, one byte more
// gives file_too_large.
ostrivel::Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ostrivel::Err{std::error_code(errno, std::generic_category())};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ostrivel::Err{ec};
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return ostrivel::Err{std::make_error_code(std::errc::file_too_large)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace plugin_hls

#include "base/strings.hpp"

namespace plugin_hls {

// One thread, so jobs posted here do not run side by side.
boost::asio::thread_pool& file_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// "12.ts" gives 12; ".ts" is too short and "a1.ts" has a non-digit, so both give nullopt.
std::optional<std::uint64_t> live_segment_index(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 3) != ".ts") return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return ostrivel::base::parse_decimal(digits);
}

// Subdirectories and files with other names stay. Failed removals go into sec, separate from the
// ec that ends the walk, so the remaining files are still tried.
void remove_live_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "index.m3u8" && name != "index.m3u8.tmp" && !live_segment_index(name)) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    fs::remove(it->path(), sec);
  }
}

}  // namespace plugin_hls
