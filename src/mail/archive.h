// The mail archive: raw RFC 822 bytes of every stored mail in one file per
// mail under data/mail_archive/, named by a preview token derived from the
// mail's identity, and the table mail_index that maps tokens back to mails.
// A missing file is re-downloaded over IMAP, or rebuilt from the stored row
// when the server no longer has the mail, so a preview never dead-ends.
#pragma once

#include "core/json.h"
#include "mail/imap_client.h"
#include "mail/mail_decode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro {

class Db;

// First 32 characters of the lower-case hex SHA-256 of the trimmed identity.
// An empty identity gets "generated:" + nanoseconds, a token nobody can find
// again (such a mail has nothing stable to derive a token from).
std::string preview_token_for_message_id(std::string_view message_id);

// data/mail_archive/{token}.eml, the name made only of the token's hex
// characters (at most 32): the token may come from a URL, and nothing else of
// it must reach the file system.
std::filesystem::path mail_archive_path_for_token(std::string_view token);

// Text of a column of a database row (or a member of a JSON object); absent
// or null gives `fallback`, other non-text values their JSON text.
std::string row_value(const Json& row, std::string_view key, std::string_view fallback = "");

// Base URL of the program as a browser sees it: mail_preview_base_url (its
// environment variable first) without trailing "/", else built from the
// VELMARO_PUBLIC_HOST/HOST, VELMARO_PUBLIC_PORT/PORT and VELMARO_SCHEME
// variables, the port left out where it is the scheme's default. Without a
// config (or with null) the configuration is loaded afresh.
std::string request_base_url();
std::string request_base_url(const Json& config);

// request_base_url + "/mail/preview/" + token.
std::string mail_preview_url(std::string_view message_id);
std::string mail_preview_url(std::string_view message_id, const Json& config);

struct ArchivedMail {
    std::string preview_token;
    std::string archive_path;
};

// Writes the bytes (when non-empty) to the token's file, replacing an earlier
// one, and upserts the index row. On an existing row an empty account and an
// absent uid keep the stored values, since a caller that knows less than an
// earlier one must not erase what was learned. Does not commit.
ArchivedMail archive_mail_bytes(Db& db, std::string_view message_id, std::string_view raw_bytes,
                                const std::optional<std::string>& uid = std::nullopt,
                                const std::optional<std::string>& mailbox = std::nullopt,
                                const std::optional<std::string>& account_email = std::nullopt,
                                const std::optional<std::string>& webmail_url = std::nullopt);

// Refreshes the index row of a stored mail (a mail_message row) with its
// webmail searches. A stored account, web link, archive path and archive time
// survive empty new values. Does not commit.
void update_mail_index_search(Db& db, const Json& row);

// The mail_message row of a preview token, or null. Only the token's hex
// characters (at most 32) are used; the index is asked first, then every
// stored mail is hashed, which finds mails that have no index row yet.
Json get_mail_row_by_preview_token(std::string_view token);

struct RefetchedMail {
    std::optional<std::string> bytes;
    std::optional<std::string> uid;
};

// Re-downloads a stored mail: by UID in its source mailbox, then by a
// Message-ID search in every candidate mailbox of every configured account
// (the source account first). Failures are logged per mailbox and skipped.
// Nothing found: both members empty.
RefetchedMail fetch_mail_bytes_for_row(const Json& row);

// Path of the row's archive file, making sure it exists: re-downloaded when
// possible, else rebuilt from the row (headers, plain-text body, CRLF line
// ends). Commits its own index update.
std::filesystem::path ensure_mail_archive_for_row(const Json& row);

struct LoadedMail {
    MimeMessagePtr message;
    std::filesystem::path archive_path;
};
// The stored mail of a preview token (its row into `row`) with its archived
// message parsed, creating the archive file when it is missing. NotFoundError
// "mail preview not found" when the token names no mail.
LoadedMail load_archived_message(std::string_view token, Json& row);

// The message rebuilt from a stored row when the server copy is gone: CRLF
// line ends, one UTF-8 text/plain part. A non-ISO email_date_utc throws.
std::string rebuild_message_from_row(const Json& row);

// The RFC822 literal of a FETCH answer: the first untagged item that carries
// a non-empty literal; nullopt when there is none.
std::optional<std::string> rfc822_from_fetch_response(const ImapResponse& response);

// The text as an IMAP quoted string, backslash and double quote escaped.
std::string imap_search_quote(std::string_view text);

// The open payload of a mail row with the freshly loaded configuration and
// the row's preview URL.
Json mail_open_payload(const Json& row);

} // namespace velmaro
