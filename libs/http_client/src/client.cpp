#include "http_client/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "sdk/http/envelope.hpp"
#include "sdk/http/request.hpp"

namespace ostrivel::http_client {
namespace {

namespace asio = boost::asio;

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
  bool stopped = false;
  const async::CancellationToken* cancel = nullptr;
  const ChunkReader* reader = nullptr;
  CURL* handle = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->reader) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t->reader)(status, std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new reply (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->is_cancelled() ? 1 : 0;
}

bool header_token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
}

// Names are tokens; values carry no control character but tab (so no header can be smuggled in).
std::optional<std::string> invalid_header(const std::pair<std::string, std::string>& h) {
  if (h.first.empty() || !std::all_of(h.first.begin(), h.first.end(), header_token_char))
    return fmt::format("invalid header name \"{}\"", sdk::http::utf8_lossy(h.first));
  for (char ch : h.second) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fmt::format("invalid header value for \"{}\"", sdk::http::utf8_lossy(h.first));
  }
  return std::nullopt;
}

struct Performed {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string content_type;
  Transfer t;
  std::optional<std::string> setup_error;
};

Performed perform(const OutgoingRequest& req, const async::CancellationToken& cancel, const ChunkReader* reader) {
  Performed out;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  for (const auto& h : req.headers)
    if (auto bad = invalid_header(h)) {
      out.setup_error = std::move(*bad);
      return out;
    }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    out.setup_error = "cannot create a transfer";
    return out;
  }
  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's form of a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  std::unique_ptr<struct curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  const HttpGetOptions& o = req.options;
  Transfer& t = out.t;
  t.cap = o.max_body_bytes;
  t.cancel = &cancel;
  t.reader = reader;
  CURL* c = handle.get();
  t.handle = c;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A redirect is the peer's choice of where to go next: the login (the URL's, an Authorization
  // header) goes only to the host, port and scheme the caller named.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.has_body) {
    // With GET the body still goes out (CURLOPT_POSTFIELDS would turn the request into a POST
    // unless the method is named).
    if (req.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (o.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  out.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  t.handle = nullptr;
  return out;
}

Result<HttpGetResult, std::string> blocking_send(const OutgoingRequest& req, const async::CancellationToken& cancel) {
  Performed p = perform(req, cancel, nullptr);
  if (p.setup_error) return Err{std::move(*p.setup_error)};
  const HttpGetOptions& o = req.options;
  const Transfer& t = p.t;
  const CURLcode rc = p.rc;
  if (t.too_large) return Err{fmt::format("body larger than {} bytes", o.max_body_bytes)};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Err{std::string("cancelled")};
  if (rc != CURLE_OK) return Err{std::string(curl_easy_strerror(rc))};
  HttpGetResult r;
  r.status = p.status;
  r.content_type = std::move(p.content_type);
  r.body = std::move(p.t.body);
  r.headers = std::move(p.t.headers);
  return r;
}

HttpStreamOutcome blocking_stream(const OutgoingRequest& req, const ChunkReader& reader,
                                  const async::CancellationToken& cancel) {
  Performed p = perform(req, cancel, &reader);
  HttpStreamOutcome r;
  r.status = p.status;
  r.headers = std::move(p.t.headers);
  if (p.setup_error) {
    r.error = std::move(p.setup_error);
  } else if (p.t.stopped) {
    r.stopped = true;
  } else if (p.rc == CURLE_ABORTED_BY_CALLBACK) {
    r.error = "cancelled";
  } else if (p.rc != CURLE_OK) {
    r.error = curl_easy_strerror(p.rc);
  }
  return r;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string from_utf16(std::string_view b, bool big_endian) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    auto unit = [&](std::size_t k) {
      const auto hi = static_cast<unsigned char>(b[k]), lo = static_cast<unsigned char>(b[k + 1]);
      return static_cast<std::uint32_t>(big_endian ? (hi << 8) | lo : (lo << 8) | hi);
    };
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      const std::uint32_t v = unit(i + 2);
      if (v >= 0xDC00 && v < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  if (b.size() % 2) append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

HttpClient::HttpClient(unsigned threads) : pool_(threads) {}

HttpClient::~HttpClient() {
  pool_.join();
}

asio::awaitable<Result<HttpGetResult, std::string>> HttpClient::get(std::string url, HttpGetOptions options,
                                                                    async::CancellationToken cancel) {
  OutgoingRequest req;
  req.url = std::move(url);
  req.options = std::move(options);
  auto op = send(std::move(req), std::move(cancel));
  co_return co_await std::move(op);
}

asio::awaitable<Result<HttpGetResult, std::string>> HttpClient::send(OutgoingRequest request,
                                                                     async::CancellationToken cancel) {
  // The value crosses threads in a default-constructible shell, as the spawn requires.
  using Outcome = std::optional<Result<HttpGetResult, std::string>>;
  auto work = [](OutgoingRequest req, async::CancellationToken cancel) -> asio::awaitable<Outcome> {
    co_return Outcome(blocking_send(req, cancel));
  };
  Outcome r = co_await asio::co_spawn(pool_.get_executor(), work(std::move(request), std::move(cancel)),
                                      asio::use_awaitable);
  co_return std::move(*r);
}

asio::awaitable<HttpStreamOutcome> HttpClient::stream(OutgoingRequest request, ChunkReader reader,
                                                      async::CancellationToken cancel) {
  using Outcome = std::optional<HttpStreamOutcome>;
  auto work = [](OutgoingRequest req, ChunkReader reader, async::CancellationToken cancel) -> asio::awaitable<Outcome> {
    co_return Outcome(blocking_stream(req, reader, cancel));
  };
  Outcome r = co_await asio::co_spawn(pool_.get_executor(),
                                      work(std::move(request), std::move(reader), std::move(cancel)),
                                      asio::use_awaitable);
  co_return std::move(*r);
}

std::optional<std::string> HttpGetResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

std::string_view http_reason(long status) {
  auto r = sdk::http::reason_phrase(static_cast<std::uint16_t>(status));
  return r == "Unknown" ? std::string_view() : r;
}

std::string decode_text(const std::string& body, const std::string& content_type) {
  std::string_view b = body;
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return sdk::http::utf8_lossy(b.substr(3));
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return from_utf16(b.substr(2), true);
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return from_utf16(b.substr(2), false);
  std::string ct = lower(content_type);
  auto at = ct.find("charset=");
  std::string charset;
  if (at != std::string::npos) {
    charset = ct.substr(at + 8);
    charset.erase(std::find_if(charset.begin(), charset.end(), [](char ch) { return ch == ';' || ch == ' '; }),
                  charset.end());
    charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    for (unsigned char ch : b) append_utf8(out, ch);
    return out;
  }
  if (charset == "utf-16be") return from_utf16(b, true);
  if (charset == "utf-16le" || charset == "utf-16") return from_utf16(b, false);
  return sdk::http::utf8_lossy(b);
}

}  // namespace ostrivel::http_client
