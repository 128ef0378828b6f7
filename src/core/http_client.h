// The outgoing HTTP client shared by every subsystem (geolocation, remote
// APIs, LLM endpoint): one blocking exchange per call, TLS verified, redirects
// followed, and transport failures reported as NetworkError.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmaro {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout_seconds = 30; // the whole exchange, connection included
    int max_redirects = 5;       // 0: redirects are returned, not followed
};

struct HttpClientResponse {
    long status = 0;
    std::string body;
    // Headers of the final response (after redirects), in their order.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Performs the exchange. Only http and https URLs are allowed, also when
// following redirects. Any answer the server gives -- 4xx and 5xx included --
// is returned. A failure to get an answer throws NetworkError with the reason
// dns, connection, tls or timeout; the text of a time-out contains "timed out".
// Error texts name at most the host, never the path or query, which may carry
// credentials. A header name or value with a line break is refused with
// std::invalid_argument before anything is sent.
HttpClientResponse http_fetch(const HttpClientRequest& request);

} // namespace velmaro
