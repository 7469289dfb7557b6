#pragma once
// The JSON type by name only, for headers that take it by reference or pointer or declare
// functions that return it; code that builds, reads or copies a value includes json.h.

#include <nlohmann/json_fwd.hpp>

namespace qv {

using Json = nlohmann::json;

}  // namespace qv
