#pragma once
// What the live plugin keeps across restarts: JSON documents in named collections ("live_rooms",
// "live_robots") under text keys.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::sdk {

class LiveRoomStore {
 public:
  virtual ~LiveRoomStore() = default;
  // At most `limit` documents of the collection, in the order their keys were first saved.
  virtual boost::asio::awaitable<Result<std::vector<nlohmann::json>, std::string>> load(std::string collection,
                                                                                      std::uint32_t limit) = 0;
  // Keeps the document under the key; a later save under the same key replaces it.
  virtual boost::asio::awaitable<Result<void, std::string>> save(std::string collection, std::string key,
                                                                 nlohmann::json value) = 0;
  // The document is gone afterwards (also when there was none).
  virtual boost::asio::awaitable<Result<void, std::string>> remove(std::string collection, std::string key) = 0;
};

}  // namespace ostrivel::sdk
