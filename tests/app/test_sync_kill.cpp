// The server process killed in the middle of a synchronisation and started
// again: what was committed stays exactly once, the interrupted run is closed
// as such, and the next run fetches exactly the rest.
#include "core/db.h"
#include "mail/accounts.h"
#include "support/dovecot.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmaro {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;

// The built executable, run from a copy inside the test's BASE_DIR.
class ServerProcess {
  public:
    // The child appends its stdout to the output file, so both server runs write to one log. Only
    // if that redirect worked is stderr pointed at the same file. VELMARO_PORT is set to 0 in the
    // child's environment only. If exec fails, the child exits with 127, so it never goes on to
    // run the test's code.
    ServerProcess(const fs::path& exe, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const std::string out = output.string();
            std::FILE* f = std::freopen(out.c_str(), "a", stdout);
            if (f) ::dup2(::fileno(stdout), STDERR_FILENO);
            ::setenv("VELMARO_PORT", "0", 1);
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Killing in the destructor means a failed ASSERT that leaves the scope still reaps the child
    // rather than leaving it running against the database.
    ~ServerProcess() { kill_now(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // SIGKILL gives the server no chance to finish its run or tidy up, which is the interruption
    // under test. waitpid blocks until the process is reaped, so nothing is still writing when the
    // test counts rows. Setting pid_ to -1 makes later calls, such as the destructor's after an
    // explicit kill, return at once.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

// Polls `done` every 5 ms for up to two minutes; the database may not exist
// yet or be in the middle of a migration, which counts as "not yet".
bool wait_for(const std::function<bool()>& done) {
    // The steady clock keeps the two-minute limit unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        // An exception from done is treated like false, and polling continues until the deadline.
        try {
            if (done()) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Opens a fresh connection on each call and returns the first column of the first result row, so
// the query must be a single-value aggregate such as COUNT(*).
std::int64_t count(const std::string& sql) {
    Db db = connect_db();
    Stmt stmt = db.query(sql);
    stmt.step();
    return stmt.integer(0);
}

// Rows come in id order, so index 0 is the run started by the first server process and index 1 the
// run of the restarted one.
Json sync_log_rows() {
    Db db = connect_db();
    Stmt stmt = db.query("SELECT status, error, new_messages, finished_at FROM sync_log ORDER BY id");
    Json rows = Json::array();
    while (stmt.step()) rows.push_back(stmt.row());
    return rows;
}

// Counts only .eml entries directly inside dir, without descending into subdirectories; a
// directory that does not exist yet counts as 0.
std::size_t archive_files(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".eml";
    return n;
}

class SyncKillTest : public testing::TempBaseDir {
  protected:
    // Skips before anything else when the test IMAP server cannot run. Then copies the binary
    // named by VELMARO_BINARY into the temporary base directory and writes a config that points
    // the mail account at the plain port of the local test server.
    void SetUp() override {
        TempBaseDir::SetUp();
        const std::string reason = DovecotServer::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const char* binary = std::getenv("VELMARO_BINARY");
        ASSERT_NE(binary, nullptr) << "VELMARO_BINARY is not set";
        exe_ = dir() / "velmaro";
        fs::copy_file(binary, exe_);
        dovecot_ = std::make_unique<DovecotServer>();
        Json config = {{"auth", {{"admin_password", "admin-pass-1"}}},
                       {"ip_geo_lookup_enabled", false},
                       {"email", "desk"},
                       {"imap_host", "127.0.0.1"},
                       {"imap_port", dovecot_->plain_port()},
                       {"imap_ssl", false},
                       {"password_b64", mail_b64encode(DovecotServer::PASSWORD)},
                       {"mailboxes", Json::array({"INBOX"})},
                       {"parser", "rules"},
                       {"display_days", 7}};
        write_config(config.dump(2));
    }
    // The mail server is stopped before the base class tears down the temporary directory.
    void TearDown() override {
        dovecot_.reset();
        TempBaseDir::TearDown();
    }

    fs::path exe_;
    std::unique_ptr<DovecotServer> dovecot_;
};

TEST_F(SyncKillTest, KilledMidSyncThenRestartedStoresEveryMailOnce) {
    // 600 mails make the run long enough to be caught after 50 are stored but before all are; the
    // ASSERT_LT after the first kill checks that it really was interrupted.
    constexpr int MAILS = 600;
    const std::time_t when = std::time(nullptr) - 3600;
    for (int i = 0; i < MAILS; ++i) {
        const std::string n = std::to_string(i);
        // Each mail has its own number in its subject, body and Message-ID, so a mail stored twice
        // would show up in the final COUNT(DISTINCT message_id).
        dovecot_->add_mail("",
                           "From: broker@example.com\r\nSubject: position " + n + "\r\nMessage-ID: <pos-" + n +
                               "@example.com>\r\nDate: Mon, 1 Dec 2031 10:00:00 +0000\r\n\r\n"
                               "MV OCEAN STAR " + n + " 58,000 dwt open Qingdao, cargo coal loading\r\n",
                           when);
    }
    const fs::path output = dir() / "server-output.log";

    std::int64_t committed = 0;
    {
        // The scheduler starts the first run by itself shortly after start-up.
        ServerProcess server(exe_, output);
        // On timeout the server's log is printed to explain why no 50 mails appeared.
        ASSERT_TRUE(wait_for([&] { return count("SELECT COUNT(*) FROM mail_message") >= 50; }))
            << testing::read_file(output);
        server.kill_now();
        // Counted only after the kill has been reaped, so this is final. For example, 73 committed
        // means the restarted run must report 527 new messages.
        committed = count("SELECT COUNT(*) FROM mail_message");
    }
    RecordProperty("committed_before_kill", static_cast<int>(committed));
    ASSERT_LT(committed, MAILS) << "the run ended before it could be interrupted";
    Json log = sync_log_rows();
    // Exactly one run exists and it still says running, because the killed process could not close
    // it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], "running");
    // Each stored mail was committed whole: its index row came with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_index"), committed);

    {
        // The second start is done once its own run, the second row, has left the running state.
        ServerProcess server(exe_, output);
        ASSERT_TRUE(wait_for([&] {
            Json rows = sync_log_rows();
            return rows.size() == 2 && rows[1]["status"] != "running";
        })) << testing::read_file(output);
        server.kill_now();
    }
    log = sync_log_rows();
    // The restart closed the killed run as interrupted, with the fixed error text and a finish
    // time.
    EXPECT_EQ(log[0]["status"], "interrupted");
    EXPECT_EQ(log[0]["error"], "服务重启前的同步未正常结束");
    EXPECT_FALSE(log[0]["finished_at"].is_null());
    EXPECT_EQ(log[1]["status"], "ok");
    // The second run fetched only what the first did not commit: MAILS minus committed.
    EXPECT_EQ(log[1]["new_messages"], MAILS - committed);

    // Every table and the archive directory end with exactly MAILS entries, so nothing was lost or
    // stored twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message"), MAILS);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT message_id) FROM mail_message"), MAILS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cargo_plate"), MAILS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_index"), MAILS);
    EXPECT_EQ(archive_files(dir() / "data" / "mail_archive"), static_cast<std::size_t>(MAILS));
}

} // namespace
} // namespace velmaro
