#include "user_system/mod.hpp"

#include "base/log.hpp"
#include "config/user_system.hpp"
#include "user_system/repository.hpp"

namespace ostrivel::user_system {
namespace {

const Logger log{"ostrivel::user_system"};

constexpr std::uint32_t kHolderPage = 200;
constexpr std::uint32_t kMaxHolderPages = 10001;

// True when some active user already holds the role.
boost::asio::awaitable<Result<bool, MediaError>> role_has_holder(AppUserRepository& repo, std::string_view role) {
  for (std::uint32_t p = 0; p < kMaxHolderPages; ++p) {
    auto op = repo.list(std::string("active"), kHolderPage, p * kHolderPage);
    auto page = co_await std::move(op);
    if (!page) co_return Err{page.error()};
    for (const auto& u : page.value().users)
      if (metadata_has_role(u.metadata, role)) co_return true;
    if (page.value().users.size() < kHolderPage) co_return false;
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<Result<void, MediaError>> auto_seed_scoped_roles(std::shared_ptr<const UserApiContext> ctx) {
  const auto cfg = config::load_user_system_config(*ctx->config);
  if (!cfg.auto_seed_scoped_roles || cfg.auto_seed_scoped_roles_limit == 0) co_return Result<void, MediaError>{};
  const std::uint32_t limit = cfg.auto_seed_scoped_roles_limit;
  AppUserRepository repo(ctx->db_pool);
  for (std::string_view role : kScopedRoles) {
    auto held_op = role_has_holder(repo, role);
    auto held = co_await std::move(held_op);
    if (!held) co_return Err{held.error()};
    if (held.value()) continue;
    auto cand_op = repo.list_oldest_active(limit);
    auto candidates = co_await std::move(cand_op);
    if (!candidates) co_return Err{candidates.error()};
    if (candidates.value().empty()) {
      log.info("Scoped role auto-seed skipped for `{}`: no active app users", role);
      continue;
    }
    std::uint32_t seeded = 0;
    for (const auto& u : candidates.value()) {
      if (seeded >= limit) break;
      if (metadata_has_role(u.metadata, role)) continue;
      // Only the role list is written: a change made meanwhile through the API stays.
      auto op = repo.update_metadata(u.id, add_role_to_metadata(u.metadata, role));
      auto w = co_await std::move(op);
      if (!w) co_return Err{w.error()};
      ++seeded;
    }
    if (seeded > 0) log.info("Auto-seeded {} app user(s) with scoped role `{}` from global accounts", seeded, role);
  }
  co_return Result<void, MediaError>{};
}

}  // namespace ostrivel::user_system
