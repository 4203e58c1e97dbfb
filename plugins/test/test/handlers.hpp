#pragma once
// The test plugin's HTTP API below "/test": listings (jobs, stress tests, results, cases, stress
// counts), the CORS preflight, and the acting POST routes (execute cases, stop a job, push and
// pull stress tests, stop them), which the access guard must let through first.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sdk/http/handler.hpp"
#include "test/config.hpp"
#include "test/jobs.hpp"

namespace ostrivel::sdk {
class StreamManager;
class ServiceRegistry;
}  // namespace ostrivel::sdk
namespace ostrivel::sdk::http {
class AccessGuard;
}

namespace plugin_test {

// Requested stream counts above this are refused: every stream is a task, a job and a token.
inline constexpr std::uint64_t kMaxStressStreams = 1000;

struct HandlerContext {
  TestPluginConfig config;
  std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs;
  std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> integration_results;
  std::shared_ptr<LockedMap<std::string, StressTest>> stress_tests;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  std::shared_ptr<ostrivel::sdk::ServiceRegistry> service_registry;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

class TestHttpHandler final : public ostrivel::sdk::http::PluginHttpHandler {
 public:
  explicit TestHttpHandler(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> handle(ostrivel::sdk::http::HttpRequest request) override;
  bool answers_preflight() const override { return true; }

 private:
  HandlerContext ctx_;
};

// The POST routes (the guard already passed).
boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> handle_post_request(ostrivel::sdk::http::HttpRequest request,
                                                                              HandlerContext ctx);

// An unsigned decimal count: one optional "+", digits only, no overflow.
std::optional<std::uint64_t> parse_stream_count(std::string_view s);

}  // namespace plugin_test
