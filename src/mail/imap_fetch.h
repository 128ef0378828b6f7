// One fetch pass over every configured mail account and mailbox: search the
// mails received since a date, skip the UIDs already stored, download the
// rest. Broken connections are retried with short waits; refusals by the
// server (wrong password, missing mailbox) are recorded at once and the pass
// goes on, so that one bad mailbox never hides the mail of the others.
#pragma once

#include "core/json.h"
#include "mail/imap_client.h"

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmaro {

// One downloaded mail.
struct FetchedMail {
    std::string account_email;  // as configured (whitespace-normalised)
    std::string mailbox;        // as configured, not encoded
    std::string uid;            // as the server reported it
    std::string raw_bytes;      // the complete RFC 822 message
};

// The outcome of one fetch pass. Partial failures travel in `errors`.
struct MailFetchResult {
    std::vector<FetchedMail> messages;       // in the order fetched
    std::vector<std::string> skipped_uids;   // "{account_email}:{mailbox}:{uid}"
    std::vector<std::string> errors;         // error texts, in order of occurrence
};

// (normalised account address, mailbox, uid) of the mails already stored.
using KnownUidKey = std::tuple<std::string, std::string, std::string>;
using KnownUidSet = std::set<KnownUidKey>;

// How the pass waits between attempts; tests pass a recorder instead.
using FetchSleep = std::function<void(double seconds)>;

inline constexpr int DEFAULT_IMAP_TIMEOUT_SECONDS = 30;

// Returns when a TCP connection to host:port can be made within `timeout`
// seconds on one of the first `max_addresses` resolved addresses; otherwise
// throws an ImapError of kind timeout. Lets an unreachable server fail within
// seconds instead of the full IMAP timeout.
void quick_tcp_check(const std::string& host, int port, double timeout = 2.0, int max_addresses = 3);

// True for errors worth a retry: broken or timed-out connections, socket,
// resolution and TLS trouble, unreadable answers. A refused LOGIN, a failed
// SELECT or a failed SEARCH is not transient.
bool is_transient_imap_error(const std::exception& error);

// A session logged in with `mailbox` selected (read-write), after a quick
// reachability test. One attempt; on failure nothing stays open. A SELECT
// answered with anything but OK throws std::runtime_error
// "IMAP select failed: {status}".
std::unique_ptr<ImapSession> logged_in_imap(const std::string& host, int port, const std::string& mailbox,
                                            const std::string& user, const std::string& password,
                                            bool use_ssl = true, double timeout = 8.0);

// `imap_timeout_seconds` (env IMAP_TIMEOUT_SECONDS), default 30, 5..180.
int imap_timeout_seconds(const Json& config);

// The known set from every stored mail with a non-empty uid; an empty account
// or mailbox column stands for the primary account or mailbox of `config`.
KnownUidSet load_known_mail_uids(const Json& config);

// One pass over all accounts and mailboxes. `since_date` is an IMAP date such
// as "07-Dec-2026". Throws std::runtime_error (first three errors joined by
// "; ") when every mailbox failed and nothing at all was obtained.
MailFetchResult fetch_new_mail_bytes(const Json& config, std::string_view since_date, int attempts = 3,
                                     const FetchSleep& sleep = {});

// The same pass with a known set given by the caller (no database read).
MailFetchResult fetch_new_mail_bytes_with_known(const Json& config, std::string_view since_date,
                                                KnownUidSet known, int attempts = 3,
                                                const FetchSleep& sleep = {});

} // namespace velmaro
