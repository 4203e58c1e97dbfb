/*
 * Drives a stream manager through the life of its streams: publish, subscribe, unpublish, takeover
 * by a returning source, timeouts, forced disposal, shutdown, authentication and pull proxies. The
 * tests build an Env, which supplies the manager (mgr), an io_context (io) and a clock that moves
 * when told to. Timeouts are usually reached by advancing that clock and then calling
 * run_maintenance, so the order of those two calls matters. Results are read from return values,
 * the publisher's state number, the event bus and captured log lines. The last part adds a stub
 * config resolver and a fake puller to reach the code behind those interfaces.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "config/global.hpp"
#include "config/unified.hpp"
#include "yaml/value.hpp"
#include "manager/stream/publish_service.hpp"
#include "core/task/work.hpp"
#include "test_support.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "sdk/services/registry.hpp"

#include <nlohmann/json.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace mtest;
using Status = ostrivel::sdk::StreamEventRecv::Status;

namespace {

using Kind = sdk::StreamEvent::Kind;

// Every queued event; `subscriptions` keeps the Subscribed and Unsubscribed ones as well.
std::vector<sdk::StreamEvent> drain(sdk::StreamEventReceiver& r, bool subscriptions = false) {
  std::vector<sdk::StreamEvent> out;
  for (;;) {
    auto e = r.try_recv();
    // Lagged and Closed end the loop just as Empty does. A receiver that had fallen behind would
    // therefore yield a short or empty list here, and a comparison against the expected events
    // would fail.
    if (e.status != Status::Event) break;
    if (!subscriptions && (e.event.kind == Kind::Subscribed || e.event.kind == Kind::Unsubscribed)) continue;
    out.push_back(e.event);
  }
  return out;
}

TEST(ManagerPublish, SecondPublishOfOnePathIsRefused) {
  Env env;
  auto events = env.mgr->subscribe_events();
  ASSERT_TRUE(env.publish("live/a"));
  auto again = env.mgr->publish("live/a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ms::display(again.error()), "internal error: stream already exists: live/a");
  // The refused call must leave no trace: the counters still describe the first publish alone, and
  // the event list below holds one Published entry.
  EXPECT_EQ(env.mgr->stats(), (sdk::StreamManagerStats{1, 0, 1, 0}));
  EXPECT_EQ(drain(*events), std::vector<sdk::StreamEvent>{sdk::StreamEvent::published("live/a")});
}

TEST(ManagerPublish, RacingPublishesOfOnePathHaveExactlyOneWinner) {
  Env env;
  for (int round = 0; round < 20; ++round) {
    // A fresh path per round keeps the winner of an earlier round from causing the refusals
    // counted in this one.
    const std::string path = "race/" + std::to_string(round);
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        // The winner's result goes out of scope when its thread ends, perhaps before the other
        // threads have called publish. They must still be refused, so the stream has to stay
        // registered without the caller keeping the handle.
        auto r = env.mgr->publish(path);
        if (r.ok()) {
          wins++;
        } else if (ms::display(r.error()) == "internal error: stream already exists: " + path) {
          refusals++;
        }
      });
    }
    for (auto& t : ts) t.join();
    // Four threads give 1 win and 3 refusals. Another error text would raise neither counter, so
    // the second check also pins down the reason for refusal.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refusals.load(), 3);
  }
}

TEST(ManagerUnpublish, WithoutSubscribersDisposesAndAnnounces) {
  ostrivel::testing::LogCapture cap;
  Env env;
  auto events = env.mgr->subscribe_events();
  auto h = env.publish("live/a");
  // With no subscribers there is nobody to keep the stream for, so it is disposed at once and not
  // parked for a reconnect. The second call finds nothing under the path and returns false.
  EXPECT_TRUE(env.mgr->unpublish("live/a"));
  EXPECT_FALSE(env.mgr->unpublish("live/a"));
  EXPECT_EQ(h->read()->state(), 6);
  EXPECT_FALSE(env.mgr->has_stream("live/a"));
  EXPECT_EQ(env.mgr->stats().disposed_total, 1u);
  EXPECT_EQ(drain(*events), (std::vector<sdk::StreamEvent>{sdk::StreamEvent::published("live/a"),
                                                            sdk::StreamEvent::unpublished("live/a")}));
}

TEST(ManagerUnpublish, WithZeroReconnectWaitDisposesEvenWithSubscribers) {
  // The first argument of config is the reconnect wait. With 0s there is no parking, so unpublish
  // goes straight to disposal (state 6) although a subscriber is still attached.
  Env env(config(0s));
  auto h = env.publish("live/a");
  auto s = env.subscribe("live/a");
  ASSERT_TRUE(s);
  EXPECT_TRUE(env.mgr->unpublish("live/a"));
  EXPECT_EQ(h->read()->state(), 6);
  EXPECT_EQ(env.mgr->waiting_publisher_count(), 0u);
}

TEST(ManagerTakeover, ReconnectWithinWaitKeepsSubscribersIdsAndFrames) {
  ostrivel::testing::LogCapture cap;
  Env env;
  auto events = env.mgr->subscribe_events();
  auto first = env.publish("live/cam");
  first->write()->add_video_track();
  // The parameter sets are stored on the first publisher so that the takeover can be checked for
  // carrying them over; see the h264_sps check further down.
  first->read()->set_h264_params(bytes("sps"), bytes("pps"));
  write_idr(first, 0, "one");
  auto a = env.subscribe("live/cam", "a", 1000ms);
  auto b = env.subscribe("live/cam", "b", 3000ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), 1u);
  EXPECT_EQ(b->id(), 2u);
  auto f1 = a->read_video();
  ASSERT_TRUE(f1.ok() && f1.value());

  // Subscribers are attached and the wait is not zero, so the publisher is parked: it leaves the
  // live streams, shows up as a waiting publisher and reads state 4 instead of the 6 seen after
  // disposal.
  EXPECT_TRUE(env.mgr->unpublish("live/cam"));
  EXPECT_FALSE(env.mgr->has_stream("live/cam"));
  ASSERT_TRUE(env.mgr->waiting_publisher("live/cam").has_value());
  EXPECT_EQ(first->read()->state(), 4);
  EXPECT_TRUE(cap.contains("Publisher moved to waiting reconnect state"));

  // Publishing the same path while the old publisher is parked takes it over. The new publisher
  // starts with the two subscribers and the stored "sps", before its source has added a track or
  // written a frame.
  auto second = env.publish("live/cam");
  ASSERT_TRUE(second);
  EXPECT_FALSE(env.mgr->waiting_publisher("live/cam").has_value());
  EXPECT_TRUE(cap.contains("Found waiting publisher, taking over"));
  EXPECT_TRUE(cap.contains("Publisher took over from old publisher"));
  EXPECT_EQ(second->read()->subscriber_count(), 2u);
  EXPECT_EQ(second->read()->state(), 2);
  EXPECT_EQ(env.mgr->find_stream("live/cam")->publisher->read()->h264_sps()->to_string(), "sps");

  // The returning source adds its track and writes; the players read on without reconnecting.
  second->write()->add_video_track();
  write_idr(second, 40, "two");
  // The handle a was obtained from the first publisher. That it yields the "two" frame shows the
  // subscriber itself was moved, not a copy that the player would have to fetch.
  auto f2 = a->read_video();
  ASSERT_TRUE(f2.ok());
  ASSERT_TRUE(f2.value());
  EXPECT_NE(f2.value()->data.view().find("two"), std::string_view::npos);
  auto fb = b->read_video();
  ASSERT_TRUE(fb.ok());
  ASSERT_TRUE(fb.value());

  // A later subscriber gets an id after the carried ones.
  auto c = env.subscribe("live/cam", "c");
  ASSERT_TRUE(c);
  // Ids 1 and 2 went along with the carried subscribers, so the numbering must go on at 3.
  // Starting again at 1 would give two subscribers of one stream the same id.
  EXPECT_EQ(c->id(), 3u);

  // Parking is silent on the event bus. Listeners see Published twice with no Unpublished in
  // between, so a second Published for a path can mean a takeover.
  auto evs = drain(*events);
  EXPECT_EQ(evs, (std::vector<sdk::StreamEvent>{sdk::StreamEvent::published("live/cam"),
                                                sdk::StreamEvent::published("live/cam")}));
}

TEST(ManagerTakeover, AfterReconnectWaitTheStreamStartsAfresh) {
  ostrivel::testing::LogCapture cap;
  Env env;
  auto events = env.mgr->subscribe_events();
  auto first = env.publish("live/cam");
  auto a = env.subscribe("live/cam");
  ASSERT_TRUE(a);
  ASSERT_TRUE(env.mgr->unpublish("live/cam"));
  env.clock->advance(30s);
  env.mgr->run_maintenance();
  EXPECT_TRUE(env.mgr->waiting_publisher("live/cam").has_value());  // exactly the wait: not yet
  // Now 31 s have passed against a wait of 30 s. The limit has to be exceeded, not just reached,
  // before maintenance disposes the parked publisher and announces Unpublished.
  env.clock->advance(1s);
  env.mgr->run_maintenance();
  EXPECT_FALSE(env.mgr->waiting_publisher("live/cam").has_value());
  EXPECT_EQ(first->read()->state(), 6);
  EXPECT_TRUE(cap.contains("Waiting publisher timed out and disposed stream_path=live/cam"));
  EXPECT_TRUE(cap.contains("Cleaned up 1 reconnect-timeout publishers"));

  auto second = env.publish("live/cam");
  ASSERT_TRUE(second);
  // Nothing is carried over once the wait has run out: the handle a still exists, but the new
  // publisher counts no subscribers and begins at state 0, not at the 2 seen after a takeover.
  EXPECT_EQ(second->read()->subscriber_count(), 0u);
  EXPECT_EQ(second->read()->state(), 0);
  EXPECT_EQ(drain(*events), (std::vector<sdk::StreamEvent>{sdk::StreamEvent::published("live/cam"),
                                                           sdk::StreamEvent::unpublished("live/cam"),
                                                           sdk::StreamEvent::published("live/cam")}));
}

TEST(ManagerSubscribe, SyncSubscribeOfMissingPathFailsAtOnce) {
  Env env;
  sdk::SubscribeOptions o;
  auto r = env.mgr->subscribe("live/none", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ms::display(r.error()), "internal error: stream not found: live/none");
  // The plain subscribe does not queue for a path that is missing. It must fail without leaving a
  // waiting record behind, unlike subscribe_async in the next test.
  EXPECT_EQ(env.mgr->waiting_subscriber_count(), 0u);
}

TEST(ManagerSubscribe, WaitingSubscriberIsWokenByPublish) {
  Env env;
  sdk::SharedPublisherHandle h;
  // The callback given to subscribe_async runs while the subscriber is registered as waiting,
  // which is why the count reads 1 inside it. Publishing from there ends the wait, and the record
  // is gone by the time the call returns.
  auto r = env.subscribe_async("live/later", [&] {
    EXPECT_EQ(env.mgr->waiting_subscriber_count(), 1u);
    h = env.publish("live/later");
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->id(), 1u);
  EXPECT_EQ(h->read()->subscriber_count(), 1u);
  EXPECT_EQ(env.mgr->waiting_subscriber_count(), 0u);
}

// A source adds its tracks just after its publish filed the stream: a player that attaches in
// between (woken from its wait by that very publish, or arriving then) still gets the frames.
TEST(ManagerSubscribe, PlayerAttachedBeforeTheSourceAddedItsTracksGetsItsFrames) {
  struct Case {
    const char* name;
    bool waiting;
  };
  // Both cases end up with a subscriber on a publisher that has no tracks yet, but they get there
  // by different code: one through the waiting record, the other through a direct subscribe. The
  // checks after that are shared.
  for (const Case c : {Case{"woken from its wait", true}, Case{"arriving between publish and tracks", false}}) {
    SCOPED_TRACE(c.name);
    Env env;
    sdk::SharedPublisherHandle h;
    std::shared_ptr<sdk::SubscriberHandle> sub;
    if (c.waiting) {
      // The waiter runs (and attaches) after the publish and before the tracks are added.
      auto r = env.subscribe_async("live/early", [&] { h = env.publish("live/early"); });
      ASSERT_TRUE(r.ok());
      sub = r.value();
    } else {
      h = env.publish("live/early");
      sub = env.subscribe("live/early");
    }
    ASSERT_TRUE(h && sub);
    EXPECT_EQ(h->read()->subscriber_count(), 1u);
    {
      // The inner block ends the write access before read access is taken on the same publisher
      // for the parameter sets and frames.
      auto w = h->write();
      w->add_video_track();
      w->add_audio_track();
    }
    h->read()->set_h264_params(bytes("sps"), bytes("pps"));
    write_idr(h, 0, "first");
    (void)h->read()->write_audio(codec::Duration::from_millis(0), bytes("aac"));
    auto v = sub->read_video();
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.value());
    EXPECT_NE(v.value()->data.view().find("first"), std::string_view::npos);
    auto a = sub->read_audio();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data.view(), "aac");
    // A frame written after the first read reaches it as well.
    write_idr(h, 40, "second");
    auto v2 = sub->read_video();
    ASSERT_TRUE(v2.ok() && v2.value());
    EXPECT_NE(v2.value()->data.view().find("second"), std::string_view::npos);
  }
}

TEST(ManagerEvents, SubscribersAreAnnouncedAlsoWhileWaiting) {
  auto cfg = config();
  // This wait runs in real time on the io_context; the test does not touch env.clock for it. 20 ms
  // keeps the test short.
  cfg.subscriber_wait_timeout = 20ms;
  Env env(cfg);
  auto events = env.mgr->subscribe_events();
  auto h = env.publish("live/s");
  auto a = env.subscribe("live/s");
  ASSERT_TRUE(a);
  env.mgr->unsubscribe("live/s", *a);
  // A player waiting for an unpublished path counts until its wait ends.
  auto r = env.subscribe_async("live/none", [] {});
  ASSERT_FALSE(r.ok());
  // The waiting player is announced with id 0, because ids are handed out on attaching to a
  // publisher and start at 1. Its Unsubscribed carries the same 0, so Subscribed and Unsubscribed
  // still pair up for a listener that counts players per path.
  EXPECT_EQ(drain(*events, true),
            (std::vector<sdk::StreamEvent>{sdk::StreamEvent::published("live/s"), sdk::StreamEvent::subscribed(a->id(), "live/s"),
                                           sdk::StreamEvent::unsubscribed(a->id(), "live/s"),
                                           sdk::StreamEvent::subscribed(0, "live/none"),
                                           sdk::StreamEvent::unsubscribed(0, "live/none")}));
}

TEST(ManagerSubscribe, WaitEndsWithTimeout) {
  auto cfg = config();
  cfg.subscriber_wait_timeout = 20ms;
  Env env(cfg);
  auto r = env.subscribe_async("live/never", [] {});
  ASSERT_FALSE(r.ok());
  // A wait that runs out by itself reports "operation timeout". One that is ended from outside, by
  // maintenance or shutdown, reports "channel closed" in the tests below, so callers can tell the
  // two apart.
  EXPECT_EQ(ms::display(r.error()), "internal error: operation timeout");
}

TEST(ManagerSubscribe, ExpiredWaitingRecordIsDroppedAndItsWaitClosed) {
  ostrivel::testing::LogCapture cap;
  Env env;
  auto r = env.subscribe_async("live/never", [&] {
    env.clock->advance(30s);
    env.mgr->run_maintenance();
    EXPECT_EQ(env.mgr->waiting_subscriber_count(), 1u);  // exactly the wait: kept
    // 30 s was exactly the wait and the record stayed; at 31 s maintenance drops it. Dropping the
    // record is what closes the sleeping subscriber's channel and makes subscribe_async return.
    env.clock->advance(1s);
    env.mgr->run_maintenance();
    EXPECT_EQ(env.mgr->waiting_subscriber_count(), 0u);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ms::display(r.error()), "internal error: channel closed");
  EXPECT_TRUE(cap.contains("Cleaned up 1 expired waiting subscribers"));
}

TEST(ManagerUnsubscribe, DelayedCloseIsArmedCancelledAndCarriedOut) {
  ostrivel::testing::LogCapture cap;
  // The second argument, the publish timeout, is 0s so that silence from the source cannot remove
  // the stream. What closes it at the end can then only be the delayed close.
  auto cfg = config(30s, 0s);
  cfg.delay_close_time = 30s;
  Env env(cfg);
  auto h = env.publish("live/d");
  auto a = env.subscribe("live/d", "a", 2000ms);
  auto b = env.subscribe("live/d", "b", 2000ms);
  env.mgr->unsubscribe("live/d", *a);
  // One of two subscribers has left. The close is not armed while b remains, so there is no idle
  // start time and the state stays 2.
  EXPECT_FALSE(env.mgr->find_stream("live/d")->no_subscribers_since().has_value());
  EXPECT_EQ(h->read()->state(), 2);
  env.mgr->unsubscribe("live/d", *b);
  EXPECT_EQ(h->read()->state(), 3);
  // The last leave records the moment from which delay_close_time is counted and moves the state
  // from 2 to 3.
  EXPECT_TRUE(env.mgr->find_stream("live/d")->no_subscribers_since().has_value());
  EXPECT_TRUE(cap.contains("Stream live/d has no subscribers, will close after 30s"));

  auto c = env.subscribe("live/d");
  // A new subscriber clears the idle start time. When c leaves again the count begins anew from
  // that moment, not from when b left.
  EXPECT_FALSE(env.mgr->find_stream("live/d")->no_subscribers_since().has_value());
  EXPECT_TRUE(cap.contains("Stream live/d got new subscriber, cancel delayed close"));
  env.mgr->unsubscribe("live/d", *c);

  // At 29 s the stream stays and at exactly 30 s it closes. Here reaching the limit is enough,
  // whereas the reconnect wait has to be exceeded.
  env.clock->advance(29s);
  env.mgr->run_maintenance();
  EXPECT_TRUE(env.mgr->has_stream("live/d"));
  env.clock->advance(1s);
  env.mgr->run_maintenance();
  EXPECT_FALSE(env.mgr->has_stream("live/d"));
  EXPECT_TRUE(cap.contains("Stream live/d delayed close triggered (no subscribers for 30s), closing now"));
  EXPECT_TRUE(cap.contains("Cleaned up 1 idle streams"));
}

// A player that leaves after its publisher has gone is an ordinary leave: noted for debugging,
// never a warning (it happens on every such leave), and nothing else is touched.
TEST(ManagerUnsubscribe, UnknownPathIsNotedAtDebugAndLeavesSubscriberRunning) {
  // The log level is shared by the whole process. It is lowered for this debug message and put
  // back before the checks, so later tests run at the level they expect.
  const auto level = ostrivel::log_level();
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  ostrivel::testing::LogCapture cap;
  Env env;
  env.publish("live/x");
  auto s = env.subscribe("live/x");
  env.mgr->unsubscribe("live/other", *s);
  ostrivel::set_log_level(level);
  EXPECT_TRUE(cap.contains("debug stream: SDK unsubscribe for live/other but publisher not found"));
  // The handle belongs to live/x, so an unsubscribe that names another path must not close it.
  EXPECT_FALSE(s->is_closed());
}

TEST(ManagerUnsubscribe, LeavingAParkedPublisherReleasesTheEntry) {
  Env env;
  auto h = env.publish("live/p");
  auto a = env.subscribe("live/p");
  auto b = env.subscribe("live/p");
  ASSERT_TRUE(env.mgr->unpublish("live/p"));
  // The path is no longer live at this point, so unsubscribe has to find the subscriber on the
  // parked publisher. Otherwise a would stay listed there and be handed to the next source.
  env.mgr->unsubscribe("live/p", *a);
  EXPECT_TRUE(a->is_closed());
  b.reset();  // dropped without unsubscribe
  EXPECT_EQ(h->read()->subscriber_count(), 0u);
  // Both subscribers left during the wait, one by unsubscribe and one by dropping its handle.
  // Neither may reappear on the publisher that takes the path next.
  auto again = env.publish("live/p");
  EXPECT_EQ(again->read()->subscriber_count(), 0u);
}

TEST(ManagerUnsubscribe, DroppedHandleLeavesNoEntry) {
  ostrivel::testing::LogCapture cap;
  auto cfg = config();
  cfg.delay_close_time = 5s;
  Env env(cfg);
  auto h = env.publish("live/q");
  auto a = env.subscribe("live/q");
  EXPECT_EQ(h->read()->subscriber_count(), 1u);
  // Destroying the handle has the same effect as unsubscribe: the entry goes, the state becomes 3
  // and the delayed close is armed. Without this, a player that vanishes would keep the stream
  // open.
  a.reset();
  EXPECT_EQ(h->read()->subscriber_count(), 0u);
  EXPECT_EQ(h->read()->state(), 3);
  EXPECT_TRUE(cap.contains("Stream live/q has no subscribers, will close after 5s"));
}

TEST(ManagerForceDispose, LiveWaitingBothOrNeither) {
  struct Case {
    const char* what;
    bool live;
    bool waiting;
    bool result;
    // This column serves twice: as the number of events force_dispose sends and as the growth of
    // disposed_total.
    std::size_t events;
    bool logged;
  } cases[] = {
      {"neither", false, false, false, 0, false},
      {"live only", true, false, true, 1, false},
      {"waiting only", false, true, true, 1, true},
  };
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture cap;
    Env env;
    if (c.waiting) {
      env.publish("s");
      // Unpublish parks a publisher only if someone is subscribed, so a subscriber is needed for
      // the setup. It is dropped afterwards, which leaves the publisher parked with nobody on it.
      auto sub = env.subscribe("s");
      ASSERT_TRUE(env.mgr->unpublish("s"));
      sub.reset();
    }
    if (c.live) env.publish("s");
    // Subscribing to events after the setup keeps its Published events out of the count;
    // disposed_total is compared with a starting value for the same reason.
    auto events = env.mgr->subscribe_events();
    const auto before = env.mgr->stats().disposed_total;
    EXPECT_EQ(env.mgr->force_dispose("s"), c.result) << c.what;
    EXPECT_EQ(drain(*events).size(), c.events) << c.what;
    EXPECT_EQ(env.mgr->stats().disposed_total - before, c.events) << c.what;
    EXPECT_EQ(cap.contains("Force disposed waiting stream 's'"), c.logged) << c.what;
    EXPECT_FALSE(env.mgr->has_stream("s"));
    EXPECT_FALSE(env.mgr->waiting_publisher("s").has_value());
  }
}

// A subscriber asleep in its wait for data is woken with "channel closed" when the stream it
// watches is disposed: by force, or when its publisher's reconnection wait runs out.
TEST(ManagerForceDispose, WakesSleepingSubscribers) {
  for (const bool waiting : {false, true}) {
    Env env;
    auto pub = env.publish("s");
    pub->write()->add_video_track();
    auto sub = env.subscribe("s");
    ASSERT_TRUE(sub);
    std::string result;
    boost::asio::co_spawn(
        env.io,
        [sub, &result]() -> boost::asio::awaitable<void> {
          auto w = sub->wait_for_data();
          auto r = co_await std::move(w);
          result = r.ok() ? "ok" : r.error().to_string();
        },
        boost::asio::detached);
    // One poll takes the coroutine up to its suspension. The empty result then proves it is
    // asleep, so what follows tests a wake-up and not a wait that finds the stream already closed.
    env.io.poll();
    ASSERT_TRUE(result.empty());
    if (waiting) {
      ASSERT_TRUE(env.mgr->unpublish("s"));
      ASSERT_TRUE(env.mgr->waiting_publisher("s").has_value());
      // 31 s is past the 30 s reconnect wait, so this pass disposes the parked publisher, and that
      // has to wake the sleeper just as force_dispose does.
      env.clock->advance(31s);
      env.mgr->run_maintenance();
      EXPECT_FALSE(env.mgr->waiting_publisher("s").has_value());
    } else {
      ASSERT_TRUE(env.mgr->force_dispose("s"));
    }
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without resuming the coroutine. restart clears that state.
    env.io.restart();
    env.io.run_for(std::chrono::seconds(10));  // generous bound; returns as soon as the wait ends
    EXPECT_NE(result.find("channel closed"), std::string::npos) << "waiting=" << waiting << " result=" << result;
  }
}

TEST(ManagerMaintenance, DataTimeoutRetiresSilentStreams) {
  ostrivel::testing::LogCapture cap;
  Env env(config(30s, 10s));
  auto silent = env.publish("live/silent");
  // The source never writes. After exactly 10 s of silence the stream is kept, and one more second
  // takes it past the limit of 10 s.
  env.clock->advance(10s);
  env.mgr->run_maintenance();
  EXPECT_TRUE(env.mgr->has_stream("live/silent"));
  env.clock->advance(1s);
  env.mgr->run_maintenance();
  EXPECT_FALSE(env.mgr->has_stream("live/silent"));
  EXPECT_TRUE(cap.contains("Stream live/silent timed out (no data received for 10s)"));
  EXPECT_TRUE(cap.contains("Cleaned up 1 timed-out streams"));
}

TEST(ManagerMaintenance, NoPublishTimeoutMeansNever) {
  // A publish timeout of 0s switches the check off. Taken literally, it would retire the stream at
  // the first maintenance pass after the clock moved.
  Env env(config(30s, 0s));
  env.publish("live/forever");
  env.clock->advance(1000000s);
  env.mgr->run_maintenance();
  EXPECT_TRUE(env.mgr->has_stream("live/forever"));
}

TEST(ManagerMaintenance, PushedStreamOutlivesTheIdleTimeWhileItsSourceSends) {
  ostrivel::testing::LogCapture cap;
  Env env(config(30s, 0s));
  auto h = env.publish("live/idle");
  auto s = env.subscribe("live/idle");
  env.mgr->unsubscribe("live/idle", *s);
  // An hour without viewers is far beyond the 61 s after which the pulled stream further down is
  // closed. A stream somebody pushed, with no delay_close_time set here, is not closed for being
  // idle.
  env.clock->advance(3600s);
  env.mgr->run_maintenance();
  // The publisher still owns a live stream: a new viewer finds it.
  EXPECT_TRUE(env.mgr->has_stream("live/idle"));
  EXPECT_NE(env.subscribe("live/idle"), nullptr);
  EXPECT_FALSE(cap.contains("idle streams"));
}

TEST(ManagerMaintenance, LoopRunsAtOnceAndStopsOnShutdown) {
  ostrivel::testing::LogCapture cap;
  auto cfg = config(30s, 10s);
  Env env(cfg);
  env.publish("live/old");
  env.clock->advance(11s);
  env.mgr->start();
  // start only sets the loop going; poll lets it run until it sleeps. The stream is 11 s old
  // against a limit of 10 s and is gone after this poll, so the loop cleans up before its first
  // sleep.
  env.io.poll();
  EXPECT_FALSE(env.mgr->has_stream("live/old"));
  env.mgr->shutdown();
  EXPECT_FALSE(env.mgr->is_running());
  // run returns once the io_context has nothing left to do. A loop that missed the shutdown would
  // keep its timer pending and this call would hang.
  env.io.run();
  EXPECT_TRUE(cap.contains("Stream cleanup loop shutting down"));
}

TEST(ManagerShutdown, UnpublishesEverythingAndClosesWaits) {
  Env env(config(0s));
  env.publish("a");
  env.publish("b");
  env.publish("c");
  // Shutdown happens while the subscriber for "w" is waiting, so its wait must be closed along
  // with the streams. It has no publisher and does not count towards disposed_total, which ends at
  // 3 for a, b and c.
  auto r = env.subscribe_async("w", [&] { env.mgr->shutdown(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ms::display(r.error()), "internal error: channel closed");
  EXPECT_EQ(env.mgr->stream_count(), 0u);
  EXPECT_EQ(env.mgr->stats().disposed_total, 3u);
  EXPECT_FALSE(env.mgr->is_running());
}

TEST(ManagerEvents, EverySubscriptionSeesTheSameSequence) {
  Env env;
  auto e1 = env.mgr->subscribe_events();
  auto e2 = env.mgr->subscribe_events();
  env.publish("x");
  env.publish("y");
  env.mgr->unpublish("x");
  // A receiver taken now has missed three of the four events. It sees the one remaining, while e1
  // and e2 hold the same four in the same order.
  auto late = env.mgr->subscribe_events();
  env.mgr->unpublish("y");
  auto a = drain(*e1);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a, drain(*e2));
  EXPECT_EQ(drain(*late), std::vector<sdk::StreamEvent>{sdk::StreamEvent::unpublished("y")});
}

TEST(ManagerLookups, HasStreamDoesNotTouchLastAccess) {
  Env env;
  env.publish("x");
  const auto t0 = env.mgr->find_stream("x")->last_access();
  env.clock->advance(5s);
  EXPECT_TRUE(env.mgr->has_stream("x"));
  // find_stream counts as an access and stamps the entry, so what it returns already reads t0 + 5
  // s. Code that must not refresh the time should ask has_stream.
  auto entry = env.mgr->find_stream("x");
  EXPECT_EQ(entry->last_access(), t0 + 5s);
  EXPECT_EQ(env.mgr->stream_paths(), std::vector<std::string>{"x"});
  // A null track means no video yet, not that the stream is missing: "x" is live here and gets its
  // track on the next line.
  EXPECT_EQ(env.mgr->video_track("x"), nullptr);
  env.mgr->get_publisher("x")->write()->add_video_track();
  EXPECT_NE(env.mgr->video_track("x"), nullptr);
}

TEST(ManagerPublishService, CountsLiveStreamsOnlyAndWrapsErrors) {
  Env env;
  ms::StreamPublishServiceImpl svc(env.mgr);
  EXPECT_EQ(svc.stream_count(), 0u);
  auto p = svc.publish("svc/a");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(svc.stream_count(), 1u);
  auto again = svc.publish("svc/a");
  ASSERT_FALSE(again.ok());
  // The service words the refusal as a publisher error, where the manager's own publish gives
  // "internal error: stream already exists".
  EXPECT_EQ(ms::display(again.error()), "publisher error: stream already exists: svc/a");
  // The subscriber makes unpublish park the publisher instead of disposing it. The service must
  // still report 0 streams, since a parked one is not live.
  auto s = env.subscribe("svc/a");
  EXPECT_TRUE(svc.unpublish("svc/a"));
  EXPECT_EQ(svc.stream_count(), 0u);
  EXPECT_EQ(svc.list().size(), 0u);
}

}  // namespace

namespace {

// Answers for the configuration in these tests. plugin_auth ignores the name it is given and
// returns the plugin field; nullopt there sends the manager to the global settings. Tests keep a
// pointer and change the fields after handing the stub over.
struct StubResolver final : ms::ConfigResolver {
  std::optional<ms::AuthSettings> plugin;
  ms::AuthSettings global;
  std::optional<ms::AuthSettings> plugin_auth(std::string_view) override { return plugin; }
  ms::AuthSettings global_auth() override { return global; }
};

TEST(ManagerPublish, Gb28181FloorOnDataTimeout) {
  struct Case {
    const char* what;
    std::uint64_t publish_timeout;
    const char* plugin;
    ms::Nanos want;
    bool logged;
  } cases[] = {
      {"short", 30, "gb28181", 120s, true},
      {"never", 0, "gb28181", ms::kNever, false},
      {"long", 300, "gb28181", 300s, false},
      {"other case", 30, "GB28181", 30s, false},
      {"other plugin", 30, "rtmp", 30s, false},
  };
  for (const auto& c : cases) {
    ostrivel::testing::LogCapture cap;
    auto cfg = config(30s, std::chrono::seconds(c.publish_timeout));
    Env env(cfg);
    // The stub is needed although its settings play no part: without a resolver the plugin name
    // goes unused and the floor would not apply, as the next test shows.
    env.mgr->set_config_resolver(std::make_shared<StubResolver>());
    ASSERT_TRUE(env.mgr->publish_as_plugin("gb/1", c.plugin).ok()) << c.what;
    EXPECT_EQ(env.mgr->find_stream("gb/1")->settings.data_timeout, c.want) << c.what;
    EXPECT_EQ(cap.contains("raised publish data_timeout for GB28181 (PS/RTP can be bursty) stream_plugin=gb28181 "
                           "previous_secs=30 applied_secs=120"),
              c.logged)
        << c.what;
  }
}

TEST(ManagerPublish, WithoutResolverThePluginNameIsNotPassed) {
  Env env(config(30s, 30s));
  ASSERT_TRUE(env.mgr->publish_as_plugin("gb/1", "gb28181").ok());
  EXPECT_EQ(env.mgr->find_stream("gb/1")->settings.data_timeout, ms::Nanos(30s));
}

TEST(ManagerAuth, ManagerChecksWithPluginSettingsOrGlobalFallback) {
  Env env;
  EXPECT_TRUE(env.mgr->check_stream_auth_sign("rtmp", "live/a", std::nullopt, true).ok());  // no resolver
  auto stub = std::make_shared<StubResolver>();
  stub->global.enable_auth = true;
  stub->global.publish_key = "k";
  env.mgr->set_config_resolver(stub);
  auto r = env.mgr->check_stream_auth_sign("rtmp", "live/a", std::nullopt, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ms::display(r.error()), "invalid input: auth failed missing secret");

  // What decides is that plugin settings are present, not what they contain. A default
  // AuthSettings has the check switched off and still takes precedence over the global settings
  // that require a key.
  ms::AuthSettings off;
  stub->plugin = off;  // the plugin's own settings win and disable the check
  EXPECT_TRUE(env.mgr->check_stream_auth_sign("rtmp", "live/a", std::nullopt, true).ok());

  stub->plugin.reset();
  // The expiry must come from the same wall clock the manager reads, in seconds since the epoch.
  // Using the system time would make the later advance meaningless.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(env.clock->wall_now().time_since_epoch()).count();
  char exp[32];
  std::snprintf(exp, sizeof exp, "%llx", static_cast<long long>(now + 10));
  // The secret is the MD5 hex of key, path and expiry text joined without separators, the expiry
  // in lowercase hex. If now were 1000, the expiry would be 1010, written 3f2, and the hashed text
  // "klive/a3f2".
  const std::string q = "secret=" + ms::md5_hex(std::string("k") + "live/a" + exp) + "&expire=" + exp;
  EXPECT_TRUE(env.mgr->check_stream_auth_sign("rtmp", "live/a", q, true).ok());
  // The expiry lies 10 s ahead, so after 11 s the very same query string is refused.
  env.clock->advance(11s);
  EXPECT_FALSE(env.mgr->check_stream_auth_sign("rtmp", "live/a", q, true).ok());

  // A hook that turns every request down with its own message. The caller then sees "banned" and
  // not the missing-secret error that the key check would give for the same request; setting the
  // hook to null brings the key check back.
  struct Refuse final : sdk::AuthHook {
    ostrivel::Result<void, codec::MediaError> authenticate(const sdk::StreamAuthRequest&) override {
      return ostrivel::Err{codec::MediaError::other("banned")};
    }
  };
  env.mgr->set_auth_hook(std::make_shared<Refuse>());
  auto hooked = env.mgr->check_stream_auth_sign("rtmp", "live/a", std::nullopt, true);
  ASSERT_FALSE(hooked.ok());
  EXPECT_EQ(ms::display(hooked.error()), "invalid input: banned");
  env.mgr->set_auth_hook(nullptr);
  EXPECT_EQ(ms::display(env.mgr->check_stream_auth_sign("rtmp", "live/a", std::nullopt, true).error()),
            "invalid input: auth failed missing secret");
}

// Requests are checked against settings kept between requests: every kind of configuration change
// must still reach the next check.
TEST(ManagerAuth, EveryConfigurationChangeReachesTheNextCheck) {
  namespace cfg = ostrivel::config;
  auto yaml = [](const char* text) {
    auto v = ::ostrivel::yaml::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.value();
  };
  auto manager = std::make_shared<cfg::ConfigManager>();
  ASSERT_TRUE(manager->load_document(yaml("hls:\n  enable_auth: false\n")).ok());
  auto unified = std::make_shared<cfg::UnifiedConfig>(manager);
  Env env;
  env.mgr->set_config_resolver(unified);
  // The request carries no query, so it passes just when authentication is off. That makes the
  // result a direct reading of the settings in force.
  auto open = [&] { return env.mgr->check_stream_auth_sign("hls", "live/a", std::nullopt, false).ok(); };
  const auto closed_global = [&](bool on) {
    // The global configuration is replaced as a whole: take a copy, change the subscribe side, and
    // set it back.
    auto g = manager->snapshot_global_config();
    g.common.enable_auth = on;
    g.common.subscribe.key = on ? "gs" : "";
    manager->set_global_config(std::move(g));
  };
  // The steps build on one another and their order matters. Each closing step is followed by one
  // that undoes it, so a change that failed to arrive shows up as the previous answer.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool open;
  } steps[] = {
      {"as loaded", [] {}, true},
      {"run-time section closes", [&] { unified->put_runtime_config("hls", yaml("enable_auth: true\nsubscribe:\n  key: k\n")); }, false},
      {"run-time section removed", [&] { unified->remove_runtime_config("hls"); }, true},
      {"file section closes", [&] { manager->set_file_section("hls", yaml("enable_auth: true\nsubscribe:\n  key: k\n")); }, false},
      {"file section opens", [&] { manager->set_file_section("hls", yaml("enable_auth: false\n")); }, true},
      {"global section closes", [&] { closed_global(true); }, false},
      {"global section opens", [&] { closed_global(false); }, true},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(open(), step.open) << step.what;
    // The first question may refresh the kept settings and the second may be answered from them;
    // both have to agree.
    EXPECT_EQ(open(), step.open) << step.what << " (asked again)";
  }
}

TEST(ManagerTaskTree, StreamsPublishersAndSubscribersGetTasks) {
  Env env(config(), true);
  ASSERT_TRUE(env.mgr->publish_as_plugin("live/t", "rtmp").ok());
  auto s = env.subscribe("live/t");
  auto entry = env.mgr->find_stream("live/t");
  ASSERT_TRUE(entry->work);
  const auto& stream_task = entry->work->task_ptr();
  EXPECT_EQ(stream_task->name(), "Stream");
  EXPECT_EQ(stream_task->description("stream_path"), "live/t");
  std::map<std::string, std::map<std::string, std::string>> kids;
  // Children are keyed by name, so two with the same name would overwrite each other. One
  // publisher and one subscriber keep the names distinct here.
  for (const auto& c : stream_task->children()) kids[c->name()] = c->descriptions();
  ASSERT_EQ(kids.count("Publisher"), 1u);
  EXPECT_EQ(kids["Publisher"]["plugin"], "unknown");  // no resolver: the name is not passed on
  ASSERT_EQ(kids.count("Subscriber"), 1u);
  EXPECT_EQ(kids["Subscriber"]["subscriber_id"], "1");
  env.mgr->unsubscribe("live/t", *s);
  EXPECT_TRUE(env.mgr->unpublish("live/t"));
}

TEST(ManagerStats, EmptyManagerIsAllZeros) {
  Env env;
  EXPECT_EQ(env.mgr->stats(), (sdk::StreamManagerStats{0, 0, 0, 0}));
  // The manager reports itself as running although this test does not call start; shutdown is what
  // turns it false in the tests above.
  EXPECT_TRUE(env.mgr->is_running());
}

}  // namespace

namespace {

// A puller that publishes its stream and "sends" until it is stopped; keeps the options it got.
struct PublishingPuller final : sdk::Puller {
  std::shared_ptr<sdk::StreamManager> streams;
  ostrivel::async::CancellationToken token;
  std::string path;
  std::atomic<bool> running{false};
  boost::asio::awaitable<ostrivel::Result<void, codec::MediaError>> start() override {
    auto pub = streams->publish(path);
    // A refused publish ends start with the error before running is set, so a test that waits for
    // running knows the path was really published.
    if (!pub.ok()) co_return ostrivel::Err{pub.error()};
    running = true;
    // The coroutine sleeps here until the token is cancelled, which stands in for a source that
    // keeps sending. running falls back to false only after that.
    co_await token.cancelled();
    running = false;
    co_return ostrivel::Result<void, codec::MediaError>{};
  }
  ostrivel::Result<void, codec::MediaError> stop() override {
    // This is the token that was passed to create, so stop and whoever else holds it end start in
    // the same way.
    token.cancel();
    return {};
  }
  std::string stream_path() const override { return path; }
  bool is_running() const override { return running; }
};

struct PublishingFactory final : sdk::PullerFactory {
  // Gives the tests access to the puller made last. It is an owning pointer, and the puller in
  // turn holds the manager, so the tests reset it when they finish.
  std::shared_ptr<PublishingPuller> last;
  nlohmann::json options;
  std::string protocol() const override { return "rtsp"; }
  boost::asio::awaitable<ostrivel::Result<sdk::SharedPuller, codec::MediaError>> create(
      std::string, std::string stream_path, nlohmann::json opts, std::shared_ptr<sdk::StreamManager> streams,
      ostrivel::async::CancellationToken cancel) override {
    auto p = std::make_shared<PublishingPuller>();
    p->streams = std::move(streams);
    p->token = std::move(cancel);
    p->path = std::move(stream_path);
    options = std::move(opts);
    last = p;
    co_return sdk::SharedPuller(p);
  }
  bool supports(std::string_view url) const override { return url.starts_with("rtsp://"); }
};

}  // namespace

TEST(ManagerMaintenance, IdlePulledStreamClosesAndItsPullerStopsWithIt) {
  ostrivel::testing::LogCapture cap;
  // With the publish timeout off, neither stream can be removed for sending nothing, which leaves
  // idleness as the reason for a close.
  Env env(config(30s, 0s));
  auto registry = std::make_shared<ostrivel::manager::ServiceRegistry>();
  auto factory = std::make_shared<PublishingFactory>();
  registry->register_puller_factory(factory);
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  ms::PullProxyRecord rec;
  rec.name = "cam";
  rec.stream_path = "live/cam";
  // Nothing connects to this address: create leaves its URL parameter unused and the puller merely
  // publishes stream_path.
  rec.url = "rtsp://127.0.0.1:1/cam";
  rec.protocol = ms::ProxyProtocol::Rtsp;
  rec.options = {{"username", "viewer"}, {"password", "pw"}};
  auto id = env.mgr->proxies().add_pull_proxy(rec);
  ASSERT_TRUE(id.ok());
  boost::asio::co_spawn(env.io, runner->start(id.value()), boost::asio::detached);
  // Turns the io_context in slices of 10 ms until the condition holds, for at most 200 slices or
  // about 2 s. The final call of done gives the result, so a condition met in the last slice still
  // counts.
  auto run_until = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      env.io.restart();
      env.io.run_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return factory->last && factory->last->running.load(); }));
  EXPECT_EQ(factory->options, rec.options);  // the entry's options reach the puller

  env.publish("live/pushed");
  // Both streams get one viewer who leaves again, so they are idle for the same time. What differs
  // is that a pull proxy feeds live/cam and a plain publisher feeds live/pushed.
  for (const char* path : {"live/cam", "live/pushed"}) {
    auto s = env.subscribe(path);
    ASSERT_NE(s, nullptr);
    env.mgr->unsubscribe(path, *s);
  }
  env.clock->advance(61s);
  env.mgr->run_maintenance();
  EXPECT_FALSE(env.mgr->has_stream("live/cam"));
  EXPECT_TRUE(env.mgr->has_stream("live/pushed"));
  // Maintenance removes the stream right away, but the puller and runner wind down in coroutines,
  // so the io_context has to run before the proxy shows Offline.
  ASSERT_TRUE(
      run_until([&] { return env.mgr->proxies().pull_proxy_exists(id.value()) == ms::ProxyStatus::Offline; }));
  EXPECT_FALSE(runner->running(id.value()));
  EXPECT_FALSE(factory->last->running.load());
  EXPECT_TRUE(cap.contains("Cleaned up 1 idle streams"));
  // The runner and the manager hold each other, and the puller holds the manager.
  env.mgr->proxies().set_runner(nullptr);
  factory->last.reset();
}

TEST(ManagerMaintenance, APusherKeepsItsStreamWhenAPullProxyNamesItsPath) {
  ostrivel::testing::LogCapture cap;
  Env env(config(30s, 0s));
  auto registry = std::make_shared<ostrivel::manager::ServiceRegistry>();
  auto factory = std::make_shared<PublishingFactory>();
  registry->register_puller_factory(factory);
  auto runner = std::make_shared<ms::ProxyRunner>(env.mgr->proxies(), registry, env.mgr, env.io.get_executor());
  env.mgr->proxies().set_runner(runner);
  // The pusher has to be first: it holds the path by the time the proxy's puller tries to publish
  // the same one.
  env.publish("live/test");
  ms::PullProxyRecord rec;
  rec.name = "same-path";
  rec.stream_path = "live/test";
  rec.url = "rtsp://127.0.0.1:1/cam";
  rec.protocol = ms::ProxyProtocol::Rtsp;
  auto id = env.mgr->proxies().add_pull_proxy(rec);
  ASSERT_TRUE(id.ok());
  boost::asio::co_spawn(env.io, runner->start(id.value()), boost::asio::detached);
  // The puller's publish is refused (the pusher holds the path); the entry keeps retrying.
  for (int i = 0; i < 50 && !factory->last; ++i) {
    env.io.restart();
    env.io.run_for(10ms);
  }
  ASSERT_TRUE(factory->last);
  EXPECT_TRUE(runner->running(id.value()));
  // Running and holding the stream are separate facts. The runner is busy retrying but did not
  // publish live/test, and the idle rule for pulled streams must not be applied on the strength of
  // the matching path alone.
  EXPECT_FALSE(runner->holds_stream(id.value()));
  auto s = env.subscribe("live/test");
  ASSERT_NE(s, nullptr);
  env.mgr->unsubscribe("live/test", *s);
  env.clock->advance(61s);
  env.mgr->run_maintenance();
  // The same 61 s that closed the pulled stream in the test before leave this one alone, since its
  // publisher is the pusher.
  EXPECT_TRUE(env.mgr->has_stream("live/test"));
  EXPECT_FALSE(cap.contains("idle streams"));
  EXPECT_NE(env.mgr->proxies().pull_proxy_exists(id.value()), ms::ProxyStatus::Active);
  // The entry would go on retrying, so it is stopped and given up to 100 slices of 10 ms to finish
  // before the runner is detached.
  boost::asio::co_spawn(env.io, runner->stop(id.value()), boost::asio::detached);
  for (int i = 0; i < 100 && runner->running(id.value()); ++i) {
    env.io.restart();
    env.io.run_for(10ms);
  }
  env.mgr->proxies().set_runner(nullptr);
  factory->last.reset();
}
