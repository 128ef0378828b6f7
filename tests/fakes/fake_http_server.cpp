/*
 * Runs a loopback HTTP/1.1 server for tests. start() binds an ephemeral port and starts an
 * acceptor thread, which polls the listener and gives each accepted connection its own worker
 * thread. A worker reads one request, records it under mutex_, asks the handler for a FakeResponse
 * and writes it before closing the socket. A held response blocks its worker on released_cv_ until
 * release() sets released_. stop() sets stopping_, releases, joins the acceptor and then joins
 * every worker it swaps out of workers_.
 */
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmaro::testing {

namespace {

// Gives the reason phrase for the codes the fakes use. Any other code gets the word "Status", so
// the status line stays well formed: 418 becomes "HTTP/1.1 418 Status".
const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // With MSG_NOSIGNAL, writing to a peer that has closed fails with an error instead of
        // raising SIGPIPE, which would end the whole test process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return; // the client gave up; nothing to do
        done += static_cast<std::size_t>(n);
    }
}

// Reads one request: the head up to the blank line, then Content-Length bytes.
bool read_request(int fd, FakeRequest& request) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    // Each pass searches all data received so far, so a terminator split across two recv calls is
    // still found. Bytes past the terminator are the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    // A request line without two spaces, such as "GET /", is rejected, and the connection closes
    // without an answer.
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    // pos points at the CRLF before each header line, so start skips it. The last line has no CRLF
    // after it in head, so next becomes npos and the loop ends. With no headers, line_end is npos
    // and the loop never runs.
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        std::size_t start = pos + 2;
        std::size_t next = head.find("\r\n", start);
        std::string line =
            head.substr(start, next == std::string::npos ? std::string::npos : next - start);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Header names match case-insensitively. If Content-Length appears more than once, the
            // last one sets length.
            if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
            request.headers.emplace_back(name, value);
        }
        pos = next;
    }
    request.body = data.substr(head_end + 4);
    // No Content-Length leaves length at 0, so nothing more is read.
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::string FakeRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {}

FakeHttpServer::~FakeHttpServer() {
    // On a server that was never started, stop() returns at once because acceptor_ is not
    // joinable.
    stop();
}

void FakeHttpServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, and getsockname reads back the port it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    {
        // stop() releases everything; a restarted server holds again.
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeHttpServer::stop() {
    // A second stop() does nothing, for example the one the destructor makes after an explicit
    // stop.
    if (!acceptor_.joinable()) return;
    // This must be set before release(): a held worker that wakes checks it and then drops its
    // answer.
    stopping_ = true;
    release();
    // The acceptor is joined before the swap below so that no worker can be added to workers_
    // after it.
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The list is taken under the lock but joined outside it, because running workers still
        // need mutex_.
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
}

void FakeHttpServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::accept_loop() {
    while (!stopping_) {
        // Polling with a short time-out lets stop() end the loop without
        // having to interrupt a blocked accept().
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms time-out bounds how long stop() waits for the acceptor to notice stopping_.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A client that connects and never sends must not block stop().
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    FakeRequest request;
    if (read_request(fd, request)) {
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler runs, so requests() already shows a
            // request whose answer is held.
            requests_.push_back(request);
        }
        // Outside our lock: the handler takes its owner's lock.
        FakeResponse response = handler_(request);
        if (response.hold) {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wake-ups, and it makes a release() that came earlier
            // take effect at once.
            released_cv_.wait(lock, [this] { return released_; });
        }
        // A held answer woken by stop() is dropped. An answer that was not held is sent even
        // during shutdown.
        if (!stopping_ || !response.hold) {
            std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                               reason_phrase(response.status) + "\r\n";
            for (const auto& [name, value] : response.headers)
                text += name + ": " + value + "\r\n";
            // Content-Length is always computed from the body, after the handler's headers: a body
            // of "{}" gives "Content-Length: 2".
            text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            text += "Connection: close\r\n\r\n" + response.body;
            send_all(fd, text);
        }
    }
    ::close(fd);
}

} // namespace velmaro::testing
