/*
 * Decodes and encodes percent-escaped text and splits query strings into ordered name/value pairs.
 * parse() runs each name and value through percent_decode in form mode, and the QueryParams
 * lookups scan those pairs linearly in query order.
 */
#include "core/form.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace velmaro {

namespace {

// Value of one hex digit in either case; -1 marks a non-digit, so the caller keeps the '%' as it
// stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Needs two characters after the '%'; a short or non-hex escape such as "%4" or "%zz" is
        // copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For example "%2F" gives 2*16+15 = 47, a slash; the UTF-8 check runs after
                // decoding, so escaped bytes are checked too.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return to_valid_utf8(out);
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.' ||
            b == '-' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The byte is taken unsigned so that each nibble indexes 0..15; a blank (0x20) becomes
            // "%20".
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        }
    }
    return out;
}

QueryParams QueryParams::parse(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // npos marks the last pair; the rest becomes empty and ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue; // a bare name has no value: absent
        std::string value = percent_decode(pair.substr(eq + 1), true);
        // Checked after decoding, so "a=" is dropped and counts as absent.
        if (value.empty()) continue;
        params.items_.emplace_back(percent_decode(pair.substr(0, eq), true), std::move(value));
    }
    return params;
}

std::optional<std::string> QueryParams::first(std::string_view name) const {
    for (const auto& [key, value] : items_)
        if (key == name) return value;
    return std::nullopt;
}

std::string QueryParams::get(std::string_view name, std::string_view fallback) const {
    auto value = first(name);
    return value ? *value : std::string(fallback);
}

std::vector<std::string> QueryParams::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : items_)
        if (key == name) out.push_back(value);
    return out;
}

std::int64_t QueryParams::get_int(std::string_view name, std::int64_t fallback) const {
    auto value = first(name);
    if (!value) return fallback;
    // The text is wrapped as a JSON string for json_to_int; an empty result from it becomes a
    // ValueError that names the parameter.
    auto number = json_to_int(Json(*value));
    if (!number) throw ValueError(std::string(name) + " must be an integer");
    return *number;
}

} // namespace velmaro
