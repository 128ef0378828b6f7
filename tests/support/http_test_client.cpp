/*
 * Test HTTP client that writes exact request bytes to a loopback port and reads until the server
 * goes quiet or closes. http_get and http_post build a request through http_request, which hands
 * it to send_raw. send_raw then splits the raw bytes with parse_response. A failed connect returns
 * an empty RawResponse with status 0.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmaro::testing {

// A linear search where the first match wins, so of several Set-Cookie headers only the first is
// returned.
std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
}

namespace {

void parse_response(RawResponse& r) {
    // Without the blank line the response stays unparsed: only raw is filled, status stays 0 and
    // body empty.
    std::size_t head_end = r.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::string head = r.raw.substr(0, head_end);
    r.body = r.raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // The code is the three characters after "HTTP/1.1 ", for example "HTTP/1.1 404 Not Found"
    // gives 404; a shorter line leaves status at 0.
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    // Each pass reads the line after the previous CRLF; the last header runs to the end of head,
    // because head stops before the blank line.
    while (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        std::size_t colon = line.find(':');
        // Lines without a colon are skipped rather than ending the header scan.
        if (colon == std::string::npos) continue;
        // Only leading spaces are dropped, so "X:  a " yields "a "; a value of only spaces yields
        // "".
        std::size_t value_start = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon),
                               value_start == std::string::npos ? "" : line.substr(value_start));
    }
}

} // namespace

RawResponse send_raw(unsigned short port, const std::string& bytes, bool half_close, int timeout_ms) {
    RawResponse r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return r;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return r;
    }
    std::size_t sent = 0;
    // send may write only part of the buffer, so it loops until everything is out or an error
    // occurs; MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Shutting the write side tells a server that reads to end of stream that the request is
    // complete.
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not the whole read: reading ends after timeout_ms of
        // silence, on peer close (recv 0) or on error, so a server that keeps the connection open
        // costs one full timeout.
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    parse_response(r);
    return r;
}

RawResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& cookie,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // Only POST gets Content-Type and Content-Length, yet the body is appended for any method.
    if (method == "POST") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    return send_raw(port, request);
}

RawResponse http_get(unsigned short port, const std::string& target, const std::string& cookie,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    return http_request(port, "GET", target, "", cookie, headers);
}

RawResponse http_post(unsigned short port, const std::string& target, const std::string& body,
                      const std::string& cookie, const std::vector<std::pair<std::string, std::string>>& headers) {
    return http_request(port, "POST", target, body, cookie, headers);
}

// "sid=abc; Path=/; HttpOnly" yields "sid=abc"; with no Set-Cookie header the result is "".
std::string cookie_pair(const RawResponse& response) {
    std::string value = response.header("Set-Cookie").value_or("");
    return value.substr(0, value.find(';'));
}

} // namespace velmaro::testing
