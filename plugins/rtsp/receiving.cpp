// Recording: RTP interleaved on the connection into the stream's publisher.
#include <boost/asio/post.hpp>

#include <fmt/core.h>

#include <chrono>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "rtp/depacketizer.hpp"
#include "rtp/packet.hpp"
#include "rtsp/ingest.hpp"
#include "rtsp/session.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtsp {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Bytes;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using ostrivel::rtp::TrackCodec;
const ostrivel::Logger log{"plugin_rtsp::session::receiving"};
using Clock = std::chrono::steady_clock;

// Bytes without a "$" that the ingest skips before it gives up on the connection.
constexpr std::size_t kMaxResyncBytes = 4096;

}  // namespace


Result<void, RtspError> RtspSession::prepare_ingest(RtpIngest& ingest) {
  for (const auto* st : {&state_.video_track, &state_.audio_track}) {
    if (!*st) continue;
    auto added = ingest.add_track((*st)->info, (*st)->transport.rtp_channel);
    if (!added) return Err{std::move(added).error()};
  }
  {
    auto w = ingest.publisher()->write();
    w->set_plugin_name("rtsp");
    w->set_publisher_type("rtsp");
  }
  ingest.configure();
  return {};
}

asio::awaitable<Result<void, RtspError>> RtspSession::receive_rtp(ostrivel::sdk::SharedPublisherHandle pub,
                                                                  RtpIngest& ingest) {
  const std::string path = *state_.stream_path;
  // Every end of a recording gives the stream back, shutdown included.
  struct Unpublish {
    ostrivel::sdk::StreamManager& m;
    const std::string& path;
    ostrivel::sdk::SharedPublisherHandle& pub;
    RtpIngest& ingest;
    RtpIngest*& recording;
    bool told;
    ~Unpublish() {
      recording = nullptr;
      ingest.release();
      pub.reset();
      m.unpublish(path);
      if (told) log.info("RTSP recording stopped for {}", path);
    }
  } unpublish{*manager_, path, pub, ingest, recording_,
              // A client can start recordings as fast as it connects: once per address, then counted.
              client_lines().first(client_ip_.to_string(), "recording")};
  if (unpublish.told) log.info("RTSP recording started for {}", path);
  {
    // Its pictures in assembly are held of the budget all clients share.
    auto pictures = ostrivel::sdk::network::AssemblyBudget::in_assembly()->hold(client_ip_.to_string(), "RTSP picture");
    pictures.on_give_way([weak = weak_from_this(), ex = socket_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->recording_) s->recording_->drop_in_assembly();
      });
    });
    ingest.use_budget(std::move(pictures));
    recording_ = &ingest;
  }
  // The publisher must speak within the session time-out.
  touch();
  Result<void, RtspError> result;

  for (;;) {
    if (in_.size() == 0) {
      auto f = co_await fill(socket_, in_);
      if (!f) {
        result = Err{std::move(f).error()};
        break;
      }
      if (*f == 0) break;
      continue;
    }
    const uint8_t first = in_.data()[0];
    if (first == '$') {
      auto ok = co_await fill_exact(socket_, in_, 4);
      if (!ok) {
        result = Err{std::move(ok).error()};
        break;
      }
      if (!*ok) break;
      const uint8_t channel = in_.data()[1];
      const std::size_t len = (std::size_t{in_.data()[2]} << 8) | in_.data()[3];
      auto body = co_await fill_exact(socket_, in_, 4 + len);
      if (!body) {
        result = Err{std::move(body).error()};
        break;
      }
      if (!*body) break;
      Bytes frame = Bytes::copy_from(in_.data() + 4, len);
      in_.consume(4 + len);
      touch();
      ingest.on_frame(channel, frame);
      continue;
    }
    if (first >= 'A' && first <= 'Z') {
      // A request during recording: keep-alives are answered, TEARDOWN ends the recording.
      auto m = co_await read_message(socket_, in_, &request_budget_);
      if (!m) {
        result = Err{std::move(m).error()};
        break;
      }
      if (m->status == RawMessage::Status::BadLength) {
        // The frames after it cannot be found: the recording and the connection end.
        if (client_lines().first(client_ip_.to_string(), "invalid length"))
          log.warn("RTSP session {}: invalid Content-Length, closing", number_);
        (void)co_await write_reply(bad_length_response(m->head));
        end_after_play_ = true;
        break;
      }
      if (m->status != RawMessage::Status::Message) break;
      auto req = RtspServerRequest::parse(m->head, m->body);
      if (!req) continue;
      log.debug("RTSP {} {}", req->method, ostrivel::sdk::mask_url_secrets(req->uri));
      touch();
      RtspServerResponse reply = req->method == "OPTIONS" ? options_response(*req) : session_reply(*req);
      auto w = co_await write_reply(reply);
      if (!w || req->method == "TEARDOWN") {
        end_after_play_ = true;
        break;
      }
      continue;
    }
    // Resynchronise on the next "$", within a bound.
    std::size_t skipped = 0;
    bool found = false;
    while (!found && skipped <= kMaxResyncBytes) {
      const uint8_t* d = in_.data();
      std::size_t i = 0;
      while (i < in_.size() && d[i] != '$' && !(d[i] >= 'A' && d[i] <= 'Z')) ++i;
      skipped += i;
      in_.consume(i);
      if (in_.size() > 0) {
        found = true;
        break;
      }
      auto f = co_await fill(socket_, in_);
      if (!f || *f == 0) break;
    }
    if (!found) {
      log.debug("Skipped {} bytes without finding RTP data, stopping", skipped);
      break;
    }
    log.debug("Skipped {} bytes of non-RTP data", skipped);
  }
  co_return result;
}

}  // namespace plugin_rtsp
