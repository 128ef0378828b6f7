// Links from a stored mail to the user's webmail. The program cannot open a
// mail inside someone's web client, so it builds searches (links plus query
// texts) that find the mail in the client of the account's mail provider.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace velmaro {

// Deployment values: the operating company's own mail domain and its Alimail
// web client.
inline constexpr std::string_view COMPANY_MAIL_DOMAIN = "velmaro.com";
inline constexpr std::string_view ALIMAIL_HOME_URL = "http://mail.velmaro.com/alimail/";
inline constexpr std::string_view ALIMAIL_ENTRY_PREFIX = "http://mail.velmaro.com/alimail/entries/v5.1/mail/inbox/all/";

// Home pages of the web clients that accept no search in the link.
inline constexpr std::string_view GMAIL_WEB_URL = "https://mail.google.com/mail/u/0/";
inline constexpr std::string_view OUTLOOK_WEB_URL = "https://outlook.live.com/mail/";
inline constexpr std::string_view NETEASE_163_HOME_URL = "https://mail.163.com/";
inline constexpr std::string_view QQ_MAIL_HOME_URL = "https://mail.qq.com/";

// The address part of an RFC 5322 address ("Name <a@b>", "a@b (Name)");
// "" for empty input, the trimmed input when no address can be found.
std::string extract_email_address(std::string_view value);

// "gmail", "outlook", "163", "qq", "alimail" or "generic", from the domain
// after the last "@" (lower-cased).
std::string webmail_provider(std::string_view email_addr);

// {provider, items}; each item {level, label, query, url}. The first item is
// the provider's most precise search; subject, sender + subject and a loose
// search of subject, sender and date follow when they add something.
Json build_webmail_searches(std::string_view message_id, std::string_view subject, std::string_view from_addr,
                            std::string_view email_date_utc, std::string_view direct_url = "",
                            std::string_view account_email = "");

// Direct Alimail link for a stored webmail id, "" for a blank id.
std::string alimail_entry_url(std::string_view webmail_id);

// Subject, sender address and date of a mail row, the non-empty ones joined
// by blanks: what a user types into any webmail search box.
std::string mail_search_hint(const Json& row);

// The open payload of a mail row given the loaded configuration (whose
// `email` stands in for a row without account) and the mail's preview URL.
// Taking both as arguments keeps this free of the archive and the file system.
Json mail_open_payload(const Json& row, const Json& config, std::string_view preview_url);

} // namespace velmaro
