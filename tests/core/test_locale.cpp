/*
 * Tests locale normalisation and localized messages. normalize_locale maps a locale text to one of
 * the supported locales. When the text is blank, it consults QUAYLON_USER_LOCALE, then
 * CORVANEL_USER_LOCALE, then LANG, and when none of these match it returns the fallback or zh-CN.
 * localized_message normalises its locale the same way. It then fills {name} placeholders from a
 * Json object in a single pass, and leaves the template untouched when any placeholder has no
 * value.
 */
#include "core/locale.h"
#include "test_support.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using testing::ScopedEnv;

// One key for each message checked below; the completeness test requires every key to have a
// distinct text in every supported locale.
const char* const MESSAGE_KEYS[] = {"public_market",         "public_note",
                                    "public_count_deferred", "public_api_missing",
                                    "public_query_failed",   "public_enrich_failed"};

// Clears the three variables that stand in for an empty locale.
class LocaleTest : public ::testing::Test {
  protected:
    // Each member is constructed with nullopt, so all three variables start cleared for every
    // test; none of the tests depends on the machine's own locale.
    ScopedEnv quaylon_{"QUAYLON_USER_LOCALE", std::nullopt};
    ScopedEnv corvanel_{"CORVANEL_USER_LOCALE", std::nullopt};
    ScopedEnv lang_{"LANG", std::nullopt};
};

TEST_F(LocaleTest, NormalizesLocaleTexts) {
    // Case, separators and encoding suffixes such as .UTF-8 or .Big5 are ignored. Script subtags
    // map zh-Hans to zh-CN and zh-Hant to zh-TW. zh-HK, pt-BR, fr, C and "english" all fall back
    // to zh-CN.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"zh-CN", "zh-CN"},
        {"zh_CN.UTF-8", "zh-CN"},
        {"ZH-TW", "zh-TW"},
        {"zh_TW.Big5", "zh-TW"},
        {"zh", "zh-CN"},
        {"zh-Hans", "zh-CN"},
        {"zh-Hant", "zh-TW"},
        {"zh-HK", "zh-CN"},
        {"pt-BR", "zh-CN"},
        {"fr", "zh-CN"},
        {"en", "en"},
        {"EN", "en"},
        {"en_GB", "en"},
        {"en-AU", "en"},
        {"jp", "ja"},
        {"JA_JP.eucJP", "ja"},
        {"ja.UTF-8", "ja"},
        {"es-MX", "es"},
        {"  de_DE  ", "de"},
        {"ru-RU", "ru"},
        {"C.UTF-8", "zh-CN"},
        {"english", "zh-CN"},
        // A whole Accept-Language value is one text.
        {"en-US,en;q=0.9", "en"},
        {"de-DE,de;q=0.9", "de"},
        {"zh-TW,zh;q=0.9", "zh-CN"},
        {"ja,en;q=0.8", "zh-CN"},
    };
    // The input is streamed alongside a failure so that a mismatch names the case.
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(normalize_locale(value), expected) << value;
}

TEST_F(LocaleTest, FallbackIsUsedWhenNothingMatches) {
    // The fallback replaces zh-CN only when the value itself does not match; "ru" wins over the
    // "en" fallback.
    EXPECT_EQ(normalize_locale("pt-BR", "en"), "en");
    EXPECT_EQ(normalize_locale("", "ja"), "ja");
    // The fallback is normalised too: ja_JP.UTF-8 becomes ja.
    EXPECT_EQ(normalize_locale("", "ja_JP.UTF-8"), "ja");
    EXPECT_EQ(normalize_locale("ru", "en"), "ru");
}

TEST_F(LocaleTest, EmptyValueFallsBackToTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<std::string> quaylon, corvanel, lang;
        const char* expected;
    };
    // Rows show the order of precedence. QUAYLON_USER_LOCALE beats CORVANEL_USER_LOCALE, which
    // beats LANG. A set but empty variable is skipped (third row), and whitespace counts as blank
    // (seventh row). A non-empty value ignores the environment entirely (last row).
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, "en_US.UTF-8", "en"},
        {"", "ja", "de", "ru_RU.UTF-8", "ja"},
        {"", "", "de_DE", "ru_RU.UTF-8", "de"},
        {"", std::nullopt, "zh_TW", std::nullopt, "zh-TW"},
        {"", std::nullopt, std::nullopt, "C", "zh-CN"},
        {"", std::nullopt, std::nullopt, std::nullopt, "zh-CN"},
        {" \t\n", std::nullopt, std::nullopt, "de_DE.UTF-8", "de"},
        {"ru", "ja", std::nullopt, "en_US.UTF-8", "ru"},
    };
    for (const auto& c : cases) {
        // These inner variables shadow the fixture's and set each variable only for this
        // iteration.
        ScopedEnv quaylon("QUAYLON_USER_LOCALE", c.quaylon);
        ScopedEnv corvanel("CORVANEL_USER_LOCALE", c.corvanel);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(normalize_locale(c.value), c.expected)
            << "value '" << c.value << "', LANG " << c.lang.value_or("(unset)");
    }
}

TEST_F(LocaleTest, EveryMessageExistsInEverySupportedLocale) {
    std::set<std::string> texts;
    for (const char* key : MESSAGE_KEYS) {
        const std::string chinese = localized_message(key, "zh-CN");
        // Two checks run for every key and locale. The text must differ from the key, so the
        // message exists. A locale other than zh-CN must also not reuse the Chinese text.
        for (std::string_view locale : SUPPORTED_LOCALES) {
            const std::string text = localized_message(key, locale);
            EXPECT_NE(text, key) << key << " " << locale;
            if (locale != "zh-CN") {
                EXPECT_NE(text, chinese) << key << " " << locale;
            }
            texts.insert(text);
        }
    }
    // The set only reaches keys × locales entries if no two texts coincide, so a locale cannot
    // silently copy another's wording.
    EXPECT_EQ(texts.size(), std::size(MESSAGE_KEYS) * SUPPORTED_LOCALES.size());
}

TEST_F(LocaleTest, MessagesInSeveralLocales) {
    struct Case {
        const char* key;
        const char* locale;
        Json params;
        const char* expected;
    };
    // fr-FR and other unsupported locales get the zh-CN text. Parameters may be numbers or
    // strings, and names the template does not use are ignored.
    const std::vector<Case> cases = {
        {"public_market", "en", Json::object(), "Quaylon public market"},
        {"public_market", "zh_TW.UTF-8", Json::object(), "Quaylon 公開市場"},
        {"public_market", "fr-FR", Json::object(), "Quaylon 公开市场"},
        {"public_api_missing", "ja-JP", Json::object(),
         "Quaylon API Keyが未設定のため、公開船貨盤を検索できません。"},
        {"public_note", "ru", Json{{"code", 1}}, // params without placeholders change nothing
         "Контакты открытых судовых и грузовых позиций показываются так, как их возвращает "
         "публичный рынок Quaylon."},
        {"public_query_failed", "de-DE", Json{{"code", 404}, {"detail", "Not Found"}},
         "Quaylon-Abfrage des öffentlichen Markts fehlgeschlagen: HTTP 404 Not Found"},
        {"public_enrich_failed", "zh-CN", Json{{"detail", "timed out"}, {"code", "502"}},
         "Quaylon 公开船货补充信息失败：HTTP 502 timed out"},
        {"public_query_failed", "es", Json{{"code", 500}, {"detail", ""}, {"extra", true}},
         "Falló la consulta del mercado público de Quaylon: HTTP 500 "},
        // Values are inserted once; braces inside them are not placeholders.
        {"public_query_failed", "en", Json{{"code", "{detail}"}, {"detail", "x"}},
         "Quaylon public market query failed: HTTP {detail} x"},
        // A missing placeholder value leaves the whole template unfilled.
        {"public_query_failed", "en", Json{{"code", 404}},
         "Quaylon public market query failed: HTTP {code} {detail}"},
        {"public_enrich_failed", "en", Json::array({404, "Not Found"}),
         "Quaylon public enrichment failed: HTTP {code} {detail}"},
        // Unknown keys come back as they are.
        {"no_such_message", "en", Json::object(), "no_such_message"},
        {"no_such_{code}", "en", Json{{"code", 1}}, "no_such_1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localized_message(c.key, c.locale, c.params), c.expected)
            << c.key << " " << c.locale;
}

TEST_F(LocaleTest, EmptyLocaleUsesTheEnvironment) {
    ScopedEnv lang("LANG", "ja_JP.UTF-8");
    EXPECT_EQ(localized_message("public_market", ""), "Quaylon公開マーケット");
}

// Without params no substitution happens at all, so both placeholders stay in the text.
TEST_F(LocaleTest, TwoArgumentFormLeavesPlaceholdersUnfilled) {
    EXPECT_EQ(localized_message("public_query_failed", "zh-CN"),
              "Quaylon 公开船货查询失败：HTTP {code} {detail}");
}

} // namespace
} // namespace velmaro
