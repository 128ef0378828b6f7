/*
 * A blocking-style IMAP client over a non-blocking TCP socket, optionally wrapped in TLS. Each
 * socket wait is bounded by the endpoint's timeout. The constructor connects, runs the TLS
 * handshake and reads the greeting; command then writes tagged lines and collects untagged lines,
 * with their literals, until the matching tagged status arrives. Impl owns the socket, the TLS
 * objects and one receive buffer shared by every read. Any transport failure marks the session
 * broken, so later commands are refused and close skips the goodbye. Helpers encode mailbox names
 * in modified UTF-7 and quote strings for commands.
 */
#include "mail/imap_client.h"

#include "core/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmaro {

// Maps each kind to a name used in error texts. Kinds without their own case, such as protocol or
// login failures, read as "ImapError".
const char* ImapError::kind() const noexcept {
    switch (kind_) {
    case Kind::timeout: return "TimeoutError";
    case Kind::connection: return "ConnectionError";
    case Kind::tls: return "SSLError";
    case Kind::abort: return "ImapAbort";
    default: return "ImapError";
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ImapError::Kind;

// Answers above these sizes are not mail a desk wants; refusing them keeps a
// hostile or broken server from exhausting memory.
constexpr std::size_t MAX_LINE_BYTES = 1 << 20;
// 512 MiB. The announced size is checked before any of the literal is read, so an oversized
// announcement allocates nothing.
constexpr std::size_t MAX_LITERAL_BYTES = std::size_t(512) << 20;

std::string errno_text(int code) {
    // The buffer only has to outlive the call, because the text is copied into the returned
    // string.
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text;
}

// Drains the thread's whole OpenSSL error queue, joined by "; ", so later calls start from an
// empty queue.
std::string openssl_errors() {
    std::string out;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a peer
// that has gone; the process may not ignore SIGPIPE, so block it in this thread
// around the write and swallow one that the write itself caused.
class SigpipeGuard {
  public:
    // The pending state is recorded before blocking, so the destructor only consumes a SIGPIPE
    // that arrived while the guard was active.
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        // If blocking fails, blocked_ stays false and the destructor neither consumes signals nor
        // restores a mask.
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, SIGPIPE);
                timespec zero{0, 0};
                // A zero timeout takes the pending SIGPIPE without waiting, and the call is
                // repeated only when interrupted.
                while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        // The thread's earlier mask comes back whether or not a signal was consumed.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_;
    bool blocked_ = false;
    bool was_pending_ = false;
};

bool is_ip_literal(const std::string& host) {
    // Sized for an IPv6 address, which also holds an IPv4 one. The parsed address itself is thrown
    // away.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string address_text(const sockaddr* addr) {
    // "?" stays when the family is neither IPv4 nor IPv6.
    char buf[INET6_ADDRSTRLEN] = "?";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
    // A deadline 250 ms ahead gives 250. A passed deadline gives 0, so poll returns at once and
    // the wait counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline. Returns false on time-out.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        // poll also reports error and hang-up states as ready, so a failed connect passes here and
        // is caught afterwards through SO_ERROR.
        if (rc > 0) return true;
        if (rc == 0) return false;
        // An interrupted poll is retried with the time that remains, while any other poll error is
        // fatal.
        if (errno != EINTR) throw ImapError(Kind::connection, "IMAP socket error: poll: " + errno_text(errno));
    }
}

// Non-blocking connect to one address under the deadline; the socket stays
// non-blocking. Throws with the reason on failure.
int connect_one(const addrinfo* ai, Clock::time_point deadline, int timeout_ms) {
    // CLOEXEC keeps the socket out of child processes. SOCK_NONBLOCK makes connect return at once,
    // so the deadline can bound it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) throw ImapError(Kind::connection, errno_text(errno));
    // The descriptor is closed before throwing, so a failed address leaves no open socket behind.
    auto fail = [&](Kind kind, const std::string& why) {
        ::close(fd);
        throw ImapError(kind, why);
    };
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect. Any other errno fails this
        // address at once.
        if (errno != EINPROGRESS) fail(Kind::connection, errno_text(errno));
        if (!wait_fd(fd, POLLOUT, deadline))
            fail(Kind::timeout, "timed out after " + std::to_string(timeout_ms) + " ms");
        int err = 0;
        socklen_t len = sizeof err;
        // Writability alone does not mean success; SO_ERROR holds the real outcome of the connect.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) fail(Kind::connection, errno_text(err));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A literal announced at the end of a line: "{123}" or "{123+}"; nullopt else.
std::optional<std::size_t> trailing_literal_size(std::string_view line) {
    // "* 1 FETCH (UID 5 RFC822 {342}" gives 342, and "{12+}" gives 12. "{}", "{1a}" or a line not
    // ending in "}" give nullopt.
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The characters between the last "{" and the final "}".
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // At most 12 digits, so the value stays below 10^12 before the literal cap is applied.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(d - '0');
    }
    return n;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        // Only ASCII letters are folded, so "* ok" matches "* OK", and other bytes must match
        // exactly.
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// The untagged lines followed by the tagged status line, carried in errors for diagnosis.
std::vector<std::string> response_lines(const ImapResponse& r) {
    std::vector<std::string> lines;
    for (const auto& u : r.untagged) lines.push_back(u.line);
    lines.push_back(r.status + (r.text.empty() ? "" : " " + r.text));
    return lines;
}

std::string status_and_text(const ImapResponse& r) {
    return r.text.empty() ? r.status : r.status + " " + r.text;
}

} // namespace

// Holds all connection state. The session owns it through impl_, so a session and its buffer live
// and die together.
struct ImapSession::Impl {
    ImapEndpoint endpoint;
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Bytes before buffer_pos are consumed. fill may drop them and move the rest to the front.
    std::string buffer;  // received, not yet consumed
    std::size_t buffer_pos = 0;
    unsigned tag_counter = 0;
    // Set after any transport failure: nothing more is said on the connection.
    bool broken = false;
    bool closed = false;

    std::string where() const { return endpoint.host + ":" + std::to_string(endpoint.port); }

    [[noreturn]] void fail(Kind kind, const std::string& message) {
        broken = true;
        throw ImapError(kind, message);
    }
    [[noreturn]] void fail_timeout(const char* during) {
        fail(Kind::timeout, std::string("IMAP ") + during + " " + where() + " timed out after " +
                                std::to_string(endpoint.timeout_ms) + " ms");
    }

    // Each wait gets a fresh deadline, so the timeout bounds every single wait, not a whole
    // command.
    Clock::time_point deadline() const { return Clock::now() + std::chrono::milliseconds(endpoint.timeout_ms); }

    void release() noexcept {
        // The SSL object is freed before its context, then the socket is closed. Each handle is
        // cleared, so a second call does nothing.
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void connect_tcp() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::string port = std::to_string(endpoint.port);
        int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &list);
        if (rc != 0)
            fail(Kind::connection, "IMAP cannot resolve " + where() + ": " +
                                       (rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc)));
        // The guard frees the address list on every path out, including the throw below.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
        std::string details;
        bool all_timed_out = true;
        // Addresses are tried in resolver order, each with its own deadline, and the first connect
        // that succeeds ends the loop.
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            try {
                fd = connect_one(ai, deadline(), endpoint.timeout_ms);
                return;
            } catch (const ImapError& e) {
                // One refusal or unreachable address makes the overall failure a connection error
                // instead of a time-out.
                if (e.imap_kind() != Kind::timeout) all_timed_out = false;
                if (!details.empty()) details += "; ";
                details += address_text(ai->ai_addr) + ":" + port + " " + e.what();
            }
        }
        if (details.empty()) details = "no address";
        // An empty address list is reported as a connection failure, because all_timed_out alone
        // would be true for it.
        fail(all_timed_out && list ? Kind::timeout : Kind::connection,
             "IMAP connect to " + where() + " failed (" + details + ")");
    }

    void start_tls() {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) fail(Kind::tls, "IMAP TLS setup failed: " + openssl_errors());
        // Protocols older than TLS 1.2 are refused, and SSL_VERIFY_PEER makes the handshake fail
        // on an unverified certificate.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // The system CA store; SSL_CERT_FILE / SSL_CERT_DIR point it elsewhere.
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        if (!ssl) fail(Kind::tls, "IMAP TLS setup failed: " + openssl_errors());
        // tls_verify_name, when set, replaces the connection host for certificate checks and SNI.
        const std::string& name = endpoint.tls_verify_name.empty() ? endpoint.host : endpoint.tls_verify_name;
        // IP literals are checked against the certificate's IP entries and get no SNI, because SNI
        // carries only host names.
        if (is_ip_literal(name)) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
                fail(Kind::tls, "IMAP TLS setup failed: bad IP address " + name);
        } else {
            // Partial wildcards such as "im*.example" are not accepted as a match.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
                fail(Kind::tls, "IMAP TLS setup failed: bad host name " + name);
        }
        SSL_set_fd(ssl, fd);
        for (;;) {
            ERR_clear_error();
            int rc;
            {
                SigpipeGuard guard;
                rc = SSL_connect(ssl);
            }
            if (rc == 1) return;
            int err = SSL_get_error(ssl, rc);
            // On a non-blocking socket the handshake asks to wait for reading or writing; it
            // resumes once the socket is ready.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline()))
                    fail_timeout("TLS handshake with");
                continue;
            }
            // The certificate verify result comes first, then the queued OpenSSL errors, then
            // errno or EOF, so the message names the most specific cause.
            std::string detail;
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
            std::string queued = openssl_errors();
            if (!queued.empty()) detail += (detail.empty() ? "" : "; ") + queued;
            if (detail.empty() && err == SSL_ERROR_SYSCALL)
                detail = errno != 0 ? errno_text(errno) : "EOF during handshake";
            fail(Kind::tls, "IMAP TLS handshake with " + where() + " failed: " + detail);
        }
    }

    // Appends at least one byte to the buffer, waiting at most the timeout.
    void fill() {
        // Drop consumed bytes so a long session does not keep every answer.
        if (buffer_pos == buffer.size()) {
            // When everything is consumed, the buffer is emptied. When at least 64 KiB are
            // consumed, that prefix is erased, so memory follows the unread bytes.
            buffer.clear();
            buffer_pos = 0;
        } else if (buffer_pos >= 65536) {
            buffer.erase(0, buffer_pos);
            buffer_pos = 0;
        }
        char chunk[16384];
        for (;;) {
            if (ssl) {
                ERR_clear_error();
                // SSL_read can report WANT_WRITE during renegotiation, which is why both
                // directions are waited for.
                int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    return;
                }
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    if (!wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline()))
                        fail_timeout("read from");
                    continue;
                }
                // A clean TLS close, or a syscall failure with an empty error queue, is treated
                // like a plain EOF.
                if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                    fail(Kind::abort, "IMAP socket error: EOF from " + where());
                fail(err == SSL_ERROR_SSL ? Kind::tls : Kind::connection,
                     "IMAP socket error reading from " + where() + ": " + openssl_errors());
            }
            // Plain connections read the socket directly, with the same EOF and time-out handling
            // as the TLS branch.
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return;
            }
            if (n == 0) fail(Kind::abort, "IMAP socket error: EOF from " + where());
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_fd(fd, POLLIN, deadline())) fail_timeout("read from");
                continue;
            }
            fail(Kind::connection, "IMAP socket error reading from " + where() + ": " + errno_text(errno));
        }
    }

    // One line without its CRLF (a bare LF ends a line too).
    std::string read_line() {
        // Counted from buffer_pos, because fill() may move the unread bytes.
        std::size_t scanned = 0;
        for (;;) {
            // The search resumes after the bytes already scanned. Positions are relative to
            // buffer_pos because fill may erase the consumed prefix.
            auto lf = buffer.find('\n', buffer_pos + scanned);
            if (lf != std::string::npos) {
                std::size_t end = lf;
                // "A0001 OK\r\n" and "A0001 OK\n" both give "A0001 OK"; the CR is removed only
                // when it is the line's own last byte.
                if (end > buffer_pos && buffer[end - 1] == '\r') --end;
                std::string line = buffer.substr(buffer_pos, end - buffer_pos);
                buffer_pos = lf + 1;
                return line;
            }
            // Only checked while no LF is found, so a line longer than 1 MiB without an end fails
            // before the buffer can grow without limit.
            if (buffer.size() - buffer_pos > MAX_LINE_BYTES)
                fail(Kind::protocol, "IMAP answer line from " + where() + " is too long");
            scanned = buffer.size() - buffer_pos;
            fill();
        }
    }

    // Exactly n bytes.
    std::string read_exact(std::size_t n) {
        std::string out;
        out.reserve(n);
        while (out.size() < n) {
            // fill throws on EOF or time-out, so this loop cannot spin without data.
            if (buffer_pos == buffer.size()) fill();
            std::size_t take = std::min(n - out.size(), buffer.size() - buffer_pos);
            out.append(buffer, buffer_pos, take);
            buffer_pos += take;
        }
        return out;
    }

    // A full answer line: a line, and for every literal it announces, the
    // literal's bytes and the continuation of the line.
    ImapUntagged read_response_line() {
        ImapUntagged item;
        item.line = read_line();
        // "* 3 FETCH (RFC822 {342}" reads 342 bytes as a literal and then the rest of the line,
        // ")". The line keeps "{342}" in its text, and several literals on one line are read in
        // turn.
        while (auto size = trailing_literal_size(item.line)) {
            if (*size > MAX_LITERAL_BYTES)
                fail(Kind::protocol, "IMAP literal of " + std::to_string(*size) + " bytes from " + where() +
                                         " is too large");
            item.literals.push_back(read_exact(*size));
            item.line += read_line();
        }
        return item;
    }

    void write_all(std::string_view data) {
        std::size_t done = 0;
        while (done < data.size()) {
            if (ssl) {
                ERR_clear_error();
                int n;
                {
                    SigpipeGuard guard;
                    // The guard covers only SSL_write, because the plain branch below asks the
                    // kernel not to signal.
                    n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
                }
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    if (!wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline()))
                        fail_timeout("write to");
                    continue;
                }
                std::string why = openssl_errors();
                // An empty error queue falls back to errno, or to "EOF" when errno is 0.
                if (why.empty()) why = errno != 0 ? errno_text(errno) : "EOF";
                fail(Kind::connection, "IMAP socket error writing to " + where() + ": " + why);
            }
            // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on plain sockets.
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_fd(fd, POLLOUT, deadline())) fail_timeout("write to");
                continue;
            }
            fail(Kind::connection, "IMAP socket error writing to " + where() + ": " + errno_text(errno));
        }
    }

    void read_greeting() {
        ImapUntagged greeting = read_response_line();
        const std::string& line = greeting.line;
        // PREAUTH is accepted like OK. A BYE greeting aborts with the server's text.
        if (starts_with_ci(line, "* OK") || starts_with_ci(line, "* PREAUTH")) return;
        if (starts_with_ci(line, "* BYE")) fail(Kind::abort, "IMAP server " + where() + " said: " + line.substr(2));
        fail(Kind::protocol, "IMAP greeting from " + where() + " not understood: " + line.substr(0, 200));
    }

    ImapResponse run(std::string_view command) {
        // A closed or broken session refuses before writing, so nothing is sent on a connection
        // that has failed.
        if (closed || broken) throw ImapError(Kind::abort, "IMAP connection to " + where() + " is closed");
        // The command must be one line; a line break would end it early and start another command.
        if (command.find_first_of("\r\n") != std::string_view::npos)
            throw ImapError(Kind::protocol, "IMAP command contains a line break");
        char tag[16];
        // Tags count up from "A0001" per session. %04u only pads, so the 10000th tag is "A10000",
        // which still fits the 16-byte buffer.
        std::snprintf(tag, sizeof tag, "A%04u", ++tag_counter);
        std::string wire = std::string(tag) + " " + std::string(command) + "\r\n";
        write_all(wire);
        bool is_logout = starts_with_ci(command, "LOGOUT");
        ImapResponse response;
        std::string tag_prefix = std::string(tag) + " ";
        for (;;) {
            ImapUntagged item = read_response_line();
            // Only a line starting with this command's tag and a space ends the answer.
            if (item.line.rfind(tag_prefix, 0) == 0) {
                std::string rest = item.line.substr(tag_prefix.size());
                auto space = rest.find(' ');
                response.status = rest.substr(0, space);
                // The status is upper-cased so callers compare against "OK", "NO" and "BAD" only,
                // and anything else is a protocol error.
                for (char& c : response.status)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                response.text = space == std::string::npos ? "" : rest.substr(space + 1);
                if (response.status != "OK" && response.status != "NO" && response.status != "BAD")
                    fail(Kind::protocol, "IMAP answer from " + where() + " not understood: " + item.line.substr(0, 200));
                // The server hangs up after LOGOUT; nothing more may be sent.
                if (is_logout) broken = true;
                return response;
            }
            // Untagged lines are kept in arrival order. An unexpected BYE ends the session, except
            // in answer to LOGOUT.
            if (item.line.rfind("* ", 0) == 0) {
                if (!is_logout && starts_with_ci(item.line, "* BYE"))
                    fail(Kind::abort, "IMAP server " + where() + " said: " + item.line.substr(2, 200));
                response.untagged.push_back(std::move(item));
                continue;
            }
            // A continuation request or a line of no known form: this client
            // never sends literals, so either means the dialogue is lost.
            fail(Kind::protocol, "IMAP answer from " + where() + " not understood: " + item.line.substr(0, 200));
        }
    }
};

// On failure the destructor is not run, so the catch frees the socket and TLS objects itself
// before rethrowing.
ImapSession::ImapSession(const ImapEndpoint& endpoint) : impl_(std::make_unique<Impl>()) {
    impl_->endpoint = endpoint;
    try {
        impl_->connect_tcp();
        if (endpoint.use_tls) impl_->start_tls();
        impl_->read_greeting();
    } catch (...) {
        impl_->release();
        throw;
    }
}

// Destroying a session ends it with close, so a session that is still open says goodbye before its
// resources go.
ImapSession::~ImapSession() { close(); }

// True once start_tls has created the TLS object.
bool ImapSession::is_tls() const noexcept { return impl_->ssl != nullptr; }

ImapResponse ImapSession::command(std::string_view command) { return impl_->run(command); }

void ImapSession::login(std::string_view user, std::string_view password) {
    auto has_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (has_break(user) || has_break(password))
        throw ImapError(Kind::login_refused, "IMAP login refused: user or password contains a line break");
    // User and password are sent as quoted strings, so a quote or backslash in them is escaped.
    ImapResponse r = impl_->run("LOGIN " + imap_quote(user) + " " + imap_quote(password));
    if (r.status != "OK")
        throw ImapError(Kind::login_refused, "IMAP login refused: " + status_and_text(r), r.status, response_lines(r));
}

ImapResponse ImapSession::select(std::string_view mailbox) {
    // The mailbox name goes through imap_mailbox_select_arg, so names outside ASCII are encoded
    // and quoted.
    ImapResponse r = impl_->run("SELECT " + imap_mailbox_select_arg(mailbox));
    if (r.status != "OK")
        throw ImapError(Kind::select_failed, "IMAP select failed: " + status_and_text(r), r.status, response_lines(r));
    return r;
}

std::vector<std::string> ImapSession::uid_search_since(std::string_view imap_date) {
    // The date is placed between quotes as given.
    ImapResponse r = impl_->run("UID SEARCH (SINCE \"" + std::string(imap_date) + "\")");
    if (r.status != "OK")
        throw ImapError(Kind::search_failed, "IMAP search failed: " + status_and_text(r), r.status, response_lines(r));
    std::vector<std::string> uids;
    for (const auto& item : r.untagged) {
        if (!starts_with_ci(item.line, "* SEARCH")) continue;
        // 8 is the length of "* SEARCH". Words are split on spaces and tabs.
        std::string_view rest = std::string_view(item.line).substr(8);
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
            std::string word;
            // Only ASCII bytes count; anything else is dropped.
            for (char c : rest.substr(start, i - start))
                if (static_cast<unsigned char>(c) < 0x80) word += c;
            if (!word.empty()) uids.push_back(std::move(word));
        }
        // Only the first SEARCH line is read.
        break;
    }
    return uids;
}

std::optional<std::string> ImapSession::uid_fetch_rfc822(std::string_view uid) {
    // A non-digit throws before anything is sent. An empty UID passes this loop and is caught by
    // the check below.
    for (char c : uid)
        if (c < '0' || c > '9')
            throw ImapError(Kind::protocol, "IMAP fetch: UID " + std::string(uid) + " is not a number");
    if (uid.empty()) throw ImapError(Kind::protocol, "IMAP fetch: empty UID");
    ImapResponse r = impl_->run("UID FETCH " + std::string(uid) + " (RFC822)");
    if (r.status != "OK") return std::nullopt;
    // The first untagged item with a literal gives the mail bytes, moved out of the response, even
    // when that literal is empty.
    for (auto& item : r.untagged)
        if (!item.literals.empty()) return std::move(item.literals.front());
    return std::nullopt;
}

void ImapSession::close() noexcept {
    // A second call returns at once, which makes the destructor's call after an explicit close
    // harmless.
    if (!impl_ || impl_->closed) return;
    if (!impl_->broken && impl_->fd >= 0) {
        try {
            // Errors of CLOSE and LOGOUT are swallowed, since close is noexcept. A failure of
            // CLOSE marks the session broken, and LOGOUT is then skipped.
            impl_->run("CLOSE");
        } catch (...) {
        }
        try {
            if (!impl_->broken) impl_->run("LOGOUT");
        } catch (...) {
        }
        if (impl_->ssl && !impl_->broken) {
            SigpipeGuard guard;
            SSL_shutdown(impl_->ssl);  // one non-blocking try; the peer's reply is not awaited
        }
    }
    // The session is marked closed and its resources freed whether or not the goodbye succeeded.
    impl_->closed = true;
    impl_->release();
}

std::string encode_imap_modified_utf7(std::string_view text) {
    // Base64 with "," in place of "/", as modified UTF-7 uses.
    static constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::string run;  // UTF-16BE bytes of the pending run of other characters
    auto flush = [&] {
        if (run.empty()) return;
        out += '&';
        std::size_t i = 0;
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(run[k]); };
        // Every three bytes become four characters. No "=" padding is written: one byte left gives
        // two characters and two bytes give three.
        for (; i + 3 <= run.size(); i += 3) {
            unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
            out += B64[(v >> 18) & 63];
            out += B64[(v >> 12) & 63];
            out += B64[(v >> 6) & 63];
            out += B64[v & 63];
        }
        std::size_t left = run.size() - i;
        if (left == 1) {
            unsigned v = b(i) << 16;
            out += B64[(v >> 18) & 63];
            out += B64[(v >> 12) & 63];
        } else if (left == 2) {
            unsigned v = (b(i) << 16) | (b(i + 1) << 8);
            out += B64[(v >> 18) & 63];
            out += B64[(v >> 12) & 63];
            out += B64[(v >> 6) & 63];
        }
        // "-" ends the encoded run. For example, "é" (UTF-16BE 00 E9) becomes "&AOk-".
        out += '-';
        run.clear();
    };
    auto push16 = [&](char32_t unit) {
        run += static_cast<char>((unit >> 8) & 0xFF);
        run += static_cast<char>(unit & 0xFF);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = next_code_point(text, i);
        // Printable ASCII is written as it is and ends any pending encoded run. "&" itself becomes
        // "&-".
        if (cp >= 0x20 && cp <= 0x7E) {
            flush();
            if (cp == '&')
                out += "&-";
            else
                out += static_cast<char>(cp);
        } else if (cp >= 0x10000) {
            // Code points from U+10000 up are split into a UTF-16 surrogate pair before encoding.
            char32_t v = cp - 0x10000;
            push16(0xD800 + (v >> 10));
            push16(0xDC00 + (v & 0x3FF));
        } else {
            push16(cp);
        }
    }
    flush();
    return out;
}

std::string imap_quote(std::string_view text) {
    // Backslash and double quote get a backslash, so a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string imap_mailbox_select_arg(std::string_view mailbox) {
    std::string name = normalize_space(mailbox);
    // A blank name selects INBOX.
    if (name.empty()) name = "INBOX";
    std::string encoded = encode_imap_modified_utf7(name);
    // INBOX in any letter case is sent bare as "INBOX", because the server treats that name
    // without regard to case. Every other name is quoted after encoding.
    if (encoded.size() == 5 && starts_with_ci(encoded, "INBOX")) return "INBOX";
    return imap_quote(encoded);
}

} // namespace velmaro
