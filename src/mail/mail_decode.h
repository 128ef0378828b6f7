// Decoding of received mails into text: header values (RFC 2047 encoded words,
// raw 8-bit bytes), Date headers, the readable body of a MIME message and the
// plain text of an HTML body. Every text that comes out is valid UTF-8, and no
// input, however malformed, makes these functions fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// Opaque here so that users of the mail library need not see GMime or GLib.
typedef struct _GMimeMessage GMimeMessage;

namespace velmaro {

// A header value as a person reads it: unfolded, encoded words decoded (runs of
// words in one charset are joined before decoding, so a character split across
// words survives), raw 8-bit bytes read as UTF-8 when the whole value is valid
// UTF-8 and as GB18030 otherwise, trimmed. Empty input gives the empty text.
std::string decode_mime_header(std::string_view raw_value);

// The instant of a Date header in utc_iso text form. A date without a zone is
// UTC; an absent, blank or unreadable value gives the current time.
std::string parse_email_date(std::string_view value);

// Visible text of an HTML fragment: script and style elements dropped, br and
// </p> as line breaks, other tags as blanks, character references decoded,
// whitespace normalised.
std::string html_to_text(std::string_view html);

// The readable body: the text/plain parts (or, when there is none, the
// text/html parts as text) joined by line breaks, attachments skipped, line
// ends LF. A null message gives the empty text.
std::string extract_body(GMimeMessage* message);

// An owned parsed message.
struct MimeMessageUnref {
    void operator()(GMimeMessage* message) const;
};
using MimeMessagePtr = std::unique_ptr<GMimeMessage, MimeMessageUnref>;
// Parses raw RFC 822 bytes leniently; null for empty input or bytes GMime
// cannot read as a message at all.
MimeMessagePtr parse_mime_message(std::string_view raw_bytes);

// What the synchronisation stores of one mail.
struct DecodedMail {
    std::string message_id;     // the Message-ID header trimmed, as written; "" when absent
    std::string subject;        // decode_mime_header of Subject
    std::string from_addr;      // decode_mime_header of From
    std::string email_date_utc; // parse_email_date of Date
    std::string body;           // extract_body
    std::string raw_headers;    // every header as "Name: value" in order, undecoded, joined by "\n"
};

// Parses raw RFC 822 bytes leniently and decodes them as above.
DecodedMail decode_mail(std::string_view raw_bytes);

} // namespace velmaro
