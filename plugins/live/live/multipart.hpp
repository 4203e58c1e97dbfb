#pragma once
// The first file of a multipart form, as the upload routes take it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plugin_live {

// The boundary of a Content-Type value; none without "multipart/form-data" or "boundary=".
std::optional<std::string> multipart_boundary(std::string_view content_type);
// (client file name, content) of the first part, or none when it is not a file part.
std::optional<std::pair<std::string, std::string>> parse_multipart_file(std::string_view body, std::string_view boundary);
// The extension a stored upload keeps: after the last ".", or the whole name without one.
std::string upload_extension(std::string_view file_name);
// The name an upload is stored under: `id`, then the client name's extension when it is one the
// file route serves as such (ASCII letters and digits, at most `kMaxUploadExtension` of them),
// else `id` alone; none when the client name holds a control byte (no usable name).
inline constexpr std::size_t kMaxUploadExtension = 16;
std::optional<std::string> stored_upload_name(std::string_view id, std::string_view client_name);
// Whether an extension may name a file inside the upload folder (no separator, no control byte).
bool safe_extension(std::string_view ext);

}  // namespace plugin_live
