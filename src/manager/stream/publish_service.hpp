/*
 * Declares a stream service that holds no streams of its own and answers from the stream manager
 * it is given.
 */
#pragma once
// The stream service of the engine context, over the stream manager.
#include <memory>

#include "manager/stream/stream_manager.hpp"

namespace ostrivel::manager::stream {

class StreamPublishServiceImpl final : public sdk::StreamPublishService {
 public:
  explicit StreamPublishServiceImpl(std::shared_ptr<StreamManager> manager) : manager_(std::move(manager)) {}

  std::vector<sdk::StreamListItem> list() override;
  bool has_stream(const std::string& path) override;
  std::size_t stream_count() override;
  Result<std::shared_ptr<sdk::ServicePublisher>, MediaError> publish(std::string path) override;
  boost::asio::awaitable<Result<std::shared_ptr<sdk::ServiceSubscriber>, MediaError>> subscribe(
      std::string path) override;
  bool unpublish(const std::string& path) override;

 private:
  // Shared ownership keeps the manager alive as long as the service; it is used without a null
  // test, so it must be set.
  std::shared_ptr<StreamManager> manager_;
};

}  // namespace ostrivel::manager::stream
