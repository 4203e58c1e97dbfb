/*
 * Runs request handlers as coroutines on a single-threaded io_context and checks both the response
 * and how long the handler lives. The first test goes through call, which spawns the handler,
 * drives the loop until no work is left and hands back the response. The second spawns by hand
 * through a raw pointer, so no reference held by the caller can keep the handler alive.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/http/handler.hpp"

namespace ostrivel::sdk::http {
namespace {

namespace asio = boost::asio;

HttpResponse call(asio::io_context& io, std::shared_ptr<PluginHttpHandler> h, HttpRequest req,
                  std::function<void()> while_running = {}) {
  HttpResponse out;
  // The coroutine finishes inside run() below, so its reference to out stays valid. The detached
  // token drops exceptions: a handler that throws leaves out as constructed.
  asio::co_spawn(
      io,
      [h, req = std::move(req), &out]() mutable -> asio::awaitable<void> {
        auto op = h->handle(std::move(req));
        out = co_await std::move(op);
      },
      asio::detached);
  if (while_running) asio::post(io, while_running);
  io.run();
  return out;
}

TEST(HttpHandlers, CallableHandlerSeesTheRequest) {
  asio::io_context io;
  auto prefix = std::make_shared<std::string>("sub:");
  auto h = make_http_handler([prefix](HttpRequest req) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(*prefix + req.path);
  });
  HttpRequest req;
  req.path = "/metrics";
  EXPECT_EQ(call(io, h, std::move(req)).body, "sub:/metrics");
}

TEST(HttpHandlers, SharedHandleKeepsTheHandlerAliveDuringTheCall) {
  struct State {
    bool finished = false;
    bool destroyed = false;
    bool destroyed_after_finish = false;
  };
  struct Slow : PluginHttpHandler {
    std::shared_ptr<State> st;
    ~Slow() override {
      st->destroyed = true;
      // Records whether the body had finished at the moment of destruction; destruction at a
      // suspension point stores false for good.
      st->destroyed_after_finish = st->finished;
    }
    asio::awaitable<HttpResponse> handle(HttpRequest) override {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      co_await asio::post(executor, asio::use_awaitable);
      st->finished = true;
      co_return HttpResponse::no_content();
    }
  };
  asio::io_context io;
  auto st = std::make_shared<State>();
  auto inner = std::make_shared<Slow>();
  inner->st = st;
  // The registry's reference is the only owner; it is dropped while the request runs.
  auto* registry_ref = new std::shared_ptr<PluginHttpHandler>(share_handler(std::move(inner)));
  PluginHttpHandler* raw = registry_ref->get();
  std::uint16_t status = 0;
  asio::co_spawn(
      io,
      [raw, &status]() -> asio::awaitable<void> {
        auto op = raw->handle(HttpRequest{});
        HttpResponse r = co_await std::move(op);
        status = r.status;
      },
      asio::detached);
  // Queue order matters: the coroutine's start was queued first and runs to its first suspension,
  // then this delete runs, and only afterwards the resumption that leads to finished.
  asio::post(io, [registry_ref] { delete registry_ref; });
  io.run();
  EXPECT_EQ(status, 204);
  EXPECT_TRUE(st->destroyed);
  EXPECT_TRUE(st->destroyed_after_finish);
}

}  // namespace
}  // namespace ostrivel::sdk::http
