#pragma once
// libavformat and libavcodec run inside the process (the MP4 writer, audio conversion): their
// messages go through the log's one sink, at our levels, rather than straight to stderr.

namespace ostrivel::codec {

// Sets libav's log callback, once for the process (later calls do nothing). Lines go out as the
// module "ostrivel::libav": errors of a stream as warn, fatal ones as error, warnings as warn,
// information as debug, the rest as trace. A flood (a peer's broken stream) is bounded in time.
void route_libav_log();

}  // namespace ostrivel::codec
