/*
 * Works out how many minutes lie between scheduled mail synchronisations and runs the background
 * thread that calls syncer.sync_now() at that pace. The thread reloads the configuration on every
 * turn, so a changed interval takes effect after the current sleep ends. A turn whose
 * configuration cannot be loaded skips the sync but still sleeps the last known interval, so the
 * loop never stops.
 */
#include "mail/scheduler.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "mail/sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>

namespace velmaro {

namespace {

// Returned whenever the chosen setting is not an integer, and the interval the thread sleeps if
// the configuration has never loaded.
constexpr std::int64_t FALLBACK_INTERVAL_MINUTES = 10;

// Only null and the empty string count as unset and pass on to the next source; any other value,
// such as 0 or false, is taken as given.
bool absent_or_empty(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

} // namespace

// A non-empty environment value wins even over a configured key. Examples: "30" gives 30, "0" is
// clamped to 1, and 5000 to 1440.
std::int64_t mail_parse_interval_minutes(const Json& config) {
    Json raw = nullptr;
    std::string env = env_text("QUAYLON_MAIL_PARSE_INTERVAL_MINUTES");
    if (!env.empty()) raw = env;
    else if (config.is_object() && config.contains("mail_parse_interval_minutes")) raw = config["mail_parse_interval_minutes"];

    // Without an explicit minute setting, the seconds setting is used, 600 by default; 600 / 60
    // gives 10.
    if (absent_or_empty(raw)) {
        Json seconds = config.is_object() && config.contains("poll_interval_seconds") ? config["poll_interval_seconds"]
                                                                                      : Json(600);
        auto value = json_to_int(seconds);
        if (!value) return FALLBACK_INTERVAL_MINUTES;
        // nearbyint rounds halves to the even neighbour: 90 s -> 2, 150 s -> 2.
        auto minutes = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(*value) / 60.0));
        return std::max<std::int64_t>(1, minutes);
    }
    // A set value that is not an integer gives 10; it does not fall back to poll_interval_seconds.
    auto value = json_to_int(raw);
    if (!value) return FALLBACK_INTERVAL_MINUTES;
    return std::clamp<std::int64_t>(*value, 1, 1440);
}

void start_scheduler() {
    std::thread([] {
        // Linux keeps 15 characters of a thread name.
        pthread_setname_np(pthread_self(), "mail-sync-sched");
        // The first turn waits 2 seconds after start-up.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::int64_t interval = FALLBACK_INTERVAL_MINUTES;
        for (;;) {
            bool loaded = false;
            try {
                interval = mail_parse_interval_minutes(load_config());
                loaded = true;
            } catch (const std::exception& e) {
                // A missing or malformed config.json must not end the thread:
                // skip this turn and try again after the last known interval.
                safe_log("Mail sync scheduler skipped a turn: " + error_text(e));
            }
            // A sync runs only when this turn's configuration loaded.
            if (loaded) {
                try {
                    syncer.sync_now();
                } catch (const std::exception& e) {
                    safe_log("Mail sync scheduler run failed: " + error_text(e));
                }
            }
            // The sleep starts after the run ends, so the time between starts is the interval plus
            // the length of the run.
            std::this_thread::sleep_for(std::chrono::minutes(interval));
        }
    }).detach();
}

} // namespace velmaro
