/*
 * Tests the session table with a clock moved by hand, so time-outs of minutes need no waiting, and
 * with fakes that record disposals and unpublished streams. Single coroutines are completed
 * through run on a local io_context. The monitor test instead spawns its coroutine and runs the
 * context in short slices of real time, because the monitor returns only on cancellation.
 */
#include "session/session_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "rtp_handler/tests/fakes.hpp"

using namespace plugin_gb28181;
using namespace gbmedia;
using session::SessionManager;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {
// The function from fn reads t through this, so the Clock must stay in place and outlive the
// manager; adding to t moves the manager's time at once.
struct Clock {
  SessionManager::Clock::time_point t = SessionManager::Clock::time_point{} + 1000h;
  SessionManager::Now fn() {
    return [this] { return t; };
  }
};

// The device id is the part of the id before the underscore: "dev_1" gives device "dev" and stream
// path "gb28181/dev/chan".
sip::MediaSession record(const std::string& id, const char* rtp_ip = "127.0.0.1") {
  sip::MediaSession s;
  s.call_id = id;
  s.device_id = id.substr(0, id.find('_'));
  s.channel_id = "chan";
  s.stream_path = "gb28181/" + s.device_id + "/chan";
  s.rtp_addr = sip::Endpoint(ip::make_address(rtp_ip), 30000);
  return s;
}
}  // namespace

TEST(SessionManager, ExpiresSessionsSilentForMoreThanTheTimeout) {
  struct Case {
    const char* name;
    std::chrono::seconds silent;
    bool expired;
  };
  // The 300 s case pins the boundary: silence has to exceed the default time-out, not just reach
  // it.
  for (const auto& c : {Case{"never fed, 301 s", 301s, true}, Case{"exactly 300 s stays", 300s, false},
                        Case{"fed recently", 10s, false}}) {
    boost::asio::io_context io;
    Clock clock;
    auto sm = std::make_shared<SessionManager>(clock.fn());
    auto streams = std::make_shared<FakeStreams>();
    sm->set_streams(streams);
    std::vector<std::string> told;
    sm->set_expiry_listener([&](std::string id) -> boost::asio::awaitable<void> {
      told.push_back(id);
      co_return;
    });
    sm->create_session(record("dev_1"));
    auto pub = std::make_shared<LockedFake>();
    ASSERT_TRUE(sm->activate_session("dev_1", pub));
    // Creation was the last activity, as activation does not refresh it, so the silence is exactly
    // c.silent.
    clock.t += c.silent;
    auto gone = run(io, sm->expire_idle());
    EXPECT_EQ(gone.size(), c.expired ? 1u : 0u) << c.name;
    EXPECT_EQ(sm->get_session("dev_1").has_value(), !c.expired) << c.name;
    EXPECT_EQ(pub->fake.disposed.load(), c.expired ? 1 : 0) << c.name;
    // Expiry hands the session's port and receiver back, and ends its stream.
    EXPECT_EQ(told.size(), c.expired ? 1u : 0u) << c.name;
    EXPECT_EQ(streams->unpublished.size(), c.expired ? 1u : 0u) << c.name;
  }
}

TEST(SessionManager, ActivityDelaysExpiry) {
  boost::asio::io_context io;
  Clock clock;
  auto sm = std::make_shared<SessionManager>(clock.fn());
  sm->create_session(record("dev_1"));
  clock.t += 200s;
  EXPECT_EQ(sm->admit("dev_1", ip::make_address("127.0.0.1")), SessionManager::Peer::Allowed);
  clock.t += 200s;
  // 400 s have passed since creation but only 200 s since the admitted packet, so the session
  // stays. Another 101 s makes 301 s of silence and it goes.
  EXPECT_TRUE(run(io, sm->expire_idle()).empty());
  clock.t += 101s;
  EXPECT_EQ(run(io, sm->expire_idle()).size(), 1u);
  // Expiry has already taken the record out, so an explicit removal reports an unknown session.
  auto r = run(io, sm->remove_session("dev_1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "session error: Session not found: dev_1");
}

TEST(SessionManager, ReplacedPublishersAreDisposed) {
  boost::asio::io_context io;
  // The real clock will do, as nothing here depends on the time.
  auto sm = std::make_shared<SessionManager>();
  auto a = std::make_shared<LockedFake>();
  auto b = std::make_shared<LockedFake>();
  sm->create_session(record("dev_1"));
  ASSERT_TRUE(sm->activate_session("dev_1", a));
  ASSERT_TRUE(sm->activate_session("dev_1", a));  // the same one again is kept
  EXPECT_EQ(a->fake.disposed.load(), 0);
  ASSERT_TRUE(sm->activate_session("dev_1", b));
  EXPECT_EQ(a->fake.disposed.load(), 1);
  EXPECT_EQ(sm->get_session("dev_1")->state, 1);
  sm->create_session(record("dev_1"));  // a new record for the id replaces the old one
  EXPECT_EQ(b->fake.disposed.load(), 1);
  // The new record starts without a publisher, even though the one it replaced was active.
  EXPECT_FALSE(sm->get_session("dev_1")->publisher);
  EXPECT_FALSE(sm->activate_session("other_1", a));
  ASSERT_TRUE(run(io, sm->remove_session("dev_1")));
}

TEST(SessionManager, MediaIsTakenOnlyFromTheDevice) {
  auto sm = std::make_shared<SessionManager>();
  auto devices = std::make_shared<sip::MemoryDeviceRegistry>();
  sip::GbDevice d;
  d.device_id = "dev";
  d.sip_addr = sip::Endpoint(ip::make_address("127.0.0.3"), 5060);
  devices->register_device(d);
  // The registry has to be set, with the device in it, before create_session, which looks up the
  // SIP address only once.
  sm->set_devices(devices);
  sm->create_session(record("dev_1", "127.0.0.2"));
  struct Case {
    const char* from;
    SessionManager::Peer expect;
  };
  // The first address is the record's RTP address, the second the device's SIP address; the third
  // matches neither.
  for (auto c : {Case{"127.0.0.2", SessionManager::Peer::Allowed}, Case{"127.0.0.3", SessionManager::Peer::Allowed},
                 Case{"127.0.0.4", SessionManager::Peer::Refused}}) {
    EXPECT_EQ(sm->admit("dev_1", ip::make_address(c.from)), c.expect) << c.from;
  }
  EXPECT_EQ(sm->admit("nobody_1", ip::make_address("127.0.0.2")), SessionManager::Peer::NoSession);
}

TEST(SessionManager, MonitorEndsOnCancellation) {
  boost::asio::io_context io;
  auto sm = std::make_shared<SessionManager>();
  ostrivel::async::CancellationToken token;
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await sm->run_monitor(token);
    *done = true;
  }, boost::asio::detached);
  // Long enough for the first sweep, after which the monitor sits in its 30 s wait.
  io.run_for(20ms);
  EXPECT_FALSE(*done);
  token.cancel();
  // Far shorter than kMonitorPeriod, so finishing within it shows that cancellation woke the timer
  // instead of the wait running out.
  io.run_for(100ms);
  EXPECT_TRUE(*done);
}
