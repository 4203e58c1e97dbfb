#include "api/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/result.hpp"
#include "yaml/value.hpp"
#include "api/body.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using nlohmann::json;
using sdk::http::HttpResponse;

namespace {

const Logger log{"ostrivel::http::server::api_system"};

const BodyShape kUpdateConfig{"UpdateConfigRequest",
                             {{"content", FieldKind::String, true, false}, {"reload", FieldKind::Bool, false, false}}};

// One writer at a time, so that concurrent replacements cannot interleave their backups and
// renames; the last one to finish wins, whole.
std::mutex config_write_mu;

std::string os_error(int err) { return std::strerror(err); }

// Copies `from` to a new temporary file beside `temp_base` ("<temp_base>.tmp.XXXXXX") with its
// permission bits and flushes it to disk; the name of the copy on success. A kill at any point
// leaves at most a temporary file, which the next start removes.
Result<std::string, std::string> copy_to_temporary(const std::string& from, const std::string& temp_base) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(os_error(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(in);
    return Err(os_error(e));
  }
  std::string tmp = temp_base + ".tmp.XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Err(os_error(e));
  }
  char buf[65536];
  std::optional<std::string> err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = os_error(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = os_error(errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = os_error(errno);
  if (!err && ::fsync(out) != 0) err = os_error(errno);
  if (::close(out) != 0 && !err) err = os_error(errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Err(std::move(*err));
  }
  return tmp;
}

// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees the old file or the new one, never a part. `mode` is the old file's, when any.
std::optional<std::string> replace_file(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return os_error(errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(e);
  };
  if (::fchmod(fd, mode.value_or(0644)) != 0) return fail(errno);
  for (std::size_t off = 0; off < content.size();) {
    ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  return std::nullopt;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Backs `path` up under a name no earlier backup holds: the second's stamp, then ".1", ".2", ...
// for further replacements within the same second. The copy is made whole and flushed under a
// temporary name first and only then linked to its name (which fails if the name is taken), so
// no backup is ever overwritten and none is seen cut short.
Result<std::string, std::string> backup_file(const std::string& path) {
  auto copied = copy_to_temporary(path, path);
  if (!copied) return Err(std::move(copied).error());
  const std::string tmp = std::move(copied).value();
  const std::string base = fmt::format("{}.bak.{}", path, local_stamp());
  for (int n = 0; n < 10000; ++n) {
    const std::string name = n == 0 ? base : fmt::format("{}.{}", base, n);
    if (::link(tmp.c_str(), name.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return name;
    }
    if (errno != EEXIST) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Err(os_error(e));
    }
  }
  ::unlink(tmp.c_str());
  return Err(std::string("too many backups within one second"));
}

// "<file>.tmp.XXXXXX": the temporary names mkstemp gives beside `file`.
bool is_temporary_of(std::string_view name, std::string_view file) {
  if (name.size() != file.size() + 11 || !name.starts_with(file)) return false;
  name.remove_prefix(file.size());
  if (!name.starts_with(".tmp.")) return false;
  name.remove_prefix(5);
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string config_file_path() {
  const char* v = std::getenv("OSTRIVEL_CONFIG");
  if (!v || !sdk::http::is_valid_utf8(v)) return "./config.yaml";
  return v;
}

boost::asio::awaitable<HttpResponse> config_file_replace(
    const sdk::http::HttpRequest& req, std::function<std::vector<std::string>(const yaml::Value& document)> ignored_in_file,
    std::function<std::optional<std::string>(const yaml::Value& document)> refuse_file,
    std::function<std::vector<std::string>(const yaml::Value& document)> file_warnings) {
  auto parsed = read_request_body(req, kUpdateConfig);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  const std::string content = b["content"].get<std::string>();
  const bool reload = b.value("reload", true);

  auto yaml = yaml::parse(content);
  if (!yaml) co_return sdk::http::json_error(400, fmt::format("Invalid YAML: {}", yaml.error().message));
  if (!yaml->untagged().is_mapping()) co_return sdk::http::json_error(400, "Config must be a YAML mapping");
  // A file the next start would exit on is not written: the server that could undo it would be gone.
  if (refuse_file)
    if (auto why = refuse_file(yaml->untagged())) co_return sdk::http::json_error(400, *why);
  // Judged against what is in force, as the refusal is, before the file is replaced.
  std::vector<std::string> warnings;
  if (file_warnings) warnings = file_warnings(yaml->untagged());

  const std::string path = config_file_path();
  std::string backup;
  {
    std::lock_guard lk(config_write_mu);
    std::optional<mode_t> mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      auto made = backup_file(path);
      if (!made) co_return sdk::http::json_error(500, fmt::format("Failed to backup config: {}", made.error()));
      backup = std::move(made).value();
      mode = st.st_mode & 07777;
    }
    if (auto err = replace_file(path, content, mode))
      co_return sdk::http::json_error(500, fmt::format("Failed to write config: {}", *err));
  }
  if (reload) log.info("Config file updated, reload requested but not implemented yet");
  json data{{"backup_path", backup.empty() ? json(nullptr) : json(backup)}, {"config_path", path}, {"reloaded", false}};
  if (ignored_in_file) data["ignored"] = ignored_in_file(yaml->untagged());
  data["warnings"] = warnings;
  co_return sdk::http::json_success(std::move(data));
}

std::size_t remove_stale_config_temporaries(const std::string& path, std::chrono::system_clock::time_point older_than) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (name.empty()) return 0;
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_temporary_of(entry, name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A save of a process running now writes its file after that process started.
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= older_than) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
      log.info("Removed temporary file of an interrupted save: {}", it->path().string());
    }
  }
  return removed;
}

HttpResponse end_process_reply(const ApiContext& ctx, int status) {
  if (ctx.end_process) ctx.end_process(status);
  json reply{{"code", 0},
             {"data", {{"status", status == 0 ? "shutting_down" : "restarting"}}},
             {"message", status == 0 ? "Server is shutting down" : "Server is restarting"}};
  return sdk::http::json_response(HttpResponse::ok(), reply);
}

}  // namespace ostrivel::api
