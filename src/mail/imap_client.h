// A small IMAP client session: one TCP connection, implicit TLS (verified
// against the system CA store, with host-name or IP checks) or plain text,
// tagged commands written exactly as the fetch needs them, and `{n}` literals
// read byte-exact. Every wait on the socket is bounded by the session's timeout.
//
// Errors carry a kind so that callers can tell a broken connection (worth a
// retry) from a refusal by the server (not worth one).
#pragma once

#include "core/errors.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaro {

class ImapError : public Error {
  public:
    enum class Kind {
        timeout,        // a socket wait ran past its deadline
        connection,     // resolution, connect, send or receive failed
        tls,            // TLS handshake or certificate verification failed
        abort,          // the server said BYE or closed the connection
        login_refused,  // LOGIN answered with something other than OK
        select_failed,  // SELECT answered with something other than OK
        search_failed,  // UID SEARCH answered with something other than OK
        protocol,       // an answer the client cannot read
    };

    ImapError(Kind kind, const std::string& message, std::string status = {},
              std::vector<std::string> lines = {})
        : Error(message), kind_(kind), status_(std::move(status)), lines_(std::move(lines)) {}

    // "TimeoutError", "ConnectionError", "SSLError", "ImapAbort" or "ImapError".
    const char* kind() const noexcept override;
    Kind imap_kind() const noexcept { return kind_; }
    // The tagged status ("NO", "BAD") of a refused command; empty otherwise.
    const std::string& status() const noexcept { return status_; }
    // The untagged lines and the tagged text that came with a refusal.
    const std::vector<std::string>& lines() const noexcept { return lines_; }

  private:
    Kind kind_;
    std::string status_;
    std::vector<std::string> lines_;
};

// One untagged answer line ("* ..."), without its CRLF; each `{n}` literal in it
// is kept apart in `literals`, in order, while `line` keeps the `{n}` markers.
struct ImapUntagged {
    std::string line;
    std::vector<std::string> literals;
};

// The complete answer to one tagged command.
struct ImapResponse {
    std::string status;  // "OK", "NO" or "BAD"
    std::string text;    // the rest of the tagged line
    std::vector<ImapUntagged> untagged;
};

struct ImapEndpoint {
    std::string host;
    int port = 993;
    bool use_tls = true;
    // Bound on every single wait for the socket (connect, handshake, each read
    // and write), in milliseconds.
    int timeout_ms = 8000;
    // Name the certificate must carry; empty means `host`. An IP address is
    // checked against the certificate's IP entries.
    std::string tls_verify_name;
};

// A connected IMAP session. Opening reads the server's greeting; the destructor
// says CLOSE and LOGOUT (when the connection is still healthy) and closes the
// socket, so no path leaks a connection.
class ImapSession {
  public:
    explicit ImapSession(const ImapEndpoint& endpoint);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Sends `command` (without tag and CRLF) and reads up to its tagged answer.
    // Fails only for transport or protocol trouble and for BYE; a NO or BAD is
    // returned in the response.
    ImapResponse command(std::string_view command);

    // LOGIN "user" "password"; any status but OK fails with login_refused.
    void login(std::string_view user, std::string_view password);
    // SELECT with imap_mailbox_select_arg(mailbox); failure: select_failed.
    ImapResponse select(std::string_view mailbox);
    // UID SEARCH (SINCE "date"); the UIDs of the first SEARCH line in the
    // server's order. Failure: search_failed.
    std::vector<std::string> uid_search_since(std::string_view imap_date);
    // UID FETCH uid (RFC822); the literal of the first answer item carrying one.
    // nullopt when the status is not OK or no item has a literal.
    std::optional<std::string> uid_fetch_rfc822(std::string_view uid);
    // CLOSE, then LOGOUT, ignoring their errors, then the socket is closed.
    // Safe to call more than once.
    void close() noexcept;

    bool is_tls() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Modified UTF-7 of RFC 3501 section 5.1.3 for mailbox names on the wire.
std::string encode_imap_modified_utf7(std::string_view text);

// The SELECT argument: the whitespace-normalised name (empty means INBOX) in
// modified UTF-7; the bare atom INBOX for inbox in any letter case, otherwise
// the encoded name as a quoted string.
std::string imap_mailbox_select_arg(std::string_view mailbox);

// A quoted IMAP string with backslash and double quote escaped.
std::string imap_quote(std::string_view text);

} // namespace velmaro
