#pragma once
// Everything under "/webrtc/": WHIP offers ("push"), WHEP offers ("play"), trickle ICE (PATCH),
// teardown (DELETE), CORS preflight and the statistics listing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/task/work_handle.hpp"
#include "transport/sdp.hpp"
#include "webrtc/admission.hpp"
#include "webrtc/config.hpp"
#include "webrtc/error.hpp"
#include "webrtc/media.hpp"
#include "webrtc/registry.hpp"
#include "webrtc/session.hpp"
#include "webrtc/stats.hpp"

namespace plugin_webrtc {

// What the handler copies out of the configuration when it is built.
struct HandlerSettings {
  std::vector<IceServer> ice_servers;
  std::vector<std::string> cors_origins;
  std::string public_ip;
  std::uint64_t pli_interval = 2;
  bool enable_cors = true;
  SessionLimits limits;

  static HandlerSettings from_config(const WebRtcConfig& c);
};

// Answers an offer that has passed the bounded SDP checks. It fills the session's peer-connection
// slot (and for WHIP its publisher slot) and returns the answer text; on failure the caller
// discards the session, which closes whatever was filled.
class OfferHandler {
 public:
  virtual ~OfferHandler() = default;
  virtual boost::asio::awaitable<ostrivel::Result<std::string, WebRtcError>> whip(const transport::SdpOffer& offer,
                                                                                   WhipSession& session,
                                                                                   const HandlerSettings& settings) = 0;
  virtual boost::asio::awaitable<ostrivel::Result<std::string, WebRtcError>> whep(const transport::SdpOffer& offer,
                                                                                   WhepSession& session,
                                                                                   const HandlerSettings& settings) = 0;
};

// The offer handling: a new peer connection per session, its answer rewritten into the form clients
// expect, the "ostrivel" data channel on playback connections; WHIP publishes the stream and
// feeds it from the received RTP, WHEP sends the stream's frames.
class TransportOfferHandler final : public OfferHandler {
 public:
  // Without a factory every offer fails with an Internal error.
  // Session tasks become children of `work` ("WHIPPublisher", "WHEPSubscriber") when one is given.
  explicit TransportOfferHandler(std::shared_ptr<transport::PeerConnectionFactory> factory,
                                 std::shared_ptr<ostrivel::sdk::WorkHandle> work = nullptr)
      : factory_(std::move(factory)), work_(std::move(work)) {}
  boost::asio::awaitable<ostrivel::Result<std::string, WebRtcError>> whip(const transport::SdpOffer& offer,
                                                                           WhipSession& session,
                                                                           const HandlerSettings& settings) override;
  boost::asio::awaitable<ostrivel::Result<std::string, WebRtcError>> whep(const transport::SdpOffer& offer,
                                                                           WhepSession& session,
                                                                           const HandlerSettings& settings) override;

 private:
  ostrivel::Result<PeerConnectionPtr, WebRtcError> make_peer(const std::string& stream_path, const char* kind,
                                                             const HandlerSettings& settings);
  ostrivel::Result<ostrivel::sdk::SharedPublisherHandle, WebRtcError> publish(WhipSession& session);
  // Whether a WHIP session of ours still has a live connection for the path.
  bool whip_live(const std::string& path);
  void spawn(const boost::asio::any_io_executor& ex, const char* name, boost::asio::awaitable<void> task);

  std::shared_ptr<transport::PeerConnectionFactory> factory_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::shared_ptr<StreamMediaRegistry> media_ = std::make_shared<StreamMediaRegistry>();
  std::mutex whip_mu_;
  std::unordered_map<std::string, std::weak_ptr<transport::PeerConnection>> whip_peers_;
};

// Session ids: 128 random bits as 32 lowercase hex digits.
std::string new_session_id();
bool is_session_id(std::string_view text);
// "\"<id>-<creation time in hex nanoseconds>\""
std::string make_etag(const std::string& session_id);

class WebRtcHttpHandler final : public ostrivel::sdk::http::PluginHttpHandler,
                                public std::enable_shared_from_this<WebRtcHttpHandler> {
 public:
  WebRtcHttpHandler(HandlerSettings settings, std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                    std::shared_ptr<OfferHandler> offers, boost::asio::any_io_executor executor);
  ~WebRtcHttpHandler() override;

  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> handle(ostrivel::sdk::http::HttpRequest request) override;
  // Its pre-flight names the methods and headers of WHIP/WHEP (PATCH, DELETE, ETag).
  bool answers_preflight() const override { return true; }

  const std::shared_ptr<WebRtcSessionRegistry>& sessions() const { return sessions_; }
  const std::shared_ptr<WebRtcStatsStore>& stats() const { return stats_; }
  const HandlerSettings& settings() const { return settings_; }
  const std::shared_ptr<SessionAdmission>& admission() const { return admission_; }
  // The server's guard: the statistics list every session, a read behind the login when it is on;
  // a session's id is shown, and any session ended, only by whom the guard lets act.
  void set_guard(std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard) { guard_ = std::move(guard); }

 private:
  struct Request;
  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> offer(Request& r);
  ostrivel::sdk::http::HttpResponse trickle(Request& r, const WebRtcSession& rec);
  ostrivel::sdk::http::HttpResponse teardown(Request& r, const WebRtcSession& rec);
  // Each session's figures; its id (what its URL is made of) only with `with_ids`.
  ostrivel::sdk::http::HttpResponse statistics(bool with_ids);
  // The session a PATCH or DELETE names, when the caller may change it (its maker or the
  // administrator), else the refusal to give.
  ostrivel::Result<WebRtcSession, ostrivel::sdk::http::HttpResponse> changeable(
      const Request& r, const ostrivel::sdk::http::HttpRequest& request) const;
  ostrivel::sdk::http::HttpResponse preflight() const;
  void cors_pair(ostrivel::sdk::http::HttpResponse& resp) const;
  std::string allowed_origin() const;
  void watch_peer(const std::string& id, bool is_publisher, const PeerConnectionPtr& pc,
                  const std::shared_ptr<SessionTicket>& ticket);

  HandlerSettings settings_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<OfferHandler> offers_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SessionAdmission> admission_;
  std::shared_ptr<WebRtcSessionRegistry> sessions_ = std::make_shared<WebRtcSessionRegistry>();
  std::shared_ptr<WebRtcStatsStore> stats_ = std::make_shared<WebRtcStatsStore>();
};

}  // namespace plugin_webrtc
