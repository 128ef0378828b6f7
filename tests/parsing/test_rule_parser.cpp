/*
 * Checks the rule-based mail parser from its smallest helpers up to whole mails. The order runs
 * from scalar parsers (integers, dates, booleans, keyword values), through port and route
 * normalising, block splitting and signal tests, and the per-field extractors, to
 * parse_mail_content. Small helpers turn pair results into two-element JSON arrays and objects
 * into key lists, so each case is one EXPECT_EQ against a literal. Year-aware calls get the fixed
 * YEAR so that year-less dates give stable strings; one test reads the current UTC year instead.
 * The last tests time multi-megabyte inputs against a generous limit and check that results stay
 * correct.
 */
#include "parsing/rule_parser.h"

#include "core/record_fields.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velmaro {
namespace {

// Year passed to every year-aware call below, so a year-less date such as 5/6 becomes month 5, day
// 6 of this year and the expected ISO strings can be written out in full.
constexpr int YEAR = 2026;

// One input text and the Json the extractor under test should give for it; a null expected value
// means nothing was found.
struct TextCase {
    std::string text;
    Json expected;
};

// Runs `extract` over every case; each failure names its input.
template <typename Extract> void expect_cases(const std::vector<TextCase>& cases, Extract extract) {
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.text);
        // The extractor gets the text by const reference and must return something comparable with
        // Json, which is why pair-returning functions are wrapped in pair_json by the lambdas
        // below.
        EXPECT_EQ(extract(c.text), c.expected);
    }
}

// Turns a two-value result, such as a date range or a phone and messenger pair, into a two-element
// JSON array so it compares against one Json::array literal.
Json pair_json(const std::pair<Json, Json>& p) {
    return Json::array({p.first, p.second});
}

// Collects an object's keys in the order the Json object iterates them; record tests compare this
// list with the field-name tables to check both the set and the order of fields.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Copies a fixed array of string_view field names into owned strings, so the result compares
// directly with keys_of.
template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
    return {fields.begin(), fields.end()};
}

// ---------------------------------------------------------------- parse_int

TEST(RuleParserInt, ValuesOfEveryKind) {
    // parse_int takes any Json, so inputs cover null, numbers, strings, booleans and an array.
    // Numeric zero gives null while the text "0" gives 0, floats keep their integer part toward
    // zero (-3.7 gives -3), and texts use the first digit run with commas inside it dropped.
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {0, nullptr},
        {0.0, nullptr},
        {-0.0, nullptr},
        {12.9, 12},
        {-3.7, -3},
        {0.5, 0}, // not 0 itself, so its integer part
        {58000, 58000},
        {"0", 0}, // the text "0" is not the number 0
        {"1,200 mt", 1200},
        {"abt 63,500.5 dwt", 63500},
        {"1,2,3", 123},
        {",5", 5}, // the run must start with a digit
        {"-5", 5}, // texts carry no sign
        {"abc", nullptr},
        {"１２,０００", 12000}, // full-width digits
        {"٣٤", 34},             // Arabic-Indic digits
        {true, nullptr},
        {false, nullptr},
        {Json::array({7, 8}), 7}, // the JSON text of the array
    };
    for (const auto& [input, expected] : cases) {
        // dump() renders non-string inputs too, so the trace shows null, numbers and arrays in
        // their JSON form.
        SCOPED_TRACE("input: " + input.dump());
        EXPECT_EQ(parse_int(input), expected);
    }
}

TEST(RuleParserInt, DigitRunsBeyondInt64GiveNull) {
    // Largest int64: its digit text must parse with or without grouping commas, while one more
    // than it must give null rather than wrap.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(parse_int("9223372036854775807"), max);
    EXPECT_EQ(parse_int("9,223,372,036,854,775,807"), max);
    EXPECT_EQ(parse_int("9223372036854775808"), nullptr);
    EXPECT_EQ(parse_int("123456789012345678901234567890 mt"), nullptr);
    // A full-width zero followed by forty nines: full-width digits count as digits, so the run is
    // far beyond int64 and gives null.
    EXPECT_EQ(parse_int("０" + std::string(40, '9')), nullptr);
    // The largest uint64 is a valid JSON number but exceeds int64, so an unsigned value out of
    // range also gives null.
    EXPECT_EQ(parse_int(Json(std::numeric_limits<std::uint64_t>::max())), nullptr);
    EXPECT_EQ(parse_int(Json(1e30)), nullptr);
    EXPECT_EQ(parse_int(Json(-1e30)), nullptr);
    // NaN and infinity have no integer part, and both give null.
    EXPECT_EQ(parse_int(Json(std::nan(""))), nullptr);
    EXPECT_EQ(parse_int(Json(std::numeric_limits<double>::infinity())), nullptr);
    // -2^53 is exactly representable as a double and lies inside int64, so a negative number keeps
    // its sign and value, unlike the text "-5" above, which loses its sign.
    EXPECT_EQ(parse_int(Json(-9007199254740992.0)), -9007199254740992LL);
}

// ---------------------------------------------------------------- dates

TEST(RuleParserDates, FormsAndTraps) {
    // Each row expects the earliest and the latest date found anywhere in the text, as ISO
    // strings; a text with no valid date gives null for both. Slash dates read month first, so
    // "15/06" is refused as month 15.
    const std::vector<TextCase> cases = {
        {"", Json::array({nullptr, nullptr})},
        {"no dates here", Json::array({nullptr, nullptr})},
        {"05/06", Json::array({"2026-05-06", "2026-05-06"})}, // month first
        {"15/06", Json::array({nullptr, nullptr})},           // month 15
        {"02/30", Json::array({nullptr, nullptr})},           // 30 February
        {"Jun 5 - Jun 10", Json::array({"2026-06-05", "2026-06-10"})},
        {"3.5 knots", Json::array({"2026-03-05", "2026-03-05"})}, // a decimal reads as a date
        {"market 5", Json::array({"2026-03-05", "2026-03-05"})},
        {"deck 2", Json::array({"2026-12-02", "2026-12-02"})},
        {"15JUN", Json::array({"2026-06-15", "2026-06-15"})},
        {"1 September", Json::array({"2026-09-01", "2026-09-01"})},
        {"Sept 30", Json::array({"2026-09-30", "2026-09-30"})},
        {"Jun5", Json::array({"2026-06-05", "2026-06-05"})},
        {"5/6/27", Json::array({"2027-05-06", "2027-05-06"})}, // two-digit year + 2000
        {"5/6/2027", Json::array({"2027-05-06", "2027-05-06"})},
        {"2026.07.01", Json::array({"2026-07-01", "2026-07-01"})},
        {"２０２６-０５-１２", Json::array({"2026-05-12", "2026-05-12"})},
        // A day-month range is read month first, then the day before "June".
        {"laycan 5-10 June", Json::array({"2026-05-10", "2026-06-10"})},
        // The year-less tail of 2025-12-20 is 20 December of the current year.
        {"2025-12-20", Json::array({"2025-12-20", "2026-12-20"})},
        {"x5/6", Json::array({nullptr, nullptr})},             // does not begin a word
        {"5/6x", Json::array({nullptr, nullptr})},             // does not end a word
        {"5junex", Json::array({"2026-06-05", "2026-06-05"})}, // any letters after the month
        // "5 jun" fails as the word goes on with a digit; "jun2" is month then day.
        {"5 jun2", Json::array({"2026-06-02", "2026-06-02"})},
        {"10:30, 45 jan", Json::array({nullptr, nullptr})},
    };
    // find_date_range returns a pair, which pair_json turns into the two-element array the table
    // holds.
    expect_cases(cases, [](const std::string& t) { return pair_json(find_date_range(t, YEAR)); });
}

TEST(RuleParserDates, InjectedYearAndImpossibleDates) {
    // Years other than YEAR show that year-less dates take the year argument while dates written
    // with a year keep their own.
    EXPECT_EQ(pair_json(find_date_range("open 5/6", 2031)),
              Json::array({"2031-05-06", "2031-05-06"}));
    EXPECT_EQ(pair_json(find_date_range("ETA 12 Mar", 1999)),
              Json::array({"1999-03-12", "1999-03-12"}));
    // 29 February exists in 2028 only; the year-less tail follows the injected year.
    EXPECT_EQ(pair_json(find_date_range("2028-02-29", 2026)),
              Json::array({"2028-02-29", "2028-02-29"}));
    // With the current year set to 2026, 2027-02-29 is invalid as written and its year-less tail,
    // 29 February, is invalid too, so nothing is found; with 2028 in the next call the tail
    // becomes a valid leap day.
    EXPECT_EQ(pair_json(find_date_range("2027-02-29", 2026)), Json::array({nullptr, nullptr}));
    EXPECT_EQ(pair_json(find_date_range("2027-02-29", 2028)),
              Json::array({"2028-02-29", "2028-02-29"}));
    // Year 0 does not exist; a two-digit 00 is 2000.
    EXPECT_EQ(pair_json(find_date_range("0000-01-02", 2026)),
              Json::array({"2026-01-02", "2026-01-02"}));
    EXPECT_EQ(pair_json(find_date_range("1/2/00", 2026)),
              Json::array({"2000-01-02", "2000-01-02"}));
    // A three-digit year is not shifted by 2000 and is printed zero-padded to four digits.
    EXPECT_EQ(pair_json(find_date_range("1/2/123", 2026)),
              Json::array({"0123-01-02", "0123-01-02"}));
    // A current year outside 1..9999 leaves year-less dates out.
    EXPECT_EQ(pair_json(find_date_range("5 Jun, 2026-01-01", 0)),
              Json::array({"2026-01-01", "2026-01-01"}));
}

TEST(RuleParserDates, DefaultYearIsTheCurrentUtcYear) {
    // Expected year is derived from time() broken down in UTC, the same clock the default year is
    // expected to use.
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // gmtime_r is the POSIX reentrant form; tm_year counts years since 1900, hence the addition
    // below.
    gmtime_r(&now, &parts);
    const int year = parts.tm_year + 1900;
    // No year argument here, so the year given to the year-less 7/8 comes from the default.
    auto [start, end] = find_date_range("open 7/8");
    // ASSERT stops the test when no date was found, since get<std::string> on null would throw.
    ASSERT_TRUE(start.is_string());
    EXPECT_EQ(start.get<std::string>().substr(0, 4), std::to_string(year));
}

TEST(RuleParserDates, EveryMatchOfALongTextCounts) {
    // Dates of all four forms, the extremes placed far apart in the text.
    std::string text = "laycan 9 Feb";
    // Each of the 20000 rounds adds a slash date, a dotted full date and a month-name date, so
    // only a scan over every match finds both the first phrase and the tail.
    for (int i = 0; i < 20000; ++i)
        text += " then 5/" + std::to_string(1 + i % 28) + ", 2026.7.4 and Aug " +
                std::to_string(1 + i % 31);
    text += " until 2027-12-30"; // its year-less tail is 30 December 2026
    // The start comes from "9 Feb" at the very beginning and the end from the written year at the
    // very end; every round's dates lie between them.
    EXPECT_EQ(pair_json(find_date_range(text, YEAR)), Json::array({"2026-02-09", "2027-12-30"}));
}

// ---------------------------------------------------------------- parse_bool

TEST(RuleParserBool, NoPatternsWin) {
    // Patterns match as substrings regardless of case, and a match from the no list decides the
    // answer even when a yes pattern also occurs, as "Gearless" and "4 cranes" show.
    const std::vector<std::string_view> yes = {"gear", "crane"};
    const std::vector<std::string_view> no = {"gearless", "no crane"};
    EXPECT_EQ(parse_bool("Gearless, 4 cranes", yes, no), false);
    EXPECT_EQ(parse_bool("GEARED", yes, no), true);
    EXPECT_EQ(parse_bool("with NO CRANE", yes, no), false);
    // Neither list matches: the answer is null, not false, so "unknown" stays apart from "no".
    EXPECT_EQ(parse_bool("box holds", yes, no), nullptr);
    EXPECT_EQ(parse_bool("", {"a"}, {"b"}), nullptr);
    // Lower-casing covers non-ASCII letters, so "Ä" matches "ä".
    EXPECT_EQ(parse_bool("ÄRGER", {"ärger"}, {}), true); // Unicode lower-casing
}

// ---------------------------------------------------------------- keyword values

TEST(RuleParserKeywords, AfterKeywords) {
    // One row for extract_after_keywords: the text, the keywords tried in list order, the length
    // cap for the value and the expected value.
    struct Case {
        std::string text;
        std::vector<std::string_view> keywords;
        std::size_t max_len;
        Json expected;
    };
    // The keyword is found regardless of case; colons, full-width colons, dashes, blanks and
    // trailing dots around the value are stripped, but "=" is kept, and a full-width semicolon
    // ends the value, so "天津" stops before "；POD".
    const std::vector<Case> cases = {
        {"Load: Qingdao", {"load"}, 80, "Qingdao"},
        {"loading: Qingdao", {"load"}, 80, "ing: Qingdao"}, // a keyword is a substring
        {"discharge: Rizhao", {"disch"}, 80, "arge: Rizhao"},
        {"Loading port - Qingdao, China", {"loading port"}, 80, "Qingdao"},
        {"POL：天津；POD：上海", {"pol"}, 80, "天津"},
        // The first keyword of the list wins even though a later one occurs earlier.
        {"pol Tianjin / load port Qingdao", {"load port", "pol"}, 80, "Qingdao"},
        {"client: ABCDEFGHIJ", {"client"}, 5, "ABCDE"},
        {"client: -- ACME Ltd. --", {"client"}, 80, "ACME Ltd"},
        {"client:   ACME    Shipping  ", {"client"}, 80, "ACME Shipping"},
        {"client: A", {"client"}, 80, "A"}, // the blank before "A" completes two characters
        {"client: --", {"client"}, 80, ""}, // found, but nothing left after stripping
        {"client:", {"client"}, 80, nullptr},
        {"client:\nACME", {"client"}, 80, "ACME"}, // blanks include line breaks
        {"a+b (x): value", {"a+b (x)"}, 80, "value"},
        {"nothing", {"client"}, 80, nullptr},
        {"client: ACME", {"client"}, 1, nullptr},
        {"CLIENT = ACME", {"client"}, 80, "= ACME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.text);
        // An empty string and null differ: "" means the keyword was found but nothing survived
        // stripping, while null means no keyword, no text after it, or a cap of 1.
        EXPECT_EQ(extract_after_keywords(c.text, c.keywords, c.max_len), c.expected);
    }
}

TEST(RuleParserKeywords, LabeledValueNeedsASeparatorAndStopsAtDots) {
    // Without a colon or dash after "Cargo", the labelled form finds nothing while the plain
    // keyword form still takes "coal"; the labelled form also ends its value at a full stop.
    EXPECT_EQ(extract_labeled_value("Cargo coal", {"cargo"}), nullptr);
    EXPECT_EQ(extract_after_keywords("Cargo coal", {"cargo"}), "coal");
    EXPECT_EQ(extract_labeled_value("Cargo: coal. Load port Qingdao", {"cargo"}), "coal");
    EXPECT_EQ(extract_labeled_value("货种：钢材", {"货种"}), "钢材");
    EXPECT_EQ(extract_labeled_value("cargo - steel coils", {"cargo"}), "steel coils");
    // The third argument caps the value length; 40 is still wide enough to keep "50-60k" whole.
    EXPECT_EQ(extract_labeled_value("dwt requirement: 50-60k", {"dwt requirement"}, 40), "50-60k");
}

// ---------------------------------------------------------------- ports

TEST(RuleParserPorts, NormalizePort) {
    // Rows for normalize_port: it trims blanks and punctuation, joins line breaks into one blank,
    // cuts at words such as laycan or abt, drops a leading "at" or "EX" and a trailing five-digit
    // number, and caps the result at 80 characters. A single character gives null, but "in" is
    // kept.
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"Q", nullptr},
        {"  Qingdao  ", "Qingdao"},
        {"Qingdao laycan 5/6", "Qingdao"},
        {"Qingdao, 1 sb/1 sp", "Qingdao, 1 sb/1 sp"},
        {"Santos abt 5000 mt", "Santos"},
        {"discharge Rizhao", nullptr},          // the cut word is at the start
        {"Unloading Busan", "Unloading Busan"}, // whole words only
        {"at Qingdao", "Qingdao"},
        {"EX Busan", "Busan"},
        {"in", "in"},
        {"Rizhao 12345", "Rizhao"},
        {"Rizhao 12345678", "Rizhao 12345678"},
        {"Rizhao 123", "Rizhao 123"},
        {"-- Qingdao, China. ;", "Qingdao, China"},
        {"Qingdao\n\nChina", "Qingdao China"},
        {"青岛，", "青岛"},
        {12345, "12345"},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE("input: " + input.dump());
        // Inputs are Json so the null and number rows reach normalize_port as they are; the number
        // 12345 comes back as its text and is not dropped as a trailing number.
        EXPECT_EQ(normalize_port(input), expected);
    }
}

TEST(RuleParserPorts, Routes) {
    // extract_ports_from_route gives the load and discharge ports from forms such as from/to, via,
    // a slash, " to ", 至 or "-->"; a hyphen without blanks stays inside a name, as in
    // Dalian-Qingdao, and two equal ports, compared regardless of case, give null for both.
    const std::vector<TextCase> cases = {
        {"from Qingdao to Rizhao", Json::array({"Qingdao", "Rizhao"})},
        {"FROM Santos VIA Singapore", Json::array({"Santos", "Singapore"})},
        {"Qingdao/Rizhao", Json::array({"Qingdao", "Rizhao"})},
        {"Qingdao to Rizhao", Json::array({"Qingdao", "Rizhao"})},
        {"Dalian-Qingdao to Rizhao", Json::array({"Dalian-Qingdao", "Rizhao"})},
        {"青岛至日照", Json::array({"青岛", "日照"})},
        {"航线：青岛-->日照", Json::array({"青岛", "日照"})},
        {"Qingdao - qingdao", Json::array({nullptr, nullptr})}, // same port
        {"Qingdao", Json::array({nullptr, nullptr})},
        // Only the first match of a rule counts: the left side here is cut away
        // by "load", and the later pair is never looked at.
        {"load port Qingdao - discharge Rizhao", Json::array({nullptr, nullptr})},
    };
    expect_cases(cases,
                 [](const std::string& t) { return pair_json(extract_ports_from_route(t)); });
}

// ---------------------------------------------------------------- blocks

TEST(RuleParserSplit, BulletsParagraphsAndWholeText) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Blocks are tried in order as bullet items (-, *, •, 1., 2)), then blank-line paragraphs,
    // then the whole text; a block must be longer than 20 characters, and empty or blank-only text
    // gives no blocks.
    const std::vector<Case> cases = {
        {"", {}},
        {"  \n\n ", {}},
        {"hello", {"hello"}},
        {"hi\n\nyou", {"hi\n\nyou"}}, // nothing long enough: the whole text
        {"Positions:\n- MV AAA open Qingdao 5/6 dwt 58000\n- MV BBB open Busan 7/6 dwt 63000\n- x",
         {"MV AAA open Qingdao 5/6 dwt 58000", "MV BBB open Busan 7/6 dwt 63000"}},
        // The line break put in front makes the first line a bullet line too.
        {"1. first item that is long enough\n2) second item that is long enough\n• third item that "
         "is long too",
         {"first item that is long enough", "second item that is long enough",
          "third item that is long too"}},
        // "3.5" is no bullet; the text before the first bullet is a block of its own.
        {"header line\n3.5 tons of something here\n\n* only bullet item here ok",
         {"header line\n3.5 tons of something here", "only bullet item here ok"}},
        // A single bullet block gives way to the blank-line split, bullet and all.
        {"short\n- a bullet item that is long enough\n\nanother paragraph long enough",
         {"short\n- a bullet item that is long enough", "another paragraph long enough"}},
        // Exactly 20 characters is too short; 21 is kept.
        {"12345678901234567890\n\n123456789012345678901\n\nabcdefghijklmnopqrstuvwxyz",
         {"123456789012345678901", "abcdefghijklmnopqrstuvwxyz"}},
        // A CRLF becomes an empty line, so every line is a paragraph.
        {"line one is long enough ok\r\nline two is long enough ok",
         {"line one is long enough ok", "line two is long enough ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.text);
        // Bullet markers and the blanks around them are removed from the blocks returned.
        EXPECT_EQ(split_candidate_blocks(c.text), c.expected);
    }
}

// A long text with neither blank lines nor bullets falls back to chunks made of whole sentences
// ending in ";", "." or "。".
TEST(RuleParserSplit, LongTextsBecomeSentenceChunks) {
    std::string text;
    std::vector<std::string> sentences;
    // Thirty sentences joined alternately by one line break and by two blanks, so no separator
    // forms a paragraph break.
    for (int i = 0; i < 30; ++i) {
        std::string s =
            "Sentence " + std::to_string(i) + " of a long circular without paragraphs here";
        // Cycling the three sentence ends tests each of them, including the multi-byte "。".
        s += (i % 3 == 0) ? ";" : (i % 3 == 1 ? "." : "。");
        sentences.push_back(s);
        text += s + (i % 2 ? "  " : "\n");
    }
    const auto blocks = split_candidate_blocks(text);
    // Rebuild the expected chunks: sentences are added until their lengths sum to more than 500.
    std::vector<std::string> expected;
    std::string chunk;
    std::size_t length = 0;
    for (const auto& s : sentences) {
        // Chunks join sentences with one blank whatever separated them in the text.
        chunk += (chunk.empty() ? "" : " ") + s;
        length += utf8_length(s); // characters, not bytes: "。" is one
        // The check follows the addition, so a chunk closes on the sentence that takes it past 500
        // characters and is usually longer than 500.
        if (length > 500) {
            expected.push_back(chunk);
            chunk.clear();
            length = 0;
        }
    }
    // A shorter remainder after the last full chunk still becomes a chunk of its own.
    if (!chunk.empty()) expected.push_back(chunk);
    // Guards that the built text really yields several chunks, so the equality below tests the
    // chunking and not a single block.
    ASSERT_GT(expected.size(), 2u);
    EXPECT_EQ(blocks, expected);

    // At most 800 characters: no sentence split.
    const std::string short_text = text.substr(0, 700);
    // substr counts bytes, and 700 bytes are at most 700 characters, under the 800 limit, so the
    // cut text stays one block.
    EXPECT_EQ(split_candidate_blocks(short_text).size(), 1u);
}

TEST(RuleParserSplit, ManyBulletsInALongText) {
    // The short header, 14 characters, is too short to be a block, so each of the 3000 bullet
    // lines becomes one block in its original order.
    std::string text = "Open positions";
    for (int i = 0; i < 3000; ++i)
        text += "\n- MV VESSEL NUMBER " + std::to_string(i) + " open Qingdao";
    const auto blocks = split_candidate_blocks(text);
    ASSERT_EQ(blocks.size(), 3000u);
    EXPECT_EQ(blocks.front(), "MV VESSEL NUMBER 0 open Qingdao");
    EXPECT_EQ(blocks[1234], "MV VESSEL NUMBER 1234 open Qingdao");
    EXPECT_EQ(blocks.back(), "MV VESSEL NUMBER 2999 open Qingdao");
}

TEST(RuleParserSplit, SignalCounting) {
    // Both checks count distinct signal words found as substrings regardless of case and need at
    // least two: "loading" holds both "load" and "loading", while "cargo" alone has one.
    EXPECT_TRUE(looks_like_cargo("loading")); // "load" and "loading"
    EXPECT_FALSE(looks_like_cargo("cargo"));
    EXPECT_TRUE(looks_like_cargo("CARGO 5000 MT"));
    EXPECT_TRUE(looks_like_cargo("货盘 货物"));
    EXPECT_FALSE(looks_like_cargo("more ore")); // one signal, however often it occurs
    EXPECT_TRUE(looks_like_cargo("more tons")); // "ore" inside "more"
    EXPECT_FALSE(looks_like_cargo("stemmed"));
    EXPECT_TRUE(looks_like_open("opening"));
    EXPECT_TRUE(looks_like_open("MV star open"));
    EXPECT_FALSE(looks_like_open("mv-star open")); // "mv " needs its blank
    EXPECT_TRUE(looks_like_open("DWT IMO"));
    EXPECT_FALSE(looks_like_open("船名"));
    EXPECT_TRUE(looks_like_open("船名 空船"));
}

// ---------------------------------------------------------------- extractors

TEST(RuleParserExtract, Quantity) {
    // A quantity is a plain run of 3 to 7 digits or a comma-grouped number, optionally after abt
    // or about, followed by mt, tons, t, 公吨 or 吨; before 吨 the number need not begin a word, so
    // "煤炭3000吨" counts.
    const std::vector<TextCase> cases = {
        {"Cargo: 50,000 mt coal", 50000},
        {"abt 5000 tons", 5000},
        {"about 12,500MT", 12500},
        {"5000 tonnes", nullptr}, // not a unit
        {"5000t", 5000},
        {"50 mt", nullptr},      // plain numbers have 3 to 7 digits
        {"x5000 mt", nullptr},   // does not begin a word
        {"12345678吨", 2345678}, // the last seven digits before the unit
        {"3000 公吨", 3000},
        {"煤炭3000吨", 3000},
        {"１２０００ mt", 12000},
        {"1,5000 mt", 5000}, // "1,500" is followed by a digit; "5000" begins a word after the comma
        {"1234,567 mt", 567},
        {"x12,345,678 mt", 345678}, // "12" does not begin a word, the group after it does
        {"12345,678吨", 345678},    // no word condition before 吨: the last three digits start it
        {"1,000,000 bags then 5000 mt", 5000},
        {"10,000,000 mt", 10000000},
        {"9,223,372,036,854,775,807 mt", std::numeric_limits<std::int64_t>::max()},
        {"9,223,372,036,854,775,808 mt", nullptr},
        {"99,999,999,999,999,999,999 mt", nullptr},
        {"no quantity", nullptr},
    };
    // Grouped numbers have no digit cap but are checked against int64: the largest int64 passes
    // and one more gives null.
    expect_cases(cases, [](const std::string& t) { return extract_quantity(t); });
}

TEST(RuleParserExtract, Dwt) {
    // A dwt value of 4 to 7 plain digits or comma groups stands before dwt or tdw, or after dwt or
    // dwcc with an optional colon; it must not run into letters on either side, so "dwt 123", "dwt
    // 12345678" and "abc58000dwt" all give null.
    const std::vector<TextCase> cases = {
        {"58,000 dwt", 58000},
        {"DWT: 58000", 58000},
        {"dwcc ５６５００", 56500},
        {"63,500DWT", 63500},
        {"5800 tdw", 5800},
        {"dwt 123", nullptr},
        {"123 dwt", nullptr},
        {"dwt 12345678", nullptr},
        {"abc58000dwt", nullptr},
        // The number must end a word: the last group is given back.
        {"dwt 58,000,000x", 58000},
        {"dwt 1,000,000,000,000,000,000,000", nullptr},
        {"DWT：1,000,000,000,000,000,000,000,000,000x", nullptr},
    };
    // Grouped numbers past int64 give null, both with a blank and with a letter after them.
    expect_cases(cases, [](const std::string& t) { return extract_dwt(t); });
}

TEST(RuleParserExtract, ImoAndYear) {
    // An IMO number is exactly seven digits after IMO and an optional colon, "#" or hyphen;
    // full-width digits come back as written, and IMO must begin a word.
    expect_cases(
        {
            {"IMO 9123456", "9123456"},
            {"imo:9123456", "9123456"},
            {"IMO# 9123456", "9123456"},
            {"IMO-９１２３４５６", "９１２３４５６"},
            {"IMO no. 9123456", nullptr},
            {"IMO 91234567", nullptr},
            {"XIMO 9123456", nullptr},
        },
        [](const std::string& t) { return extract_imo(t); });
    // A building year has four digits and must be labelled before by built, blt or year, or after
    // by built, 年造 or 建造; the label must begin a word, and 1899 is refused.
    expect_cases(
        {
            {"built 2010", "2010"},
            {"Blt: 1998", "1998"},
            {"year：2015", "2015"},
            {"2012 built", "2012"},
            {"2012年造", "2012"},
            {"2019 建造", "2019"},
            {"built 1899", nullptr},
            {"built 20101", nullptr},
            {"rebuilt 2010", nullptr},
            {"58000 dwt 2010", nullptr},
        },
        [](const std::string& t) { return extract_year(t); });
}

TEST(RuleParserExtract, ShipName) {
    // The name follows MV, M/V, vessel, ship name, 船名 or 船舶 and runs until a comma or a following
    // word such as open, dwt or built; digits stay part of it.
    const std::vector<TextCase> cases = {
        {"MV OCEAN STAR, 58,000 dwt", "OCEAN STAR"},
        {"MV OCEAN STAR 58,000 dwt", "OCEAN STAR 58"}, // digits belong to names
        {"M/V SEA LION open Qingdao 5/6", "SEA LION"},
        {"mv pacific trader dwt 58000", "pacific trader"},
        {"Vessel: Pacific Trader, built 2010", "Pacific Trader"},
        {"ship name: BLUE SKY", "BLUE SKY"},
        {"船名：海洋之星 载重吨", "海洋之星 载重吨"},
        {"船舶: 远洋1号", "远洋1号"},
        {"MV at Qingdao, TBN", nullptr}, // the first rule matched, with nothing left
        {"vessel TBN", "TBN"},
        {"tbnx", nullptr},
        {"MVX STAR", nullptr},
        {"no name", nullptr},
    };
    expect_cases(cases, [](const std::string& t) { return extract_ship_name(t); });
}

TEST(RuleParserExtract, ShipType) {
    // A type label's value is taken as written; without one, a list of needles is searched in list
    // order and mapped to a display name, so "bulker" gives Bulk Carrier ahead of an earlier
    // "Supramax" in the text.
    const std::vector<TextCase> cases = {
        {"Supramax bulker", "Bulk Carrier"},
        {"SUPRAMAX", "Supramax"},
        {"Kamsarmax", "Kamsarmax"},
        {"GENERAL CARGO / bulker", "Bulk Carrier"}, // the first needle of the list wins
        {"type: Tween decker", "Tween decker"},
        {"vessel type: LPG", "LPG"},
        {"散货船", "散货船"},
        {"船型：集装箱", "集装箱"},
        {"MPP tweendecker", "MPP"},
        {"no kind", nullptr},
    };
    expect_cases(cases, [](const std::string& t) { return extract_ship_type(t); });
}

TEST(RuleParserExtract, Commodity) {
    // A labelled value (Cargo, Commodity, 货物) is cut at a comma or at words such as from, loading
    // or to, and skips a leading quantity and unit; without a label, needles found as substrings
    // give a display name.
    const std::vector<TextCase> cases = {
        {"Cargo: 50,000 mt coal", "50"}, // the value stops at the first comma
        {"Commodity: 30000 mt wheat from Santos", "wheat"},
        {"Cargo: coal loading Qingdao", "coal"},
        {"cargo - steel coils to Manila", "steel coils"},
        {"Cargo: abt 5000 tons soybean meal", "soybean meal"},
        {"cargo: 5000 mt", "5000 mt"}, // no rest after the unit
        {"货物：玉米 装货 青岛", "玉米"},
        {"Cargo: from Qingdao, coal", ""}, // labelled but empty: no needle fallback
        {"price 300 usd", "Rice"},         // "rice" inside "price"
        {"iron ore fines", "Iron Ore"},
        {"煤 5000吨", "煤炭"},
        {"nothing known", nullptr},
    };
    expect_cases(cases, [](const std::string& t) { return extract_commodity(t); });
}

TEST(RuleParserExtract, OpenPositionAndRoute) {
    // The open position is the text after the first keyword found from the keyword list,
    // normalised like a port; a keyword may sit inside a longer word, as "opening" shows.
    expect_cases(
        {
            {"open Qingdao, 5/6", "Qingdao"},
            {"Open at Rizhao, 10-15 June", "Rizhao"},
            {"opening Singapore", "ing Singapore"},
            {"OPEN位置：天津", "位置：天津"}, // "open" comes before "OPEN位置" in the list
            {"空船港：天津", "天津"},
            // The keyword matched but its value normalises to nothing: no second attempt.
            {"open -- mv, open Busan", nullptr},
            {"nothing", nullptr},
        },
        [](const std::string& t) { return extract_open_position(t); });
    // Route intention follows trade, intention, for, via or 方向; unlike the open position, an empty
    // value stays "", and "forward" gives null, so these keywords are not matched inside longer
    // words.
    expect_cases(
        {
            {"Trade: Pacific round", "Pacific round"},
            {"intention: Far East, via Panama", "Far East"},
            {"for Far East", "Far East"},
            {"via Singapore to Japan", "Singapore to Japan"},
            {"方向：东南亚", "东南亚"},
            {"trade: --", ""},
            {"forward", nullptr},
        },
        [](const std::string& t) { return extract_route_intention(t); });
}

TEST(RuleParserExtract, Contact) {
    // extract_contact returns a phone and a messenger id. A phone is a digit run of 7 or more,
    // allowing +, blanks and hyphens; six digits are too few and twenty too many. An id follows
    // wechat or 微信, and a WhatsApp number fills both.
    const std::vector<TextCase> cases = {
        {"Tel: +86-21-12345678", Json::array({"+86-21-12345678", nullptr})},
        {"Tel +86 13800138000", Json::array({"+86 13800138000", nullptr})},
        {"IMO 9123456", Json::array({"9123456", nullptr})}, // an IMO number is a telephone too
        {"call 123456", Json::array({nullptr, nullptr})},
        {"ref 12345678901234567890", Json::array({nullptr, nullptr})},
        {"wechat: abc_123", Json::array({nullptr, "abc_123"})},
        {"WeChat：wx-888", Json::array({nullptr, "wx-888"})},
        {"加微信abc123", Json::array({nullptr, nullptr})}, // 微信 does not begin a word here
        {"微信 abc123", Json::array({nullptr, "abc123"})},
        {"WhatsApp +8613800138000", Json::array({"+8613800138000", "+8613800138000"})},
        {"qq: 12", Json::array({nullptr, nullptr})},
    };
    expect_cases(cases, [](const std::string& t) { return pair_json(extract_contact(t)); });
}

TEST(RuleParserExtract, SummarizeBlock) {
    // Runs of whitespace become one blank and the ends are trimmed before the length check.
    EXPECT_EQ(summarize_block("  short   text \n"), "short text");
    EXPECT_EQ(summarize_block(std::string(320, 'a')), std::string(320, 'a'));
    // Past the default limit of 320 characters, the text is cut to 319 and "…" is appended, so 321
    // characters come back as 320.
    EXPECT_EQ(summarize_block(std::string(321, 'a')), std::string(319, 'a') + "…");
    // The cut at 319 ends just after the blank, which is dropped before the ellipsis is added.
    EXPECT_EQ(summarize_block(std::string(318, 'a') + " " + std::string(10, 'b')),
              std::string(318, 'a') + "…");
    // Each 海 is three UTF-8 bytes; the cut must count characters and keep whole code points, so a
    // limit of 10 keeps 9 characters and the ellipsis.
    std::string sea;
    for (int i = 0; i < 400; ++i)
        sea += "海";
    std::string expected;
    for (int i = 0; i < 9; ++i)
        expected += "海";
    EXPECT_EQ(summarize_block(sea, 10), expected + "…");
    // A limit of zero still yields the ellipsis alone.
    EXPECT_EQ(summarize_block("abc", 0), "…");
}

TEST(RuleParserExtract, InvalidUtf8AndNulAreRepaired) {
    // 0xff and 0xfe are never valid in UTF-8, and 0xc3 at the end starts a sequence that never
    // completes; each is replaced by U+FFFD while extraction carries on around it.
    const std::string bad = "Cargo: coal\xff\xfe 5000 mt \xc3";
    EXPECT_EQ(extract_quantity(bad), 5000);
    EXPECT_EQ(extract_commodity(bad), "coal\uFFFD\uFFFD 5000 mt \uFFFD");
    EXPECT_EQ(normalize_port(Json(std::string("\xff\xffQingdao"))), "\uFFFD\uFFFDQingdao");
    EXPECT_EQ(summarize_block("a\xff"
                              "b"),
              "a\uFFFD"
              "b");
    EXPECT_NO_THROW(find_date_range(bad, YEAR));
    EXPECT_NO_THROW(split_candidate_blocks(bad));
    EXPECT_NO_THROW(extract_contact(bad));
    Json result;
    EXPECT_NO_THROW(result = parse_mail_content("\xff Cargo", bad, YEAR));
    // Whole-mail parsing of the bad input still reports cargo intent.
    EXPECT_EQ(result["intent"], Json::array({"cargo"}));

    // A NUL character is no text either; it ends a name like any other symbol.
    const std::string nul("MV SEA\0LION 58000 dwt open Busan", 32);
    EXPECT_EQ(extract_ship_name(nul), "SEA");
    EXPECT_EQ(extract_dwt(std::string("\0 58000 dwt", 11)), 58000);
    // Seven digits after a NUL still count as a phone number.
    EXPECT_EQ(pair_json(extract_contact(std::string("\0"
                                                    "1234567",
                                                    8))),
              Json::array({"1234567", nullptr}));
    // With a NUL-only subject, the body still yields one open-vessel record with its dwt.
    EXPECT_NO_THROW(result = parse_mail_content(std::string("\0", 1), nul, YEAR));
    ASSERT_EQ(result["data"]["openvessels"].size(), 1u);
    EXPECT_EQ(result["data"]["openvessels"][0]["载重吨"], 58000);
}

// ---------------------------------------------------------------- whole mails

Json parse(const std::string& subject, const std::string& body) {
    // Shorthand that fixes the year, so dates in whole mails are stable.
    return parse_mail_content(subject, body, YEAR);
}

TEST(RuleParserParse, EmptyAndSignalFreeMailsAreUnknown) {
    // A mail with nothing recognised gives intent ["unknown"] and still carries both lists, empty.
    const Json unknown =
        Json::parse(R"({"intent":["unknown"],"data":{"cargo":[],"openvessels":[]}})");
    EXPECT_EQ(parse("", ""), unknown);
    EXPECT_EQ(parse("Weekly market report",
                    "Dear readers,\n\nthe Baltic index rose this week. Thank you for subscribing."),
              unknown);
    // One signal is not enough.
    EXPECT_EQ(parse("Iron ore prices", "Prices rose."), unknown);
    // Two signals, but no field worth keeping.
    EXPECT_EQ(parse("cargo", "tons"), unknown);
    // The result's keys come in the order intent, then data.
    EXPECT_EQ(keys_of(unknown), (std::vector<std::string>{"intent", "data"}));
}

TEST(RuleParserParse, CargoOrder) {
    const Json result = parse("Cargo order - Coal", "Account: ABC Trading\n"
                                                    "Cargo: coal in bulk\n"
                                                    "Qty: 50,000 mt\n"
                                                    "Load port: Qingdao\n"
                                                    "Discharge port: Busan\n"
                                                    "Laycan 5-10 June\n"
                                                    "Tel: +86 13800138000\n"
                                                    "Wechat: coal_desk");
    ASSERT_EQ(result["intent"], Json::array({"cargo"}));
    ASSERT_EQ(result["data"]["cargo"].size(), 1u);
    EXPECT_TRUE(result["data"]["openvessels"].empty());
    const Json& r = result["data"]["cargo"][0];
    // The record carries every field of CARGO_FIELDS in table order, with null where the mail says
    // nothing.
    EXPECT_EQ(keys_of(r), names(CARGO_FIELDS));
    EXPECT_EQ(r["客户名称"], "ABC Trading");
    EXPECT_EQ(r["货物数量"], 50000);
    EXPECT_EQ(r["货物种类"], "coal in bulk");
    EXPECT_EQ(r["装货港"], "Qingdao");
    EXPECT_EQ(r["卸货港"], "Busan");
    EXPECT_EQ(r["装港消约期开始日期"], "2026-05-10"); // "5-10" is read as 10 May
    EXPECT_EQ(r["装港消约期结束日期"], "2026-06-10");
    // The body says "in bulk", and the bulk flag is set to true.
    EXPECT_EQ(r["是否为散装"], true);
    EXPECT_EQ(r["允许船型"], nullptr);
    EXPECT_EQ(r["联系电话"], "+86 13800138000");
    EXPECT_EQ(r["即时通讯"], "coal_desk");
    // The free-text field begins with the subject, a line break and then the body.
    EXPECT_EQ(r["货物特殊说明"].get<std::string>().substr(0, 30),
              "Cargo order - Coal\nAccount: AB");
    // Fields the mail never mentions stay null rather than being left out.
    for (const char* unset : {"装货率", "装货条款", "dwt要求", "货主要求"})
        EXPECT_EQ(r[unset], nullptr) << unset;
}

TEST(RuleParserParse, PositionListWithSeveralVessels) {
    const Json result = parse(
        "Open tonnage list",
        "Dear all, please find our positions below:\n"
        "- MV OCEAN STAR, 58,000 dwt, built 2012, open Qingdao, 5/6, 4 x 30t cranes\n"
        "- MV SEA LION, 63500 dwt, blt 2015, open Busan, 10 June, gearless, 14x30t cranes\n"
        "- M/V PACIFIC DAWN, IMO 9123456, Supramax, open Singapore, 20-25 Jun, trade: Far East");
    ASSERT_EQ(result["intent"], Json::array({"openvessels"}));
    const Json& list = result["data"]["openvessels"];
    // Three bullet lines give three records in mail order, one per vessel.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(keys_of(list[0]), names(OPEN_FIELDS));

    EXPECT_EQ(list[0]["船名"], "OCEAN STAR");
    EXPECT_EQ(list[0]["载重吨"], 58000);
    EXPECT_EQ(list[0]["建造年份"], "2012");
    EXPECT_EQ(list[0]["OPEN位置"], "Qingdao");
    EXPECT_EQ(list[0]["OPEN开始日期"], "2026-05-06");
    EXPECT_EQ(list[0]["OPEN结束日期"], "2026-05-06");
    // Crane count and type come from the "4 x 30t cranes" phrase, and cranes set the gear flag to
    // true.
    EXPECT_EQ(list[0]["吊机数量"], 4);
    EXPECT_EQ(list[0]["吊机类型"], "4 x 30t cranes");
    EXPECT_EQ(list[0]["是否有船吊"], true);

    EXPECT_EQ(list[1]["船名"], "SEA LION");
    EXPECT_EQ(list[1]["载重吨"], 63500);
    EXPECT_EQ(list[1]["建造年份"], "2015");
    EXPECT_EQ(list[1]["OPEN开始日期"], "2026-06-10");
    EXPECT_EQ(list[1]["是否有船吊"], false); // gearless wins over cranes
    EXPECT_EQ(list[1]["吊机数量"], 4);       // from "14x30t cranes"
    EXPECT_EQ(list[1]["吊机类型"], "4x30t cranes");

    EXPECT_EQ(list[2]["船名"], "PACIFIC DAWN");
    EXPECT_EQ(list[2]["IMO"], "9123456");
    // The seven-digit IMO number also fills the phone field, as in the contact table above.
    EXPECT_EQ(list[2]["联系电话"], "9123456");
    EXPECT_EQ(list[2]["船型"], "Supramax");
    EXPECT_EQ(list[2]["OPEN位置"], "Singapore");
    EXPECT_EQ(list[2]["OPEN开始日期"], "2026-06-25"); // month 20 does not exist
    EXPECT_EQ(list[2]["航线意向"], "Far East");
    // This line has neither gear nor crane words, so the flag stays null.
    EXPECT_EQ(list[2]["是否有船吊"], nullptr);
    EXPECT_EQ(list[2]["载重吨"], nullptr);
    // The other-info field holds the whole block text without the bullet marker.
    EXPECT_EQ(
        list[2]["O/A其他附加信息"],
        "M/V PACIFIC DAWN, IMO 9123456, Supramax, open Singapore, 20-25 Jun, trade: Far East");
}

TEST(RuleParserParse, ChineseCircular) {
    const Json result = parse("货盘：煤炭", "货物：煤炭 50000吨\n"
                                            "装货港：青岛\n"
                                            "卸货港：日照\n"
                                            "受载期 6/5-6/10\n"
                                            "电话 13800138000\n"
                                            "微信：wx_coal88");
    ASSERT_EQ(result["intent"], Json::array({"cargo"}));
    const Json& r = result["data"]["cargo"][0];
    EXPECT_EQ(r["货物数量"], 50000);
    // The labelled commodity keeps the quantity after it, because no comma or stop word ends the
    // value before it.
    EXPECT_EQ(r["货物种类"], "煤炭 50000吨");
    EXPECT_EQ(r["装货港"], "青岛");
    EXPECT_EQ(r["卸货港"], "日照");
    // "6/5-6/10" is read month first: the fifth to the tenth of the sixth month.
    EXPECT_EQ(r["装港消约期开始日期"], "2026-06-05");
    EXPECT_EQ(r["装港消约期结束日期"], "2026-06-10");
    EXPECT_EQ(r["联系电话"], "13800138000");
    EXPECT_EQ(r["即时通讯"], "wx_coal88");
    // No bulk word appears in this mail, so the flag stays null.
    EXPECT_EQ(r["是否为散装"], nullptr);

    // Ports given only as a route.
    const Json routed = parse("货盘", "航线：青岛至日照\n货物：散货 3000吨");
    ASSERT_EQ(routed["data"]["cargo"].size(), 1u);
    EXPECT_EQ(routed["data"]["cargo"][0]["装货港"], "青岛");
    EXPECT_EQ(routed["data"]["cargo"][0]["卸货港"], "日照");
    // 散货 marks the cargo as bulk and gives 散货船 as the allowed vessel type.
    EXPECT_EQ(routed["data"]["cargo"][0]["是否为散装"], true);
    EXPECT_EQ(routed["data"]["cargo"][0]["允许船型"], "散货船");
}

TEST(RuleParserParse, OneBlockCanGiveBothKinds) {
    const Json result = parse("", "MV OCEAN STAR 58,000 dwt open Qingdao, cargo coal loading");
    // One block with signals of both kinds yields one record of each, and intent lists cargo
    // before openvessels.
    ASSERT_EQ(result["intent"], Json::array({"cargo", "openvessels"}));
    const Json& cargo = result["data"]["cargo"][0];
    // There is no label for the cargo, so the needle "coal" gives the display name.
    EXPECT_EQ(cargo["货物种类"], "Coal");
    EXPECT_EQ(cargo["装货港"], "ing"); // "load" inside "loading", the rest taken as it is
    // 58,000 is followed by dwt, which is not a quantity unit, so no quantity is found.
    EXPECT_EQ(cargo["货物数量"], nullptr);
    const Json& open = result["data"]["openvessels"][0];
    EXPECT_EQ(open["船名"], "OCEAN STAR 58");
    EXPECT_EQ(open["载重吨"], 58000);
    EXPECT_EQ(open["OPEN位置"], "Qingdao");
}

TEST(RuleParserParse, LoadingAndDischargeKeywordTraps) {
    const Json result = parse("Cargo", "5000 mt steel\nloading: Qingdao\ndischarge: Rizhao");
    const Json& r = result["data"]["cargo"][0];
    // "load" matches inside "loading"; the text after it begins with "ing:", so the colon is not
    // stripped and stays inside the value, and "disch" does the same with "discharge".
    EXPECT_EQ(r["装货港"], "ing: Qingdao");
    EXPECT_EQ(r["卸货港"], "arge: Rizhao");
}

TEST(RuleParserParse, WholeTextFallbacks) {
    // No block reads as cargo, the whole text does: only the fallback fields
    // are filled (no bulk flag, no vessel type, ports from the route only).
    const Json cargo = parse(
        "", "Enquiry\n\nCargo: wheat in bulk\n\nQty 25,000 mt, from Santos to Qingdao, Supramax");
    ASSERT_EQ(cargo["intent"], Json::array({"cargo"}));
    const Json& c = cargo["data"]["cargo"][0];
    EXPECT_EQ(c["货物数量"], 25000);
    EXPECT_EQ(c["货物种类"], "wheat in bulk");
    // Both ports come from the "from Santos to Qingdao" route.
    EXPECT_EQ(c["装货港"], "Santos");
    EXPECT_EQ(c["卸货港"], "Qingdao");
    EXPECT_EQ(c["是否为散装"], nullptr);
    EXPECT_EQ(c["允许船型"], nullptr);
    // With an empty subject, the free text is the body alone, with no leading line break.
    EXPECT_EQ(c["货物特殊说明"],
              "Enquiry\n\nCargo: wheat in bulk\n\nQty 25,000 mt, from Santos to Qingdao, Supramax");

    // The only block reads as open vessel but names no vessel, place, size or
    // IMO; the whole text gives the record, without gear or crane fields.
    const Json open = parse("", "Open tonnage\n\nMV KOTA BARU\n\ngearless, 4x25t cranes");
    ASSERT_EQ(open["intent"], Json::array({"openvessels"}));
    const Json& o = open["data"]["openvessels"][0];
    EXPECT_EQ(o["船名"], "KOTA BARU");
    // "Open tonnage" makes "tonnage" the open position: the keyword takes the word after it.
    EXPECT_EQ(o["OPEN位置"], "tonnage");
    EXPECT_EQ(o["是否有船吊"], nullptr);
    EXPECT_EQ(o["吊机数量"], nullptr);
    EXPECT_EQ(o["吊机类型"], nullptr);
}

TEST(RuleParserParse, OversizedNumbersGiveNoQuantity) {
    const Json result = parse(
        "Cargo", "Cargo: coal, 99,999,999,999,999,999,999 mt, DWT 1,000,000,000,000,000,000,000");
    const Json& c = result["data"]["cargo"][0];
    // The commodity ends at the comma; the oversized number gives no quantity.
    EXPECT_EQ(c["货物种类"], "coal");
    EXPECT_EQ(c["货物数量"], nullptr);
}

TEST(RuleParserParse, YearlessDatesTakeTheInjectedYear) {
    const std::string body = "MV SEA LION, 63500 dwt, open Busan 5/6";
    // The same body gives the year that was passed in, for two different years.
    EXPECT_EQ(parse_mail_content("", body, 2030)["data"]["openvessels"][0]["OPEN开始日期"],
              "2030-05-06");
    EXPECT_EQ(parse_mail_content("", body, 2031)["data"]["openvessels"][0]["OPEN开始日期"],
              "2031-05-06");
}

// ---------------------------------------------------------------- large inputs

double seconds_since(std::chrono::steady_clock::time_point start) {
    // Elapsed seconds on the monotonic clock, which wall-clock changes cannot move.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RuleParserParse, LargeInputsStayLinear) {
    // 4 << 20 is 4,194,304 bytes, about four megabytes per input.
    constexpr std::size_t SIZE = 4 << 20;
    constexpr double LIMIT = 60.0; // generous: sanitizers and debug builds are slow

    // One long comma-grouped run that no unit follows.
    std::string chain = "Cargo 1";
    // A run of ",000" groups after "Cargo 1" with no unit anywhere in it; every call below must
    // give null within the limit.
    while (chain.size() < SIZE)
        chain += ",000";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(extract_quantity(chain + " x"), nullptr);
    // 件 is not a quantity unit, so even a unit-like word after the run gives null.
    EXPECT_EQ(extract_quantity(chain + " 件"), nullptr);
    EXPECT_EQ(extract_dwt(chain + " x"), nullptr);
    // substr(6) drops "Cargo ", so the run follows dwt directly and ends against a letter.
    EXPECT_EQ(extract_dwt("dwt " + chain.substr(6) + "x"), nullptr);
    EXPECT_LT(seconds_since(start), LIMIT);

    // Position lines without blank lines or sentence ends: one huge block with a date on every
    // line.
    std::string lines;
    while (lines.size() < SIZE)
        lines += "MV OCEAN STAR 58000 dwt open Qingdao 5/6 and 7 Jun\n";
    start = std::chrono::steady_clock::now();
    Json result = parse_mail_content("Positions", lines, YEAR);
    EXPECT_LT(seconds_since(start), LIMIT);
    ASSERT_EQ(result["data"]["openvessels"].size(), 1u);
    // Every line holds 5/6 and 7 Jun, so the range is the fifth of the fifth month to the seventh
    // of June.
    EXPECT_EQ(result["data"]["openvessels"][0]["OPEN开始日期"], "2026-05-06");
    EXPECT_EQ(result["data"]["openvessels"][0]["OPEN结束日期"], "2026-06-07");

    // Whitespace runs holding many line breaks.
    std::string blanks = "cargo coal";
    while (blanks.size() < SIZE)
        blanks += "\n\u3000\x0c";
    blanks += "- 5000 mt";
    start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(split_candidate_blocks(blanks));
    // normalize_port gets the same text, so whitespace collapsing on it is timed too.
    EXPECT_NO_THROW(normalize_port(Json(blanks)));
    EXPECT_LT(seconds_since(start), LIMIT);
}

TEST(RuleParserParse, ManyMailsInOneBody) {
    const std::string mail =
        "MV OCEAN STAR, 58,000 dwt, built 2012, open Qingdao, 5/6, 4 x 30t cranes\n\n"
        "Cargo: coal, 50,000 mt, Load port: Qingdao, Discharge port: Busan, 10-15 Jun\n\n";
    std::string body;
    int copies = 0;
    // Copies are added until the body reaches one megabyte, counting them as they go.
    for (; body.size() < (1 << 20); ++copies)
        body += mail;
    const auto start = std::chrono::steady_clock::now();
    const Json result = parse_mail_content("Circular", body, YEAR);
    EXPECT_LT(seconds_since(start), 60.0);
    // The record counts must equal the copy count: no paragraph may be lost or merged with
    // another.
    EXPECT_EQ(result["data"]["openvessels"].size(), static_cast<std::size_t>(copies));
    EXPECT_EQ(result["data"]["cargo"].size(), static_cast<std::size_t>(copies));
}

} // namespace
} // namespace velmaro
