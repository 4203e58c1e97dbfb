#pragma once
// Whether a URL leads back to this server. A job that publishes into our own listener must be
// known as such however its URL spells the host ("localhost", "127.0.0.2", "[::1]", the machine's
// name or one of its addresses): a publish rule that does not recognise its own output applies to
// it again, and again, without end.
#include <optional>
#include <string>
#include <string_view>

namespace ostrivel::sdk {

// A host (as in a URL: a name, an IPv4 address or an IPv6 address with or without brackets) that
// names this machine: "localhost" and names under ".localhost", 127.0.0.0/8, ::1, an IPv4 loopback
// address mapped into IPv6, the unspecified addresses, the machine's own host name and the
// addresses of its network interfaces. Case does not matter; a trailing "." is allowed.
bool is_local_host(std::string_view host);

// The stream path a URL publishes or plays on our own listener whose origin is `local_origin`
// ("rtmp://127.0.0.1:1935", a path after it is ignored): the same scheme, the same port (the
// scheme's default when absent) and a local host (the same host when `local_origin`'s is not
// local). The path is the URL's, without its leading and trailing "/" and without query or
// fragment. None for another server, a file or text that is not a URL.
std::optional<std::string> local_stream_path(std::string_view url, std::string_view local_origin);

}  // namespace ostrivel::sdk
