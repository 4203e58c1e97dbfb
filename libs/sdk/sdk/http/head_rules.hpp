#pragma once
// What the access guard asks of each request a handler serves, declared beside the handler where
// it is registered: the server judges a request with a body on its head by this table, so a
// refused caller is answered before anything it sends is read. The handler still makes the same
// checks itself, and the guard's route test holds the two together.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::sdk::http {

struct HeadRule {
  // "POST", "GET HEAD" (either), "*" (every method) or "write" (every method but GET, HEAD and
  // OPTIONS: what a handler that acts on everything but a read takes as an act).
  std::string methods;
  // The path below the handler's prefix, segment by segment: "launch", "sessions/*/assign" (`*` is
  // one segment), "record/**" (`**`: any run of segments, none too); "" is the prefix itself.
  std::string path;
  HeadCheck check = HeadCheck::None;
  // A body of at most this many bytes may prove a caller the guard refuses (see
  // PluginHttpHandler::head_proof_bytes); 0: none.
  std::size_t proof_bytes = 0;
};

using HeadRules = std::vector<HeadRule>;

// The check of the first rule that matches the request; None when no rule does. Empty segments
// (repeated or trailing slashes) are passed over, as the handlers read their paths.
HeadCheck judge_head(const HeadRules& rules, std::string_view method, std::string_view sub_path);
// The first rule that matches, or none.
const HeadRule* match_head(const HeadRules& rules, std::string_view method, std::string_view sub_path);

// The refusal a request with a body gets on its head, before anything of the body is read, or
// none when it may go on: `head` is the request as the handler would see it (its path below the
// prefix, its headers and the login's verdict), without its body.
std::optional<HttpResponse> refuse_on_head(const PluginHttpHandler& handler, const AccessGuard& guard,
                                           const HttpRequest& head);

// The handler with its head checks: it serves, answers and judges as `inner` does, and declares
// `rules` to the server.
std::shared_ptr<PluginHttpHandler> with_head_rules(std::shared_ptr<PluginHttpHandler> inner, HeadRules rules);

}  // namespace ostrivel::sdk::http
