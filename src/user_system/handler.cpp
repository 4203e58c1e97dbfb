#include "user_system/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/log.hpp"
#include "config/user_system.hpp"
#include "api/body.hpp"
#include "sdk/http/envelope.hpp"
#include "user_system/password.hpp"
#include "user_system/repository.hpp"

namespace ostrivel::user_system {
namespace {

namespace asio = boost::asio;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using api::BodyShape;
using api::FieldKind;

const Logger json_log{"sdk::http"};

// ---------------------------------------------------------------- replies

// The envelope in its documented order (code, message, data) with the four CORS headers.
HttpResponse envelope(HttpResponse resp, int code, std::string_view message, OrderedJson data) {
  OrderedJson doc = OrderedJson::object();
  doc["code"] = code;
  doc["message"] = message;
  doc["data"] = std::move(data);
  try {
    resp = std::move(resp).with_header("Content-Type", "application/json").with_body(sdk::Bytes::copy_from(sdk::http::json_text(doc)));
  } catch (const nlohmann::json::exception& e) {
    json_log.error("JSON response serialization failed: {}", e.what());
    resp = HttpResponse::internal_server_error().with_text("JSON serialization failed");
  }
  return std::move(resp).with_cors_any();
}

HttpResponse json_message_reply(HttpResponse resp, std::string_view message) {
  const int code = resp.status == 200 ? 0 : resp.status;
  return envelope(std::move(resp), code, message, nullptr);
}

HttpResponse success(OrderedJson data) { return envelope(HttpResponse::ok(), 0, "success", std::move(data)); }

HttpResponse json_user_reply(const AppUser& u) { return success(app_user_view(u)); }

// ---------------------------------------------------------------- bodies

// Where the bytes stop being UTF-8, for the refusal text.
std::optional<std::string> utf8_fault(std::string_view b) {
  for (std::size_t i = 0; i < b.size();) {
    const auto c = static_cast<unsigned char>(b[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = n != 0 && i + n <= b.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto d = static_cast<unsigned char>(b[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && n == 4) {
      const auto d = static_cast<unsigned char>(b[i + 1]);
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += n;
  }
  return std::nullopt;
}

// The record of the body, or the refusal: "Missing request body", "Invalid UTF-8: {}", "Invalid JSON: {}".
std::variant<nlohmann::json, HttpResponse> decode_body(const HttpRequest& req, const BodyShape& shape) {
  if (req.body.empty()) return json_message_reply(HttpResponse::bad_request(), "Missing request body");
  const std::string_view bytes(reinterpret_cast<const char*>(req.body.data()), req.body.size());
  if (auto fault = utf8_fault(bytes)) return json_message_reply(HttpResponse::bad_request(), "Invalid UTF-8: " + *fault);
  auto r = api::read_body(bytes, shape);
  if (auto* e = std::get_if<std::string>(&r)) return json_message_reply(HttpResponse::bad_request(), "Invalid JSON: " + *e);
  return std::get<nlohmann::json>(std::move(r));
}

std::optional<std::string> member(const nlohmann::json& body, std::string_view name) {
  auto it = body.find(std::string(name));
  if (it == body.end()) return std::nullopt;
  return it->get<std::string>();
}

const BodyShape kCreateShape{"CreateUserRequest",
                           {{"user_id", FieldKind::String, true},
                            {"nickname", FieldKind::String},
                            {"avatar", FieldKind::String},
                            {"email", FieldKind::String},
                            {"phone", FieldKind::String},
                            {"password", FieldKind::String},
                            {"external_id", FieldKind::String},
                            {"external_type", FieldKind::String},
                            {"metadata", FieldKind::String},
                            {"status", FieldKind::String}}};

const BodyShape kUpdateShape{"UpdateUserRequest",
                           {{"nickname", FieldKind::String},
                            {"avatar", FieldKind::String},
                            {"email", FieldKind::String},
                            {"phone", FieldKind::String},
                            {"status", FieldKind::String},
                            {"metadata", FieldKind::String},
                            {"password", FieldKind::String},
                            {"current_password", FieldKind::String}}};

const BodyShape kLoginShape{"LoginRequest", {{"user_id", FieldKind::String, true}, {"password", FieldKind::String}}};

const BodyShape kAuthShape{"AuthRequest", {{"token", FieldKind::String, true}}};

// ---------------------------------------------------------------- bcrypt off the serving loops

// bcrypt runs on the password pool, never on a serving loop nor beside the file reads, in turn
// with the checks of the other sources; a check that finds no place there is not queued. None:
// not run. `matched` says whether the result was a right password (a hash made is no failure).
template <typename F, typename M>
asio::awaitable<std::optional<std::invoke_result_t<F>>> on_password_pool(F f, M matched, std::string_view source) {
  using R = std::invoke_result_t<F>;
  auto out = std::make_shared<std::optional<R>>();
  auto job = [f = std::move(f), matched = std::move(matched), out]() mutable {
    *out = f();
    return matched(**out);
  };
  auto ran = co_await sdk::http::PasswordPool::shared().run(std::move(job), source);
  if (!ran) co_return std::nullopt;
  co_return std::move(*out);
}

HttpResponse password_pool_busy() {
  auto reply = json_message_reply(HttpResponse::service_unavailable(), sdk::http::kLoginsBusy);
  reply.with_header("Retry-After", "1");
  return reply;
}

// Wrong passwords from one address: a few, then refused without a check until the budget
// refills, whatever the user id; the other addresses are not slowed.
sdk::http::FailedChecks& failed_passwords() {
  static sdk::http::FailedChecks checks("app login", {});
  return checks;
}

asio::awaitable<std::optional<Result<std::string, std::string>>> hash_off_loop(std::string password,
                                                                             std::string source) {
  auto op = on_password_pool([pw = std::move(password)] { return hash_password(pw); },
                             [](const Result<std::string, std::string>&) { return true; }, source);
  co_return co_await std::move(op);
}

// A password check of a request from `source`: the reply that refuses it, or none when the
// password matches. A stored hash that cannot be used counts as a mismatch.
asio::awaitable<std::optional<HttpResponse>> refuse_password(const HttpRequest& req, std::string password,
                                                             std::string hash, std::string_view mismatch) {
  auto& failures = failed_passwords();
  const std::string& source = req.remote_addr.ip;
  if (!failures.take(source)) {
    auto reply = json_message_reply(HttpResponse(429, "Too Many Requests"), sdk::http::kTooManyFailedLogins);
    reply.with_header("Retry-After", std::to_string(failures.retry_after(source)));
    co_return reply;
  }
  auto op = on_password_pool(
      [pw = std::move(password), h = std::move(hash)] {
        auto r = verify_password(pw, h);
        return r && r.value();
      },
      [](bool right) { return right; }, source);
  auto matches = co_await std::move(op);
  // Not checked: the server's busy-ness is no failed login of this address, whose budget gets
  // its try back.
  if (!matches) {
    failures.give_back(source);
    co_return password_pool_busy();
  }
  if (!*matches) co_return json_message_reply(HttpResponse::unauthorized(), mismatch);
  failures.succeeded(source);
  co_return std::nullopt;
}

// ---------------------------------------------------------------- operations

asio::awaitable<HttpResponse> list_app_users(const UserApiContext& ctx, const HttpRequest& req) {
  const auto page_in = query_param_i64(req.query, "page");
  const auto size_in = query_param_i64(req.query, "page_size");
  const auto page = static_cast<std::uint32_t>(page_in && *page_in >= 0 ? *page_in : 0);
  const auto page_size = static_cast<std::uint32_t>(size_in && *size_in > 0 ? *size_in : 20);
  // The offset of a far page is not wrapped round onto an earlier one.
  const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{page} * page_size, UINT32_MAX);
  AppUserRepository repo(ctx.db_pool);
  auto op = repo.list(query_param(req.query, "status"), page_size, static_cast<std::uint32_t>(offset));
  auto r = co_await std::move(op);
  if (!r) co_return json_message_reply(HttpResponse::internal_server_error(),
                                       fmt::format("Failed to list users: {}", r.error().to_string()));
  OrderedJson users = OrderedJson::array();
  for (const auto& u : r.value().users) users.push_back(app_user_view(u));
  OrderedJson data = OrderedJson::object();
  data["users"] = std::move(users);
  data["total"] = static_cast<std::uint32_t>(r.value().total);
  data["page"] = page;
  data["page_size"] = page_size;
  co_return success(std::move(data));
}

asio::awaitable<HttpResponse> search_app_users(const UserApiContext& ctx, const HttpRequest& req) {
  auto keyword = keyword_param(req.query);
  if (!keyword || keyword->empty())
    co_return json_message_reply(HttpResponse::bad_request(), "Keyword parameter is required");
  AppUserRepository repo(ctx.db_pool);
  auto op = repo.search(*keyword);
  auto r = co_await std::move(op);
  if (!r) co_return json_message_reply(HttpResponse::internal_server_error(),
                                       fmt::format("Failed to search users: {}", r.error().to_string()));
  OrderedJson out = OrderedJson::array();
  for (const auto& u : r.value()) out.push_back(app_user_view(u));
  co_return success(std::move(out));
}

asio::awaitable<HttpResponse> get_app_user(const UserApiContext& ctx, std::string id) {
  AppUserRepository repo(ctx.db_pool);
  auto op = repo.find_by_user_id(std::move(id));
  auto r = co_await std::move(op);
  if (!r) co_return json_message_reply(HttpResponse::internal_server_error(),
                                       fmt::format("Failed to get user: {}", r.error().to_string()));
  if (!r.value()) co_return json_message_reply(HttpResponse::not_found(), "User not found");
  co_return json_user_reply(*r.value());
}

asio::awaitable<HttpResponse> delete_app_user(const UserApiContext& ctx, std::string id) {
  AppUserRepository repo(ctx.db_pool);
  auto op = repo.soft_delete(std::move(id));
  auto r = co_await std::move(op);
  if (!r) co_return json_message_reply(HttpResponse::internal_server_error(),
                                       fmt::format("Failed to delete user: {}", r.error().to_string()));
  co_return json_message_reply(HttpResponse::ok(), "success");
}

asio::awaitable<HttpResponse> list_user_room_history(const UserApiContext& ctx, const HttpRequest& req, std::string id) {
  const std::int64_t page = query_param_i64(req.query, "page").value_or(0);
  const std::int64_t page_size = query_param_i64(req.query, "page_size").value_or(20);
  AppUserRepository repo(ctx.db_pool);
  auto op = repo.room_history(std::move(id), query_param(req.query, "room_type"), page, page_size);
  auto r = co_await std::move(op);
  if (!r) co_return json_message_reply(HttpResponse::internal_server_error(),
                                       fmt::format("Failed to get user rooms: {}", r.error().to_string()));
  OrderedJson rooms = OrderedJson::array();
  for (const auto& h : r.value().rooms) rooms.push_back(history_view(h));
  OrderedJson data = OrderedJson::object();
  data["rooms"] = std::move(rooms);
  data["total"] = r.value().total;
  co_return success(std::move(data));
}

asio::awaitable<HttpResponse> login_app_user(const UserApiContext& ctx, const HttpRequest& req) {
  auto body = decode_body(req, kLoginShape);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const auto& b = std::get<nlohmann::json>(body);
  const std::string user_id = trim_unicode(*member(b, "user_id"));
  if (user_id.empty()) co_return json_message_reply(HttpResponse::bad_request(), "user_id required");
  AppUserRepository repo(ctx.db_pool);
  auto find = repo.find_by_user_id(user_id);
  auto found = co_await std::move(find);
  if (!found) co_return json_message_reply(HttpResponse::internal_server_error(),
                                           fmt::format("Failed to get user: {}", found.error().to_string()));
  if (!found.value()) co_return json_message_reply(HttpResponse::not_found(), "User not found");
  const AppUser& user = *found.value();
  if (config::load_user_system_config(*ctx.config).password_verify_enabled) {
    auto password = member(b, "password");
    if (!password || password->empty()) co_return json_message_reply(HttpResponse::unauthorized(), "password required");
    if (!user.password_hash) co_return json_message_reply(HttpResponse::unauthorized(), "Invalid password");
    auto check = refuse_password(req, *password, *user.password_hash, "Invalid password");
    if (auto refused = co_await std::move(check)) co_return std::move(*refused);
  }
  auto stamp = repo.update_last_login(user_id);
  (void)co_await std::move(stamp);
  co_return json_user_reply(user);
}

asio::awaitable<HttpResponse> create_app_user(const UserApiContext& ctx, const HttpRequest& req) {
  auto body = decode_body(req, kCreateShape);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const auto& b = std::get<nlohmann::json>(body);
  AppUserRepository repo(ctx.db_pool);
  AppUser user;
  user.user_id = *member(b, "user_id");
  // A failed look-up is left to the insert, which refuses a duplicate by itself.
  auto find = repo.find_by_user_id(user.user_id);
  if (auto found = co_await std::move(find); found && found.value())
    co_return json_message_reply(HttpResponse::conflict(), "User already exists");
  user.nickname = trim_optional(member(b, "nickname"));
  auto status = member(b, "status");
  user.status = status ? *status : config::load_user_system_config(*ctx.config).default_status;
  user.username = user.nickname ? *user.nickname : user.user_id;
  user.avatar = member(b, "avatar");
  user.email = member(b, "email");
  user.phone = member(b, "phone");
  user.external_id = member(b, "external_id");
  user.external_type = member(b, "external_type");
  user.metadata = member(b, "metadata");
  if (auto password = member(b, "password")) {
    if (password->empty()) co_return json_message_reply(HttpResponse::bad_request(), "password must not be empty");
    auto hash_op = hash_off_loop(*password, req.remote_addr.ip);
    auto hashed = co_await std::move(hash_op);
    if (!hashed) co_return password_pool_busy();
    auto& hash = *hashed;
    if (!hash) co_return json_message_reply(HttpResponse::internal_server_error(),
                                            fmt::format("password hash failed: {}", hash.error()));
    user.password_hash = std::move(hash).value();
  }
  auto insert = repo.create(std::move(user));
  auto created = co_await std::move(insert);
  if (!created) co_return json_message_reply(HttpResponse::internal_server_error(),
                                             fmt::format("Failed to create user: {}", created.error().to_string()));
  co_return json_user_reply(created.value());
}

// A user's own password change: only `password` and `current_password` in the body.
bool self_service_shape(const nlohmann::json& b) {
  for (auto name : {"nickname", "avatar", "email", "phone", "status", "metadata"})
    if (b.contains(name)) return false;
  return b.contains("password") && b.contains("current_password");
}

asio::awaitable<HttpResponse> update_app_user(const UserApiContext& ctx, const HttpRequest& req, std::string id) {
  // Without the guard's leave only a password change proven by the current password may pass.
  std::optional<HttpResponse> refusal = ctx.acting_guard ? ctx.acting_guard(req) : std::nullopt;
  auto body = decode_body(req, kUpdateShape);
  if (auto* bad = std::get_if<HttpResponse>(&body)) co_return std::move(refusal ? *refusal : *bad);
  const auto& b = std::get<nlohmann::json>(body);
  if (refusal && !self_service_shape(b)) co_return std::move(*refusal);

  AppUserRepository repo(ctx.db_pool);
  auto find = repo.find_by_user_id(id);
  auto found = co_await std::move(find);
  if (!found) co_return json_message_reply(HttpResponse::internal_server_error(),
                                           fmt::format("Failed to get user: {}", found.error().to_string()));
  if (!found.value()) co_return std::move(refusal ? *refusal : json_message_reply(HttpResponse::not_found(), "User not found"));
  AppUser user = *found.value();

  if (auto nickname = member(b, "nickname")) {
    user.nickname = trim_optional(nickname);
    user.username = user.nickname ? *user.nickname : user.user_id;
  }
  if (auto v = member(b, "avatar")) user.avatar = *v;
  if (auto v = member(b, "email")) user.email = *v;
  if (auto v = member(b, "phone")) user.phone = *v;
  if (auto v = member(b, "status")) user.status = *v;
  if (auto v = member(b, "metadata")) user.metadata = *v;

  if (auto password = member(b, "password")) {
    const bool verify_on = config::load_user_system_config(*ctx.config).password_verify_enabled;
    const bool needs_current = user.password_hash && verify_on;
    // A first password, or a change without verification, is the operator's act.
    if (refusal && !needs_current) co_return std::move(*refusal);
    if (needs_current) {
      auto current = member(b, "current_password");
      if (!current || current->empty())
        co_return json_message_reply(HttpResponse::bad_request(),
                                     password->empty() ? "current_password required to clear password"
                                                       : "current_password required to change password");
      auto check = refuse_password(req, *current, *user.password_hash, "Invalid current password");
      if (auto refused = co_await std::move(check)) co_return std::move(*refused);
    }
    if (password->empty()) {
      user.password_hash.reset();
    } else {
      auto hash_op = hash_off_loop(*password, req.remote_addr.ip);
      auto hashed = co_await std::move(hash_op);
      if (!hashed) co_return password_pool_busy();
      auto& hash = *hashed;
      if (!hash) co_return json_message_reply(HttpResponse::internal_server_error(),
                                              fmt::format("password hash failed: {}", hash.error()));
      user.password_hash = std::move(hash).value();
    }
  }
  auto write = repo.update(user);
  auto written = co_await std::move(write);
  if (!written) co_return json_message_reply(HttpResponse::internal_server_error(),
                                             fmt::format("Failed to update user: {}", written.error().to_string()));
  user.updated_at = db::utc_now();
  co_return json_user_reply(user);
}

asio::awaitable<HttpResponse> authenticate_external_user(const UserApiContext& ctx, const HttpRequest& req) {
  auto body = decode_body(req, kAuthShape);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const std::string token = *member(std::get<nlohmann::json>(body), "token");
  if (!ctx.auth_provider)
    co_return json_message_reply(HttpResponse::not_implemented(), "External authentication not configured");
  auto check = ctx.auth_provider->authenticate(token);
  AuthResult result = co_await std::move(check);
  if (!result.success)
    co_return json_message_reply(HttpResponse::unauthorized(), result.error.value_or("Authentication failed"));
  if (!result.user_id) co_return json_message_reply(HttpResponse::unauthorized(), "No user_id in auth result");

  AppUserRepository repo(ctx.db_pool);
  auto find = repo.find_by_external_id(*result.user_id);
  auto found = co_await std::move(find);
  if (!found) co_return json_message_reply(HttpResponse::internal_server_error(),
                                           fmt::format("Failed to find user: {}", found.error().to_string()));
  AppUser user;
  if (found.value()) {
    user = *found.value();
  } else {
    const auto& attrs = result.attributes ? *result.attributes : std::map<std::string, std::string>{};
    auto attr = [&attrs](const char* name) -> std::optional<std::string> {
      auto it = attrs.find(name);
      return it == attrs.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    user.user_id = "ext_" + *result.user_id;
    user.nickname = trim_optional(attr("nickname"));
    user.username = user.nickname ? *user.nickname : user.user_id;
    user.avatar = attr("avatar");
    user.email = attr("email");
    user.phone = attr("phone");
    user.external_id = *result.user_id;
    user.external_type = std::string(ctx.auth_provider->provider_type());
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [k, v] : attrs) meta[k] = v;
    user.metadata = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    user.status = config::load_user_system_config(*ctx.config).default_status;
    user.last_login = db::utc_now();
    auto insert = repo.create(std::move(user));
    auto created = co_await std::move(insert);
    if (!created) co_return json_message_reply(HttpResponse::internal_server_error(),
                                               fmt::format("Failed to create user: {}", created.error().to_string()));
    user = std::move(created).value();
  }
  auto stamp = repo.update_last_login(user.user_id);
  (void)co_await std::move(stamp);
  OrderedJson data = OrderedJson::object();
  data["success"] = true;
  data["user"] = app_user_view(user);
  data["error"] = nullptr;
  co_return success(std::move(data));
}

// "{id}" of "/api/users/{id}": non-empty, no "/".
std::optional<std::string> user_id_of(std::string_view path) {
  constexpr std::string_view prefix = "/api/users/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> history_id_of(std::string_view path) {
  constexpr std::string_view prefix = "/api/users/", suffix = "/rooms";
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace

HttpResponse get_user_system_public_config(const config::UnifiedConfig& config) {
  OrderedJson data = OrderedJson::object();
  data["password_verify_enabled"] = config::load_user_system_config(config).password_verify_enabled;
  return success(std::move(data));
}

asio::awaitable<HttpResponse> handle_user_api(std::shared_ptr<const UserApiContext> ctx, HttpRequest req) {
  const UserApiContext& c = *ctx;
  if (!config::load_user_system_config(*c.config).enabled) co_return HttpResponse::not_found();
  const std::string& m = req.method;
  const std::string& p = req.path;
  auto guarded = [&c, &req]() { return c.acting_guard ? c.acting_guard(req) : std::nullopt; };

  // The users' rows, a search over them and their room history give out personal data: the
  // login when it is on, and no page of another origin reads them.
  auto read = [&c, &req](auto op) -> asio::awaitable<HttpResponse> {
    if (auto refusal = sdk::http::refuse_read(c.guard.get(), req)) co_return std::move(*refusal);
    HttpResponse reply = co_await std::move(op);
    sdk::http::apply_guarded_cors(c.guard.get(), req, reply);
    co_return reply;
  };

  if (m == "GET" && p == "/api/users") co_return co_await read(list_app_users(c, req));
  if (m == "POST" && p == "/api/users") {
    if (auto refusal = guarded()) co_return std::move(*refusal);
    co_return co_await create_app_user(c, req);
  }
  if (m == "GET" && p == "/api/settings") co_return get_user_system_public_config(*c.config);
  if (m == "POST" && p == "/api/users/login") {
    // The reply is the user's row: a page of another origin may read it only as it reads the rows.
    HttpResponse reply = co_await login_app_user(c, req);
    sdk::http::apply_guarded_cors(c.guard.get(), req, reply);
    co_return reply;
  }
  if (m == "GET" && p == "/api/users/search") co_return co_await read(search_app_users(c, req));
  if (auto id = user_id_of(p)) {
    if (m == "GET") co_return co_await read(get_app_user(c, std::move(*id)));
    if (m == "PUT") co_return co_await update_app_user(c, req, std::move(*id));
    if (m == "DELETE") {
      if (auto refusal = guarded()) co_return std::move(*refusal);
      co_return co_await delete_app_user(c, std::move(*id));
    }
  }
  if (m == "POST" && p == "/api/users/auth") co_return co_await authenticate_external_user(c, req);
  if (m == "GET") {
    if (auto id = history_id_of(p)) co_return co_await read(list_user_room_history(c, req, std::move(*id)));
  }
  co_return HttpResponse::not_found();
}

std::shared_ptr<sdk::http::PluginHttpHandler> make_user_api_handler(std::shared_ptr<const UserApiContext> ctx) {
  return sdk::http::make_http_handler([ctx](HttpRequest req) { return handle_user_api(ctx, std::move(req)); });
}

}  // namespace ostrivel::user_system
