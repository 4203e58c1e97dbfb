/*
 * Answers HTTP requests with files from a ZIP archive that can be replaced while the server runs.
 * handle moves the work to the blocking executor, where resolve maps the request path to names in
 * the archive and serve_file reads them. Before a lookup, reload_if_changed compares the file's
 * modification time with that of the loaded archive and swaps in a new one if they differ.
 * Archive, time and last warning sit in State, shared by all copies of a handler, each under its
 * own mutex.
 */
#include "http/zip_handler.hpp"

#include "http/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/config_centre/pages.hpp"
#include "http/server/detail.hpp"
#include "http/zip/zip_reader.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
using sdk::http::HttpResponse;

namespace {
const Logger log{"ostrivel::http::zip_handler"};

// Compared for equality only, so a file with an older time also counts as changed. The nanoseconds
// tell apart two replacements within one second.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};
}  // namespace

struct ZipHandler::State {
  std::shared_mutex archive_mu;
  // Null until a first load succeeds; after that, a failed reload leaves the earlier archive in
  // place.
  std::unique_ptr<zip::ZipArchive> archive;
  std::shared_mutex time_mu;
  std::optional<FileTime> last_modified;
  // The last warning written about the archive. Every request looks at the file again, so a
  // warning is written when the archive's trouble changes, not once per request anyone sends.
  std::mutex told_mu;
  std::string told;
};

// Only the part after the last dot counts, in lower case: "app.min.JS" gives "js". A name without
// a dot is looked up whole, and what the table lacks is sent as application/octet-stream.
std::string_view zip_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  const std::string ext = base::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"js", "application/javascript; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  for (const auto& r : kTable)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

ZipHandler::ZipHandler(std::string zip_path, std::string prefix, std::string index_entry)
    : zip_path_(std::move(zip_path)), prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
  std::string_view p = prefix_;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Entry names have no leading slash, so the prefix is trimmed: "/ui/" with "index.html" gives
  // "ui/index.html", and "/" gives just "index.html".
  index_document_ = p.empty() ? index_entry : std::string(p) + "/" + index_entry;
  reload_if_changed();
}

ZipHandler::~ZipHandler() = default;

// Each failure returns before last_modified is set, so the next call tries again and the archive
// already loaded goes on being served.
void ZipHandler::reload_if_changed() {
  auto warn = [this](const std::string& text) {
    {
      std::lock_guard lock(state_->told_mu);
      if (state_->told == text) return;
      state_->told = text;
    }
    log.warn("{}", text);
  };
  std::error_code ec;
  if (!std::filesystem::exists(zip_path_, ec)) {
    warn(fmt::format("ZIP file not found: {}", zip_path_));
    return;
  }
  struct stat st {};
  if (::stat(zip_path_.c_str(), &st) != 0) {
    warn(fmt::format("Failed to get ZIP file metadata: {}", std::error_code(errno, std::generic_category()).message()));
    return;
  }
  // Taken before the file is opened: if it is replaced in between, the stored time is the older
  // one and the next call loads again.
  const std::optional<FileTime> mtime = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    std::shared_lock lock(state_->time_mu);
    if (state_->last_modified == mtime) return;
  }
  std::FILE* f = std::fopen(zip_path_.c_str(), "rb");
  if (!f) {
    warn(fmt::format("Failed to open ZIP file: {}", std::error_code(errno, std::generic_category()).message()));
    return;
  }
  // open takes over f even when it fails, so it must not be closed here.
  auto opened = zip::ZipArchive::open(f);
  if (!opened) {
    warn(fmt::format("Failed to open ZIP archive: {}", opened.error()));
    return;
  }
  log.info("Loaded ZIP archive: {} ({} files)", zip_path_, (*opened)->size());
  {
    std::lock_guard lock(state_->told_mu);
    // After a good load the same trouble counts as new and is logged again if it returns.
    state_->told.clear();
  }
  // Declared outside the locked block so that the old archive is closed and its index freed after
  // archive_mu is released.
  std::unique_ptr<zip::ZipArchive> old;
  {
    std::unique_lock lock(state_->archive_mu);
    old = std::move(state_->archive);
    state_->archive = std::move(opened).value();
  }
  {
    std::unique_lock lock(state_->time_mu);
    // Set after the swap, so a request that finds the new time and skips loading also finds the
    // new archive.
    state_->last_modified = mtime;
  }
}

// None when no candidate can be read, whether it is missing, encrypted or damaged; the caller
// chooses the reply.
std::optional<HttpResponse> ZipHandler::serve_file(std::string_view q) {
  reload_if_changed();
  // Exclusive although it only serves, because reading an entry moves the file position. It must
  // come after reload_if_changed, which locks the same mutex itself.
  std::unique_lock lock(state_->archive_mu);
  auto* archive = state_->archive.get();
  if (!archive) return std::nullopt;
  auto answer = [](std::string body, std::string_view type) {
    return HttpResponse::ok()
        .with_header("Content-Type", type)
        .with_header("Cache-Control", "public, max-age=3600")
        .with_body(sdk::Bytes(std::move(body)));
  };
  auto read = [&](const std::string& name) -> std::optional<std::string> {
    auto e = archive->find(name);
    if (!e) return std::nullopt;
    auto data = archive->read(**e);
    if (!data) return std::nullopt;
    return std::move(data).value();
  };
  std::string_view t = q;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  // A directory path has one candidate: "docs/" becomes "docs/index.html", and an empty path or
  // "/" becomes "index.html".
  if (t.empty() || q.ends_with("/")) {
    std::string name = t.empty() ? std::string("index.html") : std::string(t) + "index.html";
    auto data = read(name);
    if (!data) return std::nullopt;
    log.debug("Serving from ZIP: {} (index.html)", name);
    return answer(std::move(*data), "text/html; charset=utf-8");
  }
  const std::string name(t);
  if (auto data = read(name)) {
    auto type = zip_content_type(name);
    log.debug("Serving from ZIP: {} ({})", name, type);
    return answer(std::move(*data), type);
  }
  // Tried only after the exact name, so "docs" without a slash still finds "docs/index.html".
  const std::string dir_index = name + "/index.html";
  if (auto data = read(dir_index)) {
    log.debug("Serving from ZIP: {} (index.html)", dir_index);
    return answer(std::move(*data), "text/html; charset=utf-8");
  }
  return std::nullopt;
}

namespace {

// The interface archives are not shipped with the server: a bare "Not Found" would leave the user
// guessing, so the page names the file it waits for. A relative path is read from the directory the
// server was started in, and the server's own layout is not shown to whoever asks.
HttpResponse missing_archive_page(const std::string& zip_path, const std::string& prefix) {
  // Path and prefix go into HTML, so both are escaped first.
  const std::string file = escape_html(zip_path);
  const bool relative = !zip_path.empty() && zip_path.front() != '/';
  const std::string where = relative ? "in the directory the server was started from" : "at that path";
  const std::string body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not installed</title></head><body>\n"
      "<h1>This page is not installed</h1>\n"
      "<p>The server serves <code>{}/</code> from the archive <code>{}</code>, which it did not find.</p>\n"
      "<p>Put <code>{}</code> {}; it is picked up at the next request, without a restart.</p>\n"
      "</body></html>\n",
      escape_html(prefix), file, file, where);
  // no-store keeps browsers from showing this page again once the archive has been put in place.
  return HttpResponse::not_found()
      .with_header("Content-Type", "text/html; charset=utf-8")
      .with_header("Cache-Control", "no-store")
      .with_body(sdk::Bytes(body));
}

}  // namespace

bool ZipHandler::archive_loaded() {
  reload_if_changed();
  std::shared_lock lock(state_->archive_mu);
  return state_->archive != nullptr;
}

// Tries the most exact match first and the index document last. With prefix "/ui", the path
// "/ui/app.js" becomes "/app.js", while "/app.js", which lacks the prefix, becomes "/ui/app.js";
// serve_file drops the leading slash.
HttpResponse ZipHandler::resolve(std::string_view p) {
  if (!archive_loaded()) return missing_archive_page(zip_path_, prefix_);
  if (p == "/") {
    if (auto r = serve_file(index_document_)) return std::move(*r);
  }
  std::string r;
  if (p.starts_with(prefix_)) {
    r = std::string(p.substr(prefix_.size()));
  } else {
    std::string_view pre = prefix_;
    while (!pre.empty() && pre.back() == '/') pre.remove_suffix(1);
    r = std::string(pre) + std::string(p);
  }
  if (auto resp = serve_file(r)) return std::move(*resp);
  // A dot marks a request for a file, so a missing "/app.js" gets 404. A path without one, such as
  // "/services/list", gets the index document, which lets a page handle its own routes.
  if (r.find('.') != std::string::npos) return HttpResponse::not_found().with_text("Not Found");
  if (auto resp = serve_file(index_document_)) return std::move(*resp);
  return HttpResponse::not_found().with_text("Not Found");
}

asio::awaitable<HttpResponse> ZipHandler::handle(sdk::http::HttpRequest request) {
  // The handler object lives as long as its registration; the job keeps its own copy of the state.
  auto self = std::make_shared<ZipHandler>(*this);
  std::string path = std::move(request.path);
  // Holds the handler copy and the path by value, so the job does not depend on this object while
  // it runs. File reads and decompression block, which is why they do not run on the caller's
  // executor.
  auto job = [self, path]() -> asio::awaitable<HttpResponse> { co_return self->resolve(path); };
  try {
    auto op = asio::co_spawn(http::blocking_executor(), job, asio::use_awaitable);
    co_return co_await std::move(op);
  } catch (...) {
    // An exception thrown in resolve is passed on by co_await and ends up here as a plain 500.
    co_return HttpResponse::internal_server_error().with_text("Internal Server Error");
  }
}

}  // namespace ostrivel::http
