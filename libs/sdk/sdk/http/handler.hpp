#pragma once
// The handler interface the HTTP server stores for a path prefix.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

// What the access guard asks of a request before its body is read: a refused caller is answered
// on its head, and the server reads nothing of what it sends.
enum class HeadCheck : std::uint8_t {
  None,  // the handler judges the request itself (or nobody does)
  Read,  // the read check: Host and the login when it is on
  Act,   // a change: Host, Origin, Sec-Fetch-Site and the login, or the loopback rule when it is off
};

class PluginHttpHandler {
 public:
  virtual ~PluginHttpHandler() = default;
  // Called with the request (its path below the handler's prefix); may run concurrently on any worker.
  virtual boost::asio::awaitable<HttpResponse> handle(HttpRequest request) = 0;
  // True when the handler answers OPTIONS (CORS pre-flight) requests itself; the server then
  // passes them on instead of giving its own pre-flight answer.
  virtual bool answers_preflight() const { return false; }
  // Whether the handler serves this request (`sub_path` below its prefix). One that does not
  // leaves it to the handler of the next shorter prefix that matches, so that a route of a
  // wider handler is not hidden by a narrower prefix registered over it.
  virtual bool serves(std::string_view /*method*/, std::string_view /*sub_path*/) const { return true; }
  // The check the handler itself makes of a request with a body (`sub_path` below its prefix),
  // which the server then makes on the head already. The handler still makes it.
  virtual HeadCheck head_check(std::string_view /*method*/, std::string_view /*sub_path*/) const {
    return HeadCheck::None;
  }
  // The refusal of a request with a body on its head (its path below the prefix, its headers, the
  // login verified from them; no body), for a handler whose check takes more than the method and
  // the path (a peer's secret in a header); asked when head_check says None.
  virtual std::optional<HttpResponse> refuse_head(const HttpRequest& /*head*/) const { return std::nullopt; }
  // The largest body with which a caller the guard refuses may still prove itself by what it
  // sends (a user's current password); 0 when none may. A larger one is refused on its head.
  virtual std::size_t head_proof_bytes(std::string_view /*method*/, std::string_view /*sub_path*/) const { return 0; }
};

// The HTTP server's name for the same interface.
using HttpHandler = PluginHttpHandler;

// A shared handle to a handler, itself a handler: it keeps the referenced handler alive for the
// whole call, so a handler that is replaced or removed mid-request is released only afterwards.
class SharedHttpHandler final : public PluginHttpHandler {
 public:
  explicit SharedHttpHandler(std::shared_ptr<PluginHttpHandler> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) override {
    std::shared_ptr<PluginHttpHandler> keep = inner_;
    auto op = keep->handle(std::move(request));
    co_return co_await std::move(op);
  }
  bool answers_preflight() const override { return inner_->answers_preflight(); }
  bool serves(std::string_view method, std::string_view sub_path) const override {
    return inner_->serves(method, sub_path);
  }
  HeadCheck head_check(std::string_view method, std::string_view sub_path) const override {
    return inner_->head_check(method, sub_path);
  }
  std::optional<HttpResponse> refuse_head(const HttpRequest& head) const override { return inner_->refuse_head(head); }
  std::size_t head_proof_bytes(std::string_view method, std::string_view sub_path) const override {
    return inner_->head_proof_bytes(method, sub_path);
  }
  const std::shared_ptr<PluginHttpHandler>& inner() const { return inner_; }

 private:
  std::shared_ptr<PluginHttpHandler> inner_;
};

inline std::shared_ptr<PluginHttpHandler> share_handler(std::shared_ptr<PluginHttpHandler> h) {
  return std::make_shared<SharedHttpHandler>(std::move(h));
}

// A handler over a callable `F(HttpRequest) -> awaitable<HttpResponse>`. The callable lives inside the
// handler object, so a coroutine lambda's captures stay valid while callers hold the handler (as the
// server does during every call). Capture shared state by value (shared_ptr), never by reference.
template <typename F>
class FnHttpHandler final : public PluginHttpHandler {
 public:
  explicit FnHttpHandler(F f) : f_(std::move(f)) {}
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) override {
    auto op = f_(std::move(request));
    co_return co_await std::move(op);
  }

 private:
  F f_;
};

template <typename F>
std::shared_ptr<PluginHttpHandler> make_http_handler(F f) {
  return std::make_shared<FnHttpHandler<std::decay_t<F>>>(std::move(f));
}

}  // namespace ostrivel::sdk::http
