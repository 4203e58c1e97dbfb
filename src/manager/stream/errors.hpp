#pragma once
// The media errors the stream manager produces, built in one place.
#include <string>

#include "codec/media_error.hpp"

namespace ostrivel::manager::stream {

using MediaError = codec::MediaError;

MediaError err_stream_not_found(std::string path);
MediaError err_stream_exists(std::string path);
MediaError err_timeout();
MediaError err_channel_closed();
MediaError err_config(std::string text);
MediaError err_internal(std::string text);
MediaError err_invalid_input(std::string text);
MediaError err_publisher(std::string text);
MediaError err_subscriber(std::string text);
std::string display(const MediaError& e);

}  // namespace ostrivel::manager::stream
