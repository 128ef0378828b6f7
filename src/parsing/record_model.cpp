/*
 * Turns loosely typed record values, usually from an LLM's JSON answer, into the charter record
 * model. normalize_parsed_payload rebuilds the whole answer: cargo elements are cleaned field by
 * field, and open-vessel elements go through normalize_openvessel_payload. That function combines
 * three helpers: the vessel-type resolver (gear-word stripping, then token groups), the
 * geared-flag reader (_yn_int, then phrase search) and _parse_intish for crane counts. The token
 * table and regex patterns are function-local statics, built on first use and only read
 * afterwards.
 */
#include "parsing/record_model.h"

#include "core/regex.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <glib.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace velmaro {

namespace {

using Tokens = std::span<const std::string_view>;

// Only a zero-length string counts here; a string of blanks is not empty until clean_value or
// normalize_space has run on it.
bool is_empty_text(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().empty();
}

// Missing members read as null, as do members of a non-object.
Json member(const Json& object, std::string_view key) {
    // The member comes back by value, so callers get their own copy, and a missing key gives a
    // default (null) Json.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// A plain substring test, so a short token such as "gc" also hits inside a longer word; an empty
// token list gives false.
bool contains_any(std::string_view text, Tokens tokens) {
    for (std::string_view token : tokens)
        if (text.find(token) != std::string_view::npos) return true;
    return false;
}

// Copy of `text` without the code points for which `drop` holds.
template <typename Pred> std::string without(std::string_view text, Pred drop) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        // next_code_point moves pos past one whole code point, so the kept slice start..pos copies
        // the original bytes of multi-byte characters unchanged.
        char32_t cp = next_code_point(text, pos);
        if (!drop(cp)) out.append(text.substr(start, pos - start));
    }
    return out;
}

// The next search starts after the inserted text, so a replacement that contains `from` is not
// matched again; "a’b’" with "’" -> "'" becomes "a'b'" in two steps.
std::string replace_literal(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Removing these separators lets spelling variants meet the joined-up tokens: "Ro-Ro" gives "roro"
// and "Oil / Chemical" gives "oilchemical".
std::string compact_key_of_text(std::string_view text) {
    return without(casefold(normalize_space(text)), [](char32_t cp) {
        return is_unicode_space(cp) || cp == '_' || cp == '-' || cp == '/' || cp == '.' ||
               cp == '&' || cp == '+';
    });
}

// Token groups in the order they are tried: general cargo comes first so that
// "gc/cont" and multipurpose boxes are not taken for container ships, and the
// chemical group precedes oil so that "chemical tanker" is not an oil tanker.
struct CategoryTokens {
    // The canonical name that category_of_hint returns when one of the tokens is found.
    std::string_view category;
    std::vector<std::string_view> tokens;
};

// Built once on the first call and returned by reference; the array size 6 must match the number
// of groups listed.
const std::array<CategoryTokens, 6>& category_groups() {
    static const std::array<CategoryTokens, 6> groups = {{
        {"杂货船",
         {"gc/cont", "gc / cont", "gc cont", "gccont", "gc", "general cargo", "generalcargo",
          "multipurpose", "multi purpose", "multi-purpose", "mpp", "semibox", "semi-box",
          "boxshaped", "box shaped", "deck cargo", "杂货", "多用途"}},
        {"集装箱船", {"container", "containership", "box ship", "feeder", "teu", "cont", "集装箱"}},
        {"滚装船",
         {"ro-ro", "roro", "rollon", "roll-on", "car carrier", "pctc", "pcc", "滚装", "汽车运输"}},
        {"石油化学品船",
         {"chemical", "chem", "productchemical", "chemicalproduct", "oilchemical", "石油化学品",
          "油化", "化学品"}},
        {"油船",
         {"tanker", "oiltanker", "crude", "producttanker", "vlcc", "ulcc", "aframax", "suezmax",
          "油船", "油轮", "原油", "成品油"}},
        {"散货船",
         {"bulk",      "bulker",   "bulkcarrier", "capesize", "panamax", "kamsarmax", "handy",
          "handysize", "handymax", "supramax",    "ultramax", "hmx",     "smax",      "smx",
          "umx",       "pmx",      "kmax",        "sdbc",     "vloc",    "vlbc",      "ore",
          "coal",      "散货",     "矿砂",        "矿石"}},
    }};
    return groups;
}

// Trace for "Supramax geared": stripping leaves "Supramax", which is not an exact category name.
// Its lower and compact forms are both "supramax", which no earlier group's token hits, so the
// bulk group's "supramax" gives 散货船. A null or blank hint strips to "" and returns "", so the
// caller moves on to the next hint.
std::string category_of_hint(const Json& hint) {
    std::string text = strip_gear_tokens_from_type_text(hint);
    if (text.empty()) return {};
    // This match is exact and case-sensitive, and it runs before any folding, so an already
    // canonical value passes through untouched.
    for (std::string_view category : VESSEL_TYPE_CATEGORIES)
        if (text == category) return std::string(category);
    std::string lower = casefold(text);
    // Built from the stripped text rather than `lower`; compact_key_of_text does its own case
    // folding.
    std::string compact = compact_key_of_text(text);
    for (const auto& group : category_groups())
        if (contains_any(lower, group.tokens) || contains_any(compact, group.tokens))
            return std::string(group.category);
    return {};
}

} // namespace

std::optional<std::int64_t> json_integer_part(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    // Unsigned values are handled first because a uint64 above INT64_MAX cannot be read as int64.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // Truncation goes toward zero: 3.9 -> 3 and -3.9 -> -3.
    double whole = std::trunc(number);
    // 2^63 is exact as a double; anything at or beyond it would wrap.
    constexpr double limit = 9223372036854775808.0;
    // The bound is asymmetric, so -2^63 (INT64_MIN) is still accepted while +2^63 is refused.
    if (whole >= limit || whole < -limit) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

Json empty_cargo() {
    Json record = Json::object();
    for (std::string_view field : CARGO_FIELDS)
        record[std::string(field)] = nullptr;
    return record;
}

Json empty_open() {
    Json record = Json::object();
    for (std::string_view field : OPEN_FIELDS)
        record[std::string(field)] = nullptr;
    return record;
}

Json clean_value(const Json& value) {
    if (!value.is_string()) return value;
    std::string text = normalize_space(value.get_ref<const std::string&>());
    if (text.empty()) return nullptr;
    return text;
}

Json _parse_intish(const Json& value) {
    if (value.is_null() || is_empty_text(value)) return nullptr;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) {
        auto n = json_integer_part(value);
        return n ? Json(*n) : Json();
    }
    std::string text = value_text(value);
    // Commas are deleted before scanning, so "1,200" is read as one digit run instead of stopping
    // at 1.
    std::erase(text, ',');
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        int digit = g_unichar_digit_value(static_cast<gunichar>(next_code_point(text, pos)));
        // pos has already moved past the non-digit, so scanning simply goes on with the next code
        // point.
        if (digit < 0) continue;
        // Only the byte directly before the first digit counts as a sign; "- 3" is read as 3. A
        // UTF-8 continuation byte never equals '-'.
        bool negative = start > 0 && text[start - 1] == '-';
        // Accumulate on the negative side so that INT64_MIN itself is reachable.
        std::int64_t total = 0;
        constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
        while (digit >= 0) {
            // total is never positive, and this test refuses any step that would take total*10 -
            // digit below INT64_MIN.
            if (total < (min + digit) / 10) return nullptr;
            total = total * 10 - digit;
            if (pos >= text.size()) break;
            // The lookahead works on a copy, so pos moves only over digits; the first non-digit
            // ends the run and is left unread.
            std::size_t next = pos;
            digit = g_unichar_digit_value(static_cast<gunichar>(next_code_point(text, next)));
            if (digit >= 0) pos = next;
        }
        if (negative) return total;
        // INT64_MIN has no positive counterpart, so an unsigned "9223372036854775808" gives null.
        if (total == min) return nullptr;
        return -total;
    }
    // Reached only when the text holds no digit at all.
    return nullptr;
}

Json _yn_int(const Json& value) {
    if (value.is_null() || is_empty_text(value)) return nullptr;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) {
        if (value.is_number_float()) {
            double number = value.get<double>();
            if (std::isnan(number)) return nullptr;
            // 0.5 truncates to 0 and gives 0; an infinity truncates to itself and gives 1.
            return std::trunc(number) != 0.0 ? 1 : 0;
        }
        return value == 0 ? 0 : 1;
    }
    // The whole folded text must equal one of the words, so "yes please" gives null rather than 1.
    std::string text = casefold(normalize_space(value_text(value)));
    static constexpr std::string_view yes[] = {"是",        "1",      "y",  "yes",       "true",
                                               "with gear", "geared", "有", "with crane"};
    static constexpr std::string_view no[] = {"否",    "0",      "n",      "no",       "false",
                                              "gless", "g'less", "g-less", "gearless", "无"};
    for (std::string_view word : yes)
        if (text == word) return 1;
    for (std::string_view word : no)
        if (text == word) return 0;
    return nullptr;
}

Json normalize_geared_value(const Json& value) {
    Json answer = _yn_int(value);
    // An exact answer such as "1" or "no" decides here, before any substring search could pick up
    // a gear phrase.
    if (!answer.is_null()) return answer;
    if (value.is_null() || is_empty_text(value)) return nullptr;
    // The typographic apostrophe is mapped to ASCII so that "G’LESS" folds to "g'less", which the
    // phrase lists contain.
    std::string text = replace_literal(casefold(normalize_space(value_text(value))), "’", "'");
    // Brokers write "G/LESS", "G.LESS" or "no-gear"; the compact form sees through that.
    std::string compact = without(text, [](char32_t cp) {
        return is_unicode_space(cp) || cp == '_' || cp == '-' || cp == '/' || cp == '.';
    });
    static constexpr std::string_view gearless[] = {"gearless", "gless",  "g'less",  "g-less",
                                                    "g less",   "nogear", "no gear", "without gear",
                                                    "无吊",     "无船吊", "不带吊"};
    static constexpr std::string_view geared[] = {
        "geared", "with gear", "with crane", "with cranes", "有吊", "有船吊", "带吊"};
    // Gearless first: several gearless phrases contain a geared one ("不带吊").
    if (contains_any(text, gearless) || contains_any(compact, gearless)) return 0;
    // Geared phrases are searched in the plain text only.
    if (contains_any(text, geared)) return 1;
    // Text with no gear phrase at all, such as "4 x 30t", gives null so that callers can fall back
    // to other evidence.
    return nullptr;
}

std::string strip_gear_tokens_from_type_text(const Json& value) {
    // The text is repaired to valid UTF-8 before the regexes run over it.
    std::string text = to_valid_utf8(normalize_space(value_text(value)));
    if (text.empty()) return text;
    // Applied one after another: removing one phrase may join the words around
    // it into the next ("with geared gear" loses "geared", then "with gear").
    static const Regex word_patterns[] = {
        Regex(R"(\bgeared\b)", Regex::caseless),
        Regex(R"(\bgearless\b)", Regex::caseless),
        Regex(R"(\bg'?less\b)", Regex::caseless),
        Regex(R"(\bg-?less\b)", Regex::caseless),
        Regex(R"(\bwith\s+gear\b)", Regex::caseless),
        Regex(R"(\bwith\s+cranes?\b)", Regex::caseless),
        Regex(R"(\bno\s+gear\b)", Regex::caseless),
        Regex(R"(\bwithout\s+gear\b)", Regex::caseless),
    };
    for (const Regex& pattern : word_patterns)
        text = pattern.replace_all(text, " ");
    // "有吊" stays: it is also the start of longer descriptions that are not gear words.
    for (std::string_view literal : {"有船吊", "无船吊", "带吊", "无吊"})
        text = replace_literal(std::move(text), literal, " ");
    static const Regex separators(R"([/|,;+\s]+)");
    // The separator pass cleans up what the removals left behind: "Supramax / geared" becomes
    // "Supramax /  " and then "Supramax".
    return normalize_space(separators.replace_all(text, " "));
}

std::string compact_vessel_type_key(const Json& value) {
    return compact_key_of_text(value_text(value));
}

std::string resolve_vessel_type_category(const Json& value) {
    // The empty Json hints are null, and a null hint strips to "", so only `value` can classify.
    return resolve_vessel_type_category(value, Json(), Json());
}

std::string resolve_vessel_type_category(const Json& value, const Json& minotype_archive) {
    return resolve_vessel_type_category(value, minotype_archive, Json());
}

std::string resolve_vessel_type_category(const Json& value, const Json& minotype_archive,
                                         const Json& shiptype_archive) {
    // The archive's subtype is the most specific source, the mail's text next,
    // the archive's broad type last.
    for (const Json* hint : {&minotype_archive, &value, &shiptype_archive}) {
        // The first hint that yields a category stops the search; hints that are null or hold only
        // gear words give "" and are skipped.
        std::string category = category_of_hint(*hint);
        if (!category.empty()) return category;
    }
    return {};
}

Json archive_geared_value(const Json& item) {
    if (!item.is_object()) return nullptr;
    for (std::string_view key : {"Gearless", "gearless", "isGearless", "is_gearless"}) {
        // A missing key reads as null, and _yn_int returns null for it, so the loop moves on to
        // the next spelling.
        Json flag = _yn_int(member(item, key));
        // The flag says "gearless", so a yes becomes 0 and a no becomes 1.
        if (flag == 1) return 0;
        if (flag == 0) return 1;
    }
    Json cranes = _parse_intish(
        first_nonempty(item, {"craneCount", "crane_count", "CraneCount", "吊机数量"}));
    // A count of 0 means gearless. When the text has no digits, the result is null and the
    // gear-text step below decides.
    if (cranes.is_number_integer()) return cranes.get<std::int64_t>() > 0 ? 1 : 0;
    Json gear_text = first_nonempty(item, {"GearTypeLargest", "gearTypeLargest", "gearType",
                                           "GearDescriptiveNarrative", "gearDescriptiveNarrative",
                                           "type", "minotype"});
    return normalize_geared_value(gear_text);
}

Json normalize_openvessel_payload(const Json& payload) {
    Json record = Json::object();
    for (std::string_view field : OPEN_FIELDS)
        record[std::string(field)] = clean_value(member(payload, field));

    Json& type = record[std::string(OPEN_VESSEL_TYPE_FIELD)];
    // A copy is kept because `type` is overwritten below, while both the gear reading and the
    // category lookup need the raw text.
    const Json raw_type = type;
    const Json type_geared = normalize_geared_value(raw_type);
    std::string category = resolve_vessel_type_category(raw_type);
    if (!category.empty())
        type = category;
    else if (raw_type.is_string())
        type = clean_value(strip_gear_tokens_from_type_text(raw_type));

    Json& crane_field = record[std::string(OPEN_CRANE_COUNT_FIELD)];
    const Json cranes = _parse_intish(crane_field);
    // Text without digits is left as it was cleaned, not set to null.
    if (cranes.is_number_integer()) crane_field = cranes;

    // A stated crane count is the hardest evidence, then the flag itself, then
    // gear words found in the type text.
    Json& gear_field = record[std::string(OPEN_HAS_GEAR_FIELD)];
    // Later assignments override earlier ones. Example: a flag of "gearless", a type "Supramax
    // geared" and 吊机数量 "4 cranes" give 0 from the flag (so the type is ignored), then 1 from the
    // count.
    Json geared = normalize_geared_value(gear_field);
    if (geared.is_null()) geared = type_geared;
    if (cranes.is_number_integer()) geared = cranes.get<std::int64_t>() > 0 ? 1 : 0;
    // When there is no evidence at all, the cleaned original flag value stays.
    if (!geared.is_null()) gear_field = geared;
    return record;
}

Json normalize_parsed_payload(const Json& parsed) {
    Json data = member(parsed, "data");
    // A missing or non-object data member is read as empty, which leads to no records and the
    // ["unknown"] intent.
    if (!data.is_object()) data = Json::object();

    Json cargo = Json::array();
    Json cargo_list = member(data, "cargo");
    if (cargo_list.is_array()) {
        for (const Json& element : cargo_list) {
            if (!element.is_object()) continue;
            Json record = Json::object();
            for (std::string_view field : CARGO_FIELDS)
                record[std::string(field)] = clean_value(member(element, field));
            cargo.push_back(std::move(record));
        }
    }
    Json vessels = Json::array();
    Json vessel_list = member(data, "openvessels");
    if (vessel_list.is_array()) {
        for (const Json& element : vessel_list)
            if (element.is_object()) vessels.push_back(normalize_openvessel_payload(element));
    }

    Json given = member(parsed, "intent");
    // A single intent string is treated as a list of one.
    if (given.is_string()) given = Json::array({given});
    Json intent = Json::array();
    if (given.is_array()) {
        for (const Json& name : given) {
            if (!name.is_string()) continue;
            const auto& text = name.get_ref<const std::string&>();
            // Any name outside the three known kinds is dropped, and the find below drops repeats.
            if (text != "unknown" && text != "cargo" && text != "openvessels") continue;
            if (std::find(intent.begin(), intent.end(), name) == intent.end())
                intent.push_back(name);
        }
    }
    auto names = [&](std::string_view kind) {
        return std::find(intent.begin(), intent.end(), Json(kind)) != intent.end();
    };
    // Example: intent ["openvessels"], one cargo record and no vessels give ["openvessels",
    // "cargo"]; the named kind stays even without records.
    if (!cargo.empty() && !names("cargo")) intent.push_back("cargo");
    if (!vessels.empty() && !names("openvessels")) intent.push_back("openvessels");
    // With no records of either kind, the named kinds are discarded as well: ["cargo"] becomes
    // ["unknown"].
    if (cargo.empty() && vessels.empty()) {
        intent = Json::array({"unknown"});
    } else {
        Json known = Json::array();
        for (const Json& name : intent)
            if (name != "unknown") known.push_back(name);
        intent = std::move(known);
    }

    Json result = Json::object();
    result["intent"] = std::move(intent);
    result["data"] = Json::object();
    result["data"]["cargo"] = std::move(cargo);
    result["data"]["openvessels"] = std::move(vessels);
    return result;
}

std::optional<std::string> field_column_value(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // Booleans are mapped here because value_text would give "true"/"false".
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return value_text(value);
}

} // namespace velmaro
