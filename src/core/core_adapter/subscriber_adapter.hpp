#pragma once
// The two consuming interfaces over a Subscriber: SubscriberHandle for plugins (errors as
// "internal error: ...") and ServiceSubscriber for the internal consumers (frames as
// ServiceFrame, errors as "subscriber error: ...").
#include <memory>

#include "core/subscriber/subscriber.hpp"
#include "sdk/media/subscriber_handle.hpp"

namespace ostrivel::core::core_adapter {

using subscriber::Subscriber;

// Not final: the stream manager may derive to unregister the subscriber when the handle goes.
class SubscriberHandleAdapter : public sdk::SubscriberHandle {
 public:
  explicit SubscriberHandleAdapter(std::shared_ptr<Subscriber> s) : s_(std::move(s)) {}

  std::uint64_t id() const override { return s_->id(); }
  std::string name() const override { return s_->name(); }
  std::uint8_t start_mode() const override { return s_->start_mode(); }
  boost::asio::awaitable<WaitResult> wait_for_data() override;
  ostrivel::Result<sdk::FramePtr, codec::MediaError> read_video() override;
  sdk::FramePtr read_audio() override { return s_->read_audio(); }
  void resume_after(std::optional<std::uint64_t> video_seq, std::optional<std::uint64_t> audio_seq) override {
    s_->resume_after(video_seq, audio_seq);
  }
  bool is_closed() const override { return s_->closed(); }
  void stop() override { s_->stop(); }
  bool audio_ready() const override { return s_->audio_ready(); }
  std::size_t video_lag() const override { return s_->video_lag(); }
  std::size_t audio_lag() const override { return s_->audio_lag(); }
  void set_opus_passthrough(bool on) override { s_->set_opus_passthrough(on); }

  const std::shared_ptr<Subscriber>& subscriber() const { return s_; }

 private:
  std::shared_ptr<Subscriber> s_;
};

class ServiceSubscriberAdapter : public sdk::ServiceSubscriber {
 public:
  explicit ServiceSubscriberAdapter(std::shared_ptr<Subscriber> s) : s_(std::move(s)) {}

  std::string name() const override { return s_->name(); }
  std::uint64_t id() const override { return s_->id(); }
  ostrivel::Result<std::optional<sdk::ServiceFrame>, codec::MediaError> read_video() override;
  std::optional<sdk::ServiceFrame> read_audio() override;
  boost::asio::awaitable<WaitResult> wait_for_data() override;
  bool video_ready() const override { return s_->video_ready(); }
  bool audio_ready() const override { return s_->audio_ready(); }
  void stop() override { s_->stop(); }
  bool is_closed() const override { return s_->closed(); }

  const std::shared_ptr<Subscriber>& subscriber() const { return s_; }

 private:
  std::shared_ptr<Subscriber> s_;
};

// The service form of a frame; byte forms already cached in the frame are reused.
sdk::ServiceFrame to_service_frame(const codec::AVFrame& frame);

}  // namespace ostrivel::core::core_adapter
