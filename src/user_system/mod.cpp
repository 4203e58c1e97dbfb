/*
 * Hands out the scoped roles one after another through the user repository. For each role it first
 * reads the oldest active users and moves on when there are none or all of them hold the role
 * already. Otherwise the repository grants it to those lacking it. A database error ends the run
 * at once, and roles handled before it keep their grants.
 */
#include "user_system/mod.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "config/user_system.hpp"
#include "user_system/repository.hpp"

namespace ostrivel::user_system {
namespace {

const Logger log{"ostrivel::user_system"};

}  // namespace

boost::asio::awaitable<Result<void, MediaError>> auto_seed_scoped_roles(std::shared_ptr<const UserApiContext> ctx,
                                                                       async::CancellationToken stop) {
  const auto cfg = config::load_user_system_config(*ctx->config);
  if (!cfg.auto_seed_scoped_roles || cfg.auto_seed_scoped_roles_limit == 0) co_return Result<void, MediaError>{};
  const std::uint32_t limit = cfg.auto_seed_scoped_roles_limit;
  AppUserRepository repo(ctx->db_pool);
  for (std::string_view role : kScopedRoles) {
    // A role is granted whole or not at all; the next start grants what a stop left undone.
    if (stop.is_cancelled()) break;
    auto cand_op = repo.list_oldest_active(limit);
    auto candidates = co_await std::move(cand_op);
    if (!candidates) co_return Err{candidates.error()};
    if (candidates.value().empty()) {
      log.info("Scoped role auto-seed skipped for `{}`: no active app users", role);
      continue;
    }
    // This read just saves a needless write; the grant reads the rows again itself and skips
    // holders.
    if (std::all_of(candidates.value().begin(), candidates.value().end(),
                    [role](const AppUser& u) { return metadata_has_role(u.metadata, role); }))
      continue;
    // A stop may have come while the read above was awaited.
    if (stop.is_cancelled()) break;
    auto op = repo.grant_role_to_oldest_active(std::string(role), limit);
    auto seeded = co_await std::move(op);
    if (!seeded) co_return Err{seeded.error()};
    if (seeded.value() > 0)
      log.info("Auto-seeded {} app user(s) with scoped role `{}` from global accounts", seeded.value(), role);
  }
  co_return Result<void, MediaError>{};
}

}  // namespace ostrivel::user_system
