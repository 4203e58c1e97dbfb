#include "network/tcp_splitter.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace plugin_gb28181::network {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The body length the header block announces: 0 without a Content-Length, nothing when one is
// there whose value is not a decimal number that fits.
std::optional<std::uint64_t> content_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto nl = head.find('\n', pos);
    auto line = trim(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    for (std::string_view prefix : {std::string_view("content-length:"), std::string_view("l:")}) {
      if (starts_with_ci(line, prefix)) return number(line.substr(prefix.size()));
    }
  }
  return std::uint64_t{0};
}
}  // namespace

TcpSplitter::Output TcpSplitter::feed(std::string_view bytes) {
  Output out;
  if (failed_) {
    out.overflow = true;
    return out;
  }
  buf_.append(bytes);
  while (true) {
    if (head_len_ == 0) {
      // Resume where the last search stopped (less three bytes: the marker may straddle the reads).
      std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
      auto end = buf_.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        scanned_ = buf_.size();
        if (buf_.size() > kLimit) failed_ = true;
        break;
      }
      auto announced = content_length(std::string_view(buf_).substr(0, end + 4));
      if (!announced) {
        out.unreadable_length = buf_.substr(0, end + 4);
        failed_ = true;
        break;
      }
      std::uint64_t body = *announced;
      if (body > kLimit) {
        failed_ = true;
        break;
      }
      // The header block is known from here on: later reads only wait for its body, so a
      // body arriving in pieces is never searched for a blank line of its own.
      head_len_ = end + 4;
      body_len_ = static_cast<std::size_t>(body);
    }
    std::size_t total = head_len_ + body_len_;
    if (buf_.size() < total) break;
    out.messages.emplace_back(buf_.substr(0, total));
    buf_.erase(0, total);
    head_len_ = 0;
    body_len_ = 0;
    scanned_ = 0;
  }
  if (failed_) {
    buf_.clear();
    buf_.shrink_to_fit();
    out.overflow = true;
  }
  return out;
}

}  // namespace plugin_gb28181::network
