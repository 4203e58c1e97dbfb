#pragma once
// The management API's request bodies are read by the one strict record reader of the sdk,
// which the plugins use for their bodies and sections as well.
#include "sdk/http/record.hpp"

namespace ostrivel::api {

using sdk::http::BodyShape;
using sdk::http::FieldKind;
using sdk::http::FieldShape;
using sdk::http::read_body;
using sdk::http::read_record;
using sdk::http::read_request_body;

}  // namespace ostrivel::api
