/*
 * Finds or makes the one Opus to AAC conversion that belongs to a codec configuration object, and
 * runs frames through it in sequence order. Each result is kept for a while under its Opus
 * sequence number, so a reader further behind is served from the kept results and the encoder
 * never sees a frame twice.
 */
#include "core/subscriber/opus_to_aac.hpp"

#include <map>

#include "base/log.hpp"
#include "codec/transcode.hpp"

namespace ostrivel::core::subscriber {
namespace {

const ostrivel::Logger log{"ostrivel::core::subscriber"};

// About 10 s of 20 ms Opus frames: covers players that read behind the newest frame.
constexpr std::size_t kKeptConversions = 512;

std::mutex registry_mu;
// Keyed by the address of the configuration. The weak pointers let a conversion end with its last
// user.
std::map<const codec::AudioCodecConfig*, std::weak_ptr<OpusToAacShare>>& registry() {
  static std::map<const codec::AudioCodecConfig*, std::weak_ptr<OpusToAacShare>> r;
  return r;
}

}  // namespace

std::shared_ptr<OpusToAacShare> OpusToAacShare::of(const std::shared_ptr<const codec::AudioCodecConfig>& opus_config,
                                                   std::string& error) {
  if (!opus_config) return nullptr;
  // Held through creation, so two players asking at once cannot make two transcoders for one
  // stream.
  std::lock_guard lk(registry_mu);
  auto& r = registry();
  // Dead entries go before the lookup: their configuration may be freed and its address taken by
  // another one.
  for (auto it = r.begin(); it != r.end();) {
    if (it->second.expired()) it = r.erase(it);
    else ++it;
  }
  if (auto it = r.find(opus_config.get()); it != r.end())
    if (auto s = it->second.lock()) return s;
  codec::AudioTranscodeParams params;
  params.input_sample_rate = opus_config->sample_rate ? opus_config->sample_rate : 48000;
  params.input_channels = opus_config->channels ? opus_config->channels : 2;
  params.output_sample_rate = 48000;
  params.output_channels = 2;
  params.bitrate = 128000;
  auto created = codec::OpusToAacTranscoder::create(params);
  if (!created) {
    error = created.error().to_string();
    return nullptr;
  }
  auto s = std::make_shared<OpusToAacShare>(std::move(created.value()), opus_config);
  // Registered only on success, so a failed creation is tried again at the next ask.
  r[opus_config.get()] = s;
  return s;
}

OpusToAacShare::OpusToAacShare(std::shared_ptr<codec::OpusToAacTranscoder> transcoder,
                               std::shared_ptr<const codec::AudioCodecConfig> opus_config)
    : transcoder_(std::move(transcoder)), opus_config_(std::move(opus_config)) {
  codec::AudioCodecConfig cfg;
  cfg.record = codec::OpusToAacTranscoder::audio_specific_config();
  cfg.sample_rate = 48000;
  cfg.channels = 2;
  cfg.bits_per_sample = 16;
  cfg.codec = codec::AudioCodec::AAC;
  aac_config_ = std::make_shared<const codec::AudioCodecConfig>(std::move(cfg));
}

OpusToAacShare::~OpusToAacShare() = default;

std::vector<codec::FramePtr> OpusToAacShare::convert(const codec::FramePtr& opus) {
  // Covers the transcoding too: a second reader of the same frame waits here, then finds the
  // result.
  std::lock_guard lk(mu_);
  const std::uint64_t seq = opus->sequence;
  if (started_ && seq < next_) {
    // Converted already for another player (or too old to be kept).
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (it->sequence == seq) return it->frames;
      // Sequences rise through the deque, so a smaller one ends the search: with 7, 9 and 10 kept,
      // a request for 8 stops at 7.
      if (it->sequence < seq) break;
    }
    return {};
  }
  // The newest frame, or one after a gap nobody read: the encoder just goes on from it.
  started_ = true;
  next_ = seq + 1;
  Done d;
  d.sequence = seq;
  auto out = transcoder_->transcode(opus->data.span());
  if (!out) {
    // The empty result is still stored below, so other readers of this frame get nothing either
    // and the encoder is not run again.
    log.debug("Opus->AAC transcode error: {}", out.error().to_string());
  } else {
    for (auto& aac : out.value()) {
      // Works on a clone because other readers may hold the Opus frame; only the data, payload and
      // configuration are replaced.
      auto copy = std::make_shared<codec::AVFrame>(opus->clone());
      copy->data = std::move(aac);
      copy->payload = codec::FramePayload::raw();
      copy->audio_config = aac_config_;
      d.frames.push_back(std::move(copy));
    }
  }
  done_.push_back(std::move(d));
  while (done_.size() > kKeptConversions) done_.pop_front();
  // Returned by value: the caller may move frames out of its vector while the kept one stays
  // whole.
  return done_.back().frames;
}

}  // namespace ostrivel::core::subscriber
