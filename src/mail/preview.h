// The preview of an archived mail: a stand-alone HTML page with the mail's
// sanitised body, its search hints and its attachments as download links,
// and the attachment download itself. Mail bodies are hostile input; nothing
// here fails on a malformed message.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

// Opaque here so that users of the mail library need not see GMime or GLib.
typedef struct _GMimeMessage GMimeMessage;

namespace velmaro {

struct PreviewBody {
    std::string html; // a fragment to place inside the page
    bool from_html;   // true when it came from text/html parts
};

// The readable body as an HTML fragment. Parts are visited depth-first,
// attachments and non-text parts skipped. With any text/html part: those
// parts joined by line breaks and sanitised; otherwise the text/plain parts
// joined by line breaks, escaped, inside <pre>. A null message gives an
// empty <pre>.
PreviewBody html_body_from_message(GMimeMessage* message);

// Removes script and style elements with their content, event-handler
// attributes (names beginning "on", quoted or unquoted values) and every
// "javascript:", each in any letter case. Not a complete defence on its own:
// the page is also served with a policy that forbids scripts.
std::string sanitize_mail_html(std::string_view html);

// &, <, >, " and ' as character references; invalid UTF-8 repaired first.
std::string html_escape(std::string_view text);

// The attachments of a multipart message, in depth-first order:
// [{index, filename, content_type, size}]. A part counts when its
// Content-Disposition says "attachment" or it has a file name (inline images
// with a name count). A nameless one is called "attachment-" + (index + 1).
// A single-part message has none.
Json message_attachments(GMimeMessage* message);

struct AttachmentDownload {
    std::string filename;
    std::string content_type;
    std::string bytes; // transfer-decoded
};

// The attachment at `index` (in message_attachments order) of the archived
// mail of a preview token. A part that names no type gets the type of its
// file name's extension, else application/octet-stream. NotFoundError
// "attachment not found" when there is no such attachment, "mail preview not
// found" when the token names no mail.
AttachmentDownload archived_attachment_bytes(std::string_view token, std::int64_t index);

// The Content-Disposition value of a download:
// "attachment; filename*=UTF-8''" + the percent-encoded UTF-8 name, "/" kept.
std::string attachment_content_disposition(std::string_view filename);

// Size shown beside an attachment link: bytes / 1024 rounded to the nearest
// integer, ties to even, at least 1.
std::uint64_t attachment_size_kb(std::uint64_t bytes);

// The whole preview page of the mail of a preview token (UTF-8 HTML). Every
// inserted text is escaped except the sanitised body. NotFoundError "mail
// preview not found" when the token names no mail.
std::string mail_preview_page(std::string_view token);

} // namespace velmaro
