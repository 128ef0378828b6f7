/*
 * Maps the arguments after the program name to a CommandLine. The first word picks the action, and
 * option_int scans the remaining words for integer options.
 */
#include "app/cli.h"

#include "core/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmaro {

namespace {

// The integer after the first occurrence of `option`, when there is one.
std::optional<std::int64_t> option_int(const std::vector<std::string>& args, const std::string& option) {
    // The search starts after the action word. The caller returns early on empty args, so begin()
    // + 1 is always valid.
    auto it = std::find(args.begin() + 1, args.end(), option);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    // The text goes through json_to_int, so a value that is not an integer gives nullopt and the
    // option is ignored.
    return json_to_int(Json(*(it + 1)));
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cmd;
    if (args.empty()) return cmd;
    const std::string& first = args[0];
    if (first == "reparse-llm-one") {
        cmd.action = CommandLine::Action::reparse_one;
        // An empty id leaves message_id unset, and run_job then throws "missing message_id".
        if (args.size() > 1 && !args[1].empty()) cmd.message_id = args[1];
    } else if (first == "reparse-llm") {
        cmd.action = CommandLine::Action::reparse_all;
        cmd.limit = option_int(args, "--limit");
        // Without a valid --workers the default of 1 stays.
        if (auto workers = option_int(args, "--workers")) cmd.workers = *workers;
        cmd.resume = std::find(args.begin() + 1, args.end(), "--resume") != args.end();
    } else if (first == "enrich") {
        cmd.action = CommandLine::Action::enrich;
    }
    return cmd;
}

} // namespace velmaro
