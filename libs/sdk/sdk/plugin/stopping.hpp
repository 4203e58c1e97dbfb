#pragma once
// The server's stop, as every door sees it. From the moment the stop begins, a door that opens
// work the stop then ends and stores (a room join, a publish, a recording, a WHIP or
// customer-service session) refuses the newcomer, so that nothing is opened behind the sweep that
// ends and stores that work. A door that also has a sweep of its own keeps a flag of its own
// under the sweep's lock, since the stop may begin on another thread between its check and
// its opening.
#include <string_view>

namespace ostrivel::sdk {

// True once the stop has begun; never false again in the process.
bool server_stopping() noexcept;

// Called by the server as soon as the stop signal is taken, before anything is stopped.
void begin_server_stop() noexcept;

// What a refused newcomer is told, in a reply, a status or an error message.
inline constexpr std::string_view kServerStoppingText = "Server is stopping";

namespace testing {
// Unit tests run stops of their own in one process: this returns the flag to "running".
void clear_server_stop() noexcept;
}  // namespace testing

}  // namespace ostrivel::sdk
