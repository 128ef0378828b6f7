/*
 * Tests for the UTC time helpers and the display window. They check fixed-width UTC text, strict
 * ISO reading, and the flexible reader for epoch numbers, ISO forms, slash and dash layouts,
 * calendar checks and JSON values. Each reading goes through show(), so one string compare covers
 * both a time and absence. Display-window tests use a fixture with a temporary base directory, and
 * write_config replaces the configuration file between checks.
 */
#include "core/time.h"
#include "test_support.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using namespace std::chrono;

// utc_iso output always starts with a four-digit year, so this marker can never equal a reading.
constexpr const char* ABSENT = "absent";

// Turning the optional into text lets a failing EXPECT_EQ print the reading or the marker.
std::string show(const std::optional<Instant>& value) {
    return value ? utc_iso(*value) : ABSENT;
}

// Midnight of the date plus the parts, all in UTC; at(2024y / March / 5, 10h) is
// 2024-03-05T10:00:00.
Instant at(year_month_day date, hours h = hours{0}, minutes m = minutes{0}, seconds s = seconds{0},
           microseconds us = microseconds{0}) {
    return Instant{sys_days{date}} + h + m + s + us;
}

struct Case {
    const char* input;
    const char* expected; // utc_iso of the reading, or ABSENT
};

// --- utc_iso ------------------------------------------------------------------

TEST(UtcIsoTime, ConvertsOffsetsToUtcAndDropsTheFraction) {
    // 10:30:59.999 at +02:00 is 08:30:59.999 UTC; the fraction is dropped, not rounded.
    EXPECT_EQ(show(parse_utc_iso("2024-05-06T10:30:59.999+02:00")), "2024-05-06T08:30:59+00:00");
}

// Every expected text is 25 characters: 19 for date and time plus 6 for "+00:00". Year 7 is
// therefore padded to "0007".
TEST(UtcIsoTime, FormatsFixedWidthText) {
    const std::vector<std::pair<Instant, std::string>> cases = {
        {Instant{}, "1970-01-01T00:00:00+00:00"},
        {at(2024y / February / 29, 23h, 59min, 59s, 999999us), "2024-02-29T23:59:59+00:00"},
        {at(year{7} / 1 / 2, 3h, 4min, 5s), "0007-01-02T03:04:05+00:00"},
        {at(9999y / December / 31, 23h, 59min, 59s), "9999-12-31T23:59:59+00:00"},
        // Before 1970 the fraction still belongs to the second it lies in.
        {at(1969y / December / 31, 23h, 59min, 59s, 500000us), "1969-12-31T23:59:59+00:00"},
    };
    for (const auto& [instant, expected] : cases) {
        EXPECT_EQ(utc_iso(instant), expected);
        EXPECT_EQ(expected.size(), 25u);
    }
}

// before is floored to whole seconds because the text drops the fraction, so the read-back may be
// earlier than the raw clock. after needs no floor, since the read-back can never pass it.
TEST(UtcIsoTime, NowIsCurrentAndReadsBack) {
    const Instant before = floor<seconds>(now_utc());
    const std::string text = utc_iso();
    const Instant after = now_utc();
    ASSERT_EQ(text.size(), 25u);
    const auto back = parse_utc_iso(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_GE(*back, before);
    EXPECT_LE(*back, after);
}

// --- parse_utc_iso ------------------------------------------------------------

TEST(ParseUtcIsoTime, ReadsTheTextFormAndOtherOffsets) {
    // A missing offset means UTC, and a lone date means midnight. An offset can move the date
    // back: 00:20:30+02:00 is 22:20:30 on the day before. Trailing words or slash dates give no
    // reading.
    const std::vector<Case> cases = {
        {"2024-03-05T10:20:30+00:00", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30", "2024-03-05T10:20:30+00:00"},
        {"  2024-03-05T10:20:30+00:00\n", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T12:20:30+02:00", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T00:20:30+02:00", "2024-03-04T22:20:30+00:00"},
        {"2024-12-31T22:00:00-03:00", "2025-01-01T01:00:00+00:00"},
        {"2024-03-05", "2024-03-05T00:00:00+00:00"},
        {"", ABSENT},
        {"   ", ABSENT},
        {"yesterday", ABSENT},
        {"2024-02-30T00:00:00+00:00", ABSENT},
        {"2024-03-05T10:20:30+00:00 GMT", ABSENT},
        {"2024/03/05 10:20:30", ABSENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_utc_iso(c.input)), c.expected) << c.input;
}

// The microseconds survive in the Instant even though utc_iso drops them, so the Instant itself is
// compared.
TEST(ParseUtcIsoTime, KeepsMicroseconds) {
    EXPECT_EQ(parse_utc_iso("2024-03-05T10:20:30.000123+00:00"),
              at(2024y / March / 5, 10h, 20min, 30s, 123us));
}

// --- parse_flexible_datetime --------------------------------------------------

TEST(FlexibleDatetimeTime, EpochNumbers) {
    // Ten digits read as seconds and thirteen as milliseconds, and 9 or 14 digits fail.
    // 253402300799 is the last second of 9999 and reads, but one more does not. Signs, decimal
    // points and grouping commas all give no reading.
    const std::vector<Case> cases = {
        {"1700000000", "2023-11-14T22:13:20+00:00"},
        {"1700000000000", "2023-11-14T22:13:20+00:00"},
        {"  1700000000 ", "2023-11-14T22:13:20+00:00"},
        {"0000000000", "1970-01-01T00:00:00+00:00"},
        {"253402300799", "9999-12-31T23:59:59+00:00"},
        // Digits of other scripts count as digits: full-width, Arabic-Indic.
        {"\xEF\xBC\x91\xEF\xBC\x97\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90"
         "\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90",
         "2023-11-14T22:13:20+00:00"},
        {"١٧٠٠٠٠٠٠٠٠", "2023-11-14T22:13:20+00:00"},
        {"170000000", ABSENT},      // 9 digits
        {"17000000000000", ABSENT}, // 14 digits
        {"253402300800", ABSENT},   // past year 9999
        {"999999999999", ABSENT},
        {"1700000000.5", ABSENT},
        {"-1700000000", ABSENT},
        {"1,700,000,000", ABSENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_flexible_datetime(c.input)), c.expected) << c.input;
}

// The thirteen-digit reading keeps its millisecond remainder: 1700000000123 minus 1700000000
// seconds leaves exactly 123 ms.
TEST(FlexibleDatetimeTime, MillisecondsKeepTheirFraction) {
    const auto seconds_reading = parse_flexible_datetime("1700000000");
    const auto millis_reading = parse_flexible_datetime("1700000000123");
    ASSERT_TRUE(seconds_reading && millis_reading);
    EXPECT_EQ(*millis_reading - *seconds_reading, milliseconds{123});
}

// Offsets are subtracted, including their seconds: 10:20:30+08:00:30 gives 02:20:00 and
// 01:20:30-05:30 gives 06:50:30. The +08:00 on 2024-03-01 crosses back into the leap day. Zone
// names and unparsed trailing text are ignored, and the time is read as UTC.
TEST(FlexibleDatetimeTime, IsoForms) {
    const std::vector<Case> cases = {
        {"2024-03-05", "2024-03-05T00:00:00+00:00"},
        {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30.000Z", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05 10", "2024-03-05T10:00:00+00:00"},
        {"2024-03-05 10:20", "2024-03-05T10:20:00+00:00"},
        {"2024-03-05T10:20:30+08:00", "2024-03-05T02:20:30+00:00"},
        {"2024-03-05T01:20:30-05:30", "2024-03-05T06:50:30+00:00"},
        {"2024-03-05T10:20:30+08:00:30", "2024-03-05T02:20:00+00:00"},
        {"2024-03-01T02:00:00+08:00", "2024-02-29T18:00:00+00:00"},
        {"2024-03-05 10:20+08:00", "2024-03-05T02:20:00+00:00"},
        // Fractions of 3 or 6 digits keep the offset; other lengths fail the
        // whole form, so only the first 19 characters are read, as UTC.
        {"2024-03-05T10:20:30.123+08:00", "2024-03-05T02:20:30+00:00"},
        {"2024-03-05T10:20:30.123456+08:00", "2024-03-05T02:20:30+00:00"},
        {"2024-03-05T10:20:30.1234+08:00", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30.5", "2024-03-05T10:20:30+00:00"},
        // An offset of a whole day is refused the same way.
        {"2024-03-05T10:20:30+24:00", "2024-03-05T10:20:30+00:00"},
        // Zone names and other trailing words.
        {"2024-03-05 10:20:30 GMT+8", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30 (CST)", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05 10:20:30 +0800", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05 10:20 GMT+8 xx", "2024-03-05T10:20:00+00:00"},
        // Any one character separates date and time; lengths count characters.
        {"2024-03-05中10:20", "2024-03-05T10:20:00+00:00"},
        {"2024-03-05中10:20:30 GMT+8", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05  10:20:30", "2024-03-05T10:20:30+00:00"}, // blanks collapse first
        {"2024-03-05T1:20", "2024-03-05T00:00:00+00:00"},      // only the leading date reads
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_flexible_datetime(c.input)), c.expected) << c.input;
}

// Slash or dash dates with one- or two-digit month, day, hour, minute and second. The slash form
// needs a time. Hour 24, second 60, month 13, a two-digit year and a three-digit month all fail. A
// trailing zone name is tolerated but a stray word is not.
TEST(FlexibleDatetimeTime, FixedLayouts) {
    const std::vector<Case> cases = {
        {"2024/03/05 10:20:30", "2024-03-05T10:20:30+00:00"},
        {"2024/03/05 10:20", "2024-03-05T10:20:00+00:00"},
        {"2024/03/05 10:20:30 GMT+8", "2024-03-05T10:20:30+00:00"},
        {"2024/3/5 8:07", "2024-03-05T08:07:00+00:00"},
        {"2024/3/5 8:7:9", "2024-03-05T08:07:09+00:00"},
        {"2024-3-5 8:07:09", "2024-03-05T08:07:09+00:00"},
        {"2024-3-5 8:07", "2024-03-05T08:07:00+00:00"},
        {"2024-12-31 7:05", "2024-12-31T07:05:00+00:00"},
        {"2024/3/5", ABSENT},
        {"2024/3/5 8:07:60", ABSENT},
        {"2024/3/5 24:00", ABSENT},
        {"2024/13/5 10:00", ABSENT},
        {"2024/02/30 10:00", ABSENT},
        {"24/3/5 10:00", ABSENT},
        {"2024/3/5 8:07:09 x", ABSENT}, // something left over within the cut
        {"2024-003-5 8:07", ABSENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_flexible_datetime(c.input)), c.expected) << c.input;
}

// Gregorian leap rules apply: 2000 has a leap day and 1900 does not. Year 0 fails and year 1
// reads. When the time part fails, as "24:00" does here, a valid leading dash date still reads as
// midnight. That differs from the slash layout, where "2024/3/5 24:00" gives nothing. An invalid
// date never falls back.
TEST(FlexibleDatetimeTime, CalendarChecksAndLeadingDate) {
    const std::vector<Case> cases = {
        {"2024-02-29", "2024-02-29T00:00:00+00:00"},
        {"2000-02-29 12:00", "2000-02-29T12:00:00+00:00"},
        {"2023-02-29", ABSENT},
        {"1900-02-29", ABSENT},
        {"2024-02-30", ABSENT},
        {"2024-02-30 10:00:00", ABSENT},
        {"2024-04-31", ABSENT},
        {"2024-13-01", ABSENT},
        {"2024-00-10", ABSENT},
        {"0000-01-01", ABSENT},
        {"0001-01-01", "0001-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59", "9999-12-31T23:59:59+00:00"},
        // The leading date alone when nothing else reads.
        {"2024-03-05 (Tue)", "2024-03-05T00:00:00+00:00"},
        {"2024-03-05 24:00", "2024-03-05T00:00:00+00:00"},
        {"2024-03-05, noon", "2024-03-05T00:00:00+00:00"},
        // Dates without a year, or in other orders.
        {"03-05", ABSENT},
        {"12-25 10:00", ABSENT},
        {"Mar 5", ABSENT},
        {"05/03/2024 10:00", ABSENT},
        {"", ABSENT},
        {" \r\n\t ", ABSENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_flexible_datetime(c.input)), c.expected) << c.input;
}

// Numbers are read through their decimal text, so seconds and milliseconds both work. Null,
// booleans, arrays and objects give no reading.
TEST(FlexibleDatetimeTime, JsonValuesAreReadAsText) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(1700000000), "2023-11-14T22:13:20+00:00"},
        {Json(1700000000000LL), "2023-11-14T22:13:20+00:00"},
        {Json("  2024-03-05\n"), "2024-03-05T00:00:00+00:00"},
        {Json(nullptr), ABSENT},
        {Json(true), ABSENT},
        {Json(""), ABSENT},
        {Json::array({"2024-03-05"}), ABSENT},
        {Json::object(), ABSENT},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(show(parse_flexible_datetime(value)), expected) << value.dump();
}

// --- display window -----------------------------------------------------------

class DisplayWindowTime : public testing::TempBaseDir {};

// The loop rereads the file after each write, so configured_display_days loads it on every call. A
// numeric string is read, 2.9 truncates to 2, and zero or unreadable values fall back to 5. Values
// are clamped to between 1 and 3650.
TEST_F(DisplayWindowTime, DaysComeFromTheLoadedConfiguration) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"{}", 5},
        {"{\"display_days\": 10}", 10},
        {"{\"display_days\": \"7\"}", 7},
        {"{\"display_days\": 2.9}", 2},
        {"{\"display_days\": 0}", 5},
        {"{\"display_days\": null}", 5},
        {"{\"display_days\": \"\"}", 5},
        {"{\"display_days\": \"soon\"}", 5},
        {"{\"display_days\": false}", 5},
        {"{\"display_days\": -4}", 1},
        {"{\"display_days\": 100000}", 3650},
    };
    for (const auto& [config, expected] : cases) {
        write_config(config);
        EXPECT_EQ(configured_display_days(), expected) << config;
    }
}

// An explicit configuration replaces the file entirely, so an empty object gives the default
// rather than the file's 30.
TEST_F(DisplayWindowTime, GivenConfigurationIsUsedInsteadOfTheFile) {
    write_config("{\"display_days\": 30}");
    EXPECT_EQ(configured_display_days(Json{{"display_days", 3}}), 3);
    EXPECT_EQ(configured_display_days(Json::object()), DEFAULT_DISPLAY_DAYS);
}

// The cutoff lies between the clock readings taken before and after it, minus the window. The text
// form is compared with a floored lower bound because it drops the fraction.
TEST_F(DisplayWindowTime, CutoffIsNowMinusTheWindow) {
    write_config("{\"display_days\": 3}");
    const Instant before = now_utc();
    const Instant loaded = display_cutoff_utc();
    const Instant given = display_cutoff_utc(Json{{"display_days", 10}});
    const Instant after = now_utc();
    EXPECT_GE(loaded, before - days{3});
    EXPECT_LE(loaded, after - days{3});
    EXPECT_GE(given, before - days{10});
    EXPECT_LE(given, after - days{10});

    const auto text = parse_utc_iso(display_cutoff_iso());
    ASSERT_TRUE(text.has_value());
    EXPECT_GE(*text, floor<seconds>(before - days{3}));
    EXPECT_LE(*text, after - days{3});
    EXPECT_EQ(display_cutoff_iso(Json{{"display_days", 10}}).size(), 25u);
}

// Values with no reading count as inside the window even against a cutoff far in the future.
TEST_F(DisplayWindowTime, UnreadableDatesAreAlwaysShown) {
    const Instant far_future = at(9000y / January / 1);
    for (const Json& value : {Json(nullptr), Json(""), Json("next week"), Json::array()})
        EXPECT_TRUE(within_display_window(value, far_future)) << value.dump();
}

// Equal to the cutoff counts as inside. 18:00+08:00 is 10:00 UTC, and the slash layout is read as
// UTC, so 09:59 falls outside.
TEST_F(DisplayWindowTime, ComparesAgainstTheCutoffInclusively) {
    const Instant cutoff = at(2024y / March / 5, 10h, 0min, 0s);
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2024-03-05T10:00:00+00:00", true},
        {"2024-03-05T09:59:59+00:00", false},
        {"2024-03-05T18:00:00+08:00", true},
        {"2024-03-05T17:59:59+08:00", false},
        {"1709632800", true}, // 2024-03-05T10:00:00Z
        {"2024/03/05 09:59", false},
        {"2024-03-06", true},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(within_display_window(Json(value), cutoff), expected) << value;
}

// Without a cutoff, now minus the configured days is used, reloaded per call. An item 6 days old
// is out at 5 days and in at 7.
TEST_F(DisplayWindowTime, DefaultCutoffFollowsTheConfiguredDays) {
    write_config("{\"display_days\": 5}");
    const Instant now = now_utc();
    EXPECT_FALSE(within_display_window(Json(utc_iso(now - days{6}))));
    EXPECT_TRUE(within_display_window(Json(utc_iso(now - days{4}))));

    write_config("{\"display_days\": 7}");
    EXPECT_TRUE(within_display_window(Json(utc_iso(now - days{6}))));
}

// Only email_date_utc decides: a later email_date cannot bring an item in, and created_at is never
// read. A missing or empty field, or a null item, counts as inside.
TEST_F(DisplayWindowTime, ItemsAreJudgedByEmailDateUtcOnly) {
    const Instant cutoff = at(2024y / March / 5);
    const std::vector<std::pair<Json, bool>> cases = {
        {Json{{"email_date_utc", "2024-03-06T00:00:00+00:00"}}, true},
        {Json{{"email_date_utc", "2024-03-01T00:00:00+00:00"}}, false},
        {Json{{"email_date_utc", "2024-03-01T00:00:00+00:00"},
              {"email_date", "2024-03-09T00:00:00+00:00"}},
         false},
        {Json{{"email_date", "2024-03-01T00:00:00+00:00"},
              {"created_at", "2024-03-01T00:00:00+00:00"}},
         true},
        {Json{{"email_date_utc", ""}}, true},
        {Json::object(), true},
        {Json(nullptr), true},
    };
    for (const auto& [item, expected] : cases)
        EXPECT_EQ(item_within_display_window(item, cutoff), expected) << item.dump();
}

} // namespace
} // namespace velmaro
