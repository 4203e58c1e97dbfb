#pragma once
// Replacing the configuration file, and ending the server (shutdown and restart).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "api/context.hpp"

namespace ostrivel::api {

// POST "/config/file": checks that the content is a YAML mapping, keeps a time-stamped copy of
// the current file and replaces it atomically (temporary file beside it, then rename).
// Writes the operator's file as sent; the reply names what the next start will ignore of it
// (`ignored`, the start-up WARN texts), so that no success is said for a key nothing reads, and
// what that start will not do (`warnings`: a listener it goes on without).
boost::asio::awaitable<sdk::http::HttpResponse> config_file_replace(
    const sdk::http::HttpRequest& req,
    std::function<std::vector<std::string>(const yaml::Value& document)> ignored_in_file = {},
    std::function<std::optional<std::string>(const yaml::Value& document)> refuse_file = {},
    std::function<std::vector<std::string>(const yaml::Value& document)> file_warnings = {});

// The path OSTRIVEL_CONFIG names, else "./config.yaml".
std::string config_file_path();

// Removes the temporary files ("<file>.tmp.XXXXXX") that saves of `path` and of its backups
// left when their process was killed, those last written before `older_than` (the start of this
// process); the number removed.
std::size_t remove_stale_config_temporaries(const std::string& path, std::chrono::system_clock::time_point older_than);

// POST "/shutdown" (status 0) and "/restart" (status 1): replies at once and asks start-up to
// run the ordered shutdown about a second later, then end with that status.
sdk::http::HttpResponse end_process_reply(const ApiContext& ctx, int status);

}  // namespace ostrivel::api
