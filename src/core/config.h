// config.json beside the executable: loading, atomic saving, and the four
// lookup rules every reader uses. There is no in-memory copy; each operation
// loads the file afresh.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro {

// Serialises read-modify-write of config.json inside the process: a writer
// takes it, loads afresh, changes only its own members and saves.
extern std::mutex CONFIG_LOCK;

// The file's object. Missing file: Error "Missing config file: {path}".
// Malformed JSON (or a file that is not an object): ValueError with the
// reader's message. A leading UTF-8 byte-order mark is accepted.
Json load_config();

// Writes config.json.tmp (two-space indent, UTF-8 unescaped, members in the
// object's order, final newline) and renames it over config.json. A failed
// write throws and leaves the old file untouched.
void save_config(const Json& config);

// Environment `env_key` when set and non-empty, else the member `key` unless
// absent, null or "", else `fallback`. false, 0 and [] are values.
Json config_value(const Json& config, std::string_view key, std::string_view env_key,
                  const Json& fallback);

// Integer setting: raw value from the environment (set, non-empty) else the
// member (else fallback); truncated toward zero, text must be a decimal
// integer; unconvertible gives fallback; clamped to min..max.
std::int64_t config_int(const Json& config, std::string_view key, std::string_view env_key,
                        std::int64_t fallback, std::int64_t min_value, std::int64_t max_value);

// Like config_int without environment, but absent, null, "", 0 and false all
// count as absent.
std::int64_t int_config_value(const Json& config, std::string_view key, std::int64_t fallback,
                              std::int64_t min_value, std::int64_t max_value);

// A boolean is itself; null or "" is `fallback`; anything else is true exactly
// when its trimmed lower-cased text is "1", "y", "yes", "true" or "on".
bool parse_bool_setting(const Json& value, bool fallback);

// Integer reading shared by the lookups: numbers truncated, booleans 0/1,
// text a decimal integer with blanks around it. nullopt when not convertible.
std::optional<std::int64_t> json_to_int(const Json& value);

// A member of a settings object, or null when absent or when `object` is not
// an object, so that absent keys and odd values read alike.
Json setting_member(const Json& object, std::string_view key);

// Settings treat null, false, 0, "" and empty containers as "not given", so
// that an inherited or default value takes their place.
bool is_true_value(const Json& value);

// The environment variable's value, or "" when unset.
std::string env_text(std::string_view name);

} // namespace velmaro
