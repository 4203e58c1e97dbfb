#include "webrtc/session.hpp"

#include "base/log.hpp"
#include "webrtc/offer_lines.hpp"

namespace plugin_webrtc {
namespace {
const ostrivel::Logger whip_log{"plugin_webrtc::whip"};
const ostrivel::Logger whep_log{"plugin_webrtc::whep"};
}  // namespace

WhipSession::WhipSession(std::string stream_path, std::string session_id,
                         std::shared_ptr<ostrivel::sdk::StreamManager> manager)
    : stream_path_(std::move(stream_path)), session_id_(std::move(session_id)), stream_manager_(std::move(manager)) {}

WhipSession::~WhipSession() { close(); }

void WhipSession::close() {
  std::call_once(closed_, [this] {
    // The peer goes first so no more media reaches a publisher that is being unpublished.
    pc_slot_->with([](PeerConnectionPtr& pc) {
      if (pc) pc->close();
      pc.reset();
    });
    // Only the publication this session made: a newer publisher of the path is left alone.
    auto ours = publisher_slot_->take();
    if (ours && stream_manager_ && stream_manager_->get_publisher(stream_path_) == ours)
      stream_manager_->unpublish(stream_path_);
    // A session that never was one (its offer failed) ends as often as bad offers come.
    if (established_ || offer_line(source_, "WHIP closed"))
      whip_log.info("WHIP session closed for stream: {}", stream_path_);
  });
}

WhepSession::WhepSession(std::string stream_path, std::string session_id,
                         std::shared_ptr<ostrivel::sdk::StreamManager> manager)
    : stream_path_(std::move(stream_path)), session_id_(std::move(session_id)), stream_manager_(std::move(manager)) {}

WhepSession::~WhepSession() { close(); }

void WhepSession::close() {
  std::call_once(closed_, [this] {
    pc_slot_->with([](PeerConnectionPtr& pc) {
      if (pc) pc->close();
      pc.reset();
    });
    // A session that never was one (its offer failed) ends as often as bad offers come.
    if (established_ || offer_line(source_, "WHEP closed"))
      whep_log.info("WHEP session closed for stream: {}", stream_path_);
  });
}

}  // namespace plugin_webrtc
