#pragma once
// DELETE "/record/delete": one recording by id, or every recording of one stream path; the row is
// marked deleted before its file is removed, so a failure never leaves a row naming a lost file.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::db {
class DbPool;
}

namespace ostrivel::api {

boost::asio::awaitable<sdk::http::HttpResponse> delete_record(std::shared_ptr<db::DbPool> pool,
                                                              const sdk::http::HttpRequest& req);

// GET "/record/event-list" and "/record/catalog": no event recordings or day index are kept
// yet, so both answer empty lists.
sdk::http::HttpResponse record_event_list(const sdk::http::HttpRequest& req);
sdk::http::HttpResponse record_catalog(const sdk::http::HttpRequest& req);

}  // namespace ostrivel::api
