/*
 * Decides from a request's head alone, before its body is read, whether to refuse it. Rules pair
 * methods and a path pattern with the check to make, and with_head_rules() wraps a handler so that
 * they fill in where the handler states no check of its own. refuse_on_head() asks the handler
 * which check applies, lets the guard judge, and turns a denial into a reply unless a short body
 * may still bring its own proof.
 */
#include "sdk/http/head_rules.hpp"

#include <boost/asio/awaitable.hpp>

#include <charconv>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {
namespace {

// Takes "*", "write" or a list parted by single spaces, such as "GET POST". "write" has its
// meaning only when it stands alone, and covers any method but the three named, so also unknown
// ones. Comparison is case-sensitive, and an empty list matches nothing.
bool method_matches(std::string_view methods, std::string_view method) {
  if (methods == "*") return true;
  if (methods == "write") return method != "GET" && method != "HEAD" && method != "OPTIONS";
  while (!methods.empty()) {
    const auto space = methods.find(' ');
    if (methods.substr(0, space) == method) return true;
    if (space == std::string_view::npos) break;
    methods.remove_prefix(space + 1);
  }
  return false;
}

// The non-empty segments of a path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    // A slash at position 0 marks an empty segment, so "/a//b/" gives "a" and "b". The views point
    // into path, which must outlive them.
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// `**` takes any run of segments, `*` one. Patterns are the handlers' own (a few segments, one
// or two `**`), so the backtracking stays within a few steps per segment of the path.
bool segments_match(std::span<const std::string_view> want, std::span<const std::string_view> got) {
  if (want.empty()) return got.empty();
  if (want.front() == "**") {
    if (want.size() == 1) return true;
    for (std::size_t skip = 0; skip <= got.size(); ++skip)
      if (segments_match(want.subspan(1), got.subspan(skip))) return true;
    return false;
  }
  if (got.empty()) return false;
  if (want.front() != "*" && want.front() != got.front()) return false;
  return segments_match(want.subspan(1), got.subspan(1));
}

// The body length the head announces; none for a chunked body or a length that does not read.
std::optional<std::size_t> announced_length(const HttpRequest& head) {
  for (const auto& [name, value] : head.headers) {
    if (!base::ascii_iequals(name, "content-length")) continue;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits: "12x" stops early and counts as unknown, as does a number
    // too large for size_t.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

class HeadRuledHandler final : public PluginHttpHandler {
 public:
  HeadRuledHandler(std::shared_ptr<PluginHttpHandler> inner, HeadRules rules)
      : inner_(std::move(inner)), rules_(std::move(rules)) {}
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) override {
    // This copy lives in the coroutine frame, so the inner handler outlasts its operation even if
    // the wrapper is released while it is suspended.
    std::shared_ptr<PluginHttpHandler> keep = inner_;
    auto op = keep->handle(std::move(request));
    co_return co_await std::move(op);
  }
  bool answers_preflight() const override { return inner_->answers_preflight(); }
  bool serves(std::string_view method, std::string_view sub_path) const override {
    return inner_->serves(method, sub_path);
  }
  HeadCheck head_check(std::string_view method, std::string_view sub_path) const override {
    const HeadCheck own = inner_->head_check(method, sub_path);
    // The inner handler's own check wins; the rules are consulted only when it gives None.
    return own != HeadCheck::None ? own : judge_head(rules_, method, sub_path);
  }
  std::optional<HttpResponse> refuse_head(const HttpRequest& head) const override { return inner_->refuse_head(head); }
  std::size_t head_proof_bytes(std::string_view method, std::string_view sub_path) const override {
    // Looked up apart from head_check(), so a rule's proof_bytes counts even where the check came
    // from the inner handler.
    if (const std::size_t own = inner_->head_proof_bytes(method, sub_path)) return own;
    const HeadRule* r = match_head(rules_, method, sub_path);
    return r ? r->proof_bytes : 0;
  }

 private:
  std::shared_ptr<PluginHttpHandler> inner_;
  HeadRules rules_;
};

}  // namespace

const HeadRule* match_head(const HeadRules& rules, std::string_view method, std::string_view sub_path) {
  // The query is no part of the path.
  sub_path = sub_path.substr(0, sub_path.find('?'));
  const auto got = segments(sub_path);
  // The first rule that fits wins, so a narrow pattern must stand before a broader one. The
  // pointer returned is into rules and is valid only as long as they are.
  for (const auto& r : rules) {
    if (!method_matches(r.methods, method)) continue;
    const auto want = segments(r.path);
    if (segments_match(want, got)) return &r;
  }
  return nullptr;
}

HeadCheck judge_head(const HeadRules& rules, std::string_view method, std::string_view sub_path) {
  const HeadRule* r = match_head(rules, method, sub_path);
  return r ? r->check : HeadCheck::None;
}

std::optional<HttpResponse> refuse_on_head(const PluginHttpHandler& handler, const AccessGuard& guard,
                                           const HttpRequest& head) {
  const HeadCheck asks = handler.head_check(head.method, head.path);
  // With no check asked, the guard is not consulted and the handler's own refuse_head() decides.
  if (asks == HeadCheck::None) return handler.refuse_head(head);
  const GuardDecision d = asks == HeadCheck::Act ? guard.check(head) : guard.check_read(head);
  if (d) return std::nullopt;
  // A body that may carry its own proof goes on when it is small enough for one; an unknown
  // length (chunked) is not.
  if (const std::size_t proof = handler.head_proof_bytes(head.method, head.path); proof > 0) {
    // With a proof size of 4096, an announced length of 4096 goes on and 4097 is refused. Going on
    // means only that the body may be read; the proof is not judged here.
    if (const auto length = announced_length(head); length && *length <= proof) return std::nullopt;
  }
  return refusal_reply(d);
}

std::shared_ptr<PluginHttpHandler> with_head_rules(std::shared_ptr<PluginHttpHandler> inner, HeadRules rules) {
  return std::make_shared<HeadRuledHandler>(std::move(inner), std::move(rules));
}

}  // namespace ostrivel::sdk::http
