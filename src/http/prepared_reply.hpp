#pragma once
// Handlers whose most asked answers are fixed values (the management API's root document, asked by
// every health probe) hand those to the server directly: the server sends the reply's bytes,
// written once, without running the handler's coroutine or copying the reply.
#include <memory>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::http {

class PreparedReplies {
 public:
  virtual ~PreparedReplies() = default;
  // The fixed reply to this request (its path below the handler's prefix), after every check the
  // handler makes of it; null when the request takes the handler's own path, refusals included.
  // The reply never changes and stays valid as long as the handler lives.
  virtual const std::shared_ptr<const sdk::http::HttpResponse>* prepared_reply(
      const sdk::http::HttpRequest& request) const = 0;
};

}  // namespace ostrivel::http
