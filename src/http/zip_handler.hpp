#pragma once
// Serves a web user interface out of a ZIP archive, re-opening the archive when the file changes.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sdk/http/handler.hpp"

namespace ostrivel::http {

namespace zip {
class ZipArchive;
}

class ZipHandler final : public sdk::http::PluginHttpHandler {
 public:
  // Opens the archive when it exists (never fails). `index_entry` names the index document below
  // the prefix's folder ("index.html" unless given).
  ZipHandler(std::string zip_path, std::string prefix, std::string index_entry = "index.html");
  ~ZipHandler() override;

  boost::asio::awaitable<sdk::http::HttpResponse> handle(sdk::http::HttpRequest request) override;

  // The answer for one handler path ("/" for the prefix itself), as the blocking job computes it.
  sdk::http::HttpResponse resolve(std::string_view path);
  // One lookup; none when no entry answers.
  std::optional<sdk::http::HttpResponse> serve_file(std::string_view path);
  void reload_if_changed();
  // Whether the archive is open (looked for again first).
  bool archive_loaded();
  const std::string& index_document() const { return index_document_; }

 private:
  struct State;
  std::string zip_path_;
  std::string prefix_;
  std::string index_document_;
  std::shared_ptr<State> state_;
};

// Content type of an archive entry by its lower-cased extension.
std::string_view zip_content_type(std::string_view entry_name);

}  // namespace ostrivel::http
