// The small real HTTP/1.1 server on 127.0.0.1 under the test fakes: it reads
// one request per connection, records it, asks its owner for the answer and
// closes the connection. The fakes only decide what to answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmaro::testing {

struct FakeRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (ASCII case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct FakeResponse {
    int status = 200;
    std::string body = "{}";
    // Sent as given; Content-Length and Connection: close are always added.
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the answer waits until release() or stop(): the deterministic
    // way to keep a request in flight or to let a client time out. After
    // stop() a held answer is never sent.
    bool hold = false;
};

class FakeHttpServer {
  public:
    // Called on the connection's thread, possibly concurrently.
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer(); // stops
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Listens on an ephemeral port of 127.0.0.1 and serves each connection on
    // its own thread.
    void start();
    // Releases held answers, closes the listener and joins every thread.
    void stop();
    // Lets every held answer go, now and later (until the next start()).
    void release();

    // Stays valid after stop(), so a test can aim at a closed port.
    unsigned short port() const { return port_; }
    // Every request read, in arrival order.
    std::vector<FakeRequest> requests() const;

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> workers_;
};

} // namespace velmaro::testing
