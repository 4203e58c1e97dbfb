// The custom validation service is asked at the configured URL only.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <string>

#include "http_client/testing/one_shot_server.hpp"
#include "user_system/auth.hpp"

namespace ostrivel::user_system {
namespace {
namespace asio = boost::asio;

// A service that redirects does not take the token or the configured headers to the host it
// names: the redirect (a 307 or 308 would re-send the body) is a failed validation, and nothing
// reaches that host.
TEST(CustomAuth, ARedirectOfTheServiceIsAFailedValidation) {
  struct Case {
    const char* method;
    const char* status;
  };
  for (const Case c : {Case{"POST", "307 Temporary Redirect"}, Case{"POST", "308 Permanent Redirect"},
                       Case{"GET", "302 Found"}}) {
    asio::io_context elsewhere_io;
    asio::ip::tcp::acceptor elsewhere(elsewhere_io, {asio::ip::make_address("127.0.0.2"), 0});
    elsewhere.non_blocking(true);
    ostrivel::http_client::testing::OneShotServer service(
        std::string("HTTP/1.1 ") + c.status + "\r\nLocation: http://127.0.0.2:" +
        std::to_string(elsewhere.local_endpoint().port()) + "/v\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    config::CustomAuthConfig cfg;
    cfg.validate_url = "http://127.0.0.1:" + std::to_string(service.port()) + "/v";
    cfg.method = c.method;
    cfg.headers = std::map<std::string, std::string>{{"X-Api-Key", "k3y {token}"}};
    CustomAuthProvider provider(cfg, std::make_shared<http_client::HttpClient>(1));
    asio::io_context io;
    auto fut = asio::co_spawn(io, provider.authenticate("t0k3n"), asio::use_future);
    io.run();
    const AuthResult r = fut.get();
    EXPECT_FALSE(r.success) << c.status;
    EXPECT_EQ(r.error.value_or(""), std::string("HTTP error: ") + c.status) << c.status;
    EXPECT_NE(service.request.find("t0k3n"), std::string::npos) << "the configured service was not asked";
    asio::ip::tcp::socket peer(elsewhere_io);
    boost::system::error_code ec;
    elsewhere.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << c.status << ": the validation followed the redirect";
  }
}

}  // namespace
}  // namespace ostrivel::user_system
