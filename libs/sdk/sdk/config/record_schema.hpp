#pragma once
// The schema's words for the records a plugin's reader reads: a save is checked against the same
// shapes the plugin reads its section with at start, so that what a save accepts is what the
// plugin takes (and what it would refuse, the save refuses).
#include "sdk/config/schema.hpp"
#include "sdk/http/record.hpp"

namespace ostrivel::sdk::config {

// The field kind of one member: texts, booleans, whole numbers within the kind's width, numbers;
// a record as an object of its members, a list of records as a list of such objects, a map of
// user-named records as a map whose values are such objects. A member of a free kind (`Any`)
// takes any value.
FieldType member_type(const http::FieldShape& member);
// An object whose fields are the record's members (members of a free kind left out).
FieldType record_type(const http::BodyShape& shape);

}  // namespace ostrivel::sdk::config
