/*
 * Tests the mail sync against a Dovecot IMAP server started fresh for each test, along with pure
 * helpers for warning text, message identity, IMAP since dates and the parse interval. Each
 * SyncDovecot test writes a config that points at its server, adds mails, calls syncer.sync_now()
 * and checks the returned SyncResult. It then checks the rows in mail_message, cargo_plate,
 * openvessel_plate, mail_index, sync_state, sync_log and mail_unknown, and the saved config. SetUp
 * creates an empty database, and each test writes its config before the first sync, so every run
 * reads that test's own settings. Tests are skipped when the server reports a reason it cannot
 * run.
 */
#include "mail/sync.h"
#include "mail/scheduler.h"

#include "core/config.h"
#include "core/db.h"
#include "core/schema.h"
#include "mail/accounts.h"
#include "mail/archive.h"
#include "support/dovecot.h"
#include "support/test_support.h"
#include "fake_llm_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmaro {
namespace {

using testing::DovecotServer;
using testing::FakeLlmReply;
using testing::FakeLlmServer;
using testing::ScopedEnv;
using testing::TempBaseDir;

constexpr const char* JUNK_FOLDER = "&V4NXPpCuTvY-"; // 垃圾邮件 in modified UTF-7

// A body the rule parser reads as one cargo and one open vessel.
constexpr const char* RECORD_BODY = "MV OCEAN STAR 58,000 dwt open Qingdao, cargo coal loading";

std::string mail_text(const std::string& subject, const std::string& body, bool with_message_id = true) {
    std::string text = "From: broker@example.com\r\nTo: desk@example.com\r\nSubject: " + subject + "\r\n";
    // The two spaces before the id and the one after it let later checks see that the stored id is
    // trimmed.
    if (with_message_id) text += "Message-ID:  <" + subject + "@example.com> \r\n";
    return text + "Date: Mon, 1 Dec 2031 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// Opens a fresh connection per call and reads column 0 of the first row, so the SQL must yield at
// least one row whose first value is an integer, such as a COUNT(*).
std::int64_t count_rows(const std::string& sql) {
    Db db = connect_db();
    Stmt stmt = db.query(sql);
    stmt.step();
    return stmt.integer(0);
}

// Collects every row as a JSON object keyed by column name, which is how the tests index the
// results.
Json all_rows(const std::string& sql) {
    Db db = connect_db();
    Stmt stmt = db.query(sql);
    Json rows = Json::array();
    while (stmt.step()) rows.push_back(stmt.row());
    return rows;
}

class SyncDovecot : public TempBaseDir {
  protected:
    // The temp base dir is set up before the skip check, and the server and database are created
    // only when the check passes.
    void SetUp() override {
        TempBaseDir::SetUp();
        const std::string reason = DovecotServer::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        // A server per test, so that every test sees only its own mails.
        server_ = std::make_unique<DovecotServer>();
        // Creates the schema with no seed rows, so every count below starts at zero.
        init_db_with([](Db&) {});
    }
    // Stops the server before the temp base dir is torn down.
    void TearDown() override {
        server_.reset();
        TempBaseDir::TearDown();
    }

    // The mailbox list names the junk folder in UTF-8, while add() takes the folder's wire name.
    // Plain port and imap_ssl false mean no TLS is used against the local server.
    Json base_config() const {
        Json config = Json::object();
        config["email"] = "desk";
        config["imap_host"] = "127.0.0.1";
        config["imap_port"] = server_->plain_port();
        config["imap_ssl"] = false;
        config["password_b64"] = mail_b64encode(DovecotServer::PASSWORD);
        config["mailboxes"] = Json::array({"INBOX", "垃圾邮件"});
        config["parser"] = "rules";
        config["display_days"] = 7;
        return config;
    }
    void use_config(const Json& config) const { write_config(config.dump(2)); }

    // An empty folder name puts the mail in INBOX, as the stored mailbox column shows; the time
    // passed is one hour before now.
    void add(const std::string& folder, const std::string& bytes) {
        server_->add_mail(folder, bytes, std::time(nullptr) - 3600);
    }

    std::unique_ptr<DovecotServer> server_;
};

// On the first run both INBOX mails are new, the rules parser finds the one cargo and one open
// vessel in RECORD_BODY, and the missing junk folder yields a warning while the status stays ok.
TEST_F(SyncDovecot, NewMailsStoredOnceWithRecordsAndLoggedThenNothingNew) {
    use_config(base_config());
    add("", mail_text("offers-one", RECORD_BODY));
    add("", mail_text("hello", "Nothing to charter here."));

    const SyncResult first = syncer.sync_now();
    EXPECT_EQ(first.status, "ok");
    // The junk folder does not exist yet: a warning of a good run.
    const std::string warning = "desk/垃圾邮件: RuntimeError: IMAP select failed: NO";
    // The same warning text goes into the result and into the sync_log row.
    EXPECT_EQ(first.error, warning);
    EXPECT_EQ(first.new_messages, 2);
    EXPECT_EQ(first.parsed_cargo, 1);
    EXPECT_EQ(first.parsed_openvessels, 1);
    EXPECT_EQ(first.skipped_messages, 0);
    EXPECT_TRUE(first.enrichment.is_null());
    ASSERT_TRUE(first.finished_at.has_value());
    EXPECT_FALSE(syncer.running());

    // Ordered by subject, so "hello" is row 0 and "offers-one" is row 1.
    const Json mails = all_rows("SELECT * FROM mail_message ORDER BY subject");
    ASSERT_EQ(mails.size(), 2u);
    const Json& offer = mails[1];
    EXPECT_EQ(offer["message_id"], "<offers-one@example.com>"); // trimmed, brackets kept
    EXPECT_EQ(offer["account_email"], "desk");
    EXPECT_EQ(offer["mailbox"], "INBOX");
    EXPECT_EQ(offer["from_addr"], "broker@example.com");
    // The header date is stored as ISO 8601 with a UTC offset.
    EXPECT_EQ(offer["email_date_utc"], "2031-12-01T10:00:00+00:00");
    EXPECT_NE(offer["parsed_at"], nullptr);
    EXPECT_NE(offer["raw_headers"].get<std::string>().find("Subject: offers-one"), std::string::npos);
    // The IMAP sync leaves webmail_url null.
    EXPECT_EQ(offer["webmail_url"], nullptr);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cargo_plate WHERE message_id = '<offers-one@example.com>'"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM openvessel_plate"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_index"), 2);
    // One last-UID key is kept per account and one per account and mailbox.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sync_state WHERE key IN ('last_uid:desk', 'last_uid:desk:INBOX')"), 2);

    const Json log = all_rows("SELECT * FROM sync_log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], "ok");
    EXPECT_EQ(log[0]["started_at"], first.started_at);
    EXPECT_EQ(log[0]["finished_at"], *first.finished_at);
    EXPECT_EQ(log[0]["new_messages"], 2);
    EXPECT_EQ(log[0]["parsed_cargo"], 1);
    EXPECT_EQ(log[0]["parsed_openvessels"], 1);
    EXPECT_EQ(log[0]["error"], warning);

    const Json json = first.to_json();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // to_json must emit its keys in exactly this order; the vector comparison fails on any
    // reordering.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "started_at", "finished_at", "new_messages", "parsed_cargo",
                                              "parsed_openvessels", "enrichment", "skipped_messages", "error"}));
    ASSERT_TRUE(syncer.last_result().has_value());
    // last_result keeps the finished run's result unchanged.
    EXPECT_EQ(syncer.last_result()->to_json(), json);

    // The stored last UIDs mean the second run fetches nothing new, yet it still writes its own ok
    // row to sync_log.
    const SyncResult second = syncer.sync_now();
    EXPECT_EQ(second.status, "ok");
    EXPECT_EQ(second.new_messages, 0);
    EXPECT_EQ(second.parsed_cargo, 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_message"), 2);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cargo_plate"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sync_log WHERE status = 'ok'"), 2);
}

// 2001 mails in one run check that every UID is stored once. The 25 MB mail checks that a large
// message is fetched whole: its archive file must match the added bytes exactly.
TEST_F(SyncDovecot, TwoThousandNewMailsAndA25MegabyteMailAreEachStoredOnce) {
    Json config = base_config();
    config["mailboxes"] = Json::array({"INBOX"});
    use_config(config);
    constexpr int BULK = 2000;
    for (int i = 0; i < BULK; ++i) add("", mail_text("bulk-" + std::to_string(i), RECORD_BODY));

    // A circular with a scanned contract attached: 25 MB on the wire.
    std::string big = "From: broker@example.com\r\nSubject: big\r\nMessage-ID: <big@example.com>\r\n"
                      "Date: Mon, 1 Dec 2031 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the attached C/P.\r\n"
                      "--b\r\nContent-Type: application/pdf; name=cp.pdf\r\n"
                      "Content-Disposition: attachment; filename=cp.pdf\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    // Each base64 line is 76 characters plus CRLF, 78 bytes in all; the loop stops at the first
    // size that reaches 26,214,400 bytes.
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (big.size() < 25u * 1024 * 1024) big += line;
    big += "--b--\r\n";
    add("", big);

    const SyncResult result = syncer.sync_now();
    EXPECT_EQ(result.status, "ok") << result.error.value_or("");
    EXPECT_EQ(result.new_messages, BULK + 1);
    // The big mail holds no record, so only the bulk mails count as cargo.
    EXPECT_EQ(result.parsed_cargo, BULK);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_message"), BULK + 1);
    // The distinct UID count equals the row count, so no UID was stored twice.
    EXPECT_EQ(count_rows("SELECT COUNT(DISTINCT uid) FROM mail_message"), BULK + 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_index WHERE archive_path <> ''"), BULK + 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cargo_plate"), BULK);

    const Json stored = all_rows("SELECT body_text FROM mail_message WHERE message_id = '<big@example.com>'");
    ASSERT_EQ(stored.size(), 1u);
    // Only the text/plain part becomes body_text, without its trailing CRLF; the attachment is
    // kept only in the archive.
    EXPECT_EQ(stored[0]["body_text"], "See the attached C/P.");
    // The archive file is found from the Message-ID through its preview token.
    EXPECT_TRUE(testing::read_file(mail_archive_path_for_token(preview_token_for_message_id("<big@example.com>"))) ==
                big);

    const SyncResult again = syncer.sync_now();
    EXPECT_EQ(again.new_messages, 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_message"), BULK + 1);
}

// After a good run, last_used is set to the run's finished_at; keys the sync does not know, such
// as custom_note, survive the rewrite.
TEST_F(SyncDovecot, LastUsedStampedWhileOtherMembersStay) {
    Json config = base_config();
    config["custom_note"] = "keep me";
    config["days_back"] = 3;
    use_config(config);

    const SyncResult result = syncer.sync_now();
    ASSERT_EQ(result.status, "ok");
    const Json saved = load_config();
    EXPECT_EQ(saved["last_used"], *result.finished_at);
    Json without_stamp = saved;
    without_stamp.erase("last_used");
    // Equality with the written config proves that no other member was added, dropped or changed.
    EXPECT_EQ(without_stamp, config);
}

// Mailboxes are synced in config order, INBOX then junk. The Message-ID identifies the mail across
// both, so the second copy updates the same row instead of adding a row or being parsed again.
TEST_F(SyncDovecot, SameMessageIdInInboxAndJunkStoredAndParsedOnce) {
    use_config(base_config());
    const std::string bytes = mail_text("twice", RECORD_BODY);
    add("", bytes);
    add(JUNK_FOLDER, bytes);

    const SyncResult result = syncer.sync_now();
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.new_messages, 1);
    EXPECT_EQ(result.parsed_cargo, 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cargo_plate"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM openvessel_plate"), 1);
    const Json mails = all_rows("SELECT * FROM mail_message");
    ASSERT_EQ(mails.size(), 1u);
    // The row follows the copy seen last.
    EXPECT_EQ(mails[0]["mailbox"], "垃圾邮件");
    // The junk folder still records its own last UID, so the next run does not fetch that copy
    // again.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sync_state WHERE key = 'last_uid:desk:垃圾邮件'"), 1);

    // Neither copy comes back as new.
    const SyncResult again = syncer.sync_now();
    EXPECT_EQ(again.new_messages, 0);
}

// Without a Message-ID, the identity is imap:<account>:<mailbox>:<uid>, so the same bytes in two
// folders count as two mails and each one is parsed.
TEST_F(SyncDovecot, MailWithoutMessageIdGetsTheImapIdentityPerMailbox) {
    use_config(base_config());
    const std::string bytes = mail_text("anonymous", RECORD_BODY, false);
    add("", bytes);
    add(JUNK_FOLDER, bytes);

    const SyncResult result = syncer.sync_now();
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.new_messages, 2);
    const Json mails = all_rows("SELECT message_id, mailbox, uid FROM mail_message ORDER BY mailbox");
    ASSERT_EQ(mails.size(), 2u);
    for (const Json& mail : mails)
        EXPECT_EQ(mail["message_id"], "imap:desk:" + mail["mailbox"].get<std::string>() + ":" +
                                          mail["uid"].get<std::string>());
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cargo_plate"), 2);
}

// The run waits inside the fake model call, so a second sync_now finds the lock taken. The model
// then answers 500, and because the config chose the LLM parser, the mail is kept in mail_unknown
// as llm_failed while the run still ends ok.
TEST_F(SyncDovecot, SecondStartDuringARunIsBusyAndLlmFailureIsMarked) {
    // Unsets the LLM environment variables for this test's scope, so only the config's LLM
    // settings are in play.
    ScopedEnv no_key("LLM_API_KEY", std::nullopt);
    ScopedEnv no_base("LLM_API_BASE", std::nullopt);
    ScopedEnv no_approval("LLM_EXTERNAL_EMAIL_PARSING_APPROVED", std::nullopt);
    FakeLlmServer llm;
    // The model keeps the first run inside its lock until released, then
    // refuses, which must not stop the run when the LLM was chosen explicitly.
    FakeLlmReply held = FakeLlmReply::error(500, "model overloaded");
    // hang holds this reply back until release() is called.
    held.hang = true;
    llm.push(held);
    llm.start();

    Json config = base_config();
    config["parser"] = "LLM";
    config["llm_api_key"] = "test-key";
    config["llm_api_base"] = llm.base_url();
    config["llm_external_email_parsing_approved"] = true;
    // With no retries, the one queued reply is the only request the run makes.
    config["llm_max_retries"] = 0;
    use_config(config);
    add("", mail_text("held", RECORD_BODY));

    // Runs the sync on another thread so this thread can watch the held run.
    std::future<SyncResult> first = std::async(std::launch::async, [] { return syncer.sync_now(); });
    // Lets the run go even when an assertion below ends the test early, since
    // the future waits for it on destruction.
    struct Release {
        FakeLlmServer& server;
        ~Release() { server.release(); }
    } release_on_exit{llm};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 10 ms for up to 30 s until the run has reached the model, which means it is
    // inside its lock.
    while (llm.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(llm.request_count(), 1);
    EXPECT_TRUE(syncer.running());

    const SyncResult busy = syncer.sync_now();
    EXPECT_EQ(busy.status, "busy");
    // A busy call returns at once with a start time, no finish time and no sync_log row of its
    // own.
    EXPECT_EQ(busy.error, "同步已经在运行");
    EXPECT_EQ(busy.finished_at, std::nullopt);
    EXPECT_FALSE(busy.started_at.empty());
    // Only the held run's row exists so far.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sync_log"), 1);
    ASSERT_TRUE(syncer.last_result().has_value());
    // While a run holds the lock, last_result reports it as running.
    EXPECT_EQ(syncer.last_result()->status, "running");

    // Frees the held request so the first run can finish.
    llm.release();
    const SyncResult done = first.get();
    EXPECT_EQ(done.status, "ok");
    EXPECT_EQ(done.new_messages, 1);
    // The failed parse yields no cargo, but the mail itself is still stored and counted as new.
    EXPECT_EQ(done.parsed_cargo, 0);
    EXPECT_EQ(syncer.last_result()->to_json(), done.to_json());

    const Json unknown = all_rows("SELECT * FROM mail_unknown");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0]["message_id"], "<held@example.com>");
    // intent_json holds a JSON array of reasons.
    EXPECT_EQ(unknown[0]["intent_json"], R"(["llm_failed"])");
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_message"), 1);
    // Only the finished run logs ok; the busy attempt left no row.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sync_log WHERE status = 'ok'"), 1);
}

// A non-numeric days_back fails the run with a ValueError before any mail is stored. The run's log
// row ends as error, and last_used is not stamped.
TEST_F(SyncDovecot, FailedRunEndsItsLogRowAsErrorAndLeavesConfigAlone) {
    Json config = base_config();
    config["days_back"] = "two weeks";
    use_config(config);
    add("", mail_text("waiting", RECORD_BODY));

    const SyncResult result = syncer.sync_now();
    EXPECT_EQ(result.status, "error");
    ASSERT_TRUE(result.error.has_value());
    // rfind from position 0 checks the prefix only.
    EXPECT_EQ(result.error->rfind("ValueError: ", 0), 0u) << *result.error;
    ASSERT_TRUE(result.finished_at.has_value());
    EXPECT_EQ(result.new_messages, 0);

    const Json log = all_rows("SELECT * FROM sync_log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], "error");
    EXPECT_EQ(log[0]["finished_at"], *result.finished_at);
    EXPECT_EQ(log[0]["error"], *result.error);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM mail_message"), 0);
    EXPECT_FALSE(load_config().contains("last_used"));
}

// Up to three warnings are joined with "; ". Beyond that, the first three are kept and the rest
// are counted, so five warnings give three plus a count of 2.
TEST(SyncText, WarningsShowThreeAndCountTheRest) {
    EXPECT_EQ(sync_warnings_text({}), "");
    EXPECT_EQ(sync_warnings_text({"a", "b"}), "a; b");
    EXPECT_EQ(sync_warnings_text({"a", "b", "c"}), "a; b; c");
    EXPECT_EQ(sync_warnings_text({"a", "b", "c", "d", "e"}), "a; b; c; 另有 2 个同步警告");
}

TEST(SyncText, IdentityAndSinceDate) {
    // Whitespace around a present Message-ID is stripped; the account, mailbox and UID are used
    // only when the id is empty.
    EXPECT_EQ(sync_message_identity("  <x@y>\t", "desk@example.com", "INBOX", "7"), "<x@y>");
    EXPECT_EQ(sync_message_identity("", "desk@example.com", "垃圾邮件", "7"), "imap:desk@example.com:垃圾邮件:7");
    // The since date must have the day-month-year shape that IMAP SINCE takes, such as
    // 01-Dec-2031; the exact day depends on the clock, so only the shape is checked.
    EXPECT_TRUE(std::regex_match(sync_since_date(14), std::regex(R"(\d{2}-[A-Z][a-z]{2}-\d{4})")));
}

} // namespace
} // namespace velmaro

namespace velmaro {
namespace {

// A set environment variable wins, then a non-empty mail_parse_interval_minutes, then
// poll_interval_seconds divided by 60 and rounded half to even, and 10 when none applies. Results
// are held between 1 and 1440. An unparsable value in the environment gives the default 10 instead
// of falling back to the config, as "abc" shows.
TEST(MailParseInterval, SettingsEnvironmentAndRounding) {
    struct Case {
        Json config;
        std::optional<std::string> env;
        std::int64_t minutes;
    };
    const Case cases[] = {
        {Json::object(), std::nullopt, 10},                                  // 600 s by default
        {Json{{"poll_interval_seconds", 150}}, std::nullopt, 2},             // 2.5 rounds to even
        {Json{{"poll_interval_seconds", 90}}, std::nullopt, 2},              // 1.5 rounds to even
        {Json{{"poll_interval_seconds", 20}}, std::nullopt, 1},              // at least one minute
        {Json{{"poll_interval_seconds", "soon"}}, std::nullopt, 10},
        {Json{{"mail_parse_interval_minutes", 30}}, std::nullopt, 30},
        {Json{{"mail_parse_interval_minutes", ""}, {"poll_interval_seconds", 300}}, std::nullopt, 5},
        {Json{{"mail_parse_interval_minutes", 5000}}, std::nullopt, 1440},
        {Json{{"mail_parse_interval_minutes", 0}}, std::nullopt, 1},
        {Json{{"mail_parse_interval_minutes", "x"}}, std::nullopt, 10},
        {Json{{"mail_parse_interval_minutes", 30}}, "abc", 10},
        {Json{{"mail_parse_interval_minutes", 30}}, "7", 7},
    };
    for (const Case& c : cases) {
        // A new ScopedEnv on each pass sets the variable, or unsets it for nullopt, for that case
        // alone.
        testing::ScopedEnv env("QUAYLON_MAIL_PARSE_INTERVAL_MINUTES", c.env);
        EXPECT_EQ(mail_parse_interval_minutes(c.config), c.minutes) << c.config.dump() << " " << c.env.value_or("-");
    }
}

} // namespace
} // namespace velmaro
