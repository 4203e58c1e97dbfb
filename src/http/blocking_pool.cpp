/*
 * Hands every caller an executor of one shared four-thread pool.
 */
#include "http/blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace ostrivel::http {

boost::asio::any_io_executor blocking_executor() {
  // Built on first call; destroyed at exit, which joins its threads.
  static boost::asio::thread_pool pool(4);
  return pool.get_executor();
}

}  // namespace ostrivel::http
