#pragma once
// DTLS 1.2 over the ICE pair, for the SRTP keys (use_srtp) and, later, the SCTP association.
// Datagrams go in through receive() and out through the sender; the transport owns no socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/certificate.hpp"
#include "webrtc/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace plugin_webrtc::transport {

// What the first byte of a datagram on the ICE pair says it is.
enum class PacketKind : std::uint8_t { Stun, Dtls, Rtp, Unknown };
PacketKind classify_packet(std::string_view datagram);

enum class SrtpProfile : std::uint8_t { Aes128CmSha1_80, AeadAes128Gcm };
std::string_view to_string(SrtpProfile p);

struct SrtpKeyMaterial {
  SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
  std::string local;   // master key then master salt, for what we send
  std::string remote;  // the same for what we receive
};

enum class DtlsRole : std::uint8_t { Client, Server };

class DtlsTransport {
 public:
  using Sender = std::function<void(std::string_view)>;
  // `remote_fingerprint` is the peer's "sha-256" fingerprint from its SDP; the handshake fails
  // when the certificate it presents does not match.
  static ostrivel::Result<std::unique_ptr<DtlsTransport>, WebRtcError> create(std::shared_ptr<DtlsCertificate> cert,
                                                                             DtlsRole role,
                                                                             std::string remote_fingerprint, Sender send);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its first flight; the server waits.
  ostrivel::Result<void, WebRtcError> start();
  // One DTLS datagram from the peer. Application data is handed to the data callback.
  ostrivel::Result<void, WebRtcError> receive(std::string_view datagram);
  // Retransmits a lost flight when its timer has run out; call about every 100 ms while handshaking.
  void handle_timeout();
  ostrivel::Result<void, WebRtcError> send_application(std::string_view data);
  void on_application_data(std::function<void(std::string_view)> cb) { data_cb_ = std::move(cb); }
  // Sends close_notify once.
  void close();

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  // Available once connected.
  const std::optional<SrtpKeyMaterial>& srtp_keys() const { return keys_; }

 private:
  DtlsTransport() = default;
  ostrivel::Result<void, WebRtcError> advance();
  void flush();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::shared_ptr<DtlsCertificate> cert_;
  DtlsRole role_ = DtlsRole::Server;
  std::string remote_fingerprint_;
  Sender send_;
  std::vector<std::string> outgoing_;
  std::function<void(std::string_view)> data_cb_;
  std::optional<SrtpKeyMaterial> keys_;
  bool connected_ = false;
  bool closed_ = false;

};

}  // namespace plugin_webrtc::transport
