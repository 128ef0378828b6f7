/*
 * Tests json_line and parse_json. json_line writes compact single-line JSON with ", " and ": "
 * separators, leaves non-ASCII text unescaped, and replaces invalid UTF-8 instead of throwing.
 * parse_json reports malformed or empty input as ValueError.
 */
#include "core/errors.h"
#include "core/json_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmaro {
namespace {

TEST(JsonLine, SeparatorsAndUnescapedText) {
    Json value = {{"ok", true}, {"船名", "海运 1号"}, {"n", Json::array({1, 2.5, nullptr})},
                  {"nested", {{"a", Json::object()}, {"b", Json::array()}}}, {"q", "say \"hi\"\n"}};
    // The expected output lists keys in the order they were written. Only quotes, backslashes and
    // the newline are escaped, while CJK text stays as raw UTF-8.
    EXPECT_EQ(json_line(value),
              "{\"ok\": true, \"船名\": \"海运 1号\", \"n\": [1, 2.5, null], "
              "\"nested\": {\"a\": {}, \"b\": []}, \"q\": \"say \\\"hi\\\"\\n\"}");
}

TEST(JsonLine, InvalidUtf8IsReplacedNotThrown) {
    Json value = std::string("bad \xff byte");
    // Only the bad byte is replaced by the replacement-character sequence; the text around it is
    // unchanged.
    EXPECT_EQ(json_line(value), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(ParseJson, MalformedTextIsAValueError) {
    EXPECT_EQ(parse_json("{\"a\": [1]}")["a"][0], 1);
    EXPECT_THROW(parse_json("{\"a\": "), ValueError);
    // Empty input is malformed too, and it raises the same ValueError as truncated input.
    EXPECT_THROW(parse_json(""), ValueError);
}

} // namespace
} // namespace velmaro
