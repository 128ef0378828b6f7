// Replies to stored mails over SMTP: which server an account sends through
// (configured, or derived from its IMAP host), the composed plain-text reply
// threaded to the answered mail, and the exchange with the server. Nothing
// about a reply is stored, whether it was sent or not.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaro {

// Deployment values: the SMTP servers of the mail providers recognised from
// an account's IMAP host (the company's own domain, COMPANY_MAIL_DOMAIN, is
// hosted by Alibaba Cloud's enterprise mail).
inline constexpr std::string_view MICROSOFT_365_SMTP_HOST = "smtp.office365.com";
inline constexpr std::string_view GMAIL_SMTP_HOST = "smtp.gmail.com";
inline constexpr std::string_view ALIYUN_ENTERPRISE_SMTP_HOST = "smtp.qiye.aliyun.com";

// The server a reply goes through. `security` is "starttls" (plain SMTP
// upgraded before login) or anything else, normally "ssl", for implicit TLS.
struct SmtpTarget {
    std::string host;
    std::int64_t port = 465;
    std::string security;
};

// The account's SMTP server. Configured settings win: the account's own, and
// for the primary account (a null account counts as primary) the top-level
// ones as fallback. Without a configured host one is derived from the IMAP
// host and always used with implicit TLS on 465, except Microsoft 365, which
// only offers STARTTLS on 587. No host at all: std::runtime_error
// "SMTP host 未配置，无法系统内回复。".
SmtpTarget infer_smtp_config(const Json& config);
SmtpTarget infer_smtp_config(const Json& config, const Json& account);

// The subject of a reply: the given subject trimmed; when that is empty the
// answered subject as it is if it already starts with "re:" in any letter
// case, else "Re: " followed by it.
std::string reply_subject(std::string_view given, std::string_view answered);

struct ReplyMessage {
    std::string from;
    std::string to;
    std::string subject;
    // The answered mail's identity, written verbatim into In-Reply-To and
    // References even when it is not a bracketed Message-ID.
    std::string in_reply_to;
    std::string body;
};

// The reply as RFC 5322 bytes with CRLF line ends: Date now, a new
// Message-ID, a non-ASCII subject as encoded words, and the body as one
// text/plain UTF-8 part in a 7-bit-safe transfer encoding. A header value
// with a line break (or NUL) is refused with ValueError rather than sent,
// since the stored values come from mails anyone can write.
std::string compose_reply_message(const ReplyMessage& reply);

// Sends a plain-text reply to the sender of the stored mail `message_id` from
// the account that received it. Returns {ok, message_id, to, smtp_host,
// smtp_port}. ValueError: "missing message_id", "reply body is empty" (both
// before anything is read or connected), "mail not found", a header value
// with a line break. std::runtime_error: no SMTP host, "邮箱账号、密码或收件人
// 缺失，无法系统内回复。", a refused login, sender or recipient (the text
// carries the SMTP reply code). NetworkError: no connection, TLS failure
// (also a server without STARTTLS where it is required), time-out.
Json smtp_reply_mail(std::string_view message_id, std::string_view body, std::string_view subject = "");

} // namespace velmaro
