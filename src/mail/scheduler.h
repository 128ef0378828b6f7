// The background thread that synchronises mail at the configured interval.
#pragma once

#include "core/json.h"

#include <cstdint>

namespace velmaro {

// Minutes between scheduled runs: QUAYLON_MAIL_PARSE_INTERVAL_MINUTES, else
// mail_parse_interval_minutes (1..1440; not an integer gives 10), else
// poll_interval_seconds / 60 rounded half to even, at least 1 (10 when that is
// not an integer).
std::int64_t mail_parse_interval_minutes(const Json& config);

// Starts the detached "mail-sync-scheduler" thread: after 2 seconds it runs
// syncer.sync_now() and sleeps the interval, for ever. A configuration that
// cannot be loaded skips the turn and keeps the last known interval.
void start_scheduler();

} // namespace velmaro
