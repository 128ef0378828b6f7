// The threaded HTTP server: an accept loop on the calling thread and one
// detached thread per connection, which reads one request, answers it with
// HTTP/1.0 and closes the connection. Reads and writes have a deadline so that
// a slow or silent client cannot hold a thread forever.
#pragma once

#include "core/http_request.h"
#include "core/http_response.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmaro {

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8765; // 0 picks a free port
    std::chrono::milliseconds io_timeout{30000};
    std::size_t body_limit = 16 * 1024 * 1024;
};

// Answers one GET or POST request (other methods never reach it). Runs on the
// connection's thread; exceptions that escape it become a bare 500.
using HttpHandlerFn = std::function<HttpResponse(const HttpRequest&)>;
// Receives the client address and one access or error log message.
using HttpLogFn = std::function<void(const std::string& client, const std::string& message)>;

class HttpServer {
  public:
    // Binds and listens (address reuse on); throws when it cannot.
    HttpServer(HttpServerOptions options, HttpHandlerFn handler, HttpLogFn log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const;
    // Accepts connections until stop() is called.
    void serve_forever();
    // Makes serve_forever() return; connections in progress finish on their own.
    void stop();
    // Connections being served right now.
    int active_connections() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace velmaro
