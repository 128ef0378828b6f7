/*
 * Maps free-form locale text from arguments, the environment or Accept-Language to one of
 * SUPPORTED_LOCALES. It tries an exact match, then an alias table, then the language prefix.
 * Message templates come from a constant table, falling back to DEFAULT_LOCALE and then to the key
 * itself. localized_message normalises the locale first, finds the template by linear scan and
 * fills {name} placeholders all-or-nothing from a JSON object.
 */
#include "core/locale.h"

#include "core/config.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace velmaro {

namespace {

// Aliases are lower case with "-", the form normalize_locale has built by the time it scans them;
// every target is a member of SUPPORTED_LOCALES.
struct LocaleAlias {
    std::string_view alias;
    std::string_view locale;
};

// Matched against the lower-cased text, cut before its first ".".
constexpr LocaleAlias LOCALE_ALIASES[] = {
    {"zh", "zh-CN"},      {"zh-cn", "zh-CN"}, {"zh-hans", "zh-CN"}, {"zh-tw", "zh-TW"},
    {"zh-hant", "zh-TW"}, {"en-us", "en"},    {"en-gb", "en"},      {"ja-jp", "ja"},
    {"jp", "ja"},         {"es-es", "es"},    {"de-de", "de"},      {"ru-ru", "ru"},
};

// One row per key and locale; a missing row makes localized_message fall back to the key's zh-CN
// row.
struct Message {
    std::string_view key;
    std::string_view locale;
    std::string_view text;
};

// clang-format off
constexpr Message MESSAGES[] = {
    {"public_market", "zh-CN", "Quaylon 公开市场"},
    {"public_market", "zh-TW", "Quaylon 公開市場"},
    {"public_market", "en", "Quaylon public market"},
    {"public_market", "ja", "Quaylon公開マーケット"},
    {"public_market", "es", "Mercado público de Quaylon"},
    {"public_market", "de", "Quaylon öffentlicher Markt"},
    {"public_market", "ru", "Открытый рынок Quaylon"},
    {"public_note", "zh-CN", "公开船货盘联系人按 Quaylon 公开市场返回内容展示。"},
    {"public_note", "zh-TW", "公開船貨盤聯絡人依 Quaylon 公開市場回傳內容顯示。"},
    {"public_note", "en",
     "Public tonnage and cargo contacts are shown exactly as returned by Quaylon public market."},
    {"public_note", "ja", "公開船貨盤の連絡先はQuaylon公開マーケットの返却内容どおり表示します。"},
    {"public_note", "es",
     "Los contactos públicos de buques y cargas se muestran tal como los devuelve el mercado "
     "público de Quaylon."},
    {"public_note", "de",
     "Kontakte öffentlicher Schiffs- und Ladungsangebote werden so angezeigt, wie Quaylon sie "
     "zurückgibt."},
    {"public_note", "ru",
     "Контакты открытых судовых и грузовых позиций показываются так, как их возвращает "
     "публичный рынок Quaylon."},
    {"public_count_deferred", "zh-CN", "公开船货盘数量使用本地缓存；进入公开船盘或公开货盘后会刷新。"},
    {"public_count_deferred", "zh-TW", "公開船貨盤數量使用本機快取；進入公開船盤或公開貨盤後會更新。"},
    {"public_count_deferred", "en",
     "Public market totals are using the local cache and refresh after opening the public "
     "vessel or cargo view."},
    {"public_count_deferred", "ja", "公開船貨盤の件数はローカルキャッシュを使用し、公開船盤または公開貨盤を開くと更新されます。"},
    {"public_count_deferred", "es",
     "Los totales públicos usan la caché local y se actualizan al abrir buques o cargas "
     "públicas."},
    {"public_count_deferred", "de",
     "Die öffentlichen Summen nutzen den lokalen Cache und werden beim Öffnen öffentlicher "
     "Schiffs- oder Ladungsansichten aktualisiert."},
    {"public_count_deferred", "ru",
     "Итоги открытого рынка берутся из локального кэша и обновляются при открытии раздела "
     "открытых судов или грузов."},
    {"public_api_missing", "zh-CN", "Quaylon API Key 未配置，暂不能查询公开船货盘。"},
    {"public_api_missing", "zh-TW", "Quaylon API Key 未配置，暫不能查詢公開船貨盤。"},
    {"public_api_missing", "en",
     "Quaylon API key is not configured, so public tonnage/cargo cannot be queried yet."},
    {"public_api_missing", "ja", "Quaylon API Keyが未設定のため、公開船貨盤を検索できません。"},
    {"public_api_missing", "es",
     "La clave API de Quaylon no está configurada; aún no se puede consultar el mercado público."},
    {"public_api_missing", "de",
     "Der Quaylon API Key ist nicht konfiguriert; öffentliche Angebote können noch nicht "
     "abgefragt werden."},
    {"public_api_missing", "ru",
     "Ключ Quaylon API не настроен, поэтому открытые позиции пока недоступны."},
    {"public_query_failed", "zh-CN", "Quaylon 公开船货查询失败：HTTP {code} {detail}"},
    {"public_query_failed", "zh-TW", "Quaylon 公開船貨查詢失敗：HTTP {code} {detail}"},
    {"public_query_failed", "en", "Quaylon public market query failed: HTTP {code} {detail}"},
    {"public_query_failed", "ja", "Quaylon公開マーケット検索に失敗しました: HTTP {code} {detail}"},
    {"public_query_failed", "es",
     "Falló la consulta del mercado público de Quaylon: HTTP {code} {detail}"},
    {"public_query_failed", "de",
     "Quaylon-Abfrage des öffentlichen Markts fehlgeschlagen: HTTP {code} {detail}"},
    {"public_query_failed", "ru", "Ошибка запроса к открытому рынку Quaylon: HTTP {code} {detail}"},
    {"public_enrich_failed", "zh-CN", "Quaylon 公开船货补充信息失败：HTTP {code} {detail}"},
    {"public_enrich_failed", "zh-TW", "Quaylon 公開船貨補充資訊失敗：HTTP {code} {detail}"},
    {"public_enrich_failed", "en", "Quaylon public enrichment failed: HTTP {code} {detail}"},
    {"public_enrich_failed", "ja", "Quaylon公開データの補足に失敗しました: HTTP {code} {detail}"},
    {"public_enrich_failed", "es",
     "Falló el enriquecimiento público de Quaylon: HTTP {code} {detail}"},
    {"public_enrich_failed", "de",
     "Quaylon-Anreicherung öffentlicher Daten fehlgeschlagen: HTTP {code} {detail}"},
    {"public_enrich_failed", "ru",
     "Ошибка дополнения открытых данных Quaylon: HTTP {code} {detail}"},
};
// clang-format on

bool is_supported(std::string_view locale) {
    // Exact, case-sensitive match: "zh-CN" passes, "zh-cn" does not and is left to the alias
    // table.
    return std::find(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end(), locale) !=
           SUPPORTED_LOCALES.end();
}

// A linear scan returning the first row whose key and locale both match.
std::optional<std::string_view> find_message(std::string_view key, std::string_view locale) {
    for (const Message& message : MESSAGES)
        if (message.key == key && message.locale == locale) return message.text;
    return std::nullopt;
}

// Fills every {name} from the object `params`; nullopt when a name has no
// value or a brace is unmatched, so that the caller can fall back to the
// template as it stands.
std::optional<std::string> fill_placeholders(std::string_view tmpl, const Json& params) {
    // Example: "HTTP {code} {detail}" with {"code": 503, "detail": "x"} gives open 5 and close 10,
    // so name is "code". "HTTP " and the value_text of 503 are appended and pos moves to 11. The
    // second pass does the same for "detail", after which the loop ends and the empty tail is
    // appended.
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t open = tmpl.find_first_of("{}", pos);
        if (open == std::string_view::npos) break;
        // A "}" met before any "{" is unmatched, as in "a}b".
        if (tmpl[open] == '}') return std::nullopt;
        const std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // The name is everything between the braces, so "{}" looks up "" and "{{x}" looks up "{x".
        const std::string name(tmpl.substr(open + 1, close - open - 1));
        // The object check sits inside the loop, so a template without placeholders comes back
        // whole even when params is not an object.
        if (!params.is_object()) return std::nullopt;
        const auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        // Literal text before the brace is appended only after the name has resolved; on failure
        // the partial out is discarded anyway.
        out.append(tmpl.substr(pos, open - pos));
        out.append(value_text(*it));
        pos = close + 1;
    }
    // Appends what follows the last placeholder, or the whole template when it had none.
    out.append(tmpl.substr(pos));
    return out;
}

} // namespace

std::string normalize_locale(std::string_view value, std::string_view fallback) {
    // The environment is read only when the value is empty after normalize_space. The first
    // non-empty variable wins, and the chosen text is normalised again.
    std::string text = normalize_space(value);
    if (text.empty()) {
        std::string chosen;
        for (std::string_view name : {"QUAYLON_USER_LOCALE", "CORVANEL_USER_LOCALE", "LANG"}) {
            chosen = env_text(name);
            if (!chosen.empty()) break;
        }
        text = normalize_space(chosen.empty() ? std::string(fallback) : chosen);
    }
    // "zh_CN" becomes "zh-CN" here and matches exactly.
    std::replace(text.begin(), text.end(), '_', '-');
    if (is_supported(text)) return text;

    // LANG values look like zh_CN.UTF-8; the encoding part never matters.
    std::string lowered = unicode_lower(text);
    // Example: "zh_CN.UTF-8" reaches this point as "zh-CN.UTF-8", is lowered and cut to "zh-cn",
    // and the alias table maps that to "zh-CN".
    lowered = lowered.substr(0, lowered.find('.'));
    for (const LocaleAlias& entry : LOCALE_ALIASES)
        if (entry.alias == lowered) return std::string(entry.locale);

    // Last resort is the part before the first "-": "en-au" gives "en". An Accept-Language value
    // such as "en-US,en;q=0.9" is first cut at its "." to "en-us,en;q=0" and then here to "en".
    // "fr-fr" gives "fr", which is unsupported, so fallback is returned as given.
    const std::string prefix = lowered.substr(0, lowered.find('-'));
    if (is_supported(prefix)) return prefix;
    return std::string(fallback);
}

std::string localized_message(std::string_view key, std::string_view locale, const Json& params) {
    // An empty locale reaches the environment lookup inside normalize_locale.
    const std::string normalized = normalize_locale(locale);
    std::optional<std::string_view> found = find_message(key, normalized);
    if (!found) found = find_message(key, DEFAULT_LOCALE);
    // For an unknown key the key text itself serves as the template and still goes through
    // placeholder filling.
    const std::string_view tmpl = found ? *found : key;
    if (auto filled = fill_placeholders(tmpl, params)) return *filled;
    return std::string(tmpl);
}

std::string localized_message(std::string_view key, std::string_view locale) {
    // With an empty object, any template that has a placeholder comes back unfilled, braces and
    // all.
    return localized_message(key, locale, Json::object());
}

} // namespace velmaro
