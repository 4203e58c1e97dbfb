#pragma once
// Writes one session's frames into the stream core: finds (or makes) the session's publisher,
// sets the video codec once the parameter sets have been seen and the audio codec from the
// stream map (the AAC configuration from the first ADTS header), and writes every frame.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/frame.hpp"
#include "codec/media_error.hpp"
#include "codec/ps_demux.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181::session {
class SessionManager;
}

namespace plugin_gb28181::rtp_handler {

using ostrivel::codec::AVFrame;
using ostrivel::codec::Bytes;
using ostrivel::codec::MediaError;
using ostrivel::codec::ps::PsStreamType;

class PublisherEntry {
 public:
  PublisherEntry(std::string session_id, std::shared_ptr<session::SessionManager> sessions,
                 std::shared_ptr<ostrivel::sdk::StreamManager> streams);

  // A frame without a publisher to take it is dropped with a warning and counts as success.
  ostrivel::Result<void, MediaError> publish(const AVFrame& frame, PsStreamType audio_type);

  bool has_publisher() const { return publisher_ != nullptr || sink_ != nullptr; }
  bool video_codec_set() const { return video_set_; }
  bool audio_codec_set() const { return audio_set_; }
  std::uint64_t frames_written() const { return written_; }

 private:
  bool lookup();
  ostrivel::Result<void, MediaError> write_audio(const AVFrame& f, PsStreamType type);
  ostrivel::Result<void, MediaError> write_video(const AVFrame& f);
  void configure_video(const AVFrame& f);

  std::string session_id_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  ostrivel::sdk::SharedPublisherHandle publisher_;
  std::shared_ptr<sip::MediaSink> sink_;  // instead of a publisher: the session is not published
  ostrivel::codec::Bytes video_record_;    // the sink's decoder record, once the parameter sets are known
  ostrivel::codec::VideoCodec video_codec_ = ostrivel::codec::VideoCodec::H264;
  std::string stream_path_;
  bool audio_set_ = false;
  bool video_set_ = false;
  std::optional<std::uint32_t> aac_rate_;
  std::optional<Bytes> h264_sps_, h264_pps_, h265_vps_, h265_sps_, h265_pps_;
  std::uint64_t no_publisher_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace plugin_gb28181::rtp_handler
