// A small real HTTP server on 127.0.0.1 that plays an IP-geolocation service
// (GET /{ip}/json/) for tests of the HTTP client and the login log.
#pragma once

#include "fake_http_server.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmaro::testing {

// {status, body, extra headers, hold}; Content-Type: application/json is added.
using FakeAnswer = FakeResponse;

class FakeGeoServer {
  public:
    FakeGeoServer() = default;
    ~FakeGeoServer() { stop(); }
    FakeGeoServer(const FakeGeoServer&) = delete;
    FakeGeoServer& operator=(const FakeGeoServer&) = delete;

    void start() { http_.start(); }
    void stop() { http_.stop(); }

    unsigned short port() const { return http_.port(); }
    std::string base_url() const;     // "http://127.0.0.1:{port}"
    std::string url_template() const; // base_url() + "/{ip}/json/"

    // The answer to GET /{ip}/json/, where `ip` is the decoded path segment.
    void set_answer(const std::string& ip, FakeAnswer answer);
    // The answer for segments without their own answer (initially 404).
    void set_default_answer(FakeAnswer answer);
    // Lets every held answer go, now and later.
    void release() { http_.release(); }

    // Requests whose path was not a lookup count under "".
    int request_count(const std::string& ip) const;
    int total_requests() const { return static_cast<int>(requests().size()); }
    std::vector<FakeRequest> requests() const { return http_.requests(); }

  private:
    FakeAnswer answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, FakeAnswer> answers_;
    FakeAnswer default_answer_{404, R"({"error": true, "reason": "unknown address"})", {}, false};
    std::map<std::string, int> counts_;
    // Last, so it is destroyed first: its threads call answer(), which uses
    // the members above.
    FakeHttpServer http_{[this](const FakeRequest& request) { return answer(request); }};
};

} // namespace velmaro::testing
