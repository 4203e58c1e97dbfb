/*
 * Forwards reads and waits to a shared Subscriber and translates what comes back. The plugin
 * adapter passes frames on as they are, while the service adapter turns each one into a
 * ServiceFrame through to_service_frame. Both rebuild a failure from its text alone, so the caller
 * no longer sees which kind of error the Subscriber raised.
 */
#include "core/core_adapter/subscriber_adapter.hpp"

namespace ostrivel::core::core_adapter {

boost::asio::awaitable<sdk::SubscriberHandle::WaitResult> SubscriberHandleAdapter::wait_for_data() {
  auto op = s_->wait_for_data();
  auto r = co_await std::move(op);
  if (!r) co_return WaitResult(Err{codec::MediaError::internal(r.error().to_string())});
  co_return WaitResult{};
}

ostrivel::Result<sdk::FramePtr, codec::MediaError> SubscriberHandleAdapter::read_video() {
  auto r = s_->read_video();
  if (!r) return Err{codec::MediaError::internal(r.error().to_string())};
  return r;
}

boost::asio::awaitable<sdk::ServiceSubscriber::WaitResult> ServiceSubscriberAdapter::wait_for_data() {
  auto op = s_->wait_for_data();
  auto r = co_await std::move(op);
  if (!r) co_return WaitResult(Err{codec::MediaError::subscriber_error(r.error().to_string())});
  co_return WaitResult{};
}

ostrivel::Result<std::optional<sdk::ServiceFrame>, codec::MediaError> ServiceSubscriberAdapter::read_video() {
  auto r = s_->read_video();
  if (!r) return Err{codec::MediaError::subscriber_error(r.error().to_string())};
  // Success may still carry no frame, as after stop(), so callers test the result first and then
  // the optional.
  if (!*r) return std::optional<sdk::ServiceFrame>{};
  return std::optional<sdk::ServiceFrame>(to_service_frame(**r));
}

std::optional<sdk::ServiceFrame> ServiceSubscriberAdapter::read_audio() {
  auto f = s_->read_audio();
  if (!f) return std::nullopt;
  return to_service_frame(*f);
}

sdk::ServiceFrame to_service_frame(const codec::AVFrame& f) {
  sdk::ServiceFrame s;
  s.pts = f.pts;
  s.dts = f.dts;
  s.cts = f.cts;
  s.data = f.data;
  s.sequence = f.sequence;
  // With no byte form cached, data itself goes out as avcc; if data is empty too, avcc stays
  // unset.
  if (!f.payload.any_cache_filled()) {
    if (!f.data.empty()) s.avcc = f.data;
  } else if (const auto* avcc = f.payload.to_avcc()) {
    s.avcc = *avcc;
  }
  if (const auto* annexb = f.to_annexb()) s.annexb = *annexb;
  // A frame written before any configuration leaves the record and codec unset.
  if (f.video_config) {
    s.video_config_record = f.video_config->record;
    s.video_codec = f.video_config->codec;
  }
  if (f.audio_config) {
    s.audio_config_record = f.audio_config->record;
    s.audio_codec = f.audio_config->codec;
  }
  s.media_kind = f.media_kind;
  s.frame_type = f.frame_type;
  return s;
}

}  // namespace ostrivel::core::core_adapter
