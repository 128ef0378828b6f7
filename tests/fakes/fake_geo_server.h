// A small real HTTP server on 127.0.0.1 that plays an IP-geolocation service
// (GET /{ip}/json/) for tests of the HTTP client and the login log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmaro::testing {

struct FakeAnswer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers; // extra response headers
    // When set, the answer waits until release() or stop(): the deterministic
    // way to keep a lookup in flight or to let a client time out.
    bool hold = false;
};

struct FakeRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (ASCII case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
};

class FakeGeoServer {
  public:
    FakeGeoServer() = default;
    ~FakeGeoServer(); // stops
    FakeGeoServer(const FakeGeoServer&) = delete;
    FakeGeoServer& operator=(const FakeGeoServer&) = delete;

    // Listens on an ephemeral port of 127.0.0.1 and serves each connection on
    // its own thread.
    void start();
    // Releases held answers, closes the listener and joins every thread.
    void stop();

    unsigned short port() const { return port_; }
    std::string base_url() const;     // "http://127.0.0.1:{port}"
    std::string url_template() const; // base_url() + "/{ip}/json/"

    // The answer to GET /{ip}/json/, where `ip` is the decoded path segment.
    void set_answer(const std::string& ip, FakeAnswer answer);
    // The answer for segments without their own answer (initially 404).
    void set_default_answer(FakeAnswer answer);
    // Lets every held answer go, now and later.
    void release();

    int request_count(const std::string& ip) const;
    int total_requests() const;
    std::vector<FakeRequest> requests() const;

  private:
    void accept_loop();
    void serve(int fd);
    FakeAnswer answer_for(const FakeRequest& request, std::string& ip);

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::map<std::string, FakeAnswer> answers_;
    FakeAnswer default_answer_{404, R"({"error": true, "reason": "unknown address"})", {}, false};
    std::map<std::string, int> counts_;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> workers_;
};

} // namespace velmaro::testing
