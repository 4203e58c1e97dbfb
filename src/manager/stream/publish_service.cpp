/*
 * Offers listing, publishing and subscribing to engine services by passing each call to the stream
 * manager. The manager's publishers and subscribers are wrapped in service types, and its errors
 * are turned into publisher or subscriber errors that keep the displayed text.
 */
#include "manager/stream/publish_service.hpp"

#include "core/publisher_tracks/stream_list.hpp"

namespace ostrivel::manager::stream {

std::vector<sdk::StreamListItem> StreamPublishServiceImpl::list() {
  // Collects shared pointers first, so that no publisher lock is taken inside the manager's
  // iteration and each stream stays alive until its record is made.
  std::vector<SharedStream> streams;
  manager_->for_each_stream([&](const SharedStream& s) { streams.push_back(s); });
  // One time for the whole list, so that all items are measured against the same moment.
  const auto now = manager_->clock().wall_now();
  std::vector<sdk::StreamListItem> out;
  out.reserve(streams.size());
  for (const auto& s : streams) {
    // The read guard lasts for one pass, so at most one publisher is locked at a time.
    auto g = s->publisher->read();
    auto rec = core::publisher_tracks::collect_stream_record(s->path, *g, s->created_wall);
    out.push_back(core::core_adapter::to_list_item(rec, now));
  }
  return out;
}

bool StreamPublishServiceImpl::has_stream(const std::string& path) { return manager_->has_stream(path); }

std::size_t StreamPublishServiceImpl::stream_count() { return manager_->stream_count(); }

Result<std::shared_ptr<sdk::ServicePublisher>, MediaError> StreamPublishServiceImpl::publish(std::string path) {
  auto r = manager_->publish_stream(path, std::nullopt);
  if (!r.ok()) return Err{err_publisher(display(r.error()))};
  return std::shared_ptr<sdk::ServicePublisher>(
      std::make_shared<core::core_adapter::ServicePublisherImpl>(r.value()->publisher));
}

boost::asio::awaitable<Result<std::shared_ptr<sdk::ServiceSubscriber>, MediaError>> StreamPublishServiceImpl::subscribe(
    std::string path) {
  // The local copy sits in the coroutine frame and keeps the manager alive across the suspension,
  // without going back through this object.
  auto manager = manager_;
  auto op = manager->subscribe_stream(path, core::subscriber::service_subscribe_options());
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err{err_subscriber(display(r.error()))};
  co_return std::shared_ptr<sdk::ServiceSubscriber>(manager->service_subscriber(path, std::move(r).value()));
}

bool StreamPublishServiceImpl::unpublish(const std::string& path) { return manager_->unpublish_stream(path); }

}  // namespace ostrivel::manager::stream
