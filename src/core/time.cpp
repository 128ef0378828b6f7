/*
 * Converts between Instant values and text: a fixed UTC form for writing, a strict ISO reader, and
 * a lenient reader that tries epoch digits, several ISO candidates, two dash or slash layouts and
 * a bare leading date, in that order. Each reader fills a Fields record through small cursor
 * helpers, and to_instant validates the fields and shifts local time to UTC. The display functions
 * take a cutoff of now_utc minus the configured number of days, and let records with no readable
 * date through.
 */
#include "core/time.h"

#include "core/config.h"
#include "core/text.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmaro {

namespace {

using namespace std::chrono;

// Dates outside years 1..9999 have no text form that the database could
// compare, so every reader treats them as unreadable.
constexpr Instant FIRST_INSTANT{sys_days{year{1} / January / 1}};
constexpr Instant END_INSTANT{sys_days{year{10000} / January / 1}};

bool representable(Instant value) {
    return value >= FIRST_INSTANT && value < END_INSTANT;
}

// The broken-down fields of a reading before validation.
struct Fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t microsecond = 0;
    // Example: text ending +02:00 stores 7200000000 here, so a local 10:00 becomes 08:00 UTC.
    std::int64_t offset_us = 0; // added to UTC to get the local time of the text
};

// Every range is checked before any chrono value is built, and year_month_day::ok rejects days
// past the end of the month, such as day 31 of a 30-day month. A second of 60 is refused.
std::optional<Instant> to_instant(const Fields& f) {
    if (f.year < 1 || f.year > 9999) return std::nullopt;
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) return std::nullopt;
    const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                              day{static_cast<unsigned>(f.day)}};
    if (!date.ok()) return std::nullopt;
    if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59)
        return std::nullopt;
    const Instant local = Instant{sys_days{date}} + hours{f.hour} + minutes{f.minute} +
                          seconds{f.second} + microseconds{f.microsecond};
    const Instant utc = local - microseconds{f.offset_us};
    // The range is checked after the offset is applied, because a valid local time late on the
    // last day of year 9999 with a negative offset lands past END_INSTANT.
    if (!representable(utc)) return std::nullopt;
    return utc;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly `count` ASCII digits at `pos`.
bool fixed_digits(std::string_view s, std::size_t& pos, int count, int& out) {
    // A failure returns before pos is advanced, so a failed field consumes nothing.
    if (pos + static_cast<std::size_t>(count) > s.size()) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    out = value;
    return true;
}

// One or two ASCII digits. Every field of the fixed layouts is followed by a
// non-digit or the end, so taking two digits whenever there are two is the
// only choice that can still succeed.
bool short_digits(std::string_view s, std::size_t& pos, int& out) {
    if (pos >= s.size() || !is_ascii_digit(s[pos])) return false;
    // Example: at "7:05" this reads 7 and stops at the colon, and "07" also gives 7, so padded and
    // unpadded fields read the same.
    int value = s[pos++] - '0';
    if (pos < s.size() && is_ascii_digit(s[pos])) value = value * 10 + (s[pos++] - '0');
    out = value;
    return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// YYYY-MM-DD at the start of `s`.
bool iso_date(std::string_view s, std::size_t& pos, Fields& f) {
    return fixed_digits(s, pos, 4, f.year) && literal(s, pos, '-') &&
           fixed_digits(s, pos, 2, f.month) && literal(s, pos, '-') &&
           fixed_digits(s, pos, 2, f.day);
}

// The whole of `s` as HH[:MM[:SS[.fff|.ffffff]]], with at least `min_fields`
// of hours, minutes and seconds.
bool clock_text(std::string_view s, int min_fields, int& h, int& m, int& sec, std::int64_t& micro) {
    // The pointer table lets one loop fill hours, minutes and seconds in order. "10" with
    // min_fields 1 sets only h, "10:20" sets h and m, and "10:" fails because the next
    // fixed_digits finds no digits.
    int* fields[3] = {&h, &m, &sec};
    std::size_t pos = 0;
    int count = 0;
    while (count < 3) {
        if (!fixed_digits(s, pos, 2, *fields[count])) return false;
        ++count;
        if (pos == s.size()) return count >= min_fields;
        if (s[pos] == ':' && count < 3) {
            ++pos;
            continue;
        }
        break;
    }
    // When count is 3, the loop has already returned at the end of the text, so pos is inside s
    // here. A fraction is accepted only after all three fields.
    if (count != 3 || s[pos] != '.') return false;
    const std::string_view fraction = s.substr(pos + 1);
    if (fraction.size() != 3 && fraction.size() != 6) return false;
    std::int64_t value = 0;
    for (char c : fraction) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    // Three digits are milliseconds and are scaled, so ".123" and ".123000" both give 123000
    // microseconds.
    micro = fraction.size() == 3 ? value * 1000 : value;
    return true;
}

// Time of day with an optional offset: HH[:MM[:SS[.f]]][(+|-)HH:MM[:SS[.f]]].
bool iso_time(std::string_view s, Fields& f) {
    // The date's hyphens are consumed before this text is cut, so the first + or - can only start
    // the offset.
    const std::size_t sign_pos = s.find_first_of("+-");
    if (!clock_text(s.substr(0, sign_pos), 1, f.hour, f.minute, f.second, f.microsecond))
        return false;
    if (sign_pos == std::string_view::npos) return true;
    int oh = 0, om = 0, os = 0;
    std::int64_t ou = 0;
    // The offset needs at least hours and minutes, so "+05" is rejected, while "+05:30" gives
    // 19800000000 microseconds.
    if (!clock_text(s.substr(sign_pos + 1), 2, oh, om, os, ou)) return false;
    // Hours need no own check: an hour of 24 or more already reaches the bound below.
    if (om > 59 || os > 59) return false;
    const std::int64_t magnitude = ((oh * 60LL + om) * 60 + os) * 1'000'000 + ou;
    if (magnitude >= 24LL * 3600 * 1'000'000) return false;
    f.offset_us = s[sign_pos] == '-' ? -magnitude : magnitude;
    return true;
}

// A date, optionally followed by any one separator character and a time.
std::optional<Instant> parse_iso(std::string_view s) {
    Fields f;
    std::size_t pos = 0;
    if (!iso_date(s, pos, f)) return std::nullopt;
    if (pos < s.size()) {
        // Exactly one code point is skipped, whatever it is, so "T", a space or a multi-byte
        // character can separate date and time, and the time must follow it at once.
        next_code_point(s, pos);
        if (!iso_time(s.substr(pos), f)) return std::nullopt;
    }
    return to_instant(f);
}

// 10 to 13 decimal digits of any script: seconds, or milliseconds when 13.
std::optional<Instant> parse_epoch(std::string_view text) {
    std::size_t pos = 0;
    int count = 0;
    std::int64_t value = 0;
    while (pos < text.size()) {
        // g_unichar_digit_value accepts decimal digits of any Unicode script and returns -1 for
        // anything else, which ends the attempt.
        const int digit = g_unichar_digit_value(static_cast<gunichar>(next_code_point(text, pos)));
        // The count check fires before a 14th digit is added, so value keeps at most 13 digits and
        // fits in int64.
        if (digit < 0 || ++count > 13) return std::nullopt;
        value = value * 10 + digit;
    }
    if (count < 10) return std::nullopt;
    const Instant result = count == 13 ? Instant{milliseconds{value}} : Instant{seconds{value}};
    if (!representable(result)) return std::nullopt;
    return result;
}

// "Y-m-d H:M[:S]" with the given date separator, on the text cut to the
// length the layout has when filled; nothing may be left over.
std::optional<Instant> parse_layout(std::string_view text, char date_sep, bool with_seconds) {
    // Cutting first lets trailing zone names or words after a filled layout be ignored. Shorter
    // text stays whole, and pos must then reach its end.
    const std::string cut = utf8_cut(text, with_seconds ? 19 : 16);
    const std::string_view s = cut;
    Fields f;
    std::size_t pos = 0;
    bool ok = fixed_digits(s, pos, 4, f.year) && literal(s, pos, date_sep) &&
              short_digits(s, pos, f.month) && literal(s, pos, date_sep) &&
              short_digits(s, pos, f.day) && literal(s, pos, ' ') && short_digits(s, pos, f.hour) &&
              literal(s, pos, ':') && short_digits(s, pos, f.minute);
    if (ok && with_seconds) ok = literal(s, pos, ':') && short_digits(s, pos, f.second);
    if (!ok || pos != s.size()) return std::nullopt;
    return to_instant(f);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    std::size_t hit = text.find(from);
    while (hit != std::string_view::npos) {
        out.append(text.substr(start, hit - start));
        out.append(to);
        start = hit + from.size();
        hit = text.find(from, start);
    }
    out.append(text.substr(start));
    return out;
}

} // namespace

Instant now_utc() {
    // system_clock may tick finer than microseconds. Flooring keeps every Instant at microsecond
    // resolution and never rounds forward.
    return floor<microseconds>(system_clock::now());
}

std::string utc_iso() {
    return utc_iso(now_utc());
}

std::string utc_iso(Instant value) {
    // floor, unlike truncation, keeps instants before the epoch correct: the time of day it leaves
    // is never negative.
    const auto whole = floor<seconds>(value);
    const auto midnight = floor<days>(whole);
    const year_month_day date{midnight};
    const hh_mm_ss clock{whole - midnight};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

std::optional<Instant> parse_utc_iso(std::string_view text) {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    // Every Z in the text is replaced, not only a trailing one. The T between date and time is
    // skipped as the separator.
    return parse_iso(replace_all(trimmed, "Z", "+00:00"));
}

std::optional<Instant> parse_flexible_datetime(const Json& value) {
    return parse_flexible_datetime(value_text(value));
}

std::optional<Instant> parse_flexible_datetime(std::string_view raw) {
    const std::string text = normalize_space(raw);
    if (text.empty()) return std::nullopt;

    // Epoch digits are tried first, so a run of 10 to 13 digits is always read as a timestamp.
    if (auto epoch = parse_epoch(text)) return epoch;

    // A date and time followed by a zone name or other trailing words is read
    // through its first 19 (or 16) characters, as UTC.
    std::string candidates[4] = {text, replace_all(text, "Z", "+00:00")};
    std::size_t count = 2;
    if (utf8_length(text) >= 19) {
        candidates[count++] = utf8_cut(text, 19);
        candidates[count++] = utf8_cut(text, 16);
    }
    // Each candidate is trimmed, so a cut that ends in a space still parses.
    for (std::size_t i = 0; i < count; ++i)
        if (auto iso = parse_iso(trim(candidates[i]))) return iso;

    // The order is dashes with seconds, dashes without, slashes with seconds, slashes without, and
    // the first success wins.
    for (char date_sep : {'-', '/'})
        for (bool with_seconds : {true, false})
            if (auto fixed = parse_layout(text, date_sep, with_seconds)) return fixed;

    const std::string head = utf8_cut(text, 10);
    Fields f;
    std::size_t pos = 0;
    // A bare date becomes midnight UTC. pos must reach the end of the ten-code-point head, so a
    // shorter head fails.
    if (iso_date(head, pos, f) && pos == head.size()) return to_instant(f);
    return std::nullopt;
}

int configured_display_days() {
    return configured_display_days(load_config());
}

int configured_display_days(const Json& config) {
    return static_cast<int>(
        int_config_value(config, "display_days", DEFAULT_DISPLAY_DAYS, 1, 3650));
}

Instant display_cutoff_utc() {
    return display_cutoff_utc(load_config());
}

Instant display_cutoff_utc(const Json& config) {
    // Whole days are subtracted from the current microsecond, not from midnight, so the cutoff
    // moves with the clock.
    return now_utc() - days{configured_display_days(config)};
}

std::string display_cutoff_iso() {
    return utc_iso(display_cutoff_utc());
}

std::string display_cutoff_iso(const Json& config) {
    return utc_iso(display_cutoff_utc(config));
}

bool within_display_window(const Json& value, std::optional<Instant> cutoff) {
    const auto instant = parse_flexible_datetime(value);
    // Records whose date cannot be read stay in view rather than being hidden.
    if (!instant) return true;
    // Without a cutoff, each call runs load_config again, so code that filters many items can
    // compute the cutoff once and pass it.
    return *instant >= (cutoff ? *cutoff : display_cutoff_utc());
}

bool item_within_display_window(const Json& item, std::optional<Instant> cutoff) {
    // Items that are not objects, and objects without email_date_utc, are judged on a null value.
    if (!item.is_object()) return within_display_window(Json(), cutoff);
    const auto it = item.find("email_date_utc");
    return within_display_window(it == item.end() ? Json() : *it, cutoff);
}

} // namespace velmaro
