/*
 * Exercises the plugin, service and subscriber adapters against real publishers and subscribers
 * instead of mocks. Each test builds its own SharedPublisher, usually drives it through one
 * adapter, and checks the outcome there or through the core view of the same object. Most guards
 * are temporaries that unlock at the end of their statement, which lets one test alternate between
 * read and write locks.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/core_adapter/shared_publisher.hpp"
#include "core/core_adapter/subscriber_adapter.hpp"

namespace ostrivel::core::core_adapter {
namespace {

using codec::Bytes;
using codec::Duration;
using codec::FrameType;

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
// A four-byte big-endian length of 2, then the two payload bytes. The explicit size 6 is needed
// because the text starts with zero bytes, where a plain C string would end.
Bytes idr_avcc() { return Bytes(std::string("\x00\x00\x00\x02\x65\x01", 6)); }

// The ring of 16 is far larger than the three video frames the longest test writes, so the indexed
// ring reads find their frames.
PublishOptions options() {
  PublishOptions o;
  o.buffer_time = ms(2000);
  o.max_buffer_time = ms(10000);
  o.ring_size = 16;
  o.audio_buffer_capacity = 8;
  return o;
}

// The read guard lasts only for the subscribe call, so the returned subscriber holds no lock.
// EXPECT is used because ASSERT cannot return from a function that has a value to return.
std::shared_ptr<Subscriber> subscribed(SharedPublisher& sp, sdk::SubscribeOptions o) {
  auto s = std::make_shared<Subscriber>(std::move(o));
  auto r = s->subscribe(*sp.read());
  EXPECT_TRUE(r.ok());
  return s;
}

TEST(PublisherHandle, ErrorsAreWrappedAsInternal) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sdk::SharedPublisherHandle h = sp;
  // No audio track has been added yet, which is what makes this write fail.
  auto r = h->read()->write_audio(ms(0), Bytes(std::string("x")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), codec::MediaError::Kind::Internal);
  EXPECT_EQ(r.error().to_string(), "internal error: track not ready");
  h->read()->dispose();
  // There is no video track either, yet the error names disposal: that check comes before the one
  // for the track.
  EXPECT_EQ(h->read()->write_video(FrameType::IDR, ms(0), ms(0), idr_avcc()).error().to_string(),
            "internal error: publisher disposed");
}

TEST(PublisherHandle, VideoWritesTakeTheirTimesInDifferentOrders) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sdk::SharedPublisherHandle h = sp;
  h->write()->add_video_track();
  // write_video: dts first, pts second; write_video_nalus: pts first.
  ASSERT_TRUE(h->read()->write_video(FrameType::IDR, ms(1000), ms(1000), idr_avcc()).ok());
  ASSERT_TRUE(h->read()->write_video(FrameType::P, ms(1040), ms(1120), idr_avcc()).ok());
  ASSERT_TRUE(h->read()->write_video_nalus(FrameType::P, ms(1160), ms(1080), {Bytes(std::string("\x41\x01"))}).ok());
  auto ring = sp->read()->video_track()->ring();
  // Times are stored relative to the first write at 1000 ms: dts 1040 becomes 40, pts 1120 becomes
  // 120, and cts is their difference, 80.
  EXPECT_EQ(ring->read(1)->pts, ms(120));
  EXPECT_EQ(ring->read(1)->dts, ms(40));
  EXPECT_EQ(ring->read(1)->cts, ms(80));
  // From pts 1160 and dts 1080; with the arguments swapped these two lines would read 80 and 160.
  EXPECT_EQ(ring->read(2)->pts, ms(160));
  EXPECT_EQ(ring->read(2)->dts, ms(80));
}

TEST(PublisherHandle, MetaTextsAndTracks) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sdk::SharedPublisherHandle h = sp;
  {
    // The block ends the write guard before the read lock below is taken; with w still alive the
    // thread could wait on itself.
    auto w = h->write();
    w->set_plugin_name("rtmp");
    w->set_publisher_type("rtmp-pull");
    w->set_meta("k", "v");
    w->add_audio_track();
  }
  auto r = h->read();
  EXPECT_EQ(r->stream_path(), "live/a");
  EXPECT_EQ(r->plugin_name(), "rtmp");
  EXPECT_EQ(r->publisher_type(), "rtmp-pull");
  EXPECT_EQ(r->get_meta("k"), std::optional<std::string>("v"));
  EXPECT_EQ(r->video_track(), nullptr);
  ASSERT_NE(r->audio_track(), nullptr);
  EXPECT_EQ(r->audio_track()->fps(), 0u);
  // Reached with a track added but no frame written.
  EXPECT_EQ(r->state(), publisher_tracks::kStatePublishing);
}

TEST(PublisherHandle, ReplaceMetaDropsOldKeys) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sdk::SharedPublisherHandle h = sp;
  h->write()->set_meta("k", "v");
  // An empty map clears everything, since the new map takes the place of the old one and is not
  // merged into it.
  h->write()->replace_meta({});
  EXPECT_FALSE(h->read()->get_meta("k").has_value());
}

TEST(ServicePublisher, ErrorsAndTrackIds) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  ServicePublisherImpl svc(sp);
  auto r = svc.write_audio(ms(0), Bytes(std::string("x")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "publisher error: track not ready");
  auto vid = svc.add_video_track();
  auto aid = svc.add_audio_track();
  // The ids are fixed by kind, 0 for video and 1 for audio.
  EXPECT_EQ(vid.value(), (sdk::TrackId{0, codec::MediaKind::Video}));
  EXPECT_EQ(aid.value(), (sdk::TrackId{1, codec::MediaKind::Audio}));
  EXPECT_EQ(svc.stream_path(), "live/a");
  ASSERT_TRUE(svc.set_audio_config(codec::AudioCodec::AAC, 44100, 2, std::nullopt).ok());
  // set_audio_config takes no sample size, so the 16 is filled in on the way to the publisher.
  EXPECT_EQ(sp->read()->audio_config()->bits_per_sample, 16);
}

TEST(ServicePublisher, KeyframeFlagChoosesTheFrameType) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  ServicePublisherImpl svc(sp);
  (void)svc.add_video_track();
  ASSERT_TRUE(svc.write_video(ms(0), ms(0), idr_avcc(), true).ok());
  ASSERT_TRUE(svc.write_video(ms(40), ms(40), Bytes(std::string("\x00\x00\x00\x02\x41\x01", 6)), false).ok());
  auto vt = sp->read()->video_track();
  EXPECT_EQ(vt->ring()->read(0)->frame_type, FrameType::IDR);
  EXPECT_EQ(vt->ring()->read(1)->frame_type, FrameType::P);
  // The track is ready although no codec configuration was ever set.
  EXPECT_TRUE(vt->ready.load());
  svc.dispose();
  EXPECT_TRUE(svc.is_disposed());
}

TEST(StreamList, ItemFromRecord) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sp->write()->add_video_track();
  // One captured time serves both the record and the list item, so the uptime is exactly 5 seconds
  // however slowly the test runs.
  const auto now = std::chrono::system_clock::now();
  auto rec = publisher_tracks::collect_stream_record("live/a", *sp->read(), now - std::chrono::seconds(5));
  auto item = to_list_item(rec, now);
  EXPECT_EQ(item.path, "live/a");
  EXPECT_EQ(item.uptime_secs, 5u);
  EXPECT_TRUE(item.has_video);  // no codec configuration needed
  EXPECT_FALSE(item.has_audio);
  // A start 5 seconds in the future must give 0, not a negative difference wrapped into a huge
  // unsigned number.
  rec.start_time = now + std::chrono::seconds(5);
  EXPECT_EQ(to_list_item(rec, now).uptime_secs, 0u);
}

TEST(SubscriberHandle, KeyframeTimeoutIsWrappedAsInternal) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sp->write()->add_video_track();
  sdk::SubscribeOptions o;
  // A zero wait makes the first read report the timeout at once, without the test having to sleep.
  o.keyframe_wait = Duration::from_secs(0);
  SubscriberHandleAdapter h(subscribed(*sp, o));
  auto r = h.read_video();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), codec::MediaError::Kind::Internal);
  EXPECT_EQ(r.error().to_string(), "internal error: keyframe timeout: no keyframe received within 0ns");
  // SubscriberHandleAdapter does not declare these three, so the values come from its base
  // interface.
  EXPECT_EQ(h.reserved_counter(), 0u);
  EXPECT_EQ(h.reserved_code_a(), 4);
  EXPECT_EQ(h.reserved_code_b(), 4);
}

TEST(SubscriberHandle, LagWithoutReadersIsZero) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  // Subscribing succeeds even though the publisher has no tracks at all.
  SubscriberHandleAdapter h(subscribed(*sp, sdk::SubscribeOptions{}));
  EXPECT_EQ(h.video_lag(), 0u);
  EXPECT_EQ(h.audio_lag(), 0u);
  EXPECT_FALSE(h.audio_ready());
}

TEST(ServiceSubscriber, AfterStop) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sp->write()->add_audio_track();
  ServiceSubscriberAdapter s(subscribed(*sp, subscriber::service_subscribe_options()));
  // After stop the three calls differ: read_audio gives nothing, read_video succeeds without a
  // frame, and only wait_for_data reports an error. A consumer loop must therefore not rely on the
  // reads to learn of the end.
  s.stop();
  EXPECT_TRUE(s.is_closed());
  EXPECT_FALSE(s.read_audio().has_value());
  auto v = s.read_video();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->has_value());
  boost::asio::io_context io;
  std::string text;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto w = s.wait_for_data();
        auto r = co_await std::move(w);
        text = r.ok() ? "ok" : r.error().to_string();
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, so text is set before the check and the captured
  // references stay valid throughout.
  io.run();
  EXPECT_EQ(text, "subscriber error: channel closed");
}

TEST(ServiceFrame, AudioWithoutConfigAndAvccVideo) {
  auto sp = std::make_shared<SharedPublisher>("live/a", options());
  sp->write()->add_audio_track();
  sp->write()->add_video_track();
  ASSERT_TRUE(sp->read()->write_audio(ms(0), Bytes(std::string("aac"))).ok());
  ASSERT_TRUE(sp->read()->write_video(FrameType::IDR, ms(0), ms(0), idr_avcc()).ok());
  // Subscribing after the writes still delivers both frames, so the reads below need no waiting.
  ServiceSubscriberAdapter s(subscribed(*sp, subscriber::service_subscribe_options()));
  auto a = s.read_audio();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->audio_codec.has_value());
  EXPECT_FALSE(a->audio_config_record.has_value());
  ASSERT_TRUE(a->avcc.has_value());
  EXPECT_EQ(a->avcc->view(), "aac");
  auto v = s.read_video();
  ASSERT_TRUE(v.ok() && v->has_value());
  const auto& f = **v;
  ASSERT_TRUE(f.avcc.has_value());
  // The service frame reuses the buffer instead of copying the bytes.
  EXPECT_TRUE(f.avcc->shares_with(f.data));
  ASSERT_TRUE(f.annexb.has_value());
  // The length prefix 00 00 00 02 is replaced by the start code 00 00 00 01, and the payload 65 01
  // is unchanged.
  EXPECT_EQ(f.annexb->view(), std::string("\x00\x00\x00\x01\x65\x01", 6));
  EXPECT_EQ(f.frame_type, FrameType::IDR);
}

}  // namespace
}  // namespace ostrivel::core::core_adapter
