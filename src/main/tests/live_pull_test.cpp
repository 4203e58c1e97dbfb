#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "config_store/encryptor.hpp"
#include "main/live_pull.hpp"
#include "main/secret_sealer.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "manager/stream/stream_manager.hpp"

namespace ostrivel::main_app {
namespace {

namespace ms = manager::stream;

TEST(LivePull, AProtocolNobodyPullsFailsTheStartAndReadsError) {
  boost::asio::io_context io;
  auto streams = ms::StreamManager::create(ms::StreamManagerConfig{}, io.get_executor(), std::make_shared<ms::ManualClock>(), false);
  auto registry = std::make_shared<manager::ServiceRegistry>();
  auto pulls = make_live_pull_service(streams, registry);
  sdk::PullProxyConfig c;
  c.name = "robot";
  c.stream_path = "live/100003";
  c.pull_url = "http://127.0.0.1:1/whep";
  c.protocol = sdk::PullProtocol::WebRtc;
  auto id = pulls->add_pull_proxy(c);
  ASSERT_TRUE(id);
  auto started = pulls->start_pull_proxy(id.value());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no puller for protocol 'webrtc'");
  EXPECT_EQ(pulls->pull_proxy_status(id.value()), sdk::PullProxyState::Error);
  // The robot's proxy is one of the table's: listed with the others, gone when removed.
  EXPECT_EQ(streams->proxies().get_pull_proxy(id.value())->stream_path, "live/100003");
  ASSERT_TRUE(pulls->stop_pull_proxy(id.value()));
  EXPECT_EQ(pulls->pull_proxy_status(id.value()), sdk::PullProxyState::Offline);
  ASSERT_TRUE(pulls->remove_pull_proxy(id.value()));
  EXPECT_FALSE(pulls->start_pull_proxy(id.value()));
}

// The sealer plugins get seals with the server key: the sealed text holds nothing of the secret,
// opens again to it, and nothing that is not a sealed text (or was sealed with another key) opens.
TEST(SecretSealer, SealsWithTheServerKey) {
  std::array<std::uint8_t, 32> key{}, other{};
  key.fill(7);
  other.fill(9);
  auto sealer = make_secret_sealer(std::make_shared<config_store::AesGcmEncryptor>(key));
  auto foreign = make_secret_sealer(std::make_shared<config_store::AesGcmEncryptor>(other));
  ASSERT_TRUE(sealer);
  const std::string url = "rtmp://bot:s3cret@127.0.0.1:1935/live/src";
  auto sealed = sealer->seal(url);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  EXPECT_EQ(sealer->open(*sealed), url);
  EXPECT_EQ(foreign->open(*sealed), std::nullopt);
  EXPECT_EQ(sealer->open(url), std::nullopt);
  EXPECT_EQ(make_secret_sealer(nullptr), nullptr);
}

}  // namespace
}  // namespace ostrivel::main_app
