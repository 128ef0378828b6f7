/*
 * Tests safe_log. Each message is printed to stdout as is and appended to data/server.log under
 * the base directory. In the log, each line is prefixed with a 25-character UTC timestamp and a
 * space. The tests check the exact format, appending to an existing file, whole lines under
 * concurrent writers, and that printing still happens when the log cannot be written.
 */
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"
#include "test_support.h"

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmaro {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Splits on '\n' with getline, which drops the final empty piece after a trailing newline.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogTest : public testing::TempBaseDir {};

TEST_F(LogTest, AppendsTimestampedLineAndPrintsTheBareMessage) {
    // The start time is floored to whole seconds because the logged timestamp has no fractional
    // part.
    const Instant before = std::chrono::floor<std::chrono::seconds>(now_utc());
    ::testing::internal::CaptureStdout();
    safe_log("sync finished: 3 mails, 2 cargo, 1 open vessel 船盘");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const Instant after = now_utc();

    EXPECT_EQ(printed, "sync finished: 3 mails, 2 cargo, 1 open vessel 船盘\n");
    const std::string logged = read_file(dir() / "data" / "server.log");
    // The log line is 26 characters longer than the printed text: 19 for the date and time, 6 for
    // +00:00, and one space.
    ASSERT_EQ(logged.size(), 26 + printed.size()) << logged;
    EXPECT_EQ(logged.substr(25), " " + printed);
    const auto stamp = parse_utc_iso(logged.substr(0, 25));
    ASSERT_TRUE(stamp.has_value()) << logged;
    EXPECT_EQ(logged.substr(19, 6), "+00:00");
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
}

TEST_F(LogTest, AppendsToExistingLogAndKeepsMessagesUnchanged) {
    fs::create_directories(dir() / "data");
    // The existing content must survive, which shows the log is opened for appending, not
    // truncated.
    write_file(dir() / "data" / "server.log", "earlier line\n");

    ::testing::internal::CaptureStdout();
    safe_log("first");
    // The newline inside the message is written raw, so this entry spans two lines in both
    // outputs.
    safe_log("two\nlines");
    // An empty message still produces a line: a timestamp and space in the log, and a bare newline
    // on stdout.
    safe_log("");
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, "first\ntwo\nlines\n\n");
    const std::regex expected("earlier line\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00 first\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00 two\nlines\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00 \n");
    const std::string logged = read_file(dir() / "data" / "server.log");
    EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
    constexpr int THREADS = 8;
    constexpr int LINES = 150;
    // Long lines make a line written in pieces far more likely to be split.
    const std::string padding(3000, 'x');

    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < LINES; ++i)
                safe_log("t" + std::to_string(t) + "-" + std::to_string(i) + " " + padding);
        });
    for (auto& thread : threads)
        thread.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::regex logged_line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00 "
                                 "(t\\d+-\\d+) x{3000}");
    const std::regex printed_line("(t\\d+-\\d+) x{3000}");
    const std::vector<std::pair<std::string, const std::regex*>> outputs = {
        {read_file(dir() / "data" / "server.log"), &logged_line},
        {printed, &printed_line},
    };
    // The same checks run on both the file and stdout. Every line must match the full pattern and
    // every id must be new, so no line was split, merged or lost.
    for (const auto& [text, pattern] : outputs) {
        std::set<std::string> seen;
        for (const std::string& line : split_lines(text)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, *pattern)) << line.substr(0, 80);
            EXPECT_TRUE(seen.insert(match[1]).second) << "duplicate " << match[1];
        }
        // A count of 1200 distinct ids shows every call produced exactly one intact line.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
    }
}

TEST_F(LogTest, UnwritableLogStillPrints) {
    // Two ways to make data/server.log impossible to open: data is a regular file, or server.log
    // is a directory.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> setups = {
        {"data is a regular file", [](const fs::path& base) { write_file(base / "data", "x"); }},
        {"server.log is a directory",
         [](const fs::path& base) { fs::create_directories(base / "data" / "server.log"); }},
    };
    for (const auto& [name, sabotage] : setups) {
        const fs::path base = dir() / name;
        fs::create_directories(base);
        // Each setup gets its own base directory, so the two sabotages do not interfere.
        set_base_dir(base);
        sabotage(base);

        ::testing::internal::CaptureStdout();
        // Failing to write the log must neither throw nor suppress the printed line.
        EXPECT_NO_THROW(safe_log("still printed"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still printed\n") << name;
    }
    // safe_log left the blocking file in place instead of replacing it with a directory.
    EXPECT_TRUE(fs::is_regular_file(dir() / "data is a regular file" / "data"));
}

} // namespace
} // namespace velmaro
