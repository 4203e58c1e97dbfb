#pragma once
// SCTP data channels over the DTLS association, on usrsctp, with the channel open handshake
// (DCEP) of our own. The association owns no socket: SCTP packets go in through receive() and out
// through the sender, both on the connection's executor.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/peer_connection.hpp"
#include "webrtc/error.hpp"

struct socket;

namespace plugin_webrtc::transport {

// Bigger messages are refused on send and dropped on receipt; the answer announces this size.
inline constexpr std::size_t kMaxDataChannelMessage = 262144;
// The longest label or protocol a peer's channel may have (what browsers send is far shorter).
inline constexpr std::size_t kMaxDataChannelName = 1024;

// Payload protocol identifiers of data channel traffic.
enum class Ppid : std::uint32_t { Dcep = 50, String = 51, Binary = 53, StringEmpty = 56, BinaryEmpty = 57 };

// The DATA_CHANNEL_OPEN message of a channel with these options, and the options it carries.
std::string encode_dcep_open(const DataChannelOptions& options);
ostrivel::Result<DataChannelOptions, std::string> parse_dcep_open(std::string_view message);
inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kDcepOpen = 0x03;

class SctpChannel;
struct SctpStack;

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  // One SCTP packet for the DTLS layer; called on the executor.
  using Sender = std::function<void(std::string_view)>;
  // `dtls_client` picks the stream ids of the channels we open: even for the DTLS client, odd for
  // the server, so that both sides can open channels at once without a clash.
  static ostrivel::Result<std::shared_ptr<SctpAssociation>, WebRtcError> create(boost::asio::any_io_executor executor,
                                                                                bool dtls_client, Sender send);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Once DTLS is up: both sides connect (simultaneous open) between the SDP's sctp ports.
  ostrivel::Result<void, WebRtcError> start(std::uint16_t local_port, std::uint16_t remote_port);
  // One SCTP packet out of DTLS application data.
  void receive(std::string_view packet);
  // Channels made before the association is up are announced to the peer when it comes up.
  ostrivel::Result<std::shared_ptr<DataChannel>, WebRtcError> create_channel(const DataChannelOptions& options);
  // Channels the peer opens, announced on the executor.
  void on_remote_channel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  // Aborts the association; every channel reports Closed. Idempotent.
  void close();
  bool established() const;

 private:
  friend class SctpChannel;
  friend struct SctpStack;
  SctpAssociation(boost::asio::any_io_executor ex, bool dtls_client, Sender send);
  ostrivel::Result<void, WebRtcError> send_message(const SctpChannel& ch, Ppid ppid, std::string_view data);
  void reset_stream(std::uint16_t sid);
  // Called on the executor with what usrsctp handed over on its own threads.
  void on_data(std::uint16_t sid, std::uint32_t ppid, int flags, std::string data);
  void on_notification(const std::string& n);
  void on_message(std::uint16_t sid, Ppid ppid, std::string data);
  void on_dcep(std::uint16_t sid, std::string_view msg);
  void send_open(SctpChannel& ch);
  void close_all_channels();

  boost::asio::any_io_executor ex_;
  bool dtls_client_;
  Sender send_;
  std::shared_ptr<SctpStack> stack_;
  std::uintptr_t address_ = 0;  // usrsctp's name for this association's lower layer

  mutable std::mutex mu_;
  struct socket* sock_ = nullptr;
  bool started_ = false, up_ = false, closed_ = false;
  std::uint16_t next_sid_;
  std::map<std::uint16_t, std::shared_ptr<SctpChannel>> channels_;
  std::function<void(std::shared_ptr<DataChannel>)> remote_cb_;
  // A message that usrsctp hands over in fragments (partial delivery).
  std::string partial_;
  bool partial_dropping_ = false;
};

}  // namespace plugin_webrtc::transport
