#include "parsing/rule_parser.h"

#include "core/regex.h"
#include "core/text.h"
#include "parsing/record_model.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velmaro {

namespace {

using Match = Regex::Match;
using Words = std::span<const std::string_view>;

// ============================================================== vocabulary
//
// The matching conventions are spelled once here and reused by every rule.
// Word characters are letters and decimal digits of every script plus "_";
// PCRE2's own \w would also count other numerals (superscripts, fractions), so
// the word conditions are lookarounds on this class rather than \b.
constexpr std::string_view BEGIN_WORD = "(?<![\\p{L}\\p{Nd}_])";
constexpr std::string_view END_WORD = "(?![\\p{L}\\p{Nd}_])";

// A "Latin name" is made of ASCII letters only. Rules with such names are
// compiled case-sensitively and wrap their keywords in (?i:...): under a
// caseless flag the class [A-Za-z] would also take the Kelvin sign and the
// long s, which are not ASCII.
std::string latin_name(int min, int max) {
    return "[A-Za-z][A-Za-z .'/\\-]{" + std::to_string(min - 1) + "," + std::to_string(max - 1) +
           "}";
}

// A grouped-or-plain(N–M) number in a capture group: the grouped form first.
// The quantifiers are possessive because every rule that uses this form follows
// the number with blanks and a unit word, which can never begin with "," or a
// digit, so giving digits or groups back could never let the rule match.
std::string grouped_or_plain(int min, int max) {
    return "(\\d{1,3}+(?:,\\d{3})++|\\d{" + std::to_string(min) + "," + std::to_string(max) + "}+)";
}

// Start guards for grouped numbers. In a long run such as 1,000,000,... every
// group after a comma is another place where a match could begin, and each
// such attempt would scan to the end of the run again. An attempt there can
// only succeed when the attempt at the previous group (tried first) succeeds as
// well, so skipping it leaves the leftmost match unchanged and keeps the scan
// linear.
// For numbers that begin a word: skip a 3-digit group right after a group that
// could itself have begun the number.
constexpr std::string_view SKIP_INNER_GROUP_AT_WORD =
    "(?!(?<=(?<![\\p{L}\\p{Nd}_])\\d,|(?<![\\p{L}\\p{Nd}_])\\d\\d,|(?<![\\p{L}\\p{Nd}_])\\d\\d\\d,)"
    "\\d{3}(?!\\d))";
// For numbers without a word condition: also skip the last one or two digits of
// a digit run, which the attempt one digit earlier covers.
constexpr std::string_view SKIP_INNER_GROUP_ANYWHERE =
    "(?!(?<=\\d)\\d{1,2}(?!\\d)|(?<=\\d,)\\d{3}(?!\\d))";

constexpr std::string_view CJK_RANGE = "\\x{4E00}-\\x{9FFF}";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts)
        out.append(part);
    return out;
}

// A keyword as a literal inside a pattern: every ASCII punctuation character is
// escaped (PCRE2 reads an escaped non-alphanumeric character as itself).
std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !g_ascii_isalnum(c) && c != ' ') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// ============================================================== search helpers

std::optional<Match> first_match(const Regex& re, std::string_view text) {
    Match m;
    if (re.search(text, 0, &m)) return m;
    return std::nullopt;
}

// The pieces of the text between the matches (re.split without groups).
std::vector<std::string_view> split_at(const Regex& re, std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t last = 0;
    for (const Match& m : re.find_all(text)) {
        pieces.push_back(text.substr(last, m.groups[0].first - last));
        last = m.groups[0].second;
    }
    pieces.push_back(text.substr(last));
    return pieces;
}

// ============================================================== text helpers

// Text that every search accepts: invalid UTF-8 repaired, and NUL characters,
// which Regex's validity check refuses, replaced by U+FFFD like other bytes
// that cannot be text. Both are single non-word, non-space characters, so every
// rule reads the text as it would read the original.
std::string searchable(std::string_view text) {
    std::string out = to_valid_utf8(text);
    if (out.find('\0') == std::string::npos) return out;
    std::string repaired;
    repaired.reserve(out.size() + 8);
    for (char c : out) {
        if (c == '\0')
            repaired.append("\xEF\xBF\xBD");
        else
            repaired.push_back(c);
    }
    return repaired;
}

// Strips the given code points from both ends.
std::string strip_chars(std::string_view text, std::u32string_view chars) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (chars.find(next_code_point(text, next)) == std::u32string_view::npos) break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (chars.find(next_code_point(text, pos)) == std::u32string_view::npos) end = pos;
    }
    return std::string(text.substr(begin, end - begin));
}

// Whitespace removed from the end only.
std::string rstrip_space(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_unicode_space(next_code_point(text, pos))) end = pos;
    }
    return std::string(text.substr(0, end));
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// The value of a run of decimal digits of any script, commas skipped; nullopt
// for anything else and for a value that does not fit a signed 64-bit integer.
std::optional<std::int64_t> digits_value(std::string_view run) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool any = false;
    for (std::size_t pos = 0; pos < run.size();) {
        char32_t cp = next_code_point(run, pos);
        if (cp == ',') continue;
        int digit = g_unichar_digit_value(static_cast<gunichar>(cp));
        if (digit < 0) return std::nullopt;
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        any = true;
    }
    if (!any) return std::nullopt;
    return value;
}

Json int_or_null(std::optional<std::int64_t> value) {
    return value ? Json(*value) : Json();
}

// The first run that starts with a digit and goes on with digits and commas.
Json parse_int_text(std::string_view text) {
    static const Regex run("\\d[\\d,]*+");
    auto m = first_match(run, text);
    if (!m) return nullptr;
    return int_or_null(digits_value(m->view(text, 0)));
}

// ============================================================== keyword rules

constexpr std::u32string_view KEYWORD_VALUE_STRIP = U" .:/-";

// keyword, blanks, separator (optional unless labelled), blanks, then 2..max
// characters that are no line break, ";", ",", "，", "；" (nor "." when labelled).
std::string keyword_pattern(std::string_view keyword, bool labeled, std::size_t max_len) {
    std::string count =
        max_len > 65535 ? std::string("{2,}") : "{2," + std::to_string(max_len) + "}";
    return cat({literal(searchable(keyword)), "\\s*", labeled ? "[:：-]" : "[:：-]?", "\\s*(",
                labeled ? "[^\\v;,，；.]" : "[^\\v;,，；]", count, ")"});
}

std::optional<std::string> keyword_value(const Regex& rule, std::string_view text) {
    auto m = first_match(rule, text);
    if (!m) return std::nullopt;
    return normalize_space(strip_chars(m->view(text, 1), KEYWORD_VALUE_STRIP));
}

// Compiled rules of one fixed keyword list (the parser's own lists).
class KeywordRule {
  public:
    KeywordRule(Words keywords, bool labeled, std::size_t max_len) {
        for (std::string_view keyword : keywords)
            rules_.push_back(std::make_unique<Regex>(keyword_pattern(keyword, labeled, max_len),
                                                     Regex::caseless));
    }
    // The value after the first keyword whose rule matches; null when none does.
    Json value(std::string_view text) const {
        for (const auto& rule : rules_)
            if (auto found = keyword_value(*rule, text)) return *found;
        return nullptr;
    }

  private:
    std::vector<std::unique_ptr<Regex>> rules_;
};

// Rules for keyword lists given by callers, compiled once per pattern. The
// cache is bounded so that arbitrary keywords cannot grow it without limit.
std::shared_ptr<const Regex> cached_rule(const std::string& pattern) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::shared_ptr<const Regex>> cache;
    constexpr std::size_t MAX_ENTRIES = 512;
    {
        std::lock_guard guard(lock);
        auto it = cache.find(pattern);
        if (it != cache.end()) return it->second;
    }
    auto rule = std::make_shared<const Regex>(pattern, Regex::caseless);
    std::lock_guard guard(lock);
    if (cache.size() < MAX_ENTRIES) cache.emplace(pattern, rule);
    return rule;
}

Json keyword_value_any(std::string_view text, Words keywords, bool labeled, std::size_t max_len) {
    if (max_len < 2) return nullptr; // no value of 2 characters fits
    for (std::string_view keyword : keywords) {
        auto rule = cached_rule(keyword_pattern(keyword, labeled, max_len));
        if (auto found = keyword_value(*rule, text)) return *found;
    }
    return nullptr;
}

// ============================================================== dates

struct Ymd {
    int year, month, day;
    auto operator<=>(const Ymd&) const = default;
};

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Dates of the proleptic Gregorian calendar in years 1..9999 (what an ISO
// "YYYY-MM-DD" text can hold).
bool date_exists(int year, int month, int day) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    int last = days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= last;
}

std::string iso_date(const Ymd& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// 1..4 digits; their value.
int small_number(std::string_view digits) {
    auto value = digits_value(digits);
    return value ? static_cast<int>(*value) : -1;
}

// Month number from the first three letters of a month word.
int month_from_word(std::string_view word) {
    static constexpr std::array<std::string_view, 12> names = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // Case folding maps what matched caselessly (e.g. the long s) onto the ASCII form.
    std::string folded = utf8_cut(casefold(word), 3);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (folded == names[i]) return static_cast<int>(i) + 1;
    return -1;
}

constexpr std::string_view MONTH_PREFIX = "(jan|feb|mar|apr|may|jun|jul|aug|sept|sep|oct|nov|dec)";

std::pair<Json, Json> find_date_range_impl(std::string_view text, int current_year) {
    static const Regex ymd(cat({BEGIN_WORD, "(\\d{4})[-/.](\\d{1,2})[-/.](\\d{1,2})", END_WORD}));
    static const Regex md_y(
        cat({BEGIN_WORD, "(\\d{1,2})[-/.](\\d{1,2})(?:[-/.](\\d{2,4}))?", END_WORD}));
    static const Regex day_month(
        cat({BEGIN_WORD, "(\\d{1,2})\\s*", MONTH_PREFIX, "\\p{L}*+", END_WORD}), Regex::caseless);
    static const Regex month_day(
        cat({BEGIN_WORD, MONTH_PREFIX, "\\p{L}*+\\s*(\\d{1,2})", END_WORD}), Regex::caseless);

    std::set<Ymd> dates;
    auto add = [&](int year, int month, int day) {
        if (date_exists(year, month, day)) dates.insert({year, month, day});
    };
    for (const Match& m : ymd.find_all(text)) {
        add(small_number(m.view(text, 1)), small_number(m.view(text, 2)),
            small_number(m.view(text, 3)));
    }
    for (const Match& m : md_y.find_all(text)) {
        int year = current_year;
        if (m.has(3)) {
            year = small_number(m.view(text, 3));
            if (year >= 0 && year < 100) year += 2000;
        }
        add(year, small_number(m.view(text, 1)), small_number(m.view(text, 2)));
    }
    for (const Match& m : day_month.find_all(text)) {
        add(current_year, month_from_word(m.view(text, 2)), small_number(m.view(text, 1)));
    }
    for (const Match& m : month_day.find_all(text)) {
        add(current_year, month_from_word(m.view(text, 1)), small_number(m.view(text, 2)));
    }
    if (dates.empty()) return {nullptr, nullptr};
    return {iso_date(*dates.begin()), iso_date(*dates.rbegin())};
}

int current_utc_year() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    return parts.tm_year + 1900;
}

// ============================================================== ports

Json normalize_port_text(std::string_view value) {
    static const Regex cut(
        cat({BEGIN_WORD,
             "(?:laycan|cargo|open|vessel|mv|m/v|dwt|dwcc|abt|about|load|disch|discharge|loading)",
             END_WORD}),
        Regex::caseless);
    // Starting only at the first blank of a run finds the same (leftmost)
    // match without rescanning the run from each of its blanks.
    static const Regex trailing_number("(?<!\\s)\\s++\\d{4,7}\\z");
    static const Regex leading_word("\\A(?:at|in|ex)\\s+", Regex::caseless);
    static const Regex blank_runs("\\s{2,}");

    if (value.empty()) return nullptr;
    std::string text = normalize_space(value);
    if (auto m = first_match(cut, text))
        text = trim(std::string_view(text).substr(0, m->groups[0].first));
    if (auto m = first_match(trailing_number, text)) text.erase(m->groups[0].first);
    if (auto m = first_match(leading_word, text)) text.erase(0, m->groups[0].second);
    text = strip_chars(text, U" .,:;，；-/");
    text = blank_runs.replace_all(text, " ");
    if (utf8_length(text) < 2) return nullptr;
    return utf8_cut(text, 80);
}

std::pair<Json, Json> extract_ports_from_route_impl(std::string_view text) {
    static const Regex from_to(cat({BEGIN_WORD, "(?i:from)", END_WORD, "\\s+(", latin_name(3, 41),
                                    ")\\s+(?i:to|via)\\s+(", latin_name(3, 41), ")"}));
    static const Regex joined(cat(
        {BEGIN_WORD, "(", latin_name(3, 41), ")\\s*(?:/|-|(?i:to))\\s*(", latin_name(3, 41), ")"}));
    static const Regex mixed(
        cat({"([", CJK_RANGE, "A-Za-z .'/\\-]{2,40})\\s*(?:至|到|去|-->|->|/|-)\\s*([", CJK_RANGE,
             "A-Za-z .'/\\-]{2,40})"}));
    for (const Regex* rule : {&from_to, &joined, &mixed}) {
        auto m = first_match(*rule, text);
        if (!m) continue;
        Json left = normalize_port_text(m->view(text, 1));
        Json right = normalize_port_text(m->view(text, 2));
        if (left.is_null() || right.is_null()) continue;
        if (casefold(left.get<std::string>()) == casefold(right.get<std::string>())) continue;
        return {left, right};
    }
    return {nullptr, nullptr};
}

// ============================================================== blocks

std::vector<std::string> split_candidate_blocks_impl(std::string_view input) {
    // A bullet line start: a line break, blanks, "-", "*", "•" or digits with
    // "." or ")", then whitespace. The match is taken from the first blank of
    // the whitespace run that holds the line break; the blanks before the line
    // break would be trimmed from the piece anyway, and starting once per run
    // avoids rescanning long runs.
    static const Regex bullet("(?<!\\s)(?=\\h*+\\v)\\s*+(?:[-*•]|\\d++[.)])\\s+");
    static const Regex blank_lines("\\v{2,}");
    static const Regex sentence_end("(?<=[.;。；])\\s+");

    const std::string text = normalize_space(input);
    if (text.empty()) return {};

    auto keep_long = [](const std::vector<std::string_view>& pieces) {
        std::vector<std::string> blocks;
        for (std::string_view piece : pieces) {
            std::string block = trim(piece);
            if (utf8_length(block) > 20) blocks.push_back(std::move(block));
        }
        return blocks;
    };

    const std::string led = "\n" + text;
    std::vector<std::string> blocks = keep_long(split_at(bullet, led));
    if (blocks.size() <= 1) blocks = keep_long(split_at(blank_lines, text));
    if (blocks.size() <= 1 && utf8_length(text) > 800) {
        blocks.clear();
        std::string chunk;
        std::size_t chunk_length = 0;
        for (std::string_view sentence : split_at(sentence_end, text)) {
            if (!chunk.empty()) chunk.push_back(' ');
            chunk.append(sentence);
            chunk_length += utf8_length(sentence);
            if (chunk_length > 500) {
                blocks.push_back(std::move(chunk));
                chunk.clear();
                chunk_length = 0;
            }
        }
        if (!chunk.empty()) blocks.push_back(std::move(chunk));
    }
    if (blocks.empty()) blocks.push_back(text);
    return blocks;
}

// At least two different signals occur in the lower-cased text.
bool has_two_signals(std::string_view text, Words signals) {
    const std::string lower = unicode_lower(text);
    int found = 0;
    for (std::string_view signal : signals)
        if (contains(lower, signal) && ++found >= 2) return true;
    return false;
}

constexpr std::array<std::string_view, 20> CARGO_SIGNALS = {
    "cargo", "stem", "load",  "loading", "discharge", "disch",      "commodity",
    "mt",    "tons", "grain", "coal",    "ore",       "fertilizer", "clinker",
    "货盘",  "货物", "装货",  "卸货",    "货量",      "散货",
};
constexpr std::array<std::string_view, 18> OPEN_SIGNALS = {
    "open", "opening", "vessel", "mv ",   "m/v",  "dwt",  "dwcc", "built", "blt",
    "imo",  "flag",    "gear",   "crane", "船盘", "船名", "空船", "开航",  "可用",
};

// ============================================================== extractors

Json extract_quantity_impl(std::string_view text) {
    static const Regex with_unit(
        cat({"(?:(?:abt|about|approx)\\s*)?", BEGIN_WORD, SKIP_INNER_GROUP_AT_WORD,
             grouped_or_plain(3, 7), "\\s*(?:mt|mts|ton|tons|t)", END_WORD}),
        Regex::caseless);
    static const Regex with_cjk_unit(
        cat({SKIP_INNER_GROUP_ANYWHERE, grouped_or_plain(3, 7), "\\s*(?:吨|公吨)"}));
    for (const Regex* rule : {&with_unit, &with_cjk_unit})
        if (auto m = first_match(*rule, text)) return parse_int_text(m->view(text, 1));
    return nullptr;
}

Json extract_dwt_impl(std::string_view text) {
    static const Regex before_unit(cat({BEGIN_WORD, SKIP_INNER_GROUP_AT_WORD,
                                        grouped_or_plain(4, 7), "\\s*(?:dwt|dwcc|tdw)", END_WORD}),
                                   Regex::caseless);
    // The number must end a word. Taking every group, or else all but the last
    // (then a "," follows, which ends a word), is what backtracking over the
    // groups would find, without keeping one backtracking point per group.
    static const Regex after_unit(
        cat({BEGIN_WORD, "(?:dwt|dwcc|tdw)\\s*[:：]?\\s*(\\d{1,3}+(?:(?:,\\d{3})++", END_WORD,
             "|(?:,\\d{3}(?=,\\d{3}))++)|\\d{4,7}+", END_WORD, ")"}),
        Regex::caseless);
    for (const Regex* rule : {&before_unit, &after_unit})
        if (auto m = first_match(*rule, text)) return parse_int_text(m->view(text, 1));
    return nullptr;
}

Json extract_imo_impl(std::string_view text) {
    static const Regex imo(cat({BEGIN_WORD, "imo\\s*[:：#-]?\\s*(\\d{7})", END_WORD}),
                           Regex::caseless);
    if (auto m = first_match(imo, text)) return m->str(text, 1);
    return nullptr;
}

Json extract_year_impl(std::string_view text) {
    static const Regex after_word(
        cat({BEGIN_WORD, "(?:built|blt|build|year)\\s*[:：]?\\s*((?:19|20)\\d{2})", END_WORD}),
        Regex::caseless);
    static const Regex before_word(
        cat({BEGIN_WORD, "((?:19|20)\\d{2})\\s*(?:built|blt|年造|建造)"}), Regex::caseless);
    for (const Regex* rule : {&after_word, &before_word})
        if (auto m = first_match(*rule, text)) return m->str(text, 1);
    return nullptr;
}

Json extract_ship_name_impl(std::string_view text) {
    // An ASCII letter or a digit, then 2..40 of ASCII letters, digits, blanks, ".", "'", "-".
    static constexpr std::string_view name = "([A-Za-z\\d][A-Za-z\\d .'\\-]{2,40})";
    static const Regex after_mv(cat({BEGIN_WORD, "(?i:mv|m/v)", END_WORD, "\\s+", name}));
    static const Regex after_label(cat({BEGIN_WORD, "(?i:vessel|ship|name)\\s*[:：]\\s*", name}));
    static const Regex after_cjk_label(
        cat({"(?:船名|船舶)\\s*[:：]\\s*([", CJK_RANGE, "A-Za-z\\d .'\\-]{2,40})"}));
    static const Regex stop_word(cat({BEGIN_WORD, "(?:open|dwt|dwcc|built|blt|flag|at)", END_WORD}),
                                 Regex::caseless);
    static const Regex tbn(cat({BEGIN_WORD, "tbn", END_WORD}), Regex::caseless);

    for (const Regex* rule : {&after_mv, &after_label, &after_cjk_label}) {
        auto m = first_match(*rule, text);
        if (!m) continue;
        std::string value = normalize_space(m->view(text, 1));
        if (auto stop = first_match(stop_word, value)) value.erase(stop->groups[0].first);
        value = strip_chars(value, U" .,:;");
        if (value.empty()) return nullptr;
        return value;
    }
    if (first_match(tbn, text)) return "TBN";
    return nullptr;
}

struct Needle {
    std::string_view needle;
    std::string_view label;
};

Json first_needle_label(std::string_view text, std::span<const Needle> needles) {
    const std::string lower = unicode_lower(text);
    for (const Needle& n : needles)
        if (contains(lower, n.needle)) return std::string(n.label);
    return nullptr;
}

constexpr std::array<std::string_view, 3> SHIP_TYPE_KEYWORDS = {"type", "vessel type", "船型"};

Json extract_ship_type_impl(std::string_view text) {
    static constexpr std::array<Needle, 11> needles = {{
        {"bulk carrier", "Bulk Carrier"},
        {"bulker", "Bulk Carrier"},
        {"handysize", "Handysize"},
        {"supramax", "Supramax"},
        {"ultramax", "Ultramax"},
        {"panamax", "Panamax"},
        {"kamsarmax", "Kamsarmax"},
        {"general cargo", "General Cargo"},
        {"mpp", "MPP"},
        {"散货", "散货船"},
        {"杂货", "杂货船"},
    }};
    static const KeywordRule after_type(SHIP_TYPE_KEYWORDS, false, 40);
    Json label = first_needle_label(text, needles);
    if (!label.is_null()) return label;
    return after_type.value(text);
}

constexpr std::array<std::string_view, 4> COMMODITY_KEYWORDS = {"commodity", "cargo", "货物",
                                                                "货种"};

Json extract_commodity_impl(std::string_view text) {
    static const KeywordRule labeled(COMMODITY_KEYWORDS, true, 60);
    static const Regex stop(cat({BEGIN_WORD, "(?:from|loading|load|to)", END_WORD, "|装货|卸货"}),
                            Regex::caseless);
    static const Regex leading_quantity(
        "\\A(?:abt|about|approx)?\\s*\\d[\\d,]*\\s*(?:mts|mt|tons|ton|t)\\s+(.*)\\z",
        Regex::caseless | Regex::dotall);
    static constexpr std::array<Needle, 18> needles = {{
        {"iron ore", "Iron Ore"},
        {"coal", "Coal"},
        {"grain", "Grain"},
        {"corn", "Corn"},
        {"soybean", "Soybean"},
        {"fertilizer", "Fertilizer"},
        {"clinker", "Clinker"},
        {"cement", "Cement"},
        {"steel", "Steel"},
        {"bauxite", "Bauxite"},
        {"sugar", "Sugar"},
        {"rice", "Rice"},
        {"wheat", "Wheat"},
        {"铁矿", "铁矿"},
        {"煤", "煤炭"},
        {"粮", "粮食"},
        {"水泥", "水泥"},
        {"钢", "钢材"},
    }};

    Json found = labeled.value(text);
    if (found.is_null()) return first_needle_label(text, needles);
    std::string value = found.get<std::string>();
    if (auto m = first_match(stop, value)) value.erase(m->groups[0].first);
    value = normalize_space(value);
    if (auto m = first_match(leading_quantity, value)) value = normalize_space(m->view(value, 1));
    return value;
}

constexpr std::array<std::string_view, 6> OPEN_KEYWORDS = {"open at",       "open",     "opening",
                                                           "open position", "OPEN位置", "空船港"};

Json extract_open_position_impl(std::string_view text) {
    static const KeywordRule after_open(OPEN_KEYWORDS, false, 50);
    static const Regex open_name(
        cat({BEGIN_WORD, "(?i:open)", END_WORD, "\\s+(?i:at|in)?\\s*(", latin_name(3, 41), ")"}));
    Json found = after_open.value(text);
    if (!found.is_null()) return normalize_port_text(found.get<std::string>());
    if (auto m = first_match(open_name, text)) return normalize_port_text(m->view(text, 1));
    return nullptr;
}

constexpr std::array<std::string_view, 5> ROUTE_KEYWORDS = {"intention", "trade", "route",
                                                            "航线意向", "方向"};

Json extract_route_intention_impl(std::string_view text) {
    static const KeywordRule after_route(ROUTE_KEYWORDS, false, 80);
    static const Regex for_name(
        cat({BEGIN_WORD, "(?i:for|via)", END_WORD, "\\s+(", latin_name(3, 61), ")"}));
    Json found = after_route.value(text);
    if (!found.is_null()) return found;
    if (auto m = first_match(for_name, text)) return normalize_space(m->view(text, 1));
    return nullptr;
}

std::pair<Json, Json> extract_contact_impl(std::string_view text) {
    static const Regex telephone(
        "(?<!\\d)(?:\\+?\\d{1,3}[-\\s]?)?(?:\\(?\\d{2,4}\\)?[-\\s]?)?\\d{7,11}(?!\\d)");
    static const Regex messenger(cat(
        {BEGIN_WORD, "(?i:wechat|weixin|whatsapp|qq|微信)\\s*[:：]?\\s*([A-Za-z\\d_.+\\-]{3,})"}));
    Json phone, im;
    if (auto m = first_match(telephone, text)) phone = m->str(text, 0);
    if (auto m = first_match(messenger, text)) im = m->str(text, 1);
    return {phone, im};
}

std::string summarize_impl(std::string_view value, std::size_t limit) {
    std::string text = normalize_space(value);
    if (utf8_length(text) <= limit) return text;
    std::string head = limit > 0 ? utf8_cut(text, limit - 1) : std::string();
    return rstrip_space(head) + "…";
}

// ============================================================== records

// Sets a field that the record already holds, so that a misspelt name fails
// loudly instead of adding a member at the end.
void set_field(Json& record, std::string_view field, Json value) {
    auto it = record.find(field);
    if (it == record.end()) throw std::logic_error("unknown record field: " + std::string(field));
    *it = std::move(value);
}

void clean_fields(Json& record) {
    for (auto& item : record.items())
        item.value() = clean_value(item.value());
}

bool present(const Json& record, std::string_view field) {
    auto it = record.find(field);
    if (it == record.end() || it->is_null()) return false;
    return !(it->is_number() && *it == 0);
}

bool any_present(const Json& record, std::initializer_list<std::string_view> fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](std::string_view f) { return present(record, f); });
}

void set_contact(Json& record, std::string_view text) {
    auto [phone, im] = extract_contact_impl(text);
    set_field(record, "联系电话", phone);
    set_field(record, "即时通讯", im);
}

constexpr std::array<std::string_view, 4> CLIENT_KEYWORDS = {"account", "client", "charterer",
                                                             "客户"};
constexpr std::array<std::string_view, 6> LOAD_PORT_KEYWORDS = {
    "load port", "loading port", "load", "pol", "装货港", "装港"};
constexpr std::array<std::string_view, 6> DISCHARGE_PORT_KEYWORDS = {
    "discharge port", "discharging port", "disch", "pod", "卸货港", "卸港"};
constexpr std::array<std::string_view, 4> DWT_REQUIREMENT_KEYWORDS = {
    "dwt requirement", "tonnage requirement", "dwt要求", "吨位要求"};
constexpr std::array<std::string_view, 3> OPEN_DISCHARGE_KEYWORDS = {"discharge", "destination",
                                                                     "卸货港"};
constexpr std::array<std::string_view, 5> GEAR_YES = {"gear", "crane", "geared", "船吊", "吊机"};
constexpr std::array<std::string_view, 3> GEAR_NO = {"gearless", "no crane", "无吊"};

bool keeps_cargo(const Json& record) {
    return any_present(record, {"货物种类", "装货港", "卸货港", "货物数量"});
}
bool keeps_open(const Json& record) {
    return any_present(record, {"船名", "OPEN位置", "载重吨", "IMO"});
}

Json cargo_from_block(std::string_view block, int year) {
    static const KeywordRule client(CLIENT_KEYWORDS, false, 60);
    static const KeywordRule load_port(LOAD_PORT_KEYWORDS, false, 60);
    static const KeywordRule discharge_port(DISCHARGE_PORT_KEYWORDS, false, 60);
    static const KeywordRule dwt_requirement(DWT_REQUIREMENT_KEYWORDS, true, 40);
    static const Regex bulk_word(cat({BEGIN_WORD, "bulk", END_WORD}), Regex::caseless);

    Json record = empty_cargo();
    set_field(record, "客户名称", client.value(block));
    set_field(record, "货物数量", extract_quantity_impl(block));
    set_field(record, "货物种类", extract_commodity_impl(block));

    std::optional<std::pair<Json, Json>> route;
    auto route_side = [&](bool left) {
        if (!route) route = extract_ports_from_route_impl(block);
        return left ? route->first : route->second;
    };
    auto port = [](const Json& found) {
        return found.is_null() ? Json() : normalize_port_text(found.get<std::string>());
    };
    Json load = port(load_port.value(block));
    set_field(record, "装货港", load.is_null() ? route_side(true) : load);
    Json discharge = port(discharge_port.value(block));
    set_field(record, "卸货港", discharge.is_null() ? route_side(false) : discharge);

    auto [start, end] = find_date_range_impl(block, year);
    set_field(record, "装港消约期开始日期", start);
    set_field(record, "装港消约期结束日期", end);
    bool bulk = first_match(bulk_word, block) || contains(block, "散装") || contains(block, "散货");
    set_field(record, "是否为散装", bulk ? Json(true) : Json());
    set_field(record, "允许船型", extract_ship_type_impl(block));
    set_field(record, "dwt要求", dwt_requirement.value(block));
    set_contact(record, block);
    set_field(record, "货物特殊说明", summarize_impl(block, 320));
    clean_fields(record);
    return record;
}

Json open_from_block(std::string_view block, int year) {
    static const KeywordRule discharge(OPEN_DISCHARGE_KEYWORDS, false, 60);
    static const Regex cranes("(\\d)\\s*x\\s*\\d{1,3}\\s*(?:mt|t)?\\s*(?:cranes?|gear)",
                              Regex::caseless);

    Json record = empty_open();
    set_field(record, "船名", extract_ship_name_impl(block));
    set_field(record, "IMO", extract_imo_impl(block));
    set_field(record, "船型", extract_ship_type_impl(block));
    set_field(record, "载重吨", extract_dwt_impl(block));
    set_field(record, "建造年份", extract_year_impl(block));
    set_field(record, "OPEN位置", extract_open_position_impl(block));
    auto [start, end] = find_date_range_impl(block, year);
    set_field(record, "OPEN开始日期", start);
    set_field(record, "OPEN结束日期", end);
    set_field(record, "航线意向", extract_route_intention_impl(block));
    set_field(record, "是否有船吊", parse_bool(block, GEAR_YES, GEAR_NO));
    set_contact(record, block);
    Json found = discharge.value(block);
    set_field(record, "卸货港",
              found.is_null() ? Json() : normalize_port_text(found.get<std::string>()));
    set_field(record, "O/A其他附加信息", summarize_impl(block, 320));
    if (auto m = first_match(cranes, block)) {
        set_field(record, "吊机数量",
                  g_unichar_digit_value(
                      static_cast<gunichar>(g_utf8_get_char(block.data() + m->groups[1].first))));
        set_field(record, "吊机类型", m->str(block, 0));
    }
    clean_fields(record);
    return record;
}

// The whole-text records, used when no block gave a record of that kind:
// fewer fields, and ports only from a route.
Json cargo_from_text(std::string_view text, int year) {
    Json record = empty_cargo();
    set_field(record, "货物数量", extract_quantity_impl(text));
    set_field(record, "货物种类", extract_commodity_impl(text));
    auto [load, discharge] = extract_ports_from_route_impl(text);
    set_field(record, "装货港", load);
    set_field(record, "卸货港", discharge);
    auto [start, end] = find_date_range_impl(text, year);
    set_field(record, "装港消约期开始日期", start);
    set_field(record, "装港消约期结束日期", end);
    set_contact(record, text);
    set_field(record, "货物特殊说明", summarize_impl(text, 320));
    clean_fields(record);
    return record;
}

Json open_from_text(std::string_view text, int year) {
    Json record = empty_open();
    set_field(record, "船名", extract_ship_name_impl(text));
    set_field(record, "IMO", extract_imo_impl(text));
    set_field(record, "船型", extract_ship_type_impl(text));
    set_field(record, "载重吨", extract_dwt_impl(text));
    set_field(record, "建造年份", extract_year_impl(text));
    set_field(record, "OPEN位置", extract_open_position_impl(text));
    auto [start, end] = find_date_range_impl(text, year);
    set_field(record, "OPEN开始日期", start);
    set_field(record, "OPEN结束日期", end);
    set_field(record, "航线意向", extract_route_intention_impl(text));
    set_contact(record, text);
    set_field(record, "O/A其他附加信息", summarize_impl(text, 320));
    clean_fields(record);
    return record;
}

} // namespace

// ============================================================== public interface

Json parse_mail_content(std::string_view subject, std::string_view body) {
    return parse_mail_content(subject, body, current_utc_year());
}

Json parse_mail_content(std::string_view subject, std::string_view body, int current_year) {
    const std::string text = normalize_space(searchable(subject) + "\n" + searchable(body));
    Json cargo = Json::array();
    Json open = Json::array();
    for (const std::string& block : split_candidate_blocks_impl(text)) {
        if (has_two_signals(block, CARGO_SIGNALS)) {
            Json record = cargo_from_block(block, current_year);
            if (keeps_cargo(record)) cargo.push_back(std::move(record));
        }
        if (has_two_signals(block, OPEN_SIGNALS)) {
            Json record = open_from_block(block, current_year);
            if (keeps_open(record)) open.push_back(std::move(record));
        }
    }
    if (cargo.empty() && has_two_signals(text, CARGO_SIGNALS)) {
        Json record = cargo_from_text(text, current_year);
        if (keeps_cargo(record)) cargo.push_back(std::move(record));
    }
    if (open.empty() && has_two_signals(text, OPEN_SIGNALS)) {
        Json record = open_from_text(text, current_year);
        if (keeps_open(record)) open.push_back(std::move(record));
    }

    Json intent = Json::array();
    if (!cargo.empty()) intent.push_back("cargo");
    if (!open.empty()) intent.push_back("openvessels");
    if (intent.empty()) intent.push_back("unknown");
    Json result = Json::object();
    result["intent"] = std::move(intent);
    result["data"] = Json::object();
    result["data"]["cargo"] = std::move(cargo);
    result["data"]["openvessels"] = std::move(open);
    return result;
}

Json parse_int(const Json& value) {
    if (value.is_null() || value.is_boolean()) return nullptr;
    if (value.is_number()) {
        auto whole = json_integer_part(value);
        if (value == 0) return nullptr;
        return int_or_null(whole);
    }
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return nullptr;
    return parse_int_text(searchable(value_text(value)));
}

std::pair<Json, Json> find_date_range(std::string_view text) {
    return find_date_range(text, current_utc_year());
}

std::pair<Json, Json> find_date_range(std::string_view text, int current_year) {
    return find_date_range_impl(searchable(text), current_year);
}

Json parse_bool(std::string_view text, Words yes_patterns, Words no_patterns) {
    const std::string lower = unicode_lower(text);
    for (std::string_view no : no_patterns)
        if (contains(lower, no)) return false;
    for (std::string_view yes : yes_patterns)
        if (contains(lower, yes)) return true;
    return nullptr;
}

Json parse_bool(std::string_view text, std::initializer_list<std::string_view> yes_patterns,
                std::initializer_list<std::string_view> no_patterns) {
    return parse_bool(text, Words(yes_patterns.begin(), yes_patterns.size()),
                      Words(no_patterns.begin(), no_patterns.size()));
}

Json extract_after_keywords(std::string_view text, Words keywords, std::size_t max_len) {
    return keyword_value_any(searchable(text), keywords, false, max_len);
}

Json extract_after_keywords(std::string_view text, std::initializer_list<std::string_view> keywords,
                            std::size_t max_len) {
    return extract_after_keywords(text, Words(keywords.begin(), keywords.size()), max_len);
}

Json extract_labeled_value(std::string_view text, Words keywords, std::size_t max_len) {
    return keyword_value_any(searchable(text), keywords, true, max_len);
}

Json extract_labeled_value(std::string_view text, std::initializer_list<std::string_view> keywords,
                           std::size_t max_len) {
    return extract_labeled_value(text, Words(keywords.begin(), keywords.size()), max_len);
}

std::pair<Json, Json> extract_ports_from_route(std::string_view text) {
    return extract_ports_from_route_impl(searchable(text));
}

Json normalize_port(const Json& value) {
    if (value.is_null()) return nullptr;
    return normalize_port_text(searchable(value_text(value)));
}

std::vector<std::string> split_candidate_blocks(std::string_view text) {
    return split_candidate_blocks_impl(searchable(text));
}

bool looks_like_cargo(std::string_view text) {
    return has_two_signals(text, CARGO_SIGNALS);
}
bool looks_like_open(std::string_view text) {
    return has_two_signals(text, OPEN_SIGNALS);
}

Json extract_quantity(std::string_view text) {
    return extract_quantity_impl(searchable(text));
}
Json extract_dwt(std::string_view text) {
    return extract_dwt_impl(searchable(text));
}
Json extract_imo(std::string_view text) {
    return extract_imo_impl(searchable(text));
}
Json extract_year(std::string_view text) {
    return extract_year_impl(searchable(text));
}
Json extract_ship_name(std::string_view text) {
    return extract_ship_name_impl(searchable(text));
}
Json extract_ship_type(std::string_view text) {
    return extract_ship_type_impl(searchable(text));
}
Json extract_commodity(std::string_view text) {
    return extract_commodity_impl(searchable(text));
}
Json extract_open_position(std::string_view text) {
    return extract_open_position_impl(searchable(text));
}
Json extract_route_intention(std::string_view text) {
    return extract_route_intention_impl(searchable(text));
}

std::pair<Json, Json> extract_contact(std::string_view text) {
    return extract_contact_impl(searchable(text));
}

std::string summarize_block(std::string_view value, std::size_t limit) {
    return summarize_impl(to_valid_utf8(value), limit);
}

} // namespace velmaro
