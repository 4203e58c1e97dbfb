/*
 * Builds the stream manager's MediaError values, one function per error kind, so that callers hand
 * over only a path or a text and never name the kind themselves.
 */
#include "manager/stream/errors.hpp"

namespace ostrivel::manager::stream {

using K = MediaError::Kind;

MediaError err_stream_not_found(std::string path) { return MediaError{K::StreamNotFound, std::move(path)}; }
MediaError err_stream_exists(std::string path) { return MediaError{K::StreamAlreadyExists, std::move(path)}; }
// The kind alone says everything here, so the text stays empty, as it does for a closed channel.
MediaError err_timeout() { return MediaError{K::Timeout, {}}; }
MediaError err_channel_closed() { return MediaError{K::ChannelClosed, {}}; }
MediaError err_config(std::string text) { return MediaError{K::Config, std::move(text)}; }
MediaError err_internal(std::string text) { return MediaError{K::Internal, std::move(text)}; }
MediaError err_invalid_input(std::string text) { return MediaError{K::InvalidInput, std::move(text)}; }
MediaError err_publisher(std::string text) { return MediaError{K::PublisherError, std::move(text)}; }
MediaError err_subscriber(std::string text) { return MediaError{K::SubscriberError, std::move(text)}; }
std::string display(const MediaError& e) { return e.to_string(); }

}  // namespace ostrivel::manager::stream
