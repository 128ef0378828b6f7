/*
 * Tests query-string parsing, integer parameter reading and percent encoding. QueryParams::parse
 * decodes a form-encoded string, where + means space. It keeps every value of a repeated key, and
 * treats empty or bare keys as absent. get_int builds on that lookup and turns text that is not an
 * integer into ValueError.
 */
#include "core/errors.h"
#include "core/form.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

TEST(QueryParams, FormDecodingFirstValueAndEmptyAsAbsent) {
    // tags and kind repeat, limit has an empty value, flag has no '=' at all, and x carries a byte
    // that is not valid UTF-8.
    QueryParams p = QueryParams::parse("q=%E8%88%B9+name&tags=a&tags=b&limit=&flag&kind=cargo&kind=all&x=%FF");
    EXPECT_EQ(p.get("q"), "船 name");
    EXPECT_EQ(p.all("tags"), (std::vector<std::string>{"a", "b"}));
    // An empty value counts as absent, not as the empty string.
    EXPECT_EQ(p.first("limit"), std::nullopt);
    EXPECT_EQ(p.first("flag"), std::nullopt);
    // get returns the first value of a repeated key, so "all" is ignored.
    EXPECT_EQ(p.get("kind"), "cargo");
    EXPECT_EQ(p.get("x"), "\xEF\xBF\xBD"); // invalid UTF-8 is replaced, never an error
    // The second argument to get is returned only when the key is absent.
    EXPECT_EQ(p.get("missing", "dflt"), "dflt");
}

TEST(QueryParams, IntegersOrValueErrors) {
    // %20 decodes to a single space, so blank holds whitespace rather than nothing.
    QueryParams p = QueryParams::parse("limit=+20&offset=-5&bad=abc&frac=1.5&blank=%20");
    // A leading plus sign is accepted: "+20" reads as 20.
    EXPECT_EQ(p.get_int("limit", 100), 20);
    EXPECT_EQ(p.get_int("offset", 0), -5);
    EXPECT_EQ(p.get_int("absent", 7), 7);
    EXPECT_THROW(p.get_int("bad", 0), ValueError);
    EXPECT_THROW(p.get_int("frac", 0), ValueError);
    // Fractions, letters and whitespace-only values all throw instead of falling back to the
    // default.
    EXPECT_THROW(p.get_int("blank", 0), ValueError);
}

TEST(PercentEncoding, RoundTripAndSafeSet) {
    // Only letters, digits and _ . - ~ stay unencoded, so even '/' becomes %2F.
    EXPECT_EQ(percent_encode("/api/items?kind=all"), "%2Fapi%2Fitems%3Fkind%3Dall");
    // Each UTF-8 byte of the CJK character gets its own %XX triple, and '+' is encoded as %2B.
    EXPECT_EQ(percent_encode("a_b.c-d~e f+船"), "a_b.c-d~e%20f%2B%E8%88%B9");
    // Hex digits are accepted in lowercase. A malformed escape such as %zz, or a truncated one
    // such as a trailing %4, is kept literally.
    EXPECT_EQ(percent_decode("a%2fb%zz%4"), "a/b%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    // '+' turns into a space only when the second argument is true, as in form decoding.
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

} // namespace
} // namespace velmaro
