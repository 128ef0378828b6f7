// The one JSON value type of the system. Only the forward declarations are
// included here; sources that build or read JSON include <nlohmann/json.hpp>.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmaro {

// Members keep their insertion order: record fields, config members and API
// answers all have a meaningful order.
using Json = nlohmann::ordered_json;

} // namespace velmaro
