#include "app/entry.h"

#include "app/cli.h"
#include "app/startup.h"
#include "core/json_io.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmaro {

namespace {

void write_fd(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

Json run_job(const CommandLine& cmd) {
    switch (cmd.action) {
    case CommandLine::Action::reparse_one:
        if (!cmd.message_id) throw std::runtime_error("missing message_id");
        return reparse_one_message_with_llm(*cmd.message_id);
    case CommandLine::Action::reparse_all:
        return reparse_mail_messages_with_llm(cmd.limit, cmd.resume, cmd.workers);
    case CommandLine::Action::enrich:
        return enrich_database_with_quaylon();
    case CommandLine::Action::server:
        break;
    }
    throw std::logic_error("not a job");
}

} // namespace

int run_main(int argc, char** argv) {
    // A peer or a reader of standard output that went away must show up as a
    // failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    CommandLine cmd = parse_command_line(args);
    try {
        if (cmd.action == CommandLine::Action::server) run_server();
        Json result = run_job(cmd);
        // The re-parse driver reads the last line of a child's output as its
        // result, so the line goes out whole and at once.
        std::fflush(stdout);
        write_fd(STDOUT_FILENO, json_line(result) + "\n");
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        write_fd(STDERR_FILENO, std::string(e.what()) + "\n");
        return 1;
    }
}

} // namespace velmaro
