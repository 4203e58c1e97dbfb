#pragma once
// The host's public address as the engine knows it (what-is-my-IP lookup, done once and cached),
// for plugins that must offer peers an address they can reach. The empty text when unknown.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace ostrivel::sdk {

class PublicAddressService {
 public:
  virtual ~PublicAddressService() = default;
  virtual boost::asio::awaitable<std::string> public_ip() = 0;
};

}  // namespace ostrivel::sdk
