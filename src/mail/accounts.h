// Mail accounts and their mailboxes: the primary account of the top-level
// configuration keys plus the further accounts of `email_accounts`, resolved
// into one ordered, de-duplicated list with every inherited value filled in.
// Nothing here touches the network or the database.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

// The inbox and the junk-mail folder: brokers' circulars are often filed as
// junk, so both are read unless the operator names other folders.
inline const std::vector<std::string> DEFAULT_MAILBOXES = {"INBOX", "垃圾邮件"};

// Mailbox names from an array (each element's text) or from one text split at
// runs of line breaks, ",", ";", "；" and "，". Each name is trimmed, stripped
// of surrounding double then single quotes and whitespace-normalised; empty
// names and exact repeats are dropped, first occurrences keep their order.
std::vector<std::string> parse_mailbox_list(const Json& value);

// The primary account's mailboxes, never empty. QUAYLON_IMAP_MAILBOXES (else
// IMAP_MAILBOXES) overrides `mailboxes`; the older `mailbox` key is read when
// `mailboxes` is empty, and a lone "INBOX" there means both default folders.
std::vector<std::string> configured_mailboxes(const Json& config);
std::string primary_mailbox(const Json& config);

// The address whitespace-normalised and fully case-folded: addresses differ
// in letter case between the settings page, the mail headers and the store.
std::string normalized_email_key(std::string_view value);

// One account's own mailboxes; else the primary's configured ones (for the
// primary account); else the top-level `mailboxes` key; else the defaults.
std::vector<std::string> configured_mailboxes_for_account(const Json& account, const Json& fallback_config);

// The account's password from its Base64 `password_b64`; the primary account
// falls back to the top-level one when a non-null configuration is given.
// Invalid Base64 or UTF-8 is a ValueError: a broken secret must stop the
// caller rather than silently skip the account.
std::string decode_account_password(const Json& account);
std::string decode_account_password(const Json& account, const Json& fallback_config);

// Account records, primary first: {email, imap_host, imap_port, imap_ssl,
// mailboxes, password_b64, _primary[, smtp_host, smtp_port, smtp_security]}.
// Two sources with the same account key and case-folded host are one account,
// and the first wins.
Json configured_email_accounts(const Json& config);

// The record whose account key matches, else the first record (the primary
// account), else null.
Json email_account_for_message(const Json& config, std::string_view account_email);

// The further accounts as the settings page shows them (no passwords, no SMTP)
// and one {configured, masked} secret flag per account, in the same order.
std::pair<Json, Json> safe_email_account_payloads(const Json& config);

// The `email_accounts` array to store after the settings page submitted
// `source`. Stored passwords survive unless a new one is submitted; the
// primary address is dropped because the top-level keys configure it.
Json normalize_email_accounts_from_settings(const Json& source, const Json& previous_config,
                                            const Json& current_config);

// Standard Base64 with padding, the form of stored mail passwords.
std::string mail_b64encode(std::string_view bytes);
// Strict standard Base64 decoding (whitespace ignored); ValueError otherwise.
std::string mail_b64decode(std::string_view text);

} // namespace velmaro
