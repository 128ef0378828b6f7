#include "core/errors.h"
#include "core/regex.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

TEST(Regex, UnicodeWordsDigitsAndCase) {
    // A word boundary lies between Latin letters and CJK only when the class changes.
    EXPECT_TRUE(Regex(R"(\bgeared\b)", Regex::caseless).search("Supramax GEARED"));
    EXPECT_FALSE(Regex(R"(\bgeared\b)").search("gearedx"));
    EXPECT_FALSE(Regex(R"(\bMV\b)").search("MV船"));  // CJK letters are word characters
    EXPECT_TRUE(Regex(R"(^\d+$)").search("１２３"));  // full-width digits
    EXPECT_TRUE(Regex("ärger", Regex::caseless).search("ÄRGER"));
}

TEST(Regex, GroupsFindAllAndReplace) {
    Regex re(R"((\d+)\s*(mt|t)?)");
    Regex::Match m;
    ASSERT_TRUE(re.search("about 5000 mt", m));
    EXPECT_EQ(m.str("about 5000 mt", 1), "5000");
    EXPECT_EQ(m.str("about 5000 mt", 2), "mt");
    ASSERT_TRUE(re.search("7 x", m));
    EXPECT_FALSE(m.has(2));
    EXPECT_EQ(re.find_all("1t 22 333t").size(), 3u);
    EXPECT_EQ(Regex("x*").replace_all("船ab", "-"), "-船-a-b-");
    EXPECT_EQ(Regex("[/|,;+\\s]+").replace_all("a / b|c", " "), "a b c");
}

TEST(Regex, LongTextsAreSearchedOnceThrough) {
    // Re-checking the whole text at every step made this quadratic.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "船 7 ";
    EXPECT_EQ(Regex(R"(\d)").find_all(text).size(), 100000u);
    EXPECT_EQ(Regex("船").replace_all(text, "x").size(), text.size() - 2 * 100000);
}

TEST(Regex, InvalidInputs) {
    EXPECT_THROW(Regex("("), std::logic_error);
    EXPECT_THROW(Regex("a").search("\xff"), ValueError);
    std::string text = "船a";
    Regex a("a");
    ASSERT_TRUE(a.search(text)); // remembered as checked
    EXPECT_THROW(a.search(text, 1), ValueError); // inside the first character
}

} // namespace
} // namespace velmaro
