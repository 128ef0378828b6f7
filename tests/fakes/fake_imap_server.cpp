/*
 * Serves a scripted IMAP session on a loopback port. The constructor listens and starts an
 * acceptor thread, which polls and starts one worker per connection. Each worker sends a greeting,
 * reads CRLF lines, splits off the tag and answers from script_, recording login numbers and
 * fetched UIDs under mutex_. open_fds_ tracks the live sockets so that the destructor can shut
 * them down, which wakes workers blocked in recv, before joining them.
 */
#include "fake_imap_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmaro::testing {
namespace {

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // A failed or zero-length send returns false, so serve() stops talking to a client that
        // has gone.
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One CRLF-terminated line; false on EOF or error.
bool read_line(int fd, std::string& buffer, std::string& line) {
    // buffer keeps the bytes after the last line it returned across calls, so a recv that holds
    // two commands yields both in turn.
    for (;;) {
        auto pos = buffer.find("\r\n");
        if (pos != std::string::npos) {
            line = buffer.substr(0, pos);
            buffer.erase(0, pos + 2);
            return true;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The text of a quoted IMAP string starting at `pos`.
std::string unquote_at(const std::string& text, std::size_t& pos) {
    std::string out;
    // When pos is not at a quote, the result is empty and pos does not move.
    if (pos >= text.size() || text[pos] != '"') return out;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        // A backslash is dropped and the character after it is kept as it is, so the quoted text
        // a\"b gives a"b.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        out += text[pos];
    }
    // Steps past the closing quote. On an unterminated string, pos ends one past the end of the
    // text.
    ++pos;
    return out;
}

} // namespace

FakeImapServer::FakeImapServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake imap: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The socket is closed before throwing, because no destructor runs when a constructor throws.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fake imap: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeImapServer::~FakeImapServer() {
    stopping_ = true;
    // Joining the acceptor first stops open_fds_ and workers_ from growing.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // shutdown makes a worker's blocked recv return 0 while the worker still owns the
        // descriptor and closes it itself.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
}

std::vector<int> FakeImapServer::fetch_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

int FakeImapServer::login_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

void FakeImapServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.push_back(fd);
        // The descriptor is listed under the same lock that creates its worker, so the destructor
        // sees every connection that has a worker.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeImapServer::serve(int fd) {
    // The fd is removed from open_fds_ under mutex_ before it is closed, so the destructor never
    // shuts down a number the system has already reused.
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    };
    std::string buffer, line;
    // Stays 0 until LOGIN. A scripted drop applies only when this connection's latest login number
    // matches.
    int login_number = 0;
    if (!send_all(fd, "* OK fake IMAP ready\r\n")) return finish();
    while (read_line(fd, buffer, line)) {
        std::size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        // "a1 login ..." gives tag "a1" and the verb "LOGIN", so commands match in any case.
        std::string verb = upper(rest.substr(0, rest.find(' ')));
        std::string reply;
        if (verb == "LOGIN") {
            // Both arguments must be quoted. pos jumps to the first quote, unquote_at reads the
            // user, ++pos skips the space, and the password is read from the next quote.
            std::size_t pos = rest.find('"');
            std::string user = unquote_at(rest, pos);
            ++pos;
            std::string password = unquote_at(rest, pos);
            bool refused;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                login_number = ++logins_;
                // Every attempt takes the next number, even a refused one. With refuse_logins_from
                // 2, only the first login can succeed.
                refused = script_.refuse_logins_from && login_number >= script_.refuse_logins_from;
            }
            if (refused || user != script_.user || password != script_.password)
                reply = tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
            else
                reply = tag + " OK Logged in\r\n";
        } else if (verb == "SELECT") {
            reply = "* " + std::to_string(script_.mails.size()) + " EXISTS\r\n" + tag + " OK [READ-WRITE] Select completed\r\n";
        } else if (upper(rest).rfind("UID SEARCH", 0) == 0) {
            // Lists every scripted UID in ascending map order, whatever the search criteria are.
            reply = "* SEARCH";
            for (const auto& [uid, bytes] : script_.mails) reply += " " + std::to_string(uid);
            reply += "\r\n" + tag + " OK Search completed\r\n";
        } else if (upper(rest).rfind("UID FETCH ", 0) == 0) {
            // Offset 10 is the length of "UID FETCH ". atoi reads the leading number, so "UID
            // FETCH 7 (RFC822)" gives 7 and "3:5" gives 3.
            int uid = std::atoi(rest.c_str() + 10);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fetches_.push_back(uid);
            }
            // The fetch is recorded before the drop, so fetch_requests() includes the UID that cut
            // the connection.
            if (login_number == script_.drop_on_login && uid == script_.drop_at_uid) return finish();
            auto it = script_.mails.find(uid);
            if (it != script_.mails.end()) {
                // The sequence number is the UID's position in the map: with UIDs 3, 7 and 9, UID
                // 7 is sequence 2.
                int seq = static_cast<int>(std::distance(script_.mails.begin(), it)) + 1;
                // The mail goes out as an IMAP literal: {size}, CRLF, then exactly that many raw
                // bytes.
                reply = "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822 {" +
                        std::to_string(it->second.size()) + "}\r\n" + it->second + ")\r\n";
            }
            // An unknown UID still gets OK, with no FETCH data.
            reply += tag + " OK Fetch completed\r\n";
        } else if (verb == "CLOSE") {
            reply = tag + " OK Close completed\r\n";
        } else if (verb == "LOGOUT") {
            // The send result is ignored because the connection closes either way.
            send_all(fd, "* BYE Logging out\r\n" + tag + " OK Logout completed\r\n");
            return finish();
        } else {
            reply = tag + " BAD Unknown command\r\n";
        }
        if (!send_all(fd, reply)) break;
    }
    finish();
}

} // namespace velmaro::testing
