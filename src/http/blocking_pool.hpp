#pragma once
// The server's pool for blocking work (file reads, password hashing): a few threads beside the
// serving loops, so a slow call never holds up the requests a loop serves.
#include <boost/asio/any_io_executor.hpp>

namespace ostrivel::http {

boost::asio::any_io_executor blocking_executor();

}  // namespace ostrivel::http
