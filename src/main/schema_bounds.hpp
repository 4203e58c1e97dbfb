#pragma once
// The one check of a configuration change against the plugin's schema, called by every save road
// (the configuration API, the configuration centre's save and its shape check).
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/config/schema.hpp"

namespace ostrivel::main_app {

// Refuses a value outside the bounds its field's schema gives, for the fields `fields` names (at
// the top level, in a shared section, inside an object field or in the items of a list or map).
// The shape comes first: a text field takes a text, a number field a number (an integer one a
// whole number), a boolean true or false, an object or map field and a shared section an object,
// a list or multiple choice a list, a choice one scalar. Then a number outside the kind's minimum and maximum or a range rule; a text shorter or longer than
// the kind's or a rule's length bounds (counted in characters), or not wholly matching the kind's
// or a rule's pattern; a choice (or one of a multiple choice) that is none of the options. As in
// the form, an empty text is held to no length minimum and no pattern. The error names the field
// and the bound, never the value (it may be a secret).
Result<void, std::string> check_schema_bounds(const sdk::config::PluginSchemaRecord& record, const nlohmann::json& fields);

}  // namespace ostrivel::main_app
