// Reading and writing JSON text. Written JSON keeps non-ASCII characters as
// UTF-8 (invalid UTF-8 in strings is replaced, never an error).
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace velmaro {

// One line: members separated by ", ", names from values by ": ". This is the
// form of job results on standard output and of JSON stored in the database.
std::string json_line(const Json& value);

// Indented by two spaces, ": " between names and values (config.json).
std::string json_pretty(const Json& value);

// Parses JSON text; malformed text is a ValueError with the reader's message.
Json parse_json(std::string_view text);

} // namespace velmaro
