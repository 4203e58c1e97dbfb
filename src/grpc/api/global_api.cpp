/*
 * Serves calls by method number: find_method turns a request path into an index into kMethods, and
 * call uses that index to check access, decode the request, run the matching member and encode its
 * reply. Methods without a member of their own mostly answer a text from fixed_texts. Access is
 * decided by refusal, which asks the guard; admission puts an asynchronous check of the
 * credentials in front of it. The helpers at the end build common reply values.
 */
#include "grpc/api/global_api.hpp"

#include <array>
#include <cctype>
#include <unordered_map>

#include "grpc/pb/global/messages.hpp"

namespace ostrivel::grpc {

namespace {

namespace g = pb::global;

constexpr std::string_view kPrefix = "/global.api/";

// Built once, on first use, in the order of kMethods, so that a position here is also the method's
// index there. The language makes this initialisation thread-safe.
const std::array<std::string, g::kMethods.size()>& method_paths() {
  static const auto paths = [] {
    std::array<std::string, g::kMethods.size()> p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::string(kPrefix) + g::kMethods[i].name;
    return p;
  }();
  return paths;
}

// The methods that answer one fixed text (code 0) and read nothing of their request.
const std::unordered_map<std::string_view, std::string_view>& fixed_texts() {
  // call looks names up with at(), which throws std::out_of_range for a missing one: a method
  // added to kMethods needs an entry here or a branch in call.
  static const std::unordered_map<std::string_view, std::string_view> texts = {
      {"PauseStream", "not implemented"},      {"ResumeStream", "not implemented"},
      {"SetStreamSpeed", "not implemented"},   {"SeekStream", "not implemented"},
      {"ChangeSubscribe", "not implemented"},  {"StopSubscribe", "not implemented"},
      {"SetStreamAlias", "not implemented"},   {"UpdateConfigFile", "not implemented"},
      {"SetArming", "not implemented"},        {"ModifyConfig", "not implemented"},
      {"AddPullProxy", "not implemented"},     {"RemovePullProxy", "not implemented"},
      {"UpdatePullProxy", "not implemented"},  {"AddPushProxy", "not implemented"},
      {"RemovePushProxy", "not implemented"},  {"UpdatePushProxy", "not implemented"},
      {"StartPull", "not implemented"},
      // Nothing is looked up or deleted, so claiming success would mislead the caller.
      {"DeleteRecord", "not implemented"},
      {"Restart", "restart not implemented"},
      // The server keeps running after this call.
      {"Shutdown", "shutdown not implemented"},
      {"GetStreamAlias", "success"},           {"GetSubscriptionProgress", "success"},
      {"GetConfigFile", "success"},            {"GetConfig", "success"},
      {"GetFormily", "success"},               {"AudioTrackSnap", "success"},
      {"VideoTrackSnap", "success"},           {"GetRecording", "success"},
      {"GetTransformList", "success"},         {"GetRecordList", "success"},
      {"GetEventRecordList", "success"},       {"GetRecordCatalog", "success"},
      {"GetAlarmList", "success"},
  };
  return texts;
}

}  // namespace

GlobalApiHandler::GlobalApiHandler(std::shared_ptr<manager::stream::StreamManager> stream_manager,
                                   std::chrono::system_clock::time_point start_time, ApiEnvironment env)
    : stream_manager_(std::move(stream_manager)), start_time_(start_time), env_(std::move(env)) {}

int GlobalApiHandler::find_method(std::string_view path) {
  const auto& paths = method_paths();
  // The match is exact: a trailing slash or a letter in another case gives -1.
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (paths[i].size() == path.size() && paths[i] == path) return static_cast<int>(i);
  return -1;
}

boost::asio::awaitable<Result<std::string, CallStatus>> GlobalApiHandler::call(int method, std::string request,
                                                                              CallContext ctx) const {
  // at() throws for an index outside the table, so a -1 from find_method has to be dealt with
  // before call is reached.
  const auto& m = g::kMethods.at(static_cast<std::size_t>(method));
  // Asked before anything of the request is read.
  if (auto refused = refusal(m.name, ctx)) co_return Err(std::move(*refused));
  auto decoded = pb::decode(*m.request, request);
  if (!decoded) co_return Err(CallStatus{kStatusInternal, decoded.error().to_string()});
  const pb::Message& req = *decoded;
  const std::string_view name = m.name;

  // Holds an empty message of the method's reply type until a branch replaces it; WaitList answers
  // with just such a message.
  Reply reply = pb::Message(*m.reply);
  // StopTask and RestartTask share stop_task and differ only in the reason they pass. sys_info is
  // the one branch that is awaited; the others are plain calls that hold the thread until they
  // return.
  if (name == "SysInfo") reply = co_await sys_info();
  else if (name == "Summary") reply = summary();
  else if (name == "DisabledPlugins") reply = disabled_plugins();
  else if (name == "TaskTree") reply = task_tree();
  else if (name == "StopTask") reply = stop_task(req, ctx, "stopped by user");
  else if (name == "RestartTask") reply = stop_task(req, ctx, "restart requested");
  else if (name == "StreamList") reply = stream_list(req);
  else if (name == "StreamInfo") reply = stream_info(req);
  else if (name == "StopPublish") reply = stop_publish(req, ctx);
  else if (name == "GetPullProxyList") reply = pull_proxy_list();
  else if (name == "GetPushProxyList") reply = push_proxy_list();
  else if (name == "WaitList") reply = pb::Message(*m.reply);
  else if (name == "GetSubscribers") {
    // The reply carries the message and the corrected paging, with no subscribers set: page 0 of
    // size 500 comes back as page 1 of size 100.
    pb::Message out(*m.reply);
    out.set_string("message", "success");
    out.set_int("page_num", normalise_page_num(static_cast<std::int32_t>(req.get_int("page_num"))));
    out.set_int("page_size", normalise_page_size(static_cast<std::int32_t>(req.get_int("page_size"))));
    reply = std::move(out);
  } else {
    pb::Message out(*m.reply);
    out.set_string("message", std::string(fixed_texts().at(name)));
    reply = std::move(out);
  }
  // stop_task and stop_publish can return a CallStatus instead of a message; it becomes the status
  // of the call.
  if (!reply) co_return Err(std::move(reply).error());
  co_return pb::encode(*reply);
}

bool GlobalApiHandler::is_acting_method(std::string_view name) {
  // Lists the reads and not the acting methods, so that a new method left out here is held to the
  // rule for acting ones. SetArming counts as acting although it only answers a fixed text.
  static constexpr std::string_view kReads[] = {
      "SysInfo",          "DisabledPlugins",  "Summary",          "TaskTree",           "StreamList",
      "WaitList",         "StreamInfo",       "GetSubscribers",   "AudioTrackSnap",     "VideoTrackSnap",
      "GetStreamAlias",   "GetConfigFile",    "GetConfig",        "GetFormily",         "GetPullProxyList",
      "GetPushProxyList", "GetRecording",     "GetTransformList", "GetRecordList",      "GetEventRecordList",
      "GetRecordCatalog", "GetAlarmList",     "GetSubscriptionProgress"};
  for (auto r : kReads)
    if (r == name) return false;
  return true;
}

std::optional<CallStatus> GlobalApiHandler::refusal(std::string_view method, const CallContext& ctx) const {
  const auto& guard = env_.guard ? env_.guard : sdk::http::loopback_guard();
  auto d = guard->check_call(ctx.authorization, ctx.loopback_peer, is_acting_method(method));
  // `d` is true when the call may go on. Otherwise the guard's HTTP status is translated: 401
  // becomes status 16 with a fixed text, anything else status 7 with the guard's own text.
  if (d) return std::nullopt;
  if (d.status == 401) return CallStatus{kStatusUnauthenticated, "login required"};
  return CallStatus{kStatusPermissionDenied, d.text};
}

bool GlobalApiHandler::checks_credentials(const CallContext& ctx) const {
  // The pointer is tested before it is used, and admission dereferences it on the strength of a
  // true result here.
  return env_.guard && env_.guard->login_enabled() && !ctx.authorization.empty();
}

// `ctx` and the text behind `method` are held by reference across the co_await, so the caller must
// keep both alive until the awaitable completes.
boost::asio::awaitable<std::optional<CallStatus>> GlobalApiHandler::admission(std::string_view method,
                                                                              const CallContext& ctx) const {
  if (checks_credentials(ctx)) {
    const sdk::http::CredentialCheck check = co_await env_.guard->verify(ctx.authorization, ctx.source);
    // Refused, Throttled and Busy end the call with 16, 8 and 14. Verified and NotChecked only
    // leave the switch: they don't admit the call yet, as refusal still decides below.
    switch (check) {
      case sdk::http::CredentialCheck::Refused:
        co_return CallStatus{kStatusUnauthenticated, "login required"};
      case sdk::http::CredentialCheck::Throttled:
        co_return CallStatus{kStatusResourceExhausted, std::string(sdk::http::kTooManyFailedLogins)};
      case sdk::http::CredentialCheck::Busy:
        co_return CallStatus{kStatusUnavailable, std::string(sdk::http::kLoginsBusy)};
      case sdk::http::CredentialCheck::Verified:
      case sdk::http::CredentialCheck::NotChecked:
        break;
    }
  }
  // A verified login is remembered by the guard: this check no longer runs bcrypt.
  co_return refusal(method, ctx);
}

// `code` is a field of the reply body, not the gRPC status.
pb::Message success_reply(std::string_view message, int code) {
  pb::Message m(g::kSuccessResponse);
  m.set_int("code", code);
  m.set_string("message", std::string(message));
  return m;
}

std::optional<pb::WireTime> since_epoch(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // 1.5 s after the epoch gives 1 and 500000000. Earlier times are turned away first, since `/`
  // and `%` on a negative count would give negative parts.
  if (ns < 0) return std::nullopt;
  return pb::WireTime{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

// 0 and 1 give 1, 7 stays 7; negative numbers give 1 too.
std::int32_t normalise_page_num(std::int32_t n) { return n < 2 ? 1 : n; }

// 0 gives 10, 37 stays 37, 500 gives 100.
std::int32_t normalise_page_size(std::int32_t n) { return n <= 10 ? 10 : n >= 100 ? 100 : n; }


}  // namespace ostrivel::grpc
