// The log writer shared by all threads.
#pragma once

#include <string_view>

namespace velmaro {

// Appends "{utc_iso()} {message}\n" to data/server.log with one write, then
// prints the message to standard output. Never fails and never rotates.
void safe_log(std::string_view message) noexcept;

} // namespace velmaro
