#include "mail/mail_decode.h"

#include "mail/gmime_support.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

namespace mail_detail {
// html_entities.cpp
const std::string_view* named_reference(std::string_view name);
} // namespace mail_detail
using namespace mail_detail;

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// ---------------------------------------------------------------------------
// Charsets

// The iconv name for a charset label; "UTF-8" for no label; "" when the label
// cannot name a charset. Labels come from the mail, so only plain name
// characters are passed on to iconv.
std::string iconv_charset(std::string_view label) {
    std::string name = ascii_lower(trim(label));
    // RFC 2231 allows a language after "*" (utf-8*zh-cn).
    if (auto star = name.find('*'); star != std::string::npos) name.resize(star);
    if (name.empty()) return "UTF-8";
    if (name.size() > 64) return "";
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                        c == '.' || c == ':' || c == '+';
        if (!ok) return "";
    }
    // Mailers label GBK (and GB18030) text as gb2312; GB18030 decodes all of them.
    static constexpr std::string_view GB_LABELS[] = {
        "gb2312", "gbk",      "x-gbk",   "cp936",     "ms936",     "windows-936",    "euc-cn",
        "x-euc-cn", "csgb2312", "gb_2312-80", "gb2312-80", "chinese",  "iso-ir-58", "csiso58gb231280",
        "gb18030", "x-gb18030"};
    // US-ASCII text is UTF-8 too; reading 8-bit bytes under that label as UTF-8
    // keeps the common mislabelled UTF-8 mail readable instead of all U+FFFD.
    // Labels that admit an unknown charset read as UTF-8, like unknown labels.
    static constexpr std::string_view UTF8_LABELS[] = {
        "utf-8", "utf8", "unicode-1-1-utf-8", "us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us",
        "us", "cp367", "ibm367", "csascii", "x-unknown", "unknown-8bit"};
    for (std::string_view gb : GB_LABELS)
        if (name == gb) return "GB18030";
    for (std::string_view u : UTF8_LABELS)
        if (name == u) return "UTF-8";
    return name;
}

// Opens a converter from the charset to UTF-8, trying GMime's alias table
// (ks_c_5601-1987, x-sjis, ...) for names iconv does not know.
iconv_t open_converter(const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
    ensure_gmime();
    const char* mapped = g_mime_charset_iconv_name(charset.c_str());
    if (!mapped || charset == mapped) return cd;
    return iconv_open("UTF-8", mapped);
}

void append_replacement(std::string& out, std::size_t& used) {
    static constexpr char FFFD[] = "\xEF\xBF\xBD";
    if (out.size() - used < 3) out.resize(out.size() * 2 + 16);
    std::copy(FFFD, FFFD + 3, out.begin() + static_cast<std::ptrdiff_t>(used));
    used += 3;
}

} // namespace

namespace mail_detail {

std::string to_utf8(std::string_view bytes, std::string_view label) {
    const std::string charset = iconv_charset(label);
    if (charset.empty() || charset == "UTF-8" || bytes.empty()) return to_valid_utf8(bytes);
    iconv_t cd = open_converter(charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);

    std::string out(bytes.size() * 2 + 16, '\0');
    std::size_t used = 0;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        used = static_cast<std::size_t>(out_ptr - out.data());
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EINVAL) {
            // A multibyte sequence cut off by the end of the text.
            append_replacement(out, used);
            in_left = 0;
        } else {
            append_replacement(out, used);
            ++in;
            --in_left;
        }
    }
    // Stateful charsets (ISO-2022-JP) may owe a final shift sequence.
    for (;;) {
        if (out.size() - used < 32) out.resize(out.size() + 64);
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t rc = iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
        used = static_cast<std::size_t>(out_ptr - out.data());
        if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    }
    iconv_close(cd);
    out.resize(used);
    return to_valid_utf8(out);
}
} // namespace mail_detail

namespace {

// Raw 8-bit text outside encoded words carries no charset label: valid UTF-8
// is taken as such, anything else is most likely GBK from a Chinese mailer.
std::string raw_8bit_to_utf8(std::string_view bytes, bool whole_value_is_utf8) {
    return whole_value_is_utf8 ? std::string(bytes) : to_utf8(bytes, "gb18030");
}

// NUL characters carry nothing in mail text and cut the text short for every
// consumer that treats it as a C string.
void remove_nul(std::string& text) { text.erase(std::remove(text.begin(), text.end(), '\0'), text.end()); }

// CRLF and lone CR to LF.
std::string lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Header values

// RFC 5322 unfolding: a line break before whitespace vanishes; a stray line
// break elsewhere (not valid in a header) becomes a blank.
std::string unfold(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\r' && c != '\n') {
            out.push_back(c);
            continue;
        }
        std::size_t next = i + 1;
        if (c == '\r' && next < value.size() && value[next] == '\n') ++next;
        if (next >= value.size() || !is_wsp(value[next])) out.push_back(' ');
        i = next - 1;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lenient: characters outside the alphabet are skipped, missing padding is
// tolerated and decoding stops at the first "=".
std::string decode_b(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return out;
}

// One piece of a header value: literal text, or the decoded bytes of one or
// more encoded words in one charset.
struct HeaderChunk {
    bool encoded = false;
    std::string charset; // lower case, language suffix removed
    std::string bytes;
};

std::string charset_key(std::string_view label) {
    std::string key = ascii_lower(trim(label));
    if (auto star = key.find('*'); star != std::string::npos) key.resize(star);
    return key;
}

// Splits an unfolded value into literal and encoded chunks. Each search only
// moves forward, so hostile values cost linear time.
std::vector<HeaderChunk> split_encoded_words(std::string_view value) {
    std::vector<HeaderChunk> chunks;
    std::size_t pos = 0;
    std::size_t literal_start = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find("=?", pos);
        if (start == std::string_view::npos) break;
        const std::size_t q1 = value.find('?', start + 2);
        if (q1 == std::string_view::npos) break;
        if (q1 + 2 >= value.size() || std::string_view("qQbB").find(value[q1 + 1]) == std::string_view::npos ||
            value[q1 + 2] != '?') {
            pos = start + 1;
            continue;
        }
        const std::size_t end = value.find("?=", q1 + 3);
        if (end == std::string_view::npos) break; // no later word can be terminated either
        if (start > literal_start)
            chunks.push_back({false, {}, std::string(value.substr(literal_start, start - literal_start))});
        const std::string_view text = value.substr(q1 + 3, end - (q1 + 3));
        const bool is_b = value[q1 + 1] == 'b' || value[q1 + 1] == 'B';
        chunks.push_back({true, charset_key(value.substr(start + 2, q1 - (start + 2))),
                          is_b ? decode_b(text) : decode_q(text)});
        pos = literal_start = end + 2;
    }
    if (literal_start < value.size())
        chunks.push_back({false, {}, std::string(value.substr(literal_start))});

    // Whitespace between two encoded words only separates them (RFC 2047 6.2),
    // and runs in one charset are joined so that a multibyte character split
    // across words decodes whole.
    std::vector<HeaderChunk> joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        HeaderChunk& chunk = chunks[i];
        if (!chunk.encoded && i > 0 && i + 1 < chunks.size() && chunks[i - 1].encoded && chunks[i + 1].encoded &&
            std::all_of(chunk.bytes.begin(), chunk.bytes.end(), is_wsp))
            continue;
        if (chunk.encoded && !joined.empty() && joined.back().encoded && joined.back().charset == chunk.charset)
            joined.back().bytes += chunk.bytes;
        else
            joined.push_back(std::move(chunk));
    }
    return joined;
}

// Text of one header as written: leading blanks and the final line end off,
// folds kept with LF line ends, 8-bit bytes read as for header values.
std::string raw_header_text(const char* raw) {
    if (!raw) return {};
    std::string_view value(raw);
    while (!value.empty() && is_wsp(value.front())) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    std::string text = lf_line_ends(raw_8bit_to_utf8(value, is_valid_utf8(value)));
    remove_nul(text);
    return text;
}

// ---------------------------------------------------------------------------
// Dates

constexpr std::string_view MONTH_NAMES[] = {"jan",     "feb",      "mar",   "apr",   "may",  "jun",
                                            "jul",     "aug",      "sep",   "oct",   "nov",  "dec",
                                            "january", "february", "march", "april", "may",  "june",
                                            "july",    "august",   "september", "october", "november",
                                            "december"};
constexpr std::string_view DAY_NAMES[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

int month_number(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (std::size_t i = 0; i < std::size(MONTH_NAMES); ++i)
        if (lower == MONTH_NAMES[i]) return static_cast<int>(i % 12) + 1;
    return 0;
}

// A whole token of ASCII digits as a number (at most 9 digits).
std::optional<int> digits_value(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Seconds east of UTC of a zone token; nullopt when it names no zone (the
// date then counts as UTC). "-0000" means "zone unknown" (RFC 5322 3.3).
struct ZoneReading {
    bool valid = true;             // false: an offset of 24 hours or more
    std::optional<int> offset_sec; // nullopt: no zone
};

ZoneReading read_zone(std::string_view token) {
    static constexpr std::pair<std::string_view, int> NAMED[] = {
        {"UT", 0},      {"UTC", 0},     {"GMT", 0},     {"Z", 0},       {"AST", -400},
        {"ADT", -300},  {"EST", -500},  {"EDT", -400},  {"CST", -600},  {"CDT", -500},
        {"MST", -700},  {"MDT", -600},  {"PST", -800},  {"PDT", -700}};
    const std::string upper = [&] {
        std::string u(token);
        for (char& c : u)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return u;
    }();
    int hhmm = 0;
    int sign = 1;
    bool found = false;
    for (const auto& [name, value] : NAMED)
        if (upper == name) {
            hhmm = value;
            found = true;
        }
    if (!found) {
        std::string_view t = token;
        bool explicit_minus = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            explicit_minus = t[0] == '-';
            t.remove_prefix(1);
        }
        std::string digits;
        // "+08:00" and "+0800 (CST)" glued together are written by some mailers.
        if (t.size() >= 5 && t[2] == ':' && digits_value(t.substr(0, 2)) && digits_value(t.substr(3, 2)))
            digits = std::string(t.substr(0, 2)) + std::string(t.substr(3, 2));
        else if (auto n = t.find_first_not_of("0123456789"); n == std::string_view::npos)
            digits = std::string(t);
        else if (n == 4 && token.size() > 0 && (token[0] == '+' || token[0] == '-'))
            digits = std::string(t.substr(0, 4));
        const auto value = digits_value(digits);
        if (!value) return {};
        if (*value == 0 && explicit_minus) return {};
        hhmm = *value;
        sign = explicit_minus ? -1 : 1;
    }
    if (hhmm < 0) {
        sign = -sign;
        hhmm = -hhmm;
    }
    const long long seconds = static_cast<long long>(hhmm / 100) * 3600 + (hhmm % 100) * 60;
    if (seconds >= 86400) return {false, std::nullopt};
    return {true, static_cast<int>(sign * seconds)};
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string_view drop_trailing_comma(std::string_view s) {
    if (!s.empty() && s.back() == ',') s.remove_suffix(1);
    return s;
}

// The instant of an RFC 5322 date, read as leniently as mail software writes
// them: optional day name, day and month in either order, two-digit years,
// missing seconds, "." as time separator, obsolete zone names, trailing
// comments. Nullopt when the text is no such date.
std::optional<Instant> read_email_date(std::string_view text) {
    using namespace std::chrono;
    std::vector<std::string_view> data = split_blanks(text);
    if (data.empty()) return std::nullopt;
    if (data[0].back() == ',' ||
        std::find(std::begin(DAY_NAMES), std::end(DAY_NAMES), ascii_lower(data[0])) != std::end(DAY_NAMES)) {
        data.erase(data.begin());
    } else if (auto comma = data[0].rfind(','); comma != std::string_view::npos) {
        data[0] = data[0].substr(comma + 1); // "Mon,14 Dec ..." without a blank
    }
    std::vector<std::string_view> stuff;
    if (data.size() == 3) { // RFC 850: 14-Dec-26 08:00:00 GMT
        std::string_view first = data[0];
        std::size_t a = first.find('-');
        std::size_t b = a == std::string_view::npos ? a : first.find('-', a + 1);
        if (b != std::string_view::npos && first.find('-', b + 1) == std::string_view::npos) {
            stuff = {first.substr(0, a), first.substr(a + 1, b - a - 1), first.substr(b + 1), data[1], data[2]};
            data = stuff;
        }
    }
    if (data.size() == 4) { // the zone glued to the time: 08:00:00+0800
        std::string_view s = data[3];
        std::size_t i = s.find('+');
        if (i == std::string_view::npos) i = s.find('-');
        if (i != std::string_view::npos && i > 0) {
            data[3] = s.substr(0, i);
            data.push_back(s.substr(i));
        } else {
            data.push_back(std::string_view());
        }
    }
    if (data.size() < 5) return std::nullopt;
    std::string_view dd = data[0], mm = data[1], yy = data[2], tm = data[3], tz = data[4];
    if (dd.empty() || mm.empty() || yy.empty()) return std::nullopt;
    int month = month_number(mm);
    if (!month) {
        std::swap(dd, mm);
        month = month_number(mm);
        if (!month) return std::nullopt;
    }
    dd = drop_trailing_comma(dd);
    if (auto colon = yy.find(':'); colon != std::string_view::npos && colon > 0) std::swap(yy, tm);
    if (!yy.empty() && yy.back() == ',') {
        yy.remove_suffix(1);
        if (yy.empty()) return std::nullopt;
    }
    if (yy.empty()) return std::nullopt;
    if (yy[0] < '0' || yy[0] > '9') std::swap(yy, tz);
    tm = drop_trailing_comma(tm);

    auto split = [](std::string_view s, char sep) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t at = s.find(sep, start);
            parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
            if (at == std::string_view::npos) break;
            start = at + 1;
        }
        return parts;
    };
    std::vector<std::string_view> clock = split(tm, ':');
    if (clock.size() == 1 && tm.find('.') != std::string_view::npos) clock = split(tm, '.');
    if (clock.size() == 2) clock.push_back("0");
    if (clock.size() != 3) return std::nullopt;

    const auto year_v = digits_value(yy), day_v = digits_value(dd);
    const auto hour_v = digits_value(clock[0]), minute_v = digits_value(clock[1]), second_v = digits_value(clock[2]);
    if (!year_v || !day_v || !hour_v || !minute_v || !second_v) return std::nullopt;
    int year_n = *year_v;
    if (year_n < 100) year_n += year_n > 68 ? 1900 : 2000;
    int second_n = *second_v;
    if (second_n == 60) second_n = 59; // a leap second is still that minute
    if (year_n < 1 || year_n > 9999 || *hour_v > 23 || *minute_v > 59 || second_n > 59) return std::nullopt;
    const year_month_day date{year{year_n}, std::chrono::month{static_cast<unsigned>(month)},
                              day{static_cast<unsigned>(*day_v)}};
    if (!date.ok()) return std::nullopt;

    const ZoneReading zone = read_zone(tz);
    if (!zone.valid) return std::nullopt;
    const Instant local = Instant{sys_days{date}} + hours{*hour_v} + minutes{*minute_v} + seconds{second_n};
    const Instant utc = local - seconds{zone.offset_sec.value_or(0)};
    constexpr Instant first{sys_days{year{1} / January / 1}};
    constexpr Instant end{sys_days{year{10000} / January / 1}};
    if (utc < first || utc >= end) return std::nullopt;
    return utc;
}

// ---------------------------------------------------------------------------
// HTML

void append_code_point(std::string& out, std::uint32_t cp) { append_utf8(out, static_cast<char32_t>(cp)); }

// A numeric character reference as HTML5 (and browsers) read it.
void append_numeric_reference(std::string& out, std::uint32_t cp) {
    static constexpr std::uint16_t WINDOWS_1252[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        append_code_point(out, 0xFFFD);
        return;
    }
    if (cp == 0x0D) {
        out.push_back('\r');
        return;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
        // Pages declare Windows-1252 code points as Latin-1 references.
        append_code_point(out, WINDOWS_1252[cp - 0x80]);
        return;
    }
    // Other controls and noncharacters are dropped: they never display.
    const bool control = (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F;
    const bool noncharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    if (control || noncharacter) return;
    append_code_point(out, cp);
}

bool is_reference_name_char(char c) {
    return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

// Decodes numeric and named character references; text that is no reference
// stays as it is.
std::string decode_character_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        std::size_t p = amp + 1;
        if (p < text.size() && text[p] == '#') {
            ++p;
            const bool hex = p < text.size() && (text[p] == 'x' || text[p] == 'X');
            if (hex) ++p;
            const std::size_t digits_start = p;
            std::uint64_t value = 0;
            while (p < text.size() && (hex ? hex_value(text[p]) >= 0 : (text[p] >= '0' && text[p] <= '9'))) {
                value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(text[p]));
                if (value > 0x110000) value = 0x110000; // beyond Unicode; keeps the number bounded
                ++p;
            }
            if (p == digits_start) { // "&#" or "&#x" without digits
                out.push_back('&');
                i = amp + 1;
                continue;
            }
            if (p < text.size() && text[p] == ';') ++p;
            append_numeric_reference(out, static_cast<std::uint32_t>(value));
            i = p;
            continue;
        }
        // A name of at most 32 characters, then an optional ";".
        std::size_t chars = 0;
        while (p < text.size() && chars < 32 && is_reference_name_char(text[p])) {
            ++p;
            while (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) ++p;
            ++chars;
        }
        if (chars == 0) {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        if (p < text.size() && text[p] == ';') ++p;
        const std::string_view name = text.substr(amp + 1, p - amp - 1);
        if (const std::string_view* replacement = mail_detail::named_reference(name)) {
            out.append(*replacement);
        } else {
            // The longest known prefix ("&notit;" is "¬it;"); only the legacy
            // names without ";" can match a proper prefix.
            bool matched = false;
            for (std::size_t len = name.size() - 1; len >= 2 && len < name.size(); --len) {
                if (const std::string_view* prefix = mail_detail::named_reference(name.substr(0, len))) {
                    out.append(*prefix);
                    out.append(name.substr(len));
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                out.push_back('&');
                out.append(name);
            }
        }
        i = p;
    }
    return out;
}

// What a tag does to the text.
enum class TagKind { line_break, script_or_style, other, not_a_tag };

// Classifies one candidate tag "<...>" (no "<" or ">" inside). The pattern runs
// on the tag alone so that scanning a long document stays linear.
TagKind classify_tag(std::string_view tag, std::string* element) {
    static const Regex TAG(R"(^<(?:(br\b|/p\b)|(script|style)\b|/?[A-Za-z]|[!?]))", Regex::caseless);
    Regex::Match m;
    if (!TAG.search(tag, 0, &m)) return TagKind::not_a_tag;
    if (m.has(1)) return TagKind::line_break;
    if (m.has(2)) {
        *element = ascii_lower(m.view(tag, 2));
        return TagKind::script_or_style;
    }
    return TagKind::other;
}

// End (one past ">") of the closing tag of `element` at or after `from`, using
// the ASCII-lowered copy of the document; npos when there is none.
std::size_t find_closing_tag(std::string_view html, std::string_view lowered, std::string_view element,
                             std::size_t from) {
    static const Regex CLOSING(R"(^</(?:script|style)\b[^<>]*>$)", Regex::caseless);
    const std::string needle = "</" + std::string(element);
    std::size_t at = lowered.find(needle, from);
    while (at != std::string_view::npos) {
        const std::size_t end = html.find_first_of("<>", at + 1);
        if (end == std::string_view::npos) return std::string_view::npos;
        if (html[end] == '>' && CLOSING.search(html.substr(at, end + 1 - at))) return end + 1;
        at = lowered.find(needle, at + 1);
    }
    return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Bodies

} // namespace

namespace mail_detail {

bool disposition_is_attachment(GMimeObject* object) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (!headers) return false;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        if (!name || g_ascii_strcasecmp(name, "Content-Disposition") != 0) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        return raw && ascii_lower(raw).find("attachment") != std::string::npos;
    }
    return false;
}

bool content_type_is(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

std::optional<std::string> part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::nullopt;
    GObjectRef<GMimeStream> sink(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return std::nullopt;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    if (!bytes || !bytes->len) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::optional<std::string> part_text(GMimePart* part) {
    std::optional<std::string> raw = part_bytes(part);
    if (!raw) return std::nullopt;
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::string text = lf_line_ends(to_utf8(*raw, charset ? charset : ""));
    remove_nul(text);
    return text;
}

void collect_body_texts(GMimeObject* object, BodyTexts& texts, int depth) {
    if (!object || depth > MAX_PART_DEPTH) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) collect_body_texts(g_mime_multipart_get_part(multipart, i), texts, depth + 1);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // A forwarded mail's text is part of what the sender sent.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) collect_body_texts(g_mime_message_get_mime_part(inner), texts, depth + 1);
        return;
    }
    if (!GMIME_IS_PART(object) || disposition_is_attachment(object)) return;
    const bool plain = content_type_is(object, "text", "plain");
    const bool html = !plain && content_type_is(object, "text", "html");
    if (!plain && !html) return;
    std::optional<std::string> text = part_text(GMIME_PART(object));
    if (!text) return;
    (plain ? texts.plain : texts.html).push_back(std::move(*text));
}

std::optional<std::string> boundaryless_prologue(GMimeObject* top) {
    if (!top || !GMIME_IS_MULTIPART(top) || g_mime_multipart_get_count(GMIME_MULTIPART(top)) != 0)
        return std::nullopt;
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top));
    const char* charset = g_mime_object_get_content_type_parameter(top, "charset");
    std::string text = lf_line_ends(to_utf8(prologue ? prologue : "", charset ? charset : ""));
    remove_nul(text);
    return text;
}

std::string join_lines(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(parts[i]);
    }
    return out;
}

} // namespace mail_detail

namespace mail_detail {

GMimeMessage* parse_message(std::string_view raw_bytes) {
    if (raw_bytes.empty()) return nullptr;
    ensure_gmime();
    GObjectRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(raw_bytes.data(), raw_bytes.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), nullptr);
}
} // namespace mail_detail

namespace {

struct RawHeader {
    gint64 offset;
    std::string name;
    const char* raw_value;
};

void add_headers(GMimeObject* object, std::vector<RawHeader>& out) {
    GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
    if (!headers) return;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        out.push_back({g_mime_header_get_offset(header), name ? name : "", g_mime_header_get_raw_value(header)});
    }
}

} // namespace

std::string decode_mime_header(std::string_view raw_value) {
    if (raw_value.empty()) return {};
    const std::string value = unfold(raw_value);
    const bool utf8 = is_valid_utf8(value);
    std::string out;
    for (const HeaderChunk& chunk : split_encoded_words(value))
        out += chunk.encoded ? to_utf8(chunk.bytes, chunk.charset) : raw_8bit_to_utf8(chunk.bytes, utf8);
    remove_nul(out);
    return trim(to_valid_utf8(out));
}

std::string parse_email_date(std::string_view value) {
    if (auto instant = read_email_date(value)) return utc_iso(*instant);
    return utc_iso();
}

std::string html_to_text(std::string_view html_in) {
    const std::string html = to_valid_utf8(html_in);
    const std::string lowered = ascii_lower(html);
    std::string out;
    out.reserve(html.size());
    // Script or style without any closing tag later: looking again is futile.
    bool unclosed_script = false;
    bool unclosed_style = false;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string::npos) {
            out.append(html, i, std::string::npos);
            break;
        }
        out.append(html, i, lt - i);
        const std::size_t gt = html.find_first_of("<>", lt + 1);
        if (gt == std::string::npos || html[gt] == '<') { // a lone "<" is text
            out.push_back('<');
            i = lt + 1;
            continue;
        }
        const std::string_view tag = std::string_view(html).substr(lt, gt + 1 - lt);
        std::string element;
        switch (classify_tag(tag, &element)) {
        case TagKind::line_break:
            out.push_back('\n');
            break;
        case TagKind::script_or_style: {
            bool& unclosed = element == "script" ? unclosed_script : unclosed_style;
            const std::size_t end = unclosed ? std::string::npos : find_closing_tag(html, lowered, element, gt + 1);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
            unclosed = true;
            out.push_back(' ');
            break;
        }
        case TagKind::other:
            out.push_back(' ');
            break;
        case TagKind::not_a_tag:
            out.append(tag);
            break;
        }
        i = gt + 1;
    }
    return normalize_space(to_valid_utf8(decode_character_references(out)));
}

std::string extract_body(GMimeMessage* message) {
    if (!message) return {};
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (!top) return {};
    if (GMIME_IS_MULTIPART(top) || GMIME_IS_MESSAGE_PART(top)) {
        BodyTexts texts;
        collect_body_texts(top, texts);
        if (!texts.plain.empty()) return trim(join_lines(texts.plain));
        if (!texts.html.empty()) {
            for (std::string& html : texts.html) html = html_to_text(html);
            return trim(join_lines(texts.html));
        }
        // A multipart without boundary (or whose boundary never appears) keeps
        // everything in its prologue; that is the text the sender wrote.
        return trim(boundaryless_prologue(top).value_or(""));
    }
    if (!GMIME_IS_PART(top)) return {};
    std::optional<std::string> text = part_text(GMIME_PART(top));
    if (!text) return {};
    if (content_type_is(top, "text", "html")) return html_to_text(*text);
    return trim(*text);
}

void MimeMessageUnref::operator()(GMimeMessage* message) const {
    if (message) g_object_unref(message);
}

MimeMessagePtr parse_mime_message(std::string_view raw_bytes) { return MimeMessagePtr(parse_message(raw_bytes)); }

DecodedMail decode_mail(std::string_view raw_bytes) {
    DecodedMail mail;
    GObjectRef<GMimeMessage> message(parse_message(raw_bytes));
    if (!message) {
        // No header block at all: the bytes are the text.
        mail.email_date_utc = utc_iso();
        std::string text = lf_line_ends(to_valid_utf8(raw_bytes));
        remove_nul(text);
        mail.body = trim(text);
        return mail;
    }

    // GMime keeps the Content-* headers of the top level on the MIME part;
    // their stream offsets restore the order of the mail.
    std::vector<RawHeader> headers;
    add_headers(GMIME_OBJECT(message.get()), headers);
    add_headers(g_mime_message_get_mime_part(message.get()), headers);
    std::stable_sort(headers.begin(), headers.end(),
                     [](const RawHeader& a, const RawHeader& b) { return a.offset < b.offset; });

    auto first = [&](std::string_view name) -> const RawHeader* {
        for (const RawHeader& header : headers)
            if (iequals(header.name, name)) return &header;
        return nullptr;
    };
    auto raw_of = [](const RawHeader* header) {
        return header && header->raw_value ? std::string_view(header->raw_value) : std::string_view();
    };

    if (const RawHeader* id = first("Message-ID")) {
        const std::string_view raw = raw_of(id);
        std::string text = raw_8bit_to_utf8(unfold(raw), is_valid_utf8(raw));
        remove_nul(text);
        mail.message_id = trim(text);
    }
    mail.subject = decode_mime_header(raw_of(first("Subject")));
    mail.from_addr = decode_mime_header(raw_of(first("From")));
    mail.email_date_utc = parse_email_date(raw_of(first("Date")));
    mail.body = extract_body(message.get());

    std::string lines;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) lines.push_back('\n');
        std::string name = to_valid_utf8(headers[i].name);
        remove_nul(name);
        lines += name;
        lines += ": ";
        lines += raw_header_text(headers[i].raw_value);
    }
    mail.raw_headers = std::move(lines);
    return mail;
}

} // namespace velmaro
