#pragma once
// Files below ./uploads served under "/uploads/".
#include <filesystem>
#include <string_view>

#include "sdk/http/response.hpp"

namespace ostrivel::http {

// Content type by exact (case-sensitive) extension; "application/octet-stream" otherwise.
std::string_view upload_content_type(std::string_view file_name);

// The whole answer for one GET of `request_path` (which begins with "/uploads/"), reading from
// `root` (the working directory by default). Paths with "..", in plain or percent-encoded form,
// backslashes or NUL bytes answer 400 "Invalid path"; files that cannot be read 404 "File not found".
sdk::http::HttpResponse upload_response(std::string_view request_path,
                                        const std::filesystem::path& root = std::filesystem::path("."));

}  // namespace ostrivel::http
