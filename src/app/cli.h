// The command line of the velmaro executable: which action argv selects and
// the options of the batch jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmaro {

struct CommandLine {
    enum class Action { server, reparse_one, reparse_all, enrich };
    Action action = Action::server;
    std::optional<std::string> message_id; // reparse-llm-one
    std::optional<std::int64_t> limit;     // reparse-llm; absent: all mails
    bool resume = false;                   // reparse-llm
    std::int64_t workers = 1;              // reparse-llm
};

// Reads the arguments that follow the program name. Only the first selects the
// action; anything unknown (or nothing) starts the server. --limit and
// --workers take the next argument as a decimal integer and are ignored when it
// is missing or not an integer; only the first occurrence of an option counts;
// --resume counts wherever it stands.
CommandLine parse_command_line(const std::vector<std::string>& args);

} // namespace velmaro
