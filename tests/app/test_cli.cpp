/*
 * Checks command-line handling in two ways. A table drives parse_command_line directly and
 * compares every field of the result. Process tests run the built executable through a shell and
 * capture its exit status, standard output and standard error. run_command reads stdout from a
 * pipe and sends stderr to a temporary file for each call, so the two streams stay apart.
 * StartupProcessTest copies the executable into a fresh temporary directory before each test, and
 * each test passes its settings as environment assignments placed in front of the command.
 */
#include "app/cli.h"
#include "test_support.h"

#include <filesystem>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmaro {
namespace {

using Action = CommandLine::Action;

// One expected parse: the arguments to pass and each field the result must hold; an empty optional
// means the value was not set.
struct CliCase {
    std::vector<std::string> args;
    Action action;
    std::optional<std::string> message_id;
    std::optional<std::int64_t> limit;
    bool resume;
    std::int64_t workers;
};

TEST(CommandLineRules, Table) {
    // The first word picks the action and is case sensitive, so "ENRICH" and "--help" fall back to
    // server. An empty id counts as missing, and words after the id are ignored. Only the first
    // --limit counts: "5" then "9" gives 5, and "x" then "9" gives none. A value that is not a
    // whole number is dropped and the default stays, so "2.5" leaves workers at 1. Zero and
    // negative numbers pass as given, and enrich ignores --limit.
    const CliCase cases[] = {
        {{}, Action::server, {}, {}, false, 1},
        {{"--help"}, Action::server, {}, {}, false, 1},
        {{"serve"}, Action::server, {}, {}, false, 1},
        {{"reparse-llm-one"}, Action::reparse_one, {}, {}, false, 1},
        {{"reparse-llm-one", ""}, Action::reparse_one, {}, {}, false, 1},
        {{"reparse-llm-one", "<a@b>", "extra"}, Action::reparse_one, "<a@b>", {}, false, 1},
        {{"reparse-llm"}, Action::reparse_all, {}, {}, false, 1},
        {{"reparse-llm", "--limit", "x", "--workers", "3"}, Action::reparse_all, {}, {}, false, 3},
        {{"reparse-llm", "--limit"}, Action::reparse_all, {}, {}, false, 1},
        {{"reparse-llm", "--resume", "--limit", "20"}, Action::reparse_all, {}, 20, true, 1},
        {{"reparse-llm", "--limit", "5", "--limit", "9"}, Action::reparse_all, {}, 5, false, 1},
        {{"reparse-llm", "--limit", "x", "--limit", "9"}, Action::reparse_all, {}, {}, false, 1},
        {{"reparse-llm", "--limit", "--resume"}, Action::reparse_all, {}, {}, true, 1},
        {{"reparse-llm", "--workers", "0", "--limit", "-1"}, Action::reparse_all, {}, -1, false, 0},
        {{"reparse-llm", "--workers", "2.5"}, Action::reparse_all, {}, {}, false, 1},
        {{"enrich", "--limit", "3"}, Action::enrich, {}, {}, false, 1},
        {{"ENRICH"}, Action::server, {}, {}, false, 1},
    };
    for (const CliCase& c : cases) {
        std::string shown;
        // Brackets make empty arguments visible in the failure message.
        for (const auto& a : c.args) shown += "[" + a + "]";
        CommandLine cmd = parse_command_line(c.args);
        EXPECT_EQ(cmd.action, c.action) << shown;
        EXPECT_EQ(cmd.message_id, c.message_id) << shown;
        EXPECT_EQ(cmd.limit, c.limit) << shown;
        EXPECT_EQ(cmd.resume, c.resume) << shown;
        EXPECT_EQ(cmd.workers, c.workers) << shown;
    }
}

struct ProcessRun {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command and captures both streams.
ProcessRun run_command(const std::string& shell_command) {
    // One file per call: ctest runs several test processes at once.
    static int calls = 0;
    std::string err_file = ::testing::TempDir() + "velmaro-cli-stderr-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++calls) + ".txt";
    std::string command = shell_command + " 2>" + err_file;
    ProcessRun run{-1, "", ""};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
    int raw = ::pclose(pipe);
    // A child that did not exit normally reports -1, which no test expects, so an abnormal end
    // fails the assertions.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (FILE* f = std::fopen(err_file.c_str(), "r")) {
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) run.err.append(buf.data(), n);
        std::fclose(f);
        // The file is removed only when it could be opened.
        std::remove(err_file.c_str());
    }
    return run;
}

// Runs the built executable with arguments.
ProcessRun run_velmaro(const std::string& args) {
    const char* binary = std::getenv("VELMARO_BINARY");
    // Without the path, the run reports -1 and the reason in err, so assertions fail with that
    // text instead of running an empty command.
    if (!binary) return {-1, "", "VELMARO_BINARY is not set"};
    return run_command(std::string(binary) + " " + args);
}

TEST(CommandLineProcess, ReparseOneWithoutIdFails) {
    ProcessRun run = run_velmaro("reparse-llm-one");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "missing message_id\n");
}

TEST(CommandLineProcess, JobsNotBuiltYetFailLoudly) {
    // The arguments reach the shell unescaped; the quotes keep it from reading the angle brackets
    // in the id as redirections.
    for (const char* args : {"reparse-llm-one '<m1@example.com>'", "reparse-llm --limit 3", "enrich"}) {
        ProcessRun run = run_velmaro(args);
        EXPECT_EQ(run.status, 1) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_NE(run.err.find("not available yet"), std::string::npos) << args << ": " << run.err;
    }
}

} // namespace
} // namespace velmaro

namespace velmaro {
namespace {

// The executable copied into a temporary directory, which becomes its BASE_DIR.
class StartupProcessTest : public testing::TempBaseDir {
  protected:
    void SetUp() override {
        // The base fixture runs first so that dir() names a ready directory before the executable
        // is copied into it.
        TempBaseDir::SetUp();
        const char* binary = std::getenv("VELMARO_BINARY");
        ASSERT_NE(binary, nullptr) << "VELMARO_BINARY is not set";
        exe_ = dir() / "velmaro";
        std::filesystem::copy_file(binary, exe_);
    }

    // Runs the server with the given environment; the process must end by
    // itself (a start-up failure) within a few seconds.
    ProcessRun start(const std::string& env) {
        // The environment assignments apply to timeout and to the server it starts. A server still
        // running after 20 seconds is killed, and timeout then exits with its own status rather
        // than the 1 these tests expect.
        return run_command(env + " timeout 20 " + exe_.string());
    }

    std::filesystem::path exe_;
};

TEST_F(StartupProcessTest, MissingConfigWithoutUsersStopsBeforeListening) {
    // With no config file and no users, start-up stops and names the config path it looked for
    // inside the copied executable's directory.
    ProcessRun run = start("VELMARO_PORT=0");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Missing config file: " + (dir() / "config.json").string()), std::string::npos)
        << run.err;
}

TEST_F(StartupProcessTest, PortThatIsNotAnIntegerStopsBeforeListening) {
    // A config with an admin password lets start-up pass its first step, so the failure comes from
    // the port value alone.
    write_config("{\"auth\": {\"admin_password\": \"start-pass-1\"}}");
    ProcessRun run = start("VELMARO_PORT=abc");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("VELMARO_PORT"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Velmaro running at"), std::string::npos);
    // Step 1 ran: the administrator exists and the database was made.
    EXPECT_TRUE(std::filesystem::exists(dir() / "data" / "rivaraz_facts.sqlite3"));
}

TEST_F(StartupProcessTest, BindFailureStopsTheProcess) {
    write_config("{\"auth\": {\"admin_password\": \"start-pass-1\"}}");
    // Any error text will do; the test asks only for status 1 and something on stderr.
    ProcessRun run = start("VELMARO_HOST=192.0.2.1 VELMARO_PORT=18080"); // not an address of this host
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.err.empty());
}

} // namespace
} // namespace velmaro
