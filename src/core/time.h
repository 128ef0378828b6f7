// The one text form of timestamps (YYYY-MM-DDTHH:MM:SS+00:00), a lenient date
// reader for mails and remote records, and the display window that limits
// which records the views show.
#pragma once

#include "core/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro {

// A UTC instant with microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr int DEFAULT_DISPLAY_DAYS = 5;

Instant now_utc();

// Text form of the instant (default: now), fraction of a second dropped.
std::string utc_iso();
std::string utc_iso(Instant value);

// Reads the text form back: "Z" means +00:00, no offset means UTC, other
// offsets are converted. Empty or unreadable text gives nullopt.
std::optional<Instant> parse_utc_iso(std::string_view text);

// Lenient reading: epoch seconds (10-12 digits) or milliseconds (13), ISO
// forms, "Y-m-d H:M[:S]" and "Y/m/d H:M[:S]" layouts, a leading ISO date.
std::optional<Instant> parse_flexible_datetime(const Json& value);
std::optional<Instant> parse_flexible_datetime(std::string_view text);
// Text arguments would otherwise convert equally well to Json and string_view.
inline std::optional<Instant> parse_flexible_datetime(const std::string& text) {
    return parse_flexible_datetime(std::string_view(text));
}
inline std::optional<Instant> parse_flexible_datetime(const char* text) {
    return parse_flexible_datetime(std::string_view(text));
}

// The display window in days (1..3650, default 5), from the given config or
// the freshly loaded one.
int configured_display_days();
int configured_display_days(const Json& config);
Instant display_cutoff_utc();
Instant display_cutoff_utc(const Json& config);
std::string display_cutoff_iso();
std::string display_cutoff_iso(const Json& config);

// True when the value has no readable date, else when it is at or after the
// cutoff (default: the cutoff of the loaded configuration).
bool within_display_window(const Json& value, std::optional<Instant> cutoff = std::nullopt);
// within_display_window of the item's member email_date_utc.
bool item_within_display_window(const Json& item, std::optional<Instant> cutoff = std::nullopt);

} // namespace velmaro
