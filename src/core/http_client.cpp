#include "core/http_client.h"

#include "core/curl_support.h"
#include "core/errors.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmaro {

namespace {

void append_header(CurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    // curl_slist_append returns the same head once the list exists.
    list.release();
    list.reset(grown);
}

std::string trim_blanks(std::string_view text) {
    const char* blanks = " \t\r\n";
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return "";
    std::size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

struct Exchange {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // Every response of a redirect chain (and a 100 Continue) starts with its
    // status line; only the last response's headers are kept.
    if (line.starts_with("HTTP/")) {
        exchange->headers.clear();
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange->headers.emplace_back(trim_blanks(line.substr(0, colon)),
                                       trim_blanks(line.substr(colon + 1)));
    return size * count;
}

[[noreturn]] void throw_transport_error(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    NetworkError::Reason reason = curl_failure_reason(code);
    // Callers classify time-outs by these words, so they must be present
    // whatever curl's wording of the day is.
    if (reason == NetworkError::Reason::timeout && text.find("timed out") == std::string::npos)
        text = "timed out: " + text;
    throw NetworkError(reason, text, text);
}

template <class T> void set_option(CURL* handle, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("curl option failed: ") + curl_easy_strerror(code));
}

} // namespace

HttpClientResponse http_fetch(const HttpClientRequest& request) {
    ensure_curl_initialised();
    // Declared before the handle so that they outlive its cleanup, which may
    // still touch the error buffer.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    CurlList headers;
    CurlHandle handle(curl_easy_init());
    if (!handle) throw std::runtime_error("curl_easy_init failed");
    CURL* h = handle.get();

    // Request threads must not receive SIGALRM from the resolver's time-out.
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
    set_option(h, CURLOPT_URL, request.url.c_str());
    // Keeps file://, gopher:// and friends out of reach of configured URLs and
    // of redirects chosen by the remote side.
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    set_option(h, CURLOPT_MAXREDIRS,
               static_cast<long>(request.max_redirects > 0 ? request.max_redirects : 0));
    set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
    long timeout_ms =
        std::isfinite(request.timeout_seconds) && request.timeout_seconds > 0
            ? std::max(1L, static_cast<long>(std::llround(request.timeout_seconds * 1000)))
            : 30000L;
    set_option(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    set_option(h, CURLOPT_ACCEPT_ENCODING, "");
    set_option(h, CURLOPT_WRITEFUNCTION, on_body);
    set_option(h, CURLOPT_WRITEDATA, &exchange);
    set_option(h, CURLOPT_HEADERFUNCTION, on_header);
    set_option(h, CURLOPT_HEADERDATA, &exchange);

    if (request.method == "GET") {
        set_option(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set_option(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST")
            set_option(h, CURLOPT_POST, 1L);
        else
            set_option(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || !request.body.empty()) {
            set_option(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
            set_option(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    for (const auto& [name, value] : request.headers) {
        // A line break would smuggle a header of its own into the request.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("line break in HTTP header " + name);
        append_header(headers, name + ": " + value);
    }
    // Without this curl waits for a "100 Continue" before large bodies, which
    // many servers never send.
    append_header(headers, "Expect:");
    set_option(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw_transport_error(code, error_buffer);

    HttpClientResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(exchange.body);
    response.headers = std::move(exchange.headers);
    return response;
}

} // namespace velmaro
