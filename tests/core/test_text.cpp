/*
 * Unit tests for the text and error helpers. They cover blank normalization, picking a JSON field,
 * UTF-8 length, cut and repair, Unicode and ASCII case changes, JSON values as text, and exception
 * messages. Most checks are tables of input and expected output, and a failing case prints its
 * input.
 */
#include "core/errors.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmaro {
namespace {

// Runs of line feeds collapse to one empty line, and blanks after a line feed are dropped. Ends
// are trimmed, and other blank runs become one space.
TEST(NormalizeSpace, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n\r\n\r\n\tb  c", "a\n\nb c"},
        {"a\r\nb", "a\n\nb"},          // a CRLF becomes an empty line
        {"a\nb", "a\nb"},
        {"a \nb", "a \nb"},            // blanks before a line feed stay
        {"a\n \t b", "a\nb"},          // blanks after a line feed go
        {"a\n\n\n\n\nb", "a\n\nb"},
        {"a\n \n \nb", "a\n\nb"},      // blank-only lines count as line feeds
        {"x\xC2\xA0\xC2\xA0y", "x y"}, // no-break spaces
        {"\xE3\x80\x80 padded \xE3\x80\x80", "padded"}, // ideographic space trimmed at the ends only
        {"  \t\r\n ", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_space(input), expected) << input;
}

// Only a missing key, null or "" is skipped, so 0 and false are returned as found. A row that is
// not an object gives "".
TEST(FirstNonempty, SkipsAbsentNullAndEmptyOnly) {
    Json row = {{"a", nullptr}, {"b", ""}, {"c", 0}, {"d", "x"}};
    EXPECT_EQ(first_nonempty(row, {"missing", "a", "b", "c", "d"}), 0);
    EXPECT_EQ(first_nonempty(row, {"a", "b", "d"}), "x");
    EXPECT_EQ(first_nonempty(row, {"a", "b"}), "");
    EXPECT_EQ(first_nonempty(Json{{"f", false}}, {"f"}), false);
    EXPECT_EQ(first_nonempty(Json::array(), {"a"}), "");
}

// Counts and cuts are in code points, so "船名ab" has length 4 and a cut of 1 keeps one three-byte
// character.
TEST(Utf8, LengthsAndCutsCountCodePoints) {
    EXPECT_EQ(utf8_length("船名ab"), 4u);
    EXPECT_EQ(utf8_cut("船名ab", 1), "船");
    EXPECT_EQ(utf8_cut("船名ab", 10), "船名ab");
    EXPECT_EQ(utf8_length("\xff\xfe"), 2u); // each invalid byte counts once
    // Every bad byte, and every byte of a cut-off sequence, becomes the same three-byte
    // replacement sequence.
    EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(to_valid_utf8("\xE8\x88"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // truncated sequence
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3))); // NUL is a character, not an error
}

// casefold expands ß to "ss", while ascii_lower leaves non-ASCII letters such as Ä unchanged.
TEST(Utf8, CaseFoldingIsFullUnicode) {
    EXPECT_EQ(casefold("Straße GEARED"), "strasse geared");
    EXPECT_EQ(casefold("ΣΑΣ"), "σασ");
    EXPECT_EQ(unicode_lower("ÄÖÜ Supramax"), "äöü supramax");
    EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(ValueText, FormsOfJsonValues) {
    EXPECT_EQ(value_text(nullptr), "");
    EXPECT_EQ(value_text("x"), "x");
    EXPECT_EQ(value_text(12), "12");
    EXPECT_EQ(value_text(7.5), "7.5");
    EXPECT_EQ(value_text(true), "true");
    // Arrays are dumped with ", " between elements.
    EXPECT_EQ(value_text(Json::array({1, "a"})), "[1, \"a\"]");
}

// error_text prefixes a kind name, and a plain std::runtime_error is named RuntimeError.
// exception_detail adds a fixed label before the reason for DNS failures and gives only the reason
// text for HTTP status failures.
TEST(ErrorText, KindsAndDetails) {
    EXPECT_EQ(error_text(ValueError("bad")), "ValueError: bad");
    EXPECT_EQ(error_text(std::runtime_error("boom")), "RuntimeError: boom");
    EXPECT_EQ(exception_detail(NetworkError(NetworkError::Reason::dns, "Name or service not known",
                                            "cannot resolve")),
              "DNS解析失败: Name or service not known");
    EXPECT_EQ(exception_detail(NetworkError(NetworkError::Reason::http_status, "Not Found", "HTTP 404")),
              "Not Found");
    EXPECT_EQ(exception_detail(std::runtime_error("plain")), "plain");
}

} // namespace
} // namespace velmaro
