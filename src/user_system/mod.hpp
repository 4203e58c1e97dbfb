#pragma once
// The user system: app users of the live, meeting and customer-service front-ends, their HTTP API
// under /users/api and the scoped roles granted at start-up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "config/unified.hpp"
#include "db/pool.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"
#include "user_system/auth.hpp"

namespace ostrivel::user_system {

// Refuses a request that changes app users (401 or 403), or lets it pass (none).
using ActingGuard = std::function<std::optional<sdk::http::HttpResponse>(const sdk::http::HttpRequest&)>;

// Built once at start-up; shared read-only by every request.
struct UserApiContext {
  std::shared_ptr<config::UnifiedConfig> config;
  std::shared_ptr<db::DbPool> db_pool;
  std::shared_ptr<const AuthProvider> auth_provider;
  ActingGuard acting_guard;
  // Asked for the reads of users' data (their rows, searches and room history), and deciding the
  // CORS headers of those replies; without it the loopback rule's guard.
  std::shared_ptr<const sdk::http::AccessGuard> guard;
  // Where bcrypt runs, so a hash never holds up a serving loop.
  boost::asio::any_io_executor blocking;
};

// The scoped roles, in the order they are seeded.
inline constexpr std::string_view kScopedRoles[] = {"live_host", "customer_agent"};

// Gives each scoped role to every one of the oldest active users (up to the configured limit) that
// lacks it, one transaction per role, so that a seeding a stop cut is completed by the next; stops
// at the first database failure, and before the next role once `stop` is cancelled.
boost::asio::awaitable<Result<void, codec::MediaError>> auto_seed_scoped_roles(std::shared_ptr<const UserApiContext> ctx,
                                                                               async::CancellationToken stop = {});

}  // namespace ostrivel::user_system
