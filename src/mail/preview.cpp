// The preview page of an archived mail, its body sanitiser and the
// attachment walk shared by the page and the download.
#include "mail/preview.h"

#include "mail/gmime_support.h"

#include "core/errors.h"
#include "core/form.h"
#include "core/regex.h"
#include "core/text.h"
#include "mail/archive.h"
#include "mail/mail_decode.h"
#include "mail/webmail.h"

#include <gio/gio.h>
#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velmaro {

using namespace mail_detail;

namespace {

// Removes every script and style element with its content. A hand-driven
// scan rather than one lazy pattern: an opening tag without a closing tag
// would make such a pattern rescan the rest of the text once per opening tag.
std::string remove_script_and_style(const std::string& html) {
    // OPEN finds where either element starts, and the close patterns find the matching end tag.
    // The \b keeps names such as "<scripts" from matching, and the close patterns accept
    // attributes up to the ">".
    static const Regex OPEN(R"(<(script|style)\b)", Regex::caseless);
    static const Regex CLOSE_SCRIPT(R"(</script\b[^>]*>)", Regex::caseless);
    static const Regex CLOSE_STYLE(R"(</style\b[^>]*>)", Regex::caseless);
    // Two cursors drive the scan: copied is how far html has been moved into out, and from is
    // where the next search for an opening tag begins. Text between copied and a removed element's
    // start is appended only once that element's end is known.
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    // Once one opener of a kind found no closing tag after it, a later opener of that kind cannot
    // find one either, so these flags skip the close search from then on.
    bool script_unclosed = false;
    bool style_unclosed = false;
    Regex::Match open;
    while (from < html.size() && OPEN.search(html, from, &open)) {
        const std::size_t start = open.groups[0].first;
        const bool script = ascii_lower(open.view(html, 1)) == "script";
        bool& unclosed = script ? script_unclosed : style_unclosed;
        Regex::Match close;
        // Example: for "a<script>x</script>b" the open match starts at 1 and the close match ends
        // at 18. out gets "a", copied and from jump to 18, and after the loop "b" is appended,
        // giving "ab".
        if (!unclosed && (script ? CLOSE_SCRIPT : CLOSE_STYLE).search(html, open.groups[0].second, &close)) {
            out.append(html, copied, start - copied);
            copied = from = close.groups[0].second;
            continue;
        }
        // No closing tag later: no later opening tag of this kind can close.
        unclosed = true;
        // The unclosed opener stays in the text as it is; the search resumes one byte past it so
        // the same match is not found again.
        from = start + 1;
    }
    // copied stays 0 only when nothing was removed, because a removal always moves it past a
    // closing tag, so the input is returned unchanged.
    if (copied == 0) return html;
    out.append(html, copied, std::string::npos);
    return out;
}

// Drops each attribute whose name begins with "on", with its value. The value may be
// double-quoted, single-quoted or bare up to whitespace or ">". Example: <img src=x onerror="a()">
// becomes <img src=x >.
std::string remove_event_handlers(const std::string& html) {
    // The name must start an attribute: after whitespace, after "/" (as in
    // <img/onerror=...>) or right after a quoted value, all of which
    // browsers accept.
    static const Regex HANDLER(R"((?<=[\s/"'])on[^\s/>="']*\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]*))", Regex::caseless);
    return HANDLER.replace_all(html, "");
}

std::string remove_javascript_scheme(const std::string& html) {
    // Only the contiguous text "javascript:" in any letter case is removed, wherever it appears,
    // including visible text.
    static const Regex SCHEME("javascript:", Regex::caseless);
    return SCHEME.replace_all(html, "");
}

// ---------------------------------------------------------------------------
// Attachments

std::string raw_filename(GMimeObject* object) {
    // g_mime_part_get_filename applies only to leaf parts. The disposition and type parameters
    // also cover message parts. The name is returned still encoded, and "" means no name.
    const char* name = GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
    if (!name) name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (!name) name = g_mime_object_get_content_type_parameter(object, "name");
    return name ? name : "";
}

bool is_attachment(GMimeObject* object) {
    // A named part counts even when its disposition is inline, so named inline images are listed
    // too.
    return disposition_is_attachment(object) || !raw_filename(object).empty();
}

void collect_attachments(GMimeObject* object, int depth, std::vector<GMimeObject*>& out) {
    // The depth cap bounds recursion on deeply nested multiparts or attached mails.
    if (!object || depth > MAX_PART_DEPTH) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) collect_attachments(g_mime_multipart_get_part(multipart, i), depth + 1, out);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached mail is one download; a mail forwarded inline shows
        // the attachments it carries.
        if (is_attachment(object)) {
            out.push_back(object);
            return;
        }
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) collect_attachments(g_mime_message_get_mime_part(inner), depth + 1, out);
        return;
    }
    if (is_attachment(object)) out.push_back(object);
}

std::vector<GMimeObject*> attachment_parts(GMimeMessage* message) {
    std::vector<GMimeObject*> parts;
    if (!message) return parts;
    GMimeObject* top = g_mime_message_get_mime_part(message);
    // Only a multipart top is walked, so a single-part message yields no attachments even when it
    // carries a filename.
    if (top && GMIME_IS_MULTIPART(top)) collect_attachments(top, 0, parts);
    return parts;
}

std::string attachment_filename(GMimeObject* object, std::size_t index) {
    // The name is decoded like a header. When it is empty the fallback is 1-based: index 0 gives
    // "attachment-1".
    std::string name = decode_mime_header(raw_filename(object));
    return name.empty() ? "attachment-" + std::to_string(index + 1) : name;
}

// A MIME token is printable ASCII without space or the tspecials listed. "vnd.ms-excel" passes;
// "html;charset" and "" fail.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= ' ' || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                                         std::string_view::npos)
            return false;
    return true;
}

// "type/subtype" as the part declares it, lower case; "" when the part has no
// Content-Type header or it names no usable type. The type ends up in a
// response header, so only token characters pass.
std::string declared_content_type(GMimeObject* object) {
    // The header's presence is checked first, so only a type the part actually writes is reported,
    // not one GMime would otherwise supply.
    if (!g_mime_object_get_header(object, "Content-Type")) return {};
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    if (!content_type) return {};
    const char* type = g_mime_content_type_get_media_type(content_type);
    const char* subtype = g_mime_content_type_get_media_subtype(content_type);
    if (!type || !subtype || !is_token(type) || !is_token(subtype)) return {};
    return ascii_lower(type) + "/" + ascii_lower(subtype);
}

// The MIME type that the shared MIME database gives the file name's
// extension; "" when it is not sure.
std::string type_from_extension(std::string_view filename) {
    const std::size_t dot = filename.rfind('.');
    // A name without a dot or ending in a dot has no extension. Example: "report.final.pdf" is
    // probed as "f.pdf".
    if (dot == std::string_view::npos || dot + 1 >= filename.size()) return {};
    // Only the extension decides, not whatever the rest of a name resembles.
    const std::string probe = "f" + to_valid_utf8(filename.substr(dot));
    gboolean uncertain = FALSE;
    // No content bytes are passed, so GIO judges by the name alone, and an uncertain guess is
    // dropped.
    gchar* guessed = g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain);
    std::string result;
    if (guessed && !uncertain) {
        // The GIO content type is converted to a MIME type, and both strings are freed here.
        gchar* mime = g_content_type_get_mime_type(guessed);
        if (mime) result = mime;
        g_free(mime);
    }
    g_free(guessed);
    // The result also goes into a response header, so it must be a token, a slash and a token, or
    // "" is returned.
    const std::size_t slash = result.find('/');
    if (slash == std::string::npos || !is_token(std::string_view(result).substr(0, slash)) ||
        !is_token(std::string_view(result).substr(slash + 1)))
        return {};
    return result;
}

std::string attachment_bytes(GMimeObject* object) {
    // A leaf part gives its decoded content, or "" when part_bytes gives nothing.
    if (GMIME_IS_PART(object)) return part_bytes(GMIME_PART(object)).value_or("");
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!inner) return {};
        // An attached mail is serialised whole, headers and body, as one download.
        char* text = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
        std::string bytes = text ? text : "";
        g_free(text);
        return bytes;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Page

constexpr std::string_view PAGE_STYLE =
    "body{margin:0;background:#f5f8fa;color:#18212b;"
    "font-family:\"Segoe UI\",\"Microsoft YaHei\",Arial,sans-serif}\n"
    "header{padding:18px 28px;color:#fff;background:#20252b}\n"
    "main{max-width:1040px;margin:22px auto;padding:0 18px 34px}\n"
    ".card{border:1px solid #dde5ec;border-radius:8px;background:#fff;"
    "box-shadow:0 14px 30px rgba(24,33,43,.08)}\n"
    ".meta{display:grid;gap:8px;padding:18px 22px;border-bottom:1px solid #edf1f5}\n"
    "h1{margin:0;font-size:24px;line-height:1.35}\n"
    "h2{margin:0 0 10px;font-size:16px}\n"
    ".muted{color:#667383;font-size:13px}\n"
    ".actions{display:flex;flex-wrap:wrap;gap:8px;margin-top:10px}\n"
    ".button{display:inline-flex;align-items:center;min-height:34px;padding:0 13px;border-radius:6px;"
    "font-weight:800;text-decoration:none}\n"
    ".primary{color:#173400;background:#64c800;border:1px solid #58b700}\n"
    ".ghost{color:#334252;background:#fff;border:1px solid #ced8e1}\n"
    "section{padding:18px 22px;border-bottom:1px solid #edf1f5}\n"
    ".mail-body{padding:22px;line-height:1.55;overflow-wrap:anywhere}\n"
    ".mail-body pre{white-space:pre-wrap;font:inherit;margin:0}\n"
    "code{background:#f1f4f6;padding:2px 5px;border-radius:4px}\n"
    "li{margin:6px 0}\n";

std::string first_nonempty_text(std::initializer_list<std::string> candidates) {
    for (const std::string& candidate : candidates)
        if (!candidate.empty()) return candidate;
    return {};
}

// css_class is inserted unescaped, so callers pass only literal class names. href and text are
// escaped. rel keeps the opened page from reaching this one through window.opener or the referrer.
std::string new_tab_link(std::string_view css_class, std::string_view href, std::string_view text) {
    std::string out = "<a";
    if (!css_class.empty()) out += " class=\"" + std::string(css_class) + "\"";
    out += " href=\"" + html_escape(href) + "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    out += html_escape(text);
    out += "</a>";
    return out;
}

} // namespace

std::string html_escape(std::string_view text_in) {
    // Invalid UTF-8 is repaired first so the output is valid UTF-8. Escaping all five characters
    // lets the result sit in element text or in a single- or double-quoted attribute. The reserve
    // allows one eighth extra for entities.
    const std::string text = to_valid_utf8(text_in);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string sanitize_mail_html(std::string_view html_in) {
    // One pass of each removal. What the pieces around a removed one can form
    // again ("<scr<script></script>ipt>") is left to the page's policy, which
    // forbids scripts: repeating until nothing changes would let a mail
    // nested a hundred thousand deep take a pass per level.
    return remove_javascript_scheme(remove_event_handlers(remove_script_and_style(to_valid_utf8(html_in))));
}

// HTML parts win and are sanitised, with the flag true. Otherwise plain text is escaped inside
// <pre>. boundaryless_prologue is consulted only when no plain text part was found.
PreviewBody html_body_from_message(GMimeMessage* message) {
    BodyTexts parts;
    GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
    collect_body_texts(top, parts);
    if (!parts.html.empty()) return {sanitize_mail_html(join_lines(parts.html)), true};
    if (parts.plain.empty() && top)
        if (auto prologue = boundaryless_prologue(top)) parts.plain.push_back(std::move(*prologue));
    return {"<pre>" + html_escape(join_lines(parts.plain)) + "</pre>", false};
}

// Each index is the position in attachment_parts, the same walk archived_attachment_bytes uses, so
// the links built from it reach the right part. The size decodes each attachment fully. No
// extension guess is made here, so an undeclared type shows as application/octet-stream.
Json message_attachments(GMimeMessage* message) {
    Json entries = Json::array();
    const std::vector<GMimeObject*> parts = attachment_parts(message);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string content_type = declared_content_type(parts[i]);
        Json entry = Json::object();
        entry["index"] = i;
        entry["filename"] = attachment_filename(parts[i], i);
        entry["content_type"] = content_type.empty() ? "application/octet-stream" : content_type;
        entry["size"] = attachment_bytes(parts[i]).size();
        entries.push_back(std::move(entry));
    }
    return entries;
}

AttachmentDownload archived_attachment_bytes(std::string_view token, std::int64_t index) {
    Json row;
    LoadedMail loaded = load_archived_message(token, row);
    const std::vector<GMimeObject*> parts = attachment_parts(loaded.message.get());
    // The sign is checked before the unsigned comparison, so -1 cannot wrap into a valid index.
    if (index < 0 || static_cast<std::uint64_t>(index) >= parts.size()) throw NotFoundError("attachment not found");
    GMimeObject* part = parts[static_cast<std::size_t>(index)];
    AttachmentDownload download;
    download.filename = attachment_filename(part, static_cast<std::size_t>(index));
    // The declared type is tried first, then the type guessed from the file name's extension, then
    // application/octet-stream.
    download.content_type = declared_content_type(part);
    if (download.content_type.empty()) download.content_type = type_from_extension(download.filename);
    if (download.content_type.empty()) download.content_type = "application/octet-stream";
    download.bytes = attachment_bytes(part);
    return download;
}

std::string attachment_content_disposition(std::string_view filename) {
    // Gives an RFC 5987 filename* parameter. Each "%2F" the encoder produced is written back as a
    // literal slash, and i skips the rest of that triplet. Example: "a/b.txt" becomes "a%2Fb.txt"
    // and ends as "a/b.txt".
    const std::string encoded = percent_encode(to_valid_utf8(filename));
    std::string out = "attachment; filename*=UTF-8''";
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%2F") == 0) {
            out.push_back('/');
            i += 2;
        } else {
            out.push_back(encoded[i]);
        }
    }
    return out;
}

std::uint64_t attachment_size_kb(std::uint64_t bytes) {
    std::uint64_t kb = bytes / 1024;
    const std::uint64_t rest = bytes % 1024;
    // Rounds to the nearest KB with ties to even, at least 1. Example: 1536 bytes give 1 rest 512,
    // and 1 is odd, so 2. 2560 bytes give 2 rest 512, which stays 2. 0 or 100 bytes give 1.
    if (rest > 512 || (rest == 512 && kb % 2 == 1)) ++kb;
    return kb < 1 ? 1 : kb;
}

std::string mail_preview_page(std::string_view token) {
    Json row;
    LoadedMail loaded = load_archived_message(token, row);
    const Json payload = mail_open_payload(row);
    const PreviewBody body = html_body_from_message(loaded.message.get());
    const Json attachments = message_attachments(loaded.message.get());

    const std::string subject = row_value(row, "subject");
    const bool has_subject = !trim(subject).empty();
    const std::string from_addr = row_value(row, "from_addr");
    // Each link falls back from the payload's own URL to the mail home URL, and from there to
    // ALIMAIL_HOME_URL.
    const std::string home_url = first_nonempty_text({row_value(payload, "mail_home_url"), std::string(ALIMAIL_HOME_URL)});
    const std::string reply_url = first_nonempty_text({row_value(payload, "reply_url"), home_url});
    const std::string open_url = first_nonempty_text({row_value(payload, "webmail_url"), home_url});

    std::string page;
    // 8192 bytes are reserved on top of the body for the surrounding markup.
    page.reserve(body.html.size() + 8192);
    page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Only the emptiness test trims; the title and heading show the subject untrimmed.
    page += "<title>" + html_escape(has_subject ? subject : "原邮件预览") + "</title>\n";
    page += "<style>\n";
    page += PAGE_STYLE;
    page += "</style>\n</head>\n<body>\n<header>Velmaro · 原邮件预览</header>\n<main>\n<article class=\"card\">\n";

    page += "<div class=\"meta\">\n";
    page += "<h1>" + html_escape(has_subject ? subject : "无主题") + "</h1>\n";
    page += "<div class=\"muted\">发件人：" + html_escape(from_addr.empty() ? "未记录" : from_addr) + "</div>\n";
    page += "<div class=\"muted\">时间：" + html_escape(row_value(row, "email_date_utc")) + "</div>\n";
    page += "<div class=\"actions\">" + new_tab_link("button primary", reply_url, "在网页邮箱中回复") +
            new_tab_link("button ghost", open_url, "在网页邮箱中打开/搜索") + "</div>\n";
    page += "</div>\n";

    page += "<section>\n<h2>网页邮箱搜索策略</h2>\n<ul>\n";
    // A payload that is not an object gives no searches. At most four are listed, each label and
    // query escaped.
    const Json searches = payload.is_object() ? payload.value("searches", Json::array()) : Json::array();
    for (std::size_t i = 0; i < searches.size() && i < 4; ++i) {
        page += "<li><strong>" + html_escape(row_value(searches[i], "label")) + "</strong>：<code>" +
                html_escape(row_value(searches[i], "query")) + "</code></li>\n";
    }
    page += "</ul>\n</section>\n";

    if (!attachments.empty()) {
        page += "<section>\n<h2>附件</h2>\n<ul>\n";
        for (const Json& attachment : attachments) {
            const std::string index = std::to_string(attachment["index"].get<std::size_t>());
            const std::string text = attachment["filename"].get<std::string>() + " (" +
                                     std::to_string(attachment_size_kb(attachment["size"].get<std::uint64_t>())) +
                                     " KB)";
            // The token is percent-encoded into the path and the index comes from
            // message_attachments. new_tab_link escapes the file name text.
            page += "<li>" + new_tab_link("", "/mail/attachment/" + percent_encode(token) + "/" + index, text) +
                    "</li>\n";
        }
        page += "</ul>\n</section>\n";
    }

    page += "<div class=\"mail-body\">";
    // Inserted unescaped, because html_body_from_message already sanitised it or escaped it inside
    // <pre>.
    page += body.html;
    page += "</div>\n</article>\n</main>\n</body>\n</html>\n";
    return page;
}

} // namespace velmaro
