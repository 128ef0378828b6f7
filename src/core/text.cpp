/*
 * Implements the shared text helpers on top of GLib's UTF-8 routines. next_code_point is the
 * single decoder: it turns each invalid byte into U+FFFD and steps one byte. to_valid_utf8,
 * utf8_length, utf8_cut and trim all walk text through it, so they agree on how broken input
 * counts. normalize_space works in passes: line ends, blank runs, line-feed runs, then a final
 * trim.
 */
#include "core/text.h"

#include "core/json_io.h"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace velmaro {

namespace {

// Only space and tab; U+00A0 is two bytes in UTF-8 and is matched separately in collapse_blanks.
bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks, tabs and no-break spaces become one blank.
std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = 0;
        // The two-byte case is 0xC2 0xA0, U+00A0 in UTF-8. Example: a space, a tab and a U+00A0
        // between a and b leave "a b".
        if (is_blank_byte(text[i])) width = 1;
        else if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) == 0xA0)
            width = 2;
        if (width) {
            if (!in_run) out.push_back(' ');
            in_run = true;
            i += width;
        } else {
            out.push_back(text[i]);
            in_run = false;
            ++i;
        }
    }
    return out;
}

// Owns a GLib-allocated string and frees it with g_free once the copy into std::string is made.
struct GFreeString {
    gchar* p;
    ~GFreeString() { g_free(p); }
};

} // namespace

std::string normalize_space(std::string_view text) {
    std::string crlf(text);
    for (char& c : crlf)
        if (c == '\r') c = '\n';
    std::string blanks = collapse_blanks(crlf);

    // Drop blanks after line feeds, then cap line-feed runs at two.
    std::string lines;
    lines.reserve(blanks.size());
    int newline_run = 0;
    // Example: two CRLFs between a and b arrive here as four line feeds; only the first two are
    // kept, giving a, two line feeds, b.
    for (std::size_t i = 0; i < blanks.size(); ++i) {
        char c = blanks[i];
        // Blanks and tabs straight after any line feed, kept or not, are skipped, which removes
        // indentation at line starts.
        if (c == '\n') {
            if (++newline_run <= 2) lines.push_back('\n');
            while (i + 1 < blanks.size() && is_blank_byte(blanks[i + 1])) ++i;
        } else {
            newline_run = 0;
            lines.push_back(c);
        }
    }
    return trim(lines);
}

Json first_nonempty(const Json& row, std::initializer_list<std::string_view> keys) {
    if (row.is_object()) {
        for (std::string_view key : keys) {
            auto it = row.find(key);
            if (it == row.end() || it->is_null()) continue;
            // Only the empty string is skipped; 0, false, empty arrays and whitespace-only strings
            // are returned.
            if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
            return *it;
        }
    }
    // The fallback is an empty string value, not null.
    return Json("");
}

std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return json_line(value);
}

bool is_blank(const Json& value) {
    return value.is_string() && normalize_space(value.get_ref<const std::string&>()).empty();
}

bool is_valid_utf8(std::string_view text) {
    // GLib refuses NUL bytes, but NUL is a valid (if unwelcome) character in
    // mail text: validate the pieces between them.
    while (!text.empty()) {
        std::size_t nul = text.find('\0');
        std::string_view piece = text.substr(0, nul);
        if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* start = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    std::size_t left = text.size() - pos;
    unsigned char b0 = start[0];
    // Length comes from the lead byte: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx four;
    // a continuation byte or 0xF8 and up gives zero.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut short by the end of text, yields U+FFFD and moves on one
    // byte, so each stray byte becomes its own U+FFFD.
    if (len == 0 || len > left) {
        ++pos;
        return 0xFFFD;
    }
    // GLib checks the continuation bytes and rejects overlong forms and surrogates.
    if (len > 1 && !g_utf8_validate(reinterpret_cast<const char*>(start), static_cast<gssize>(len), nullptr)) {
        ++pos;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b0 : static_cast<char32_t>(g_utf8_get_char(reinterpret_cast<const char*>(start)));
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    char buf[6];
    int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
    out.append(buf, static_cast<std::size_t>(n));
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_code_point(text, pos));
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
    return count;
}

std::string utf8_cut(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // A count beyond the text's length returns the whole text; the cut always lands where
    // next_code_point stopped.
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

std::string casefold(std::string_view text) {
    std::string valid = to_valid_utf8(text);
    GFreeString folded{g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size()))};
    return folded.p;
}

std::string unicode_lower(std::string_view text) {
    std::string valid = to_valid_utf8(text);
    GFreeString lowered{g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()))};
    return lowered.p;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        if (!is_unicode_space(next_code_point(text, pos))) {
            begin = at;
            break;
        }
        // Where the text is all whitespace, begin reaches the end and the result is empty.
        begin = pos;
    }
    std::size_t end = begin;
    for (pos = begin; pos < text.size();) {
        // end is the position just after the last non-space code point. Example: a space, "ab" and
        // U+3000 give begin 1 and end 3, so the result is "ab".
        if (!is_unicode_space(next_code_point(text, pos))) end = pos;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace velmaro
