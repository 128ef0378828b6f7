/*
 * Finds a request header by name, comparing ASCII case-insensitively, and returns the first
 * match's value.
 */
#include "core/http_request.h"

#include <strings.h>

namespace velmaro {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

} // namespace velmaro
