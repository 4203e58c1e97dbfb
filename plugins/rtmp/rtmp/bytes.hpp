#pragma once
// RTMP payloads are the codec library's shared immutable byte buffers, so that media
// handed to the stream core is never copied.
#include "codec/bytes.hpp"

namespace plugin_rtmp {
using Bytes = ostrivel::codec::Bytes;
}  // namespace plugin_rtmp
