/*
 * Fetches the raw bytes of new mail from every configured IMAP account and mailbox, leaving out
 * UIDs already recorded in the database. For each mailbox a plain TCP probe runs first, then a
 * session logs in and selects the mailbox, a UID search since a date lists candidates, and each
 * UID not yet known is fetched as RFC822. A transient failure on one UID skips that message and
 * reconnects, while other transient failures retry the whole mailbox after a growing pause. The
 * known-UID set grows as messages are collected, so a retry does not fetch them again. Problems
 * are gathered into the result, and the pass throws only when every mailbox failed and nothing was
 * gathered or skipped.
 */
#include "mail/imap_fetch.h"

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/accounts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>

namespace velmaro {
namespace {

using Kind = ImapError::Kind;
using Clock = std::chrono::steady_clock;

// An address family other than IPv4 or IPv6 yields an empty string, because the buffer starts
// zeroed.
std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// One plain TCP connect under a deadline; "" on success, else the reason.
std::string try_connect(const addrinfo* ai, double timeout) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::strerror(errno);
    std::string why;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else {
            auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(timeout * 1e6));
            for (;;) {
                // The remaining time is recomputed on each pass, so a poll interrupted by a signal
                // resumes with what is left, and an overdue deadline polls once with zero.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                pollfd p{fd, POLLOUT, 0};
                int rc = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
                if (rc < 0 && errno == EINTR) continue;
                if (rc < 0) {
                    why = std::strerror(errno);
                } else if (rc == 0) {
                    why = "timed out";
                } else {
                    int err = 0;
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    if (err != 0) why = std::strerror(err);
                }
                break;
            }
        }
    }
    ::close(fd);
    return why;
}

// The match ignores letter case, so a message containing "Connection Reset" also counts as
// transient.
bool contains_transient_words(const std::string& text) {
    std::string lower = ascii_lower(text);
    for (const char* word : {"socket error", "eof", "timed out", "connection reset"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

void default_sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// A number or object becomes its JSON text, so a port 42 reads as "42" and null reads as empty.
std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// A string port is trimmed and accepted only as at most nine digits, which keeps std::stoi within
// int, so " 143 " gives 143. Anything else, such as "abc" or a missing value, gives 993.
int account_port(const Json& value) {
    if (value.is_number_integer()) return static_cast<int>(value.get<std::int64_t>());
    if (value.is_string()) {
        std::string text = trim(value.get<std::string>());
        if (!text.empty() && text.size() < 10 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::stoi(text);
    }
    return 993;
}

// The server's UID search; a refusal becomes the pass's own runtime error so
// that its text names the account and mailbox.
std::vector<std::string> search_since(ImapSession& session, std::string_view since_date,
                                      const std::string& account_email, const std::string& mailbox) {
    try {
        return session.uid_search_since(since_date);
    } catch (const ImapError& e) {
        if (e.imap_kind() != Kind::search_failed) throw;
        std::string text = "IMAP search failed in " + account_email + "/" + mailbox + ": " + e.status() + " ";
        for (std::size_t i = 0; i < e.lines().size(); ++i) text += (i ? " " : "") + e.lines()[i];
        throw std::runtime_error(text);
    }
}

} // namespace

// The addresses are tried in resolver order, up to max_addresses of them, and the first connect
// that succeeds ends the check. A failure to resolve is reported with the timeout kind, so callers
// treat it as transient and retry.
void quick_tcp_check(const std::string& host, int port, double timeout, int max_addresses) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        throw ImapError(Kind::timeout, "无法解析 IMAP 主机 " + where + " (" + why + ")");
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
    std::vector<std::string> failures;
    int tried = 0;
    for (const addrinfo* ai = list; ai && tried < max_addresses; ai = ai->ai_next, ++tried) {
        std::string why = try_connect(ai, timeout);
        if (why.empty()) return;
        failures.push_back(address_text(ai->ai_addr) + ":" + std::to_string(port) + " " + why);
    }
    // Each failed address appears as "address:port reason", and the entries are joined with
    // semicolons.
    std::string detail;
    for (std::size_t i = 0; i < failures.size(); ++i) detail += (i ? "; " : "") + failures[i];
    if (failures.empty()) detail = "无可用地址";
    throw ImapError(Kind::timeout, "无法连接 IMAP " + where + " (" + detail + ")");
}

// ImapError kinds for refused login, select or search are not matched in the switch. Like any
// other exception that is neither an ImapError nor a system_error, they fall through to the word
// check on their text.
bool is_transient_imap_error(const std::exception& error) {
    if (const auto* imap = dynamic_cast<const ImapError*>(&error)) {
        switch (imap->imap_kind()) {
        case Kind::timeout:
        case Kind::connection:
        case Kind::tls:
        case Kind::abort:
        case Kind::protocol:
            return true;
        default:
            break;
        }
    } else if (dynamic_cast<const std::system_error*>(&error)) {
        return true;
    }
    return contains_transient_words(error_text(error));
}

std::unique_ptr<ImapSession> logged_in_imap(const std::string& host, int port, const std::string& mailbox,
                                            const std::string& user, const std::string& password, bool use_ssl,
                                            double timeout) {
    // The probe wait is a sixth of the session timeout, held between 3 and 5 seconds. For example,
    // 12 s gives 3 (2 raised to 3), 24 s gives 4, and 60 s gives 5.
    quick_tcp_check(host, port, std::clamp(timeout / 6.0, 3.0, 5.0));
    ImapEndpoint endpoint{host, port, use_ssl, static_cast<int>(timeout * 1000.0), ""};
    // The session's destructor says CLOSE and LOGOUT, so every failure below
    // leaves nothing open.
    auto session = std::make_unique<ImapSession>(endpoint);
    session->login(user, password);
    // SELECT goes through command(), so a NO or BAD arrives here as a plain runtime_error carrying
    // the status. That error counts as transient only if its text holds one of the transient
    // words.
    ImapResponse selected = session->command("SELECT " + imap_mailbox_select_arg(mailbox));
    if (selected.status != "OK") throw std::runtime_error("IMAP select failed: " + selected.status);
    return session;
}

// Reads the setting under its config key or its environment name and keeps it within 5 to 180
// seconds.
int imap_timeout_seconds(const Json& config) {
    return static_cast<int>(
        config_int(config, "imap_timeout_seconds", "IMAP_TIMEOUT_SECONDS", DEFAULT_IMAP_TIMEOUT_SECONDS, 5, 180));
}

// Rows with no account fall back to the primary email, and rows with no mailbox fall back to the
// primary mailbox. Accounts are normalised with the same key function the fetch loop uses, so
// stored rows and fresh UIDs compare equal.
KnownUidSet load_known_mail_uids(const Json& config) {
    const std::string primary_email = config.is_object() && config.contains("email") ? json_text(config["email"]) : "";
    const std::string fallback_mailbox = primary_mailbox(config);
    KnownUidSet known;
    Db db = connect_db();
    auto rows = db.query("SELECT account_email, mailbox, uid FROM mail_message WHERE uid IS NOT NULL AND uid != ''");
    while (rows.step()) {
        std::string account = rows.text(0);
        if (account.empty()) account = primary_email;
        std::string mailbox = rows.text(1);
        if (mailbox.empty()) mailbox = fallback_mailbox;
        known.emplace(normalized_email_key(account), mailbox, rows.text(2));
    }
    return known;
}

MailFetchResult fetch_new_mail_bytes(const Json& config, std::string_view since_date, int attempts,
                                     const FetchSleep& sleep) {
    return fetch_new_mail_bytes_with_known(config, since_date, load_known_mail_uids(config), attempts, sleep);
}

MailFetchResult fetch_new_mail_bytes_with_known(const Json& config, std::string_view since_date, KnownUidSet known,
                                                int attempts, const FetchSleep& sleep) {
    // With no sleep function supplied, the pass really blocks the thread between retries.
    const FetchSleep wait = sleep ? sleep : FetchSleep(default_sleep);
    const Json accounts = configured_email_accounts(config);
    const double timeout = imap_timeout_seconds(config);
    // Zero or negative attempts still make one try.
    attempts = std::max(1, attempts);
    MailFetchResult result;
    std::size_t total_mailboxes = 0;
    std::size_t failed_mailboxes = 0;

    for (const Json& account : accounts) {
        const std::string address = normalize_space(json_text(account.value("email", Json())));
        const std::string key = normalized_email_key(address);
        const std::string host = normalize_space(json_text(account.value("imap_host", Json())));
        const int port = account_port(account.value("imap_port", Json()));
        const bool use_ssl = parse_bool_setting(account.value("imap_ssl", Json()), true);
        const std::string password = decode_account_password(account, config);
        const std::vector<std::string> mailboxes = configured_mailboxes_for_account(account, config);
        total_mailboxes += mailboxes.size();
        // An incomplete account never connects, and all of its mailboxes count as failed toward
        // the final throw.
        if (host.empty() || address.empty() || password.empty()) {
            std::string detail = (address.empty() ? std::string("未命名邮箱") : address) + ": IMAP 账号、地址或密码未配置完整";
            result.errors.push_back(detail);
            safe_log("IMAP account skipped " + detail);
            failed_mailboxes += mailboxes.size();
            continue;
        }

        for (const std::string& mailbox : mailboxes) {
            const std::string place = address + "/" + mailbox;
            for (int attempt = 1; attempt <= attempts; ++attempt) {
                std::unique_ptr<ImapSession> session;
                try {
                    session = logged_in_imap(host, port, mailbox, address, password, use_ssl, timeout);
                    const std::vector<std::string> uids = search_since(*session, since_date, address, mailbox);
                    for (const std::string& uid : uids) {
                        KnownUidKey uid_key{key, mailbox, uid};
                        // Already known UIDs are skipped without any network traffic.
                        if (known.count(uid_key)) continue;
                        std::optional<std::string> bytes;
                        try {
                            bytes = session->uid_fetch_rfc822(uid);
                        } catch (const std::exception& e) {
                            if (!is_transient_imap_error(e)) throw;
                            // Skip only this mail; a fresh connection usually
                            // serves the rest of the mailbox.
                            result.skipped_uids.push_back(address + ":" + mailbox + ":" + uid);
                            std::string detail = place + " UID " + uid + ": " + error_text(e);
                            result.errors.push_back(detail);
                            safe_log("IMAP fetch skipped " + detail);
                            // The old session is destroyed before reconnecting, so its CLOSE and
                            // LOGOUT run first. After a successful reconnect, the loop goes on
                            // with the next UID on the new session.
                            session.reset();
                            try {
                                session = logged_in_imap(host, port, mailbox, address, password, use_ssl, timeout);
                            } catch (const std::exception& again) {
                                std::string text =
                                    "IMAP reconnect after " + place + " UID " + uid + " failed: " + error_text(again);
                                result.errors.push_back(text);
                                safe_log(text);
                                // This leaves only the UID loop. The code after it then ends the
                                // mailbox without counting it as failed or retrying it.
                                break;
                            }
                            continue;
                        }
                        // A missing or empty body is not added to the known set.
                        if (!bytes || bytes->empty()) continue;
                        result.messages.push_back({address, mailbox, uid, std::move(*bytes)});
                        // A retry of this mailbox must not download it again.
                        known.insert(std::move(uid_key));
                    }
                    // A finished mailbox ends the attempt loop, and the reset logs out before the
                    // next mailbox opens.
                    session.reset();
                    break;
                } catch (const std::exception& e) {
                    session.reset();
                    // A non-transient error, or the last attempt, records the mailbox as failed
                    // and stops retrying it.
                    if (!is_transient_imap_error(e) || attempt >= attempts) {
                        std::string detail = place + ": " + error_text(e);
                        result.errors.push_back(detail);
                        safe_log("IMAP folder sync failed " + detail);
                        ++failed_mailboxes;
                        break;
                    }
                    // The log counts retries out of attempts minus one. With three attempts, it
                    // shows 1/2 and then 2/2.
                    safe_log("IMAP fetch retry " + place + " " + std::to_string(attempt) + "/" +
                             std::to_string(attempts - 1) + ": " + error_text(e));
                    // The pause is 2 s after attempt 1, 4 s after attempt 2, and 6 s from then on.
                    wait(std::min(2.0 * attempt, 6.0));
                }
            }
        }
    }

    // Taking the maximum with 1 stops a pass with no mailboxes at all from throwing, since 0
    // failures are fewer than 1. Two mailboxes that both fail, with nothing fetched or skipped, do
    // throw.
    if (failed_mailboxes >= std::max<std::size_t>(1, total_mailboxes) && !result.errors.empty() &&
        result.messages.empty() && result.skipped_uids.empty()) {
        std::string text;
        // Only the first three errors are joined into the thrown text.
        for (std::size_t i = 0; i < result.errors.size() && i < 3; ++i) text += (i ? "; " : "") + result.errors[i];
        throw std::runtime_error(text);
    }
    return result;
}

} // namespace velmaro
