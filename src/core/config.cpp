/*
 * Reads and writes config.json and turns its members and environment variables into typed
 * settings. load_config reads the whole file on every call, drops a UTF-8 byte-order mark and
 * requires an object. save_config writes a temporary file, syncs it and renames it over the
 * original. The lookups put the environment before the file and the file before a fallback. They
 * share json_to_int for integers, and parse_bool_setting reads booleans. No function here takes
 * CONFIG_LOCK; callers hold it around a load, change and save.
 */
#include "core/config.h"

#include "core/errors.h"
#include "core/json_io.h"
#include "core/paths.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace velmaro {

std::mutex CONFIG_LOCK;

namespace {

// write may accept fewer bytes than offered, so the loop resumes at the first unwritten byte, and
// an interrupted call is retried.
void write_all(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? value : "";
}

Json load_config() {
    const auto path = config_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Missing config file: " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // Only the three-byte UTF-8 mark at the very start is removed.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    Json config = parse_json(text);
    if (!config.is_object()) throw ValueError("config.json must hold a JSON object");
    return config;
}

void save_config(const Json& config) {
    const auto path = config_path();
    const std::string tmp = path.string() + ".tmp";
    const std::string text = json_pretty(config) + "\n";
    // O_TRUNC overwrites a leftover temporary file; mode 0600 applies only when the file is newly
    // created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    try {
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + tmp + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        // On failure the descriptor is closed and the temporary file stays behind, but config.json
        // is not touched.
        throw;
    }
    ::close(fd);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot replace " + path.string() + ": " + std::strerror(errno));
}

Json config_value(const Json& config, std::string_view key, std::string_view env_key,
                  const Json& fallback) {
    if (!env_key.empty()) {
        std::string env = env_text(env_key);
        // A non-empty variable wins and is always returned as a string, even for numeric settings.
        if (!env.empty()) return Json(env);
    }
    if (config.is_object()) {
        auto it = config.find(key);
        // Only an empty string is skipped like null; false, 0 and empty containers are returned as
        // values.
        if (it != config.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
            return *it;
    }
    return fallback;
}

Json setting_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

bool is_true_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    // Arrays and objects count as true when non-empty.
    return !value.empty();
}

std::optional<std::int64_t> json_to_int(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // Unsigned values above INT64_MAX saturate instead of wrapping.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities give
        // nullopt, and magnitudes from 9.2e18 up saturate.
        double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) return std::nullopt;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (!value.is_string()) return std::nullopt;
    std::string text = trim(value.get_ref<const std::string&>());
    std::size_t pos = 0;
    bool negative = false;
    // At most one leading sign is accepted; "+" or "-" alone reaches the empty check and gives
    // nullopt.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return std::nullopt;
    std::int64_t result = 0;
    for (; pos < text.size(); ++pos) {
        // Inner blanks, decimal points and exponents are rejected: "1 2", "1.5" and "1e3" all give
        // nullopt.
        if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
        int digit = text[pos] - '0';
        // Saturate: the callers clamp anyway.
        result = result > (INT64_MAX - digit) / 10 ? INT64_MAX : result * 10 + digit;
    }
    // Negating after saturation gives -INT64_MAX, not INT64_MIN.
    return negative ? -result : result;
}

std::int64_t config_int(const Json& config, std::string_view key, std::string_view env_key,
                        std::int64_t fallback, std::int64_t min_value, std::int64_t max_value) {
    Json raw = fallback;
    std::string env = env_key.empty() ? "" : env_text(env_key);
    if (!env.empty()) {
        raw = env;
    } else if (config.is_object()) {
        auto it = config.find(key);
        // The member is taken whatever its type; null or text that is not an integer then falls
        // back through json_to_int.
        if (it != config.end()) raw = *it;
    }
    std::int64_t value = json_to_int(raw).value_or(fallback);
    // The fallback is clamped as well. Example: fallback 5 with range 10..20 yields 10.
    return std::clamp(value, min_value, max_value);
}

std::int64_t int_config_value(const Json& config, std::string_view key, std::int64_t fallback,
                              std::int64_t min_value, std::int64_t max_value) {
    std::int64_t value = fallback;
    if (config.is_object()) {
        auto it = config.find(key);
        // Any numeric zero, including 0.0, counts as absent.
        bool absent = it == config.end() || it->is_null() ||
                      (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                      (it->is_boolean() && !it->get<bool>()) ||
                      (it->is_number() && it->get<double>() == 0.0);
        if (!absent) value = json_to_int(*it).value_or(fallback);
    }
    return std::clamp(value, min_value, max_value);
}

bool parse_bool_setting(const Json& value, bool fallback) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return fallback;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return fallback;
    // " Yes " gives true and "no" gives false. Any other text, including "2", is false.
    std::string word = ascii_lower(trim(value_text(value)));
    return word == "1" || word == "y" || word == "yes" || word == "true" || word == "on";
}

} // namespace velmaro
