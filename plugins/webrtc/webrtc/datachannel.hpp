#pragma once
// The data channels of playback sessions: the server's own "ostrivel" channel, and the channels a
// viewer opens, whose messages are logged and dropped. Nothing is forwarded or answered.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/peer_connection.hpp"

namespace plugin_webrtc {

// How the logging reads a message: a type byte and a 32-bit big-endian payload length in front of
// the payload, or raw bytes when the message is too short for what it declares.
struct DataChannelMessageShape {
  bool framed = false;
  std::uint8_t type = 0;
  std::uint64_t length = 0;  // the declared payload length when framed, else the message length
};
DataChannelMessageShape read_message_shape(std::string_view message);

// Creates the server's channel on a playback connection and logs its label and stream id; the
// channel needs no listener and stays for the life of the connection.
std::shared_ptr<transport::DataChannel> create_server_data_channel(transport::PeerConnection& pc);

// Watches the channels the remote side opens on `pc` for the stream `stream_path`, logging their
// opening, messages and closing. Ends with the connection.
void handle_remote_data_channels(const std::string& stream_path, transport::PeerConnection& pc);
void handle_data_channel_events(std::string stream_path, const std::shared_ptr<transport::DataChannel>& channel);

}  // namespace plugin_webrtc
