/*
 * Tests the registry that maps protocol names to puller and pusher factories and names to typed
 * services. The fakes do no streaming; a numeric tag on each puller tells which instance a lookup
 * returned. Most tests register fakes in a fresh registry and look them up by name or URL. The
 * last one does so from two threads, where the shared pointer returned by a lookup keeps a factory
 * alive after it is replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/testing/log_capture.hpp"
#include "codec/media_error.hpp"
#include "manager/service_registry.hpp"

namespace ostrivel::manager {
namespace {

class FakePuller final : public sdk::PullerFactory {
 public:
  // In tag(tag) the outer name is the member and the inner one the parameter.
  FakePuller(std::string protocol, int tag) : protocol_(std::move(protocol)), tag(tag) {}
  std::string protocol() const override { return protocol_; }
  boost::asio::awaitable<Result<sdk::SharedPuller, codec::MediaError>> create(std::string, std::string, nlohmann::json,
                                                                             std::shared_ptr<sdk::StreamManager>,
                                                                             async::CancellationToken) override {
    co_return Err{codec::MediaError::plugin("fake")};
  }
  // Looser than the registry's own rule: rtmp:/host would pass here, so a miss for such a URL must
  // come from the registry.
  bool supports(std::string_view url) const override { return url.starts_with(protocol_); }

  std::string protocol_;
  int tag;
};

class FakePusher final : public sdk::PusherFactory {
 public:
  explicit FakePusher(std::string protocol) : protocol_(std::move(protocol)) {}
  std::string protocol() const override { return protocol_; }
  boost::asio::awaitable<Result<void, codec::MediaError>> create_pusher(std::string, std::string, nlohmann::json,
                                                                        std::shared_ptr<sdk::StreamManager>,
                                                                        async::CancellationToken) override {
    co_return Result<void, codec::MediaError>{};
  }
  // Accepts any URL, so a null result from pusher_for_url shows that the scheme is compared with
  // the registered name.
  bool supports(std::string_view) const override { return true; }
  std::string protocol_;
};

// The cast is unchecked, so it may be used only where each registered puller is a FakePuller. -1
// means no factory and must not be used as a tag.
int tag_of(const std::shared_ptr<sdk::PullerFactory>& f) { return f ? static_cast<FakePuller&>(*f).tag : -1; }

TEST(ServiceRegistryLookup, ByExactName) {
  ServiceRegistry reg;
  reg.register_puller_factory(std::make_shared<FakePuller>("rtmp", 1));
  EXPECT_EQ(tag_of(reg.get_puller_factory("rtmp")), 1);
  // Names are compared as they are, with no change of letter case and no trimming.
  EXPECT_EQ(reg.get_puller_factory("RTMP"), nullptr);
  EXPECT_EQ(reg.get_puller_factory(" rtmp"), nullptr);
  EXPECT_EQ(reg.get_pusher_factory("rtmp"), nullptr);  // separate tables
}

TEST(ServiceRegistryLookup, SecondRegistrationReplaces) {
  ServiceRegistry reg;
  auto first = std::make_shared<FakePuller>("rtmp", 1);
  std::weak_ptr<FakePuller> weak = first;
  // Moved in, so the registry holds the only strong reference. The weak pointer can then show that
  // the replacement released the first factory.
  reg.register_puller_factory(std::move(first));
  reg.register_puller_factory(std::make_shared<FakePuller>("rtmp", 2));
  EXPECT_EQ(tag_of(reg.get_puller_factory("rtmp")), 2);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(reg.puller_protocols().size(), 1u);
}

TEST(ServiceRegistryLookup, ByUrlScheme) {
  ServiceRegistry reg;
  reg.register_puller_factory(std::make_shared<FakePuller>("rtmp", 1));
  reg.register_puller_factory(std::make_shared<FakePuller>("rtsp", 2));
  reg.register_puller_factory(std::make_shared<FakePuller>("http-flv", 3));
  reg.register_pusher_factory(std::make_shared<FakePusher>("srt"));
  struct Case {
    const char* url;
    int tag;
  };
  // The text before :// must equal a registered name. So rtmp:/host fails for its single slash,
  // RTMP for its case, and http because only http-flv is registered.
  const Case cases[] = {{"rtmp://host/live/a", 1}, {"rtsp://cam:554/x", 2}, {"rtmp:/host/live", -1},
                        {"RTMP://host/live", -1},  {"http://h/a.flv", -1},  {"no scheme", -1},
                        {"://x", -1}};
  for (const auto& c : cases) EXPECT_EQ(tag_of(reg.puller_for_url(c.url)), c.tag) << c.url;
  EXPECT_NE(reg.pusher_for_url("srt://h:1"), nullptr);
  EXPECT_EQ(reg.pusher_for_url("rtmp://h"), nullptr);
}

TEST(ServiceRegistryLookup, UnregisterLogsEvenWhenAbsent) {
  // Created before the registry calls so that it catches their log lines.
  testing::LogCapture cap;
  ServiceRegistry reg;
  reg.register_puller_factory(std::make_shared<FakePuller>("rtmp", 1));
  // Removing a protocol that was never registered is logged and leaves the others in place.
  reg.unregister_puller_factory("hls");
  EXPECT_TRUE(cap.contains("Unregistering puller factory for protocol: hls"));
  EXPECT_TRUE(cap.contains("Registering puller factory for protocol: rtmp"));
  EXPECT_EQ(reg.puller_protocols(), std::vector<std::string>{"rtmp"});
  reg.unregister_puller_factory("rtmp");
  EXPECT_TRUE(reg.puller_protocols().empty());
}

TEST(ServiceRegistryLookup, Protocols) {
  ServiceRegistry reg;
  for (const char* p : {"rtmp", "rtsp", "http-flv", "hls"}) reg.register_puller_factory(std::make_shared<FakePuller>(p, 0));
  auto names = reg.puller_protocols();
  // Sorted first so that the test does not depend on the order in which the registry lists names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hls", "http-flv", "rtmp", "rtsp"}));
  EXPECT_TRUE(reg.pusher_protocols().empty());
}

TEST(ServiceRegistryServices, NamedAndTyped) {
  struct Counter {
    int n = 4;
  };
  struct Other {};
  testing::LogCapture cap;
  ServiceRegistry reg;
  reg.register_service<Counter>("counter", std::make_shared<Counter>());
  EXPECT_TRUE(cap.contains("Registering service: counter"));
  ASSERT_NE(reg.get_service<Counter>("counter"), nullptr);
  EXPECT_EQ(reg.get_service<Counter>("counter")->n, 4);
  // Asking for the right name with the wrong type gives null, not a miscast pointer.
  EXPECT_EQ(reg.get_service<Other>("counter"), nullptr);
  EXPECT_EQ(reg.get_service<Counter>("Counter"), nullptr);
}

TEST(ServiceRegistryConcurrency, LookupsWhileRegistering) {
  ServiceRegistry reg;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Null is a valid outcome, as the writer may just have removed the entry. Otherwise f shares
      // ownership, so the call below works even if the writer replaces the factory meanwhile.
      auto f = reg.get_puller_factory("rtmp");
      if (f) {
        EXPECT_EQ(f->protocol(), "rtmp");
      }
      (void)reg.puller_protocols();
    }
  });
  for (int i = 0; i < 200; ++i) {
    reg.register_puller_factory(std::make_shared<FakePuller>("rtmp", i));
    // Removes the entry on every third round (0, 3, 6 and so on), so the reader meets absent, new
    // and replaced entries.
    if (i % 3 == 0) reg.unregister_puller_factory("rtmp");
  }
  // Must precede the join, since the reader loops until it sees the flag.
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace ostrivel::manager
