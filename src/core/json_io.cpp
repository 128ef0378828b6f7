/*
 * Writes JSON on one line with ", " and ": " separators by walking objects and arrays itself and
 * letting the library dump only names and scalars. It also writes indented JSON and parses text,
 * turning library errors into ValueError.
 */
#include "core/json_io.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

namespace velmaro {

namespace {

constexpr auto replace_bad_utf8 = nlohmann::ordered_json::error_handler_t::replace;

void write_line(const Json& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        // Example: {"a":[1,2],"b":{}} becomes {"a": [1, 2], "b": {}}; empty containers give "{}"
        // and "[]".
        for (const auto& [name, member] : value.items()) {
            if (!first) out.append(", ");
            first = false;
            // Dumping the name as a Json string gives it quotes and escapes; ensure_ascii false
            // keeps non-ASCII as UTF-8.
            out.append(Json(name).dump(-1, ' ', false, replace_bad_utf8));
            out.append(": ");
            write_line(member, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.append(", ");
            first = false;
            write_line(element, out);
        }
        out.push_back(']');
    } else {
        out.append(value.dump(-1, ' ', false, replace_bad_utf8));
    }
}

} // namespace

std::string json_line(const Json& value) {
    std::string out;
    write_line(value, out);
    return out;
}

std::string json_pretty(const Json& value) { return value.dump(2, ' ', false, replace_bad_utf8); }

Json parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // The library's message becomes the ValueError text.
        throw ValueError(e.what());
    }
}

} // namespace velmaro
