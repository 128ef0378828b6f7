/*
 * Sends a plain-text reply to a stored mail. It reads the mail's row, picks the sending account
 * and its password, composes the message with GMime, and uploads it to an SMTP server through
 * libcurl. smtp_reply_mail checks its own input before touching the configuration or the database.
 * It composes before it connects, so a header with a line break never reaches the network.
 * infer_smtp_config chooses the server, and send_smtp_message performs one SMTP transaction from
 * an in-memory buffer. Nothing here writes to the database.
 */
#include "mail/smtp_reply.h"

#include "mail/gmime_support.h"

#include "core/config.h"
#include "core/curl_support.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/text.h"
#include "mail/accounts.h"
#include "mail/archive.h"
#include "mail/webmail.h"

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmaro {

namespace {

constexpr const char* NO_SMTP_HOST = "SMTP host 未配置，无法系统内回复。";
constexpr const char* MISSING_ACCOUNT = "邮箱账号、密码或收件人缺失，无法系统内回复。";
// Limits both the connection setup and the whole exchange; a slower server ends in a curl
// time-out, which throw_send_error reports.
constexpr long SMTP_TIMEOUT_SECONDS = 30;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// --- composing ---------------------------------------------------------------

void require_single_line(std::string_view header, std::string_view value) {
    // CR or LF would let the value start another header or the body. NUL is refused because the
    // value reaches GMime as a C string and would be cut there.
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw ValueError("line break in reply header " + std::string(header));
    if (value.find('\0') != std::string_view::npos)
        throw ValueError("NUL character in reply header " + std::string(header));
}

// Drops every CR and turns each LF into CRLF, so "a\r\nb" and "a\nb" both give "a\r\nb"; "a\rb"
// becomes "ab".
std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// --- sending -------------------------------------------------------------------

struct CurlUrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A refused option stops the send with curl's message, rather than letting the transfer run half
// configured.
template <class T> void set_option(CURL* handle, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) throw std::runtime_error(std::string("curl option failed: ") + curl_easy_strerror(code));
}

std::string endpoint_text(const SmtpTarget& target) { return target.host + ":" + std::to_string(target.port); }

// The URL is assembled by curl's URL API rather than by concatenation, so
// that a configured host cannot smuggle in a user, path or other scheme.
std::string smtp_url(const SmtpTarget& target) {
    CurlUrl url(curl_url());
    if (!url) throw std::bad_alloc();
    std::string host = target.host;
    // Brackets an IPv6 literal, so "::1" becomes "[::1]"; a host that already starts with "[" is
    // left alone.
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    const std::string port = std::to_string(target.port);
    // Only "starttls" gives plain smtp; "ssl", an empty value or anything else gives implicit-TLS
    // smtps.
    CURLUcode code = curl_url_set(url.get(), CURLUPART_SCHEME, target.security == "starttls" ? "smtp" : "smtps", 0);
    if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
    if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0);
    char* text = nullptr;
    if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
    // The first failing step ends the chain, and the error names the configured host:port.
    if (code != CURLUE_OK)
        throw std::runtime_error("invalid SMTP server " + endpoint_text(target) + ": " + curl_url_strerror(code));
    // The text was allocated by curl, so it is copied and then released with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
}

// Cursor over the composed message for read_upload; `data` must stay alive until curl_easy_perform
// returns.
struct Upload {
    std::string_view data;
    std::size_t offset = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    // Copies no more than curl's buffer holds. A return of 0 at the end tells curl the upload is
    // complete. Example: 40000 bytes with a 16384-byte buffer are read as 16384, 16384, 7232, then
    // 0.
    const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::memcpy(buffer, upload->data.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// A server that answered with a refusal (login, sender, recipient, message)
// is a runtime error carrying its reply code; failing to reach the server or
// to secure the connection is a NetworkError with the transport's reason.
[[noreturn]] void throw_send_error(CURLcode code, const char* error_buffer, long reply_code,
                                   const SmtpTarget& target) {
    // curl's specific error-buffer text is preferred over the generic text for the code.
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    const std::string where = endpoint_text(target);
    // Example: a rejected recipient with reply 550, whose text lacks "550", becomes "... refused
    // the reply: <text> (SMTP 550)".
    if (code == CURLE_LOGIN_DENIED || reply_code >= 400) {
        const std::string reply = std::to_string(reply_code);
        if (reply_code > 0 && detail.find(reply) == std::string::npos) detail += " (SMTP " + reply + ")";
        throw std::runtime_error("SMTP server " + where + " refused the reply: " + detail);
    }
    const NetworkError::Reason reason = curl_failure_reason(code);
    // Callers classify time-outs by these words, whatever curl's wording.
    if (reason == NetworkError::Reason::timeout && detail.find("timed out") == std::string::npos)
        detail = "timed out: " + detail;
    throw NetworkError(reason, detail, "SMTP connection to " + where + " failed: " + detail);
}

void send_smtp_message(const SmtpTarget& target, const std::string& sender, const std::string& password,
                       const std::string& recipient, std::string_view message) {
    ensure_curl_initialised();
    const std::string url = smtp_url(target);
    const std::string mail_from = "<" + sender + ">";
    // Declared before the handle so that they outlive its cleanup, which may
    // still touch the error buffer.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Upload upload{message};
    // One recipient: the sender of the answered mail.
    CurlList recipients(curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
    if (!recipients) throw std::bad_alloc();
    CurlHandle handle(curl_easy_init());
    if (!handle) throw std::runtime_error("curl_easy_init failed");
    CURL* h = handle.get();

    // Request threads must not receive SIGALRM from the resolver's time-out.
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    // Filled by curl on failure and read by throw_send_error.
    set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
    set_option(h, CURLOPT_URL, url.c_str());
    // Even if the URL were altered, curl would speak no other protocol.
    set_option(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // With CURLUSESSL_ALL, a server that does not offer STARTTLS fails the send instead of
    // continuing in plain text.
    if (target.security == "starttls") set_option(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Certificate and host-name checks stay on for both TLS modes.
    set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl uses its built-in CA store unless told otherwise and ignores the
    // variables OpenSSL reads itself; honouring them keeps one way (used by
    // tests) to trust another certificate, for IMAP and SMTP alike.
    if (const std::string ca_file = env_text("SSL_CERT_FILE"); !ca_file.empty())
        set_option(h, CURLOPT_CAINFO, ca_file.c_str());
    if (const std::string ca_dir = env_text("SSL_CERT_DIR"); !ca_dir.empty())
        set_option(h, CURLOPT_CAPATH, ca_dir.c_str());
    set_option(h, CURLOPT_CONNECTTIMEOUT, SMTP_TIMEOUT_SECONDS);
    set_option(h, CURLOPT_TIMEOUT, SMTP_TIMEOUT_SECONDS);
    // The sender address doubles as the login name.
    set_option(h, CURLOPT_USERNAME, sender.c_str());
    set_option(h, CURLOPT_PASSWORD, password.c_str());
    set_option(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    set_option(h, CURLOPT_MAIL_RCPT, recipients.get());
    set_option(h, CURLOPT_UPLOAD, 1L);
    // The exact size is declared, so curl knows where the upload ends.
    set_option(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    set_option(h, CURLOPT_READFUNCTION, read_upload);
    set_option(h, CURLOPT_READDATA, &upload);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        long reply_code = 0;
        // The last SMTP reply code; it stays 0 when the server never answered, which
        // throw_send_error treats as a transport failure.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply_code);
        throw_send_error(code, error_buffer, reply_code, target);
    }
}

// The null Json when no row has this identity.
Json load_mail_row(std::string_view message_id) {
    Db db = connect_db();
    Stmt stmt = db.query("SELECT message_id, account_email, from_addr, subject FROM mail_message WHERE message_id = ?",
                         message_id);
    return stmt.step() ? stmt.row() : Json();
}

} // namespace

// A null account is treated as the primary one, so the top-level settings apply.
SmtpTarget infer_smtp_config(const Json& config) { return infer_smtp_config(config, Json()); }

// Each SMTP setting comes from the account; when the account's value is not true-ish and the
// account is primary, the top-level value is used instead. A secondary account never inherits
// top-level SMTP settings.
SmtpTarget infer_smtp_config(const Json& config, const Json& account) {
    const bool primary = account.is_null() || is_true_value(setting_member(account, "_primary"));
    auto setting = [&](const char* key) {
        Json value = setting_member(account, key);
        if (!is_true_value(value) && primary) value = setting_member(config, key);
        return value;
    };

    SmtpTarget target;
    target.host = trim(value_text(setting("smtp_host")));
    const Json port = setting("smtp_port");
    target.security = unicode_lower(trim(value_text(setting("smtp_security"))));
    if (!target.host.empty()) {
        // Example: a configured host with no port and no security gets 465 and "ssl"; with port
        // 587 and no security it gets "starttls". A port that is not an integer gives 465.
        if (!is_true_value(port)) target.port = target.security == "starttls" ? 587 : 465;
        else target.port = json_to_int(port).value_or(465);
        if (target.security.empty()) target.security = target.port == 587 ? "starttls" : "ssl";
        return target;
    }

    // Unlike the SMTP settings, the top-level imap_host fills in for any account, primary or not.
    Json imap_value = setting_member(account, "imap_host");
    if (!is_true_value(imap_value)) imap_value = setting_member(config, "imap_host");
    const std::string imap_host = trim(value_text(imap_value));
    const std::string lower = unicode_lower(imap_host);
    std::string host;
    // Example: "imap.example.org" gives "smtp.example.org". The prefix is matched
    // case-sensitively, while the provider checks below use the lower-cased host.
    if (imap_host.starts_with("imap.")) {
        host = "smtp." + imap_host.substr(5);
    } else if (contains(lower, "outlook") || contains(lower, "office365")) {
        // Microsoft 365 accepts authenticated submission only on 587.
        return SmtpTarget{std::string(MICROSOFT_365_SMTP_HOST), 587, "starttls"};
    } else if (contains(lower, "gmail")) {
        host = GMAIL_SMTP_HOST;
    } else if (contains(lower, "aliyun") || contains(lower, unicode_lower(COMPANY_MAIL_DOMAIN))) {
        host = ALIYUN_ENTERPRISE_SMTP_HOST;
    } else if (!imap_host.empty()) {
        host = imap_host;
        // The first lower-case "imap" is replaced; a host without it is used unchanged, as the
        // SMTP host.
        if (std::size_t at = host.find("imap"); at != std::string::npos) host.replace(at, 4, "smtp");
    }
    // Reached only when neither the account nor the top level names an IMAP host.
    if (host.empty()) throw std::runtime_error(NO_SMTP_HOST);
    // A derived host is a guess at the provider's usual submission service;
    // port and security configured for another host do not apply to it.
    return SmtpTarget{host, 465, "ssl"};
}

// Examples: a blank given subject with the answered subject "RE: hi" keeps "RE: hi", and "Quote"
// becomes "Re: Quote". substr copes with answered subjects shorter than three bytes.
std::string reply_subject(std::string_view given, std::string_view answered) {
    std::string subject = trim(given);
    if (!subject.empty()) return subject;
    if (ascii_lower(answered.substr(0, 3)) == "re:") return std::string(answered);
    return "Re: " + std::string(answered);
}

std::string compose_reply_message(const ReplyMessage& reply) {
    // Every header value is checked before any GMime object is built.
    require_single_line("From", reply.from);
    require_single_line("To", reply.to);
    require_single_line("Subject", reply.subject);
    require_single_line("In-Reply-To", reply.in_reply_to);

    ensure_gmime();
    GObjectRef<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeObject* object = GMIME_OBJECT(message.get());
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, reply.from.c_str());
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, nullptr, reply.to.c_str());
    g_mime_message_set_subject(message.get(), to_valid_utf8(reply.subject).c_str(), "utf-8");

    // The Date header is left out if the current time cannot be obtained.
    GDateTime* now = g_date_time_new_now_utc();
    if (now) {
        g_mime_message_set_date(message.get(), now);
        g_date_time_unref(now);
    }
    const std::size_t at = reply.from.rfind('@');
    const std::string domain = at == std::string::npos ? "localhost" : reply.from.substr(at + 1);
    char* new_id = g_mime_utils_generate_message_id(domain.c_str());
    g_mime_message_set_message_id(message.get(), new_id);
    g_free(new_id);

    // GMime rewrites these two headers as lists of bracketed ids and drops
    // anything else, such as the identity made up for a mail without a
    // Message-ID; the raw value keeps the identity exactly as stored.
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    // Built with the leading space and the line end that a raw header value carries.
    const std::string raw_identity = " " + reply.in_reply_to + "\n";
    for (const char* name : {"In-Reply-To", "References"}) {
        // The header is set first so that it exists, and then its raw value is replaced.
        g_mime_object_set_header(object, name, reply.in_reply_to.c_str(), nullptr);
        GMimeHeader* header = g_mime_header_list_get_header(headers, name);
        if (header) g_mime_header_set_raw_value(header, raw_identity.c_str());
    }

    GObjectRef<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    // Canonical CRLF text before encoding, so that a base64 body decodes to
    // proper line ends too.
    g_mime_text_part_set_text(part.get(), to_crlf(to_valid_utf8(reply.body)).c_str());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    // Lets GMime pick a transfer encoding whose output is 7-bit clean, so non-ASCII text survives
    // servers without 8-bit support.
    g_mime_object_encode(GMIME_OBJECT(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    // DOS newlines give CRLF throughout, as SMTP requires.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    char* text = g_mime_object_to_string(object, options);
    g_mime_format_options_free(options);
    if (!text) throw std::runtime_error("composing the reply failed");
    std::string out(text);
    g_free(text);
    // The data must end in a line break before curl appends the end-of-data marker.
    if (!out.ends_with("\r\n")) out += "\r\n";
    return out;
}

Json smtp_reply_mail(std::string_view message_id, std::string_view body, std::string_view subject) {
    if (message_id.empty()) throw ValueError("missing message_id");
    // The text that normalize_space returns is what gets sent, and it must not be empty.
    const std::string text = normalize_space(body);
    if (text.empty()) throw ValueError("reply body is empty");
    // The caller's own input is refused before anything is looked up.
    require_single_line("Subject", subject);

    const Json config = load_config();
    const Json row = load_mail_row(message_id);
    if (row.is_null()) throw ValueError("mail not found");

    const Json account = email_account_for_message(config, row_value(row, "account_email"));
    std::string sender = trim(value_text(setting_member(account, "email")));
    // Without an account address, the top-level email is the sender.
    if (sender.empty()) sender = trim(value_text(setting_member(config, "email")));
    // Without any account the top-level password is the primary account's.
    const Json password_source = account.is_null() ? Json{{"_primary", true}} : account;
    const std::string password = decode_account_password(password_source, config);
    // The reply goes to the address in the answered mail's From.
    const std::string recipient = extract_email_address(row_value(row, "from_addr"));
    if (sender.empty() || password.empty() || recipient.empty()) throw std::runtime_error(MISSING_ACCOUNT);

    // The stored identity, which may be a constructed "imap:account:mailbox:uid" value rather than
    // a Message-ID, becomes In-Reply-To and References.
    const std::string identity = row_value(row, "message_id");
    const std::string message = compose_reply_message(
        {sender, recipient, reply_subject(subject, row_value(row, "subject")), identity, text});

    // The server is chosen only after composing has succeeded; a missing host still fails before
    // any connection is made.
    const SmtpTarget target = infer_smtp_config(config, account);
    send_smtp_message(target, sender, password, recipient, message);

    // Reports where the reply went; the composed message itself is not returned.
    Json result = Json::object();
    result["ok"] = true;
    result["message_id"] = std::string(message_id);
    result["to"] = recipient;
    result["smtp_host"] = target.host;
    result["smtp_port"] = target.port;
    return result;
}

} // namespace velmaro
