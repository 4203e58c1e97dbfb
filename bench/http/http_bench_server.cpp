// Serves "/" (the landing page) and "/api/ping" (a small JSON envelope) on the address given as the
// first argument, with as many threads as the second argument (default 4), until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "http/response.hpp"
#include "http/server/accept_loop.hpp"
#include "http/server/http_server.hpp"

// Registers one JSON handler, binds the listener and runs the accept loop on an io_context shared
// by the main thread and its helpers. Binding comes before any thread starts, so a failed bind can
// print its error and return 1 with nothing to join.
int main(int argc, char** argv) {
  using namespace ostrivel;
  ostrivel::set_log_level(ostrivel::LogLevel::error);
  http::HttpServerSettings settings;
  settings.listen_addr = argc > 1 ? argv[1] : "127.0.0.1:18180";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto server = http::HttpServer::create(settings, nullptr);
  server->register_handler("api/ping", sdk::http::make_http_handler(
                                           [](sdk::http::HttpRequest) -> boost::asio::awaitable<sdk::http::HttpResponse> {
                                             co_return http::api_success(nlohmann::json{{"pong", true}});
                                           }));
  boost::asio::io_context ioc(threads);
  auto acc = http::bind_http_listener(*server, ioc.get_executor());
  if (!acc) {
    std::fprintf(stderr, "%s\n", acc.error().c_str());
    return 1;
  }
  auto shutdown = std::make_shared<http::ShutdownSignal>();
  // Queued before the first run() call, because run() on an io_context without work returns at
  // once.
  boost::asio::co_spawn(ioc, http::serve_http_listener(server, std::move(acc).value(), shutdown),
                        boost::asio::detached);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the main thread also calls run() below: 4 threads means 3 helpers
  // plus main.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
