// Text helpers shared by every subsystem: the whitespace normaliser, Unicode
// aware lengths, cuts and case folding (lengths and cuts count code points),
// and the text form of JSON values.
#pragma once

#include "core/json.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmaro {

// CR -> LF; runs of blanks, tabs and U+00A0 -> one blank; blanks and tabs after
// a LF removed; three or more LFs -> two; whole text trimmed. A CRLF therefore
// becomes an empty line between the two lines it separated.
std::string normalize_space(std::string_view text);

// The value of the first key whose member is neither absent, null nor the empty
// text (0 and false count as present); the empty text when there is none.
Json first_nonempty(const Json& row, std::initializer_list<std::string_view> keys);

// Text of a JSON value: a string itself, null the empty text, booleans
// "true"/"false", numbers in their JSON form, arrays and objects as one-line JSON.
std::string value_text(const Json& value);

// True for a string that is empty or only whitespace after normalize_space.
bool is_blank(const Json& value);

// UTF-8 validity, and a copy with every invalid sequence replaced by U+FFFD.
bool is_valid_utf8(std::string_view text);
std::string to_valid_utf8(std::string_view text);

// Number of code points; the first `count` code points.
std::size_t utf8_length(std::string_view text);
std::string utf8_cut(std::string_view text, std::size_t count);

// Full Unicode case folding and Unicode lower-casing (invalid UTF-8 is repaired
// first); ASCII-only lower-casing.
std::string casefold(std::string_view text);
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);

// Whitespace as Python's str.isspace() sees it, and a trim of such whitespace.
bool is_unicode_space(char32_t cp);
std::string trim(std::string_view text);

// Decodes the code point at `pos` and advances `pos`; invalid bytes give
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

} // namespace velmaro
