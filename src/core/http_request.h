// One parsed HTTP request as the front end hands it to handlers: method,
// target, headers in their original order, body and connection facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

struct HttpRequest {
    std::string method;       // "GET", "POST", ...
    std::string target;       // path and query as received
    std::string path;         // target before "?"
    std::string query;        // target after "?" (without it)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer_address; // the connection's peer IP address, "" when unknown
    unsigned short server_port = 0;

    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
    // header(name) or "" when absent.
    std::string header_or_empty(std::string_view name) const { return header(name).value_or(""); }
};

} // namespace velmaro
