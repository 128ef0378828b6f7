// Start-up of the server and of the batch jobs.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmaro {

// Creates or migrates the schema, creates the first administrator when there
// is no user, and closes synchronisation runs a previous process left running.
void init_db();

// Runs the web server until the process ends; throws when it cannot start.
[[noreturn]] void run_server();

// The batch jobs of the command line; each returns the object it prints.
Json reparse_one_message_with_llm(const std::string& message_id);
Json reparse_mail_messages_with_llm(std::optional<std::int64_t> limit, bool resume,
                                    std::int64_t workers);
Json enrich_database_with_quaylon();

} // namespace velmaro
