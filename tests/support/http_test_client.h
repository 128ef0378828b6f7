// A raw HTTP client for tests: sends exact bytes over loopback and reads the
// whole answer until the server closes the connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmaro::testing {

struct RawResponse {
    std::string raw;         // everything the server sent
    std::string status_line; // "HTTP/1.0 200 OK"
    int status = 0;          // 0 when nothing came back
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

// Sends `bytes` to 127.0.0.1:port; with `half_close` the write side is shut
// afterwards. Waits up to `timeout_ms` for the answer.
RawResponse send_raw(unsigned short port, const std::string& bytes, bool half_close = false,
                     int timeout_ms = 10000);

// A well-formed HTTP/1.1 request with optional cookie and JSON body.
RawResponse http_get(unsigned short port, const std::string& target, const std::string& cookie = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
RawResponse http_post(unsigned short port, const std::string& target, const std::string& body,
                      const std::string& cookie = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
RawResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& cookie,
                         const std::vector<std::pair<std::string, std::string>>& headers);

// "name=value" of the Set-Cookie header, without attributes.
std::string cookie_pair(const RawResponse& response);

} // namespace velmaro::testing
