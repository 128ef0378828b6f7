/*
 * Tests config.json handling in a temporary base directory: the errors load_config raises, its
 * acceptance of a byte order mark, how save_config formats and replaces the file through
 * config.json.tmp, and the lookup helpers config_value, config_int, int_config_value and
 * parse_bool_setting. ConfigTest cases use the fixture's directory; the ConfigLookup cases need no
 * files and drive environment overrides through ScopedEnv.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/paths.h"
#include "test_support.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace velmaro {
namespace {

using testing::ScopedEnv;
using testing::read_file;

class ConfigTest : public testing::TempBaseDir {};

TEST_F(ConfigTest, MissingFileNamesTheAbsolutePath) {
    // ValueError is caught before std::exception, so a missing file reported with the wrong
    // exception type fails the test; the message carries the absolute path.
    try {
        load_config();
        FAIL() << "expected an error";
    } catch (const ValueError&) {
        FAIL() << "a missing file is an ordinary error, not a value error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Missing config file: " + (dir() / "config.json").string());
    }
}

// Unparsable text and valid JSON that is not an object are both rejected as ValueError.
TEST_F(ConfigTest, MalformedJsonIsAValueError) {
    write_config("{\"email\": ");
    EXPECT_THROW(load_config(), ValueError);
    write_config("[1, 2]");
    EXPECT_THROW(load_config(), ValueError);
}

TEST_F(ConfigTest, ByteOrderMarkIsAccepted) {
    // The leading UTF-8 byte order mark is skipped before parsing.
    write_config("\xEF\xBB\xBF{\"display_days\": 9}");
    EXPECT_EQ(load_config()["display_days"], 9);
}

TEST_F(ConfigTest, SaveKeepsUnknownMembersOrderAndChineseText) {
    const std::string original =
        "{\"zeta\": 1, \"mailboxes\": [\"INBOX\", \"垃圾邮件\"], \"operator_note\": {\"b\": 2, \"a\": 1}, "
        "\"alpha\": null}";
    write_config(original);
    Json config = load_config();
    config["last_used"] = "2026-12-15T03:00:00+00:00";
    save_config(config);

    const std::string saved = read_file(dir() / "config.json");
    // Two-space indentation with a trailing newline; members keep file order, nested objects
    // included; non-ASCII text is written unescaped; the new member is appended last.
    EXPECT_EQ(saved, "{\n"
                     "  \"zeta\": 1,\n"
                     "  \"mailboxes\": [\n"
                     "    \"INBOX\",\n"
                     "    \"垃圾邮件\"\n"
                     "  ],\n"
                     "  \"operator_note\": {\n"
                     "    \"b\": 2,\n"
                     "    \"a\": 1\n"
                     "  },\n"
                     "  \"alpha\": null,\n"
                     "  \"last_used\": \"2026-12-15T03:00:00+00:00\"\n"
                     "}\n");
    EXPECT_EQ(load_config(), config);
    EXPECT_FALSE(std::filesystem::exists(dir() / "config.json.tmp"));
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileIntact) {
    write_config("{\"email\": \"desk@example.com\"}");
    // A directory where the temporary file must go makes the write fail.
    std::filesystem::create_directory(dir() / "config.json.tmp");
    EXPECT_ANY_THROW(save_config(Json{{"email", "other@example.com"}}));
    // The old content still reads back unchanged after the failed save.
    EXPECT_EQ(load_config()["email"], "desk@example.com");
}

TEST(ConfigLookup, ConfigValue) {
    ScopedEnv env("VELMARO_TEST_VALUE", std::nullopt);
    // A file value wins unless it is an empty string, null or absent; 0, false and an empty array
    // count as set. A non-empty environment variable overrides the file, while an empty one is
    // ignored.
    Json config = {{"empty", ""}, {"null", nullptr}, {"zero", 0}, {"no", false}, {"list", Json::array()},
                   {"text", "file"}};
    EXPECT_EQ(config_value(config, "text", "VELMARO_TEST_VALUE", "d"), "file");
    EXPECT_EQ(config_value(config, "empty", "", "d"), "d");
    EXPECT_EQ(config_value(config, "null", "", "d"), "d");
    EXPECT_EQ(config_value(config, "absent", "", "d"), "d");
    EXPECT_EQ(config_value(config, "zero", "", "d"), 0);
    EXPECT_EQ(config_value(config, "no", "", "d"), false);
    EXPECT_EQ(config_value(config, "list", "", "d"), Json::array());
    {
        ScopedEnv set("VELMARO_TEST_VALUE", "");
        EXPECT_EQ(config_value(config, "text", "VELMARO_TEST_VALUE", "d"), "file");
    }
    {
        ScopedEnv set("VELMARO_TEST_VALUE", "env");
        EXPECT_EQ(config_value(config, "text", "VELMARO_TEST_VALUE", "d"), "env");
    }
}

TEST(ConfigLookup, ConfigInt) {
    struct Case {
        Json file_value;
        std::optional<std::string> env;
        std::int64_t expected;
    };
    // The result is clamped to [1, 90] with fallback 5: 7.9 gives 7, -7.9 clamps up to 1, true
    // gives 1, and trimmed integer strings parse; "12 days", "1.5", null and arrays fall back. A
    // non-numeric environment value gives the fallback rather than the file's 30, and an empty one
    // leaves the file value.
    const Case cases[] = {
        {7, std::nullopt, 7},       {7.9, std::nullopt, 7},      {-7.9, std::nullopt, 1},
        {100000, std::nullopt, 90}, {" 12 ", std::nullopt, 12},  {"12 days", std::nullopt, 5},
        {"1.5", std::nullopt, 5},   {nullptr, std::nullopt, 5},  {true, std::nullopt, 1},
        {30, "abc", 5},             {30, "", 30},                {30, "45", 45},
        {30, " 2 ", 2},             {Json::array(), std::nullopt, 5},
    };
    for (const Case& c : cases) {
        ScopedEnv env("VELMARO_TEST_INT", c.env);
        Json config = {{"days", c.file_value}};
        EXPECT_EQ(config_int(config, "days", "VELMARO_TEST_INT", 5, 1, 90), c.expected)
            << c.file_value.dump() << " env=" << c.env.value_or("(unset)");
    }
    EXPECT_EQ(config_int(Json::object(), "days", "", 5, 1, 90), 5);
}

TEST(ConfigLookup, IntConfigValueTreatsZeroAndFalseAsAbsent) {
    const std::pair<Json, std::int64_t> cases[] = {
        {0, 20}, {false, 20}, {"", 20}, {nullptr, 20}, {"0", 1}, {3, 3}, {"x", 20}, {500, 100}, {-4, 1},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(int_config_value(Json{{"n", value}}, "n", 20, 1, 100), expected) << value.dump();
    EXPECT_EQ(int_config_value(Json::object(), "n", 20, 1, 100), 20);
}

TEST(ConfigLookup, ParseBoolSetting) {
    const std::tuple<Json, bool, bool> cases[] = {
        {true, false, true},    {false, true, false},   {nullptr, true, true}, {"", true, true},
        {"", false, false},     {"off", true, false},   {"maybe", true, false}, {" YES ", false, true},
        {"On", false, true},    {"y", false, true},     {"1", false, true},    {1, false, true},
        {0, true, false},       {"no", true, false},    {1.0, true, false},
    };
    for (const auto& [value, fallback, expected] : cases)
        EXPECT_EQ(parse_bool_setting(value, fallback), expected) << value.dump() << " default " << fallback;
}

} // namespace
} // namespace velmaro
