#include "fake_llm_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmaro::testing {

namespace {

// A JSON string literal; non-ASCII bytes pass unchanged, as endpoints send them.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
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
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return; // the client gave up; nothing to do
        done += static_cast<std::size_t>(n);
    }
}

// Reads one request: the head up to the blank line, then Content-Length bytes.
bool read_request(int fd, FakeLlmRequest& request) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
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
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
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
            if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
            request.headers.emplace_back(name, value);
        }
        pos = next;
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

FakeLlmReply FakeLlmReply::content(const std::string& content, const std::string& finish_reason) {
    FakeLlmReply reply;
    reply.body = R"({"id": "chatcmpl-fake", "object": "chat.completion", "model": "fake-model", )"
                 R"("choices": [{"index": 0, "message": {"role": "assistant", "content": )" +
                 json_string(content) + R"(}, "finish_reason": )" + json_string(finish_reason) +
                 R"(}], "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}})";
    return reply;
}

FakeLlmReply FakeLlmReply::error(int status, const std::string& message, const std::string& param) {
    FakeLlmReply reply;
    reply.status = status;
    reply.body = R"({"error": {"message": )" + json_string(message) +
                 R"(, "type": "invalid_request_error", "param": )" +
                 (param.empty() ? std::string("null") : json_string(param)) + R"(, "code": null}})";
    return reply;
}

FakeLlmReply FakeLlmReply::raw(int status, std::string body) {
    FakeLlmReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeLlmReply FakeLlmReply::hanging() {
    FakeLlmReply reply;
    reply.hang = true;
    return reply;
}

std::string FakeLlmRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

FakeLlmServer::FakeLlmServer(std::string base_path)
    : base_path_(std::move(base_path)),
      fallback_(FakeLlmReply::error(500, "fake LLM server: no scripted reply left")) {}

FakeLlmServer::~FakeLlmServer() {
    stop();
}

void FakeLlmServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeLlmServer::stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
}

std::string FakeLlmServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + base_path_;
}

std::string FakeLlmServer::endpoint_path() const {
    return base_path_ + "/chat/completions";
}

void FakeLlmServer::script(std::vector<FakeLlmReply> replies) {
    std::lock_guard lock(mutex_);
    for (FakeLlmReply& reply : replies)
        script_.push_back(std::move(reply));
}

void FakeLlmServer::push(FakeLlmReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeLlmServer::set_fallback(FakeLlmReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
}

void FakeLlmServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<FakeLlmRequest> FakeLlmServer::requests() const {
    std::lock_guard lock(mutex_);
    return endpoint_requests_;
}

int FakeLlmServer::request_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(endpoint_requests_.size());
}

std::vector<FakeLlmRequest> FakeLlmServer::all_requests() const {
    std::lock_guard lock(mutex_);
    return all_requests_;
}

void FakeLlmServer::accept_loop() {
    while (!stopping_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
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

void FakeLlmServer::serve(int fd) {
    FakeLlmRequest request;
    if (read_request(fd, request)) {
        FakeLlmReply reply;
        {
            std::unique_lock lock(mutex_);
            all_requests_.push_back(request);
            std::string path = request.target.substr(0, request.target.find('?'));
            if (request.method == "POST" && path == endpoint_path()) {
                endpoint_requests_.push_back(request);
                if (!script_.empty()) {
                    reply = std::move(script_.front());
                    script_.pop_front();
                } else {
                    reply = fallback_;
                }
            } else {
                reply = FakeLlmReply::error(404, "unknown path " + path);
            }
            if (reply.hang) released_cv_.wait(lock, [this] { return released_; });
        }
        if (!stopping_ || !reply.hang) {
            std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                   reason_phrase(reply.status) + "\r\n";
            response += "Content-Type: application/json; charset=utf-8\r\n";
            response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            response += "Connection: close\r\n\r\n" + reply.body;
            send_all(fd, response);
        }
    }
    ::close(fd);
}

} // namespace velmaro::testing
