/*
 * Runs a blocking accept loop and hands each accepted socket to a detached thread. That thread
 * reads exactly one request with Beast, turns it into an HttpRequest, calls the handler and writes
 * one HTTP/1.0 response before closing. The shared State holds the options, the callbacks, the
 * acceptor and two atomics. Threads keep State alive through their own shared_ptr copy, so a
 * connection may outlive the HttpServer object. Each read and write runs on the connection's own
 * io_context through run_with_deadline, and the stream's expiry turns a stall into
 * beast::error::timeout.
 */
#include "core/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <sys/socket.h>
#include <thread>

namespace velmaro {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Shared by the server object and every connection thread; stopping and active are the fields read
// and written from several threads, hence atomics.
struct HttpServer::State {
    HttpServerOptions options;
    HttpHandlerFn handler;
    HttpLogFn log;
    net::io_context accept_context;
    tcp::acceptor acceptor{accept_context};
    std::atomic<bool> stopping{false};
    // Counts a connection from just before its thread is created until serve_connection returns or
    // thread creation fails.
    std::atomic<int> active{0};
};

namespace {

// Current time in UTC in the HTTP date format; gmtime_r fills a local tm instead of the shared
// buffer of gmtime.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The error page of requests the server refuses before any handler runs.
HttpResponse server_error_response(int status, const std::string& explain) {
    // The status's standard reason phrase, taken from Beast, fills the Message line of the page.
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error response</title></head>"
                       "<body><h1>Error response</h1><p>Error code: " +
                       std::to_string(status) + "</p><p>Message: " + reason + ".</p><p>" + explain +
                       "</p></body></html>\n";
    return text_response(std::move(body), "text/html;charset=utf-8", status);
}

// Starts op with a completion handler that records its error code, then runs the io_context until
// that single operation finishes. The deadline set on the stream beforehand makes a stalled
// operation complete with beast::error::timeout instead of blocking. restart() is needed because
// an earlier run() left the context stopped. result is captured by reference, which holds because
// run() returns only after the handler ran.
template <class Op> beast::error_code run_with_deadline(net::io_context& ioc, Op&& op) {
    beast::error_code result;
    op([&](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

void write_response(net::io_context& ioc, beast::tcp_stream& stream, const HttpResponse& response,
                    std::chrono::milliseconds timeout) {
    // Server and Date are set first, then the handler's headers through insert, which keeps
    // duplicates such as several Set-Cookie; Content-Length is set last and replaces any the
    // handler supplied.
    http::response<http::string_body> res;
    res.version(10);
    res.result(static_cast<unsigned>(response.status));
    res.set(http::field::server, "Norvanta/1.0");
    res.set(http::field::date, http_date());
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.set(http::field::content_length, std::to_string(response.body.size()));
    res.body() = response.body;
    stream.expires_after(timeout);
    // A client that went away makes the write fail; there is nobody to tell.
    run_with_deadline(ioc, [&](auto handler) { http::async_write(stream, res, handler); });
}

// Serves one connection from start to close; on every early return the socket closes when stream
// leaves scope.
void serve_connection(const std::shared_ptr<HttpServer::State>& state, net::io_context& ioc, tcp::socket socket) {
    const auto timeout = state->options.io_timeout;
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    // An unknown peer becomes "" and an unknown local port becomes 0, matching what HttpRequest
    // documents.
    std::string client = ec ? "" : endpoint.address().to_string();
    auto local = socket.local_endpoint(ec);
    unsigned short server_port = ec ? 0 : local.port();

    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // The header block is capped at 64 KiB; a body over options.body_limit stops the read with
    // http::error::body_limit, which is answered with 413 below.
    parser.header_limit(64 * 1024);
    parser.body_limit(state->options.body_limit);
    // One deadline covers the whole read of header and body.
    stream.expires_after(timeout);
    beast::error_code read_error =
        run_with_deadline(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });

    HttpResponse response;
    std::string request_line;
    if (read_error) {
        // Closed, reset or silent connections get no answer at all; only a time-out with some
        // bytes already buffered is logged.
        if (read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
            read_error == net::error::connection_reset || read_error == net::error::eof) {
            if (read_error == beast::error::timeout && buffer.size() > 0)
                state->log(client, "request timed out before it was complete");
            return; // nothing (complete) was asked; nobody to answer
        }
        if (read_error == http::error::body_limit) {
            response = server_error_response(413, "Request body is too large.");
        } else if (read_error == http::error::partial_message) {
            response = server_error_response(400, "Request body is shorter than its Content-Length.");
        } else {
            response = server_error_response(400, "Bad request syntax.");
        }
        // Refused requests are logged here with Beast's own error text, because the access log
        // line further down needs a parsed request line.
        state->log(client, "code " + std::to_string(response.status) + ", message " + read_error.message());
    } else {
        auto& req = parser.get();
        HttpRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        // Splits at the first "?": "/a?b=1?c" gives path "/a" and query "b=1?c"; without "?"
        // substr(0, npos) keeps the whole target as path and query stays empty.
        std::size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) request.query = request.target.substr(question + 1);
        // Fields keep their wire order, duplicates included.
        for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
        request.body = std::move(req.body());
        request.peer_address = client;
        request.server_port = server_port;
        // Beast stores the version as major*10+minor, so 11 becomes "HTTP/1.1".
        request_line = request.method + " " + request.target + " HTTP/" + std::to_string(req.version() / 10) + "." +
                       std::to_string(req.version() % 10);
        // Other methods are refused here, so the handler only ever sees GET and POST; the
        // comparison is case-sensitive.
        if (request.method != "GET" && request.method != "POST") {
            response = server_error_response(501, "Unsupported method ('" + request.method + "')");
            state->log(client, "code 501, message Unsupported method ('" + request.method + "')");
        } else {
            try {
                response = state->handler(request);
            } catch (...) {
                // Any exception from the handler becomes a bare plain-text 500 whose body carries
                // no detail of the exception.
                response = text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
            }
        }
    }
    // An abandoned response writes nothing and skips the access log; the socket closes with
    // stream.
    if (response.abandoned) return;
    write_response(ioc, stream, response, timeout);
    // Only parsed requests get an access line; refused ones were logged above with their reason.
    if (!request_line.empty()) state->log(client, "\"" + request_line + "\" " + std::to_string(response.status) + " -");
    // Errors from shutdown and close are ignored, since the client may already be gone.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

} // namespace

HttpServer::HttpServer(HttpServerOptions options, HttpHandlerFn handler, HttpLogFn log)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    state_->log = std::move(log);
    // Resolves host as a passive address with a numeric port and binds to the first result only;
    // port 0 lets the system choose, readable later through port().
    tcp::resolver resolver(state_->accept_context);
    auto results = resolver.resolve(state_->options.host, std::to_string(state_->options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint endpoint = results.begin()->endpoint();
    state_->acceptor.open(endpoint.protocol());
    // reuse_address must be set before bind to take effect; it lets a restarted server rebind
    // while old connections linger in TIME_WAIT.
    state_->acceptor.set_option(net::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen(net::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() {
    stop();
    beast::error_code ec;
    // stop() runs first so that a still-running serve_forever sees stopping; an error on close is
    // ignored.
    state_->acceptor.close(ec);
}

unsigned short HttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

int HttpServer::active_connections() const { return state_->active.load(); }

void HttpServer::serve_forever() {
    // This local copy keeps State alive for the loop and for every thread it starts.
    auto state = state_;
    while (!state->stopping) {
        // Each connection gets its own io_context so that its deadlines work
        // without sharing anything with other connections.
        auto ioc = std::make_shared<net::io_context>(1);
        tcp::socket socket(*ioc);
        beast::error_code ec;
        state->acceptor.accept(socket, ec);
        // After stop() the shutdown makes accept fail; checking stopping before ec keeps that
        // failure from being taken as transient.
        if (state->stopping) break;
        if (ec) {
            // Out of descriptors or a transient failure: back off briefly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Counted before the thread exists so that active_connections never misses a connection
        // that is being started.
        ++state->active;
        try {
            std::thread([state, ioc, socket = std::move(socket)]() mutable {
                try {
                    // Exceptions are swallowed so that one connection cannot terminate the process
                    // through an uncaught exception, and so that the counter is always
                    // decremented.
                    serve_connection(state, *ioc, std::move(socket));
                } catch (...) {
                }
                --state->active;
            }).detach();
        } catch (const std::system_error&) {
            --state->active; // no thread to be had: the socket closes with this scope
        }
    }
}

void HttpServer::stop() {
    // exchange makes stop idempotent: only the first call shuts the acceptor, so the destructor's
    // call after an earlier one does nothing.
    if (state_->stopping.exchange(true)) return;
    // Wakes the blocking accept of serve_forever().
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

} // namespace velmaro
