// GMime plumbing shared inside the mail library: one-time initialisation and
// an owner for GObject references. Not for use outside src/mail/.
#pragma once

#include <gmime/gmime.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaro {

// GMime must be initialised once before any use, from whichever thread first
// needs it.
inline void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T> struct GObjectRef {
    T* p = nullptr;
    explicit GObjectRef(T* object = nullptr) : p(object) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

namespace mail_detail {

// Hostile mails nest multiparts thousands deep; nothing readable lives that
// deep, and a bounded walk keeps time and stack small.
constexpr int MAX_PART_DEPTH = 50;

// Lenient parse of raw RFC 822 bytes (a new reference, or null for no input).
GMimeMessage* parse_message(std::string_view raw_bytes);
// Bytes in the given charset to UTF-8; undecodable bytes become U+FFFD, an
// unknown charset reads as UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view label);
// Content-Disposition names "attachment" in any letter case.
bool disposition_is_attachment(GMimeObject* object);
bool content_type_is(GMimeObject* object, const char* type, const char* subtype);
// Transfer-decoded bytes of a part; nullopt when the part has no content.
std::optional<std::string> part_bytes(GMimePart* part);
// Decoded text of a part: charset applied, line ends LF, NUL bytes dropped.
std::optional<std::string> part_text(GMimePart* part);


// The readable text parts below `object`, depth-first, as decoded text; HTML
// parts unconverted. Parts marked as attachments and non-text parts are
// skipped; a forwarded mail is walked into.
struct BodyTexts {
    std::vector<std::string> plain;
    std::vector<std::string> html;
};
void collect_body_texts(GMimeObject* object, BodyTexts& texts, int depth = 0);
// The prologue text of a multipart whose boundary never appears (everything
// the sender wrote is there); nullopt for any other part.
std::optional<std::string> boundaryless_prologue(GMimeObject* top);
std::string join_lines(const std::vector<std::string>& parts);

} // namespace mail_detail

} // namespace velmaro
