/*
 * Tests fetching new mail over IMAP: how errors are classed as transient, the quick TCP
 * reachability check, and full fetch passes run with no server, against a real Dovecot server, and
 * against a scripted fake server that cuts the connection. Each pass goes through
 * fetch_new_mail_bytes with a JSON account config from account_config, a since-date string, an
 * attempt count and a recorded sleep function, so retry waits are checked without real waiting. A
 * pass skips UIDs already stored in the mail_message table, so tests seed that table with
 * store_known between passes. Failures are checked both as thrown or returned error text and as
 * lines in data/server.log.
 */
#include "mail/imap_fetch.h"

#include "core/db.h"
#include "core/errors.h"
#include "core/schema.h"
#include "mail/accounts.h"
#include "support/dovecot.h"
#include "support/suite_server.h"
#include "support/test_support.h"
#include "fake_imap_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velmaro {
namespace {

using testing::DovecotServer;
using testing::FakeImapServer;
using testing::TempBaseDir;
using testing::utc_time;
using Kind = ImapError::Kind;

std::string mail_text(const std::string& subject) {
    return "From: broker@example.com\r\nTo: desk@example.com\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nBody of " + subject + "\r\n";
}

// The email keeps its surrounding blanks, yet results and errors below are labelled "desk", so the
// fetch must trim it. An empty password leaves password_b64 empty, which the offline test relies
// on to make an incomplete account.
Json account_config(int port, const std::vector<std::string>& mailboxes, const std::string& password) {
    Json config = Json::object();
    config["email"] = " desk ";
    config["imap_host"] = "127.0.0.1";
    config["imap_port"] = port;
    config["imap_ssl"] = false;
    config["password_b64"] = password.empty() ? std::string() : mail_b64encode(password);
    config["mailboxes"] = mailboxes;
    return config;
}

// Stands in for the real sleep: each requested wait in seconds is appended to waits, so tests can
// assert the retry schedule, e.g. {2, 4} for one mailbox given three attempts. The lambda captures
// this, so the recorder must outlive every fetch that uses it.
struct SleepRecorder {
    std::vector<double> waits;
    FetchSleep fn() {
        return [this](double seconds) { waits.push_back(seconds); };
    }
};

// Marks a UID as already fetched for an account and mailbox, committing at once so the next pass
// in the same test sees the row; message_id only needs to be unique per row.
void store_known(const std::string& message_id, const std::string& account, const std::string& mailbox,
                 const std::string& uid) {
    Db db = connect_db();
    db.execute("INSERT INTO mail_message(message_id, account_email, uid, mailbox, synced_at) VALUES (?, ?, ?, ?, ?)",
               message_id, account, uid, mailbox, "2026-12-09T00:00:00+00:00");
    db.commit();
}

// Reduces each fetched mail to "mailbox|subject" by cutting the Subject header value out of the
// raw bytes, 9 being the length of "Subject: ". It assumes every mail has a Subject header, which
// all mail_text output does.
std::vector<std::string> subjects_of(const MailFetchResult& result) {
    std::vector<std::string> out;
    for (const auto& mail : result.messages) {
        auto pos = mail.raw_bytes.find("Subject: ");
        out.push_back(mail.mailbox + "|" + mail.raw_bytes.substr(pos + 9, mail.raw_bytes.find("\r\n", pos) - pos - 9));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Error classes and the reachability test

TEST(ImapFetchTransient, ErrorClasses) {
    // Network kinds (timeout, connection, TLS, abort, protocol) and system errors such as a broken
    // pipe count as transient and get retried; server refusals (login, select, search) do not.
    EXPECT_TRUE(is_transient_imap_error(ImapError(Kind::timeout, "x")));
    EXPECT_TRUE(is_transient_imap_error(ImapError(Kind::connection, "x")));
    EXPECT_TRUE(is_transient_imap_error(ImapError(Kind::tls, "x")));
    EXPECT_TRUE(is_transient_imap_error(ImapError(Kind::abort, "x")));
    EXPECT_TRUE(is_transient_imap_error(ImapError(Kind::protocol, "x")));
    EXPECT_TRUE(is_transient_imap_error(std::system_error(std::make_error_code(std::errc::broken_pipe))));
    EXPECT_FALSE(is_transient_imap_error(ImapError(Kind::login_refused, "IMAP login refused: NO")));
    EXPECT_FALSE(is_transient_imap_error(ImapError(Kind::select_failed, "IMAP select failed: NO")));
    EXPECT_FALSE(is_transient_imap_error(ImapError(Kind::search_failed, "IMAP search failed: NO")));
    // Plain runtime errors are classed by their text: the select-failure text stays non-transient,
    // while EOF, timed out, connection reset and socket error match whatever the letter case.
    EXPECT_FALSE(is_transient_imap_error(std::runtime_error("IMAP select failed: NO")));
    EXPECT_TRUE(is_transient_imap_error(std::runtime_error("got EOF from server")));
    EXPECT_TRUE(is_transient_imap_error(std::runtime_error("read Timed Out")));
    EXPECT_TRUE(is_transient_imap_error(std::runtime_error("Connection Reset by peer")));
    EXPECT_TRUE(is_transient_imap_error(std::runtime_error("IMAP socket error: x")));
}

// free_loopback_port gives a port nothing listens on, so the connect is refused at once; the
// refusal is still reported as the timeout kind, with host:port appearing both in the message and
// in the cause.
TEST(ImapFetchTcpCheck, RefusedPortFailsWithTimeoutError) {
    int port = testing::free_loopback_port();
    try {
        quick_tcp_check("127.0.0.1", port);
        FAIL() << "expected a failure";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.imap_kind(), Kind::timeout);
        std::string where = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(error_text(e), "TimeoutError: 无法连接 IMAP " + where + " (" + where + " Connection refused)");
        EXPECT_TRUE(is_transient_imap_error(e));
    }
}

// The .invalid domain never resolves, so the check fails before any connect; only the message
// prefix is compared because the resolver's own wording follows it.
TEST(ImapFetchTcpCheck, UnresolvableHost) {
    try {
        quick_tcp_check("no-such-host.invalid", 993);
        FAIL() << "expected a failure";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.imap_kind(), Kind::timeout);
        EXPECT_EQ(std::string(e.what()).rfind("无法解析 IMAP 主机 no-such-host.invalid:993 (", 0), 0u) << e.what();
    }
}

TEST(ImapFetchTcpCheck, ListeningPortPasses) {
    // An empty script is enough here, since the check only needs a port that accepts a TCP
    // connection.
    FakeImapServer server({});
    EXPECT_NO_THROW(quick_tcp_check("127.0.0.1", server.port()));
}

// ---------------------------------------------------------------------------
// Passes without a server

class ImapFetchOffline : public TempBaseDir {
  protected:
    // Each test gets a fresh base directory and a newly initialised database, so mail_message
    // starts with no known UIDs and server.log starts empty.
    void SetUp() override {
        TempBaseDir::SetUp();
        init_db_with([](Db&) {});
    }
};

TEST_F(ImapFetchOffline, NoAccountGivesEmptyResult) {
    SleepRecorder sleeps;
    // An empty config holds no account, so the pass returns an empty result without trying
    // anything and records no waits.
    MailFetchResult result = fetch_new_mail_bytes(Json::object(), "07-Dec-2026", 3, sleeps.fn());
    EXPECT_TRUE(result.messages.empty());
    EXPECT_TRUE(result.skipped_uids.empty());
    EXPECT_TRUE(result.errors.empty());
}

TEST_F(ImapFetchOffline, IncompleteAccountIsReportedNotAttempted) {
    SleepRecorder sleeps;
    // The port is never contacted: with no password the account is rejected before any connection,
    // so no wait is recorded, the pass throws with the account label, and a skip line is logged.
    Json config = account_config(testing::free_loopback_port(), {"INBOX"}, "");
    try {
        fetch_new_mail_bytes(config, "07-Dec-2026", 3, sleeps.fn());
        FAIL() << "expected the pass to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "desk: IMAP 账号、地址或密码未配置完整");
    }
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_NE(testing::read_file(dir() / "data" / "server.log")
                  .find("IMAP account skipped desk: IMAP 账号、地址或密码未配置完整"),
              std::string::npos);
}

// Three attempts per mailbox give waits of 2 then 4 seconds, so two mailboxes record {2, 4, 2, 4}.
// When every mailbox fails, their errors are joined with "; " into one exception that fails the
// whole pass.
TEST_F(ImapFetchOffline, UnreachableHostIsRetriedThenFailsThePass) {
    SleepRecorder sleeps;
    int port = testing::free_loopback_port();
    Json config = account_config(port, {"INBOX", "垃圾邮件"}, "pw");
    std::string where = "127.0.0.1:" + std::to_string(port);
    std::string cause = "TimeoutError: 无法连接 IMAP " + where + " (" + where + " Connection refused)";
    try {
        fetch_new_mail_bytes(config, "07-Dec-2026", 3, sleeps.fn());
        FAIL() << "expected the pass to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "desk/INBOX: " + cause + "; desk/垃圾邮件: " + cause);
    }
    EXPECT_EQ(sleeps.waits, (std::vector<double>{2, 4, 2, 4}));
    std::string log = testing::read_file(dir() / "data" / "server.log");
    // Retries are logged as n out of attempts minus one, 1/2 and 2/2 for three attempts; the last
    // failure of a mailbox is logged as a folder sync failure instead.
    EXPECT_NE(log.find("IMAP fetch retry desk/INBOX 1/2: " + cause), std::string::npos);
    EXPECT_NE(log.find("IMAP fetch retry desk/INBOX 2/2: " + cause), std::string::npos);
    EXPECT_NE(log.find("IMAP folder sync failed desk/垃圾邮件: " + cause), std::string::npos);
}

// ---------------------------------------------------------------------------
// Against a real server

class ImapFetchDovecot : public testing::SuiteServerTest<DovecotServer, TempBaseDir> {
  protected:
    // The base directory is set up before the skip check so a skipped test still tears down
    // cleanly; server_ is shared across the suite and is null when the server could not start,
    // with skip_reason_ telling why.
    void SetUp() override {
        TempBaseDir::SetUp();
        if (!server_) GTEST_SKIP() << skip_reason_;
        init_db_with([](Db&) {});
    }

};

TEST_F(ImapFetchDovecot, NewMailsInInboxAndJunkThenKnownUidsSkipped) {
    // inbox-old is dated before the since date below and must not be fetched; the empty folder
    // name means INBOX.
    server_->add_mail("", mail_text("inbox-one"), utc_time(2031, 3, 2, 10));
    server_->add_mail("", mail_text("inbox-old"), utc_time(2031, 2, 1, 10));
    server_->add_mail("", mail_text("inbox-two"), utc_time(2031, 3, 3, 10));
    server_->add_mail("&V4NXPpCuTvY-", mail_text("junk-one"), utc_time(2031, 3, 2, 11));
    Json config = account_config(server_->plain_port(), {"INBOX", "垃圾邮件"}, DovecotServer::PASSWORD);
    SleepRecorder sleeps;

    MailFetchResult first = fetch_new_mail_bytes(config, "01-Mar-2031", 3, sleeps.fn());
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    EXPECT_TRUE(first.skipped_uids.empty());
    // Messages come mailbox by mailbox in the configured order, and in UID order within a mailbox.
    EXPECT_EQ(subjects_of(first),
              (std::vector<std::string>{"INBOX|inbox-one", "INBOX|inbox-two", "垃圾邮件|junk-one"}));
    ASSERT_EQ(first.messages.size(), 3u);
    for (const auto& mail : first.messages) EXPECT_EQ(mail.account_email, "desk");

    // Stored under another letter case of the address: still the same account.
    store_known("m1", "DESK", "INBOX", first.messages[0].uid);
    // The same UID under another account or another mailbox does not count.
    store_known("m2", "someone@else", "垃圾邮件", first.messages[2].uid);
    store_known("m3", "desk", "Archive", first.messages[2].uid);
    // An empty account and mailbox mean the primary ones.
    store_known("m4", "", "", first.messages[1].uid);

    // inbox-one is skipped through the case-insensitive account match, inbox-two through the row
    // with empty account and mailbox, while junk-one stays because no row matches both its account
    // and its mailbox. No waits are recorded because nothing failed.
    MailFetchResult second = fetch_new_mail_bytes(config, "01-Mar-2031", 3, sleeps.fn());
    EXPECT_TRUE(second.errors.empty());
    std::vector<std::string> expected{"垃圾邮件|junk-one"};
    EXPECT_EQ(subjects_of(second), expected);
    EXPECT_TRUE(sleeps.waits.empty());

    // A uid stored for the junk folder is skipped there.
    store_known("m5", "desk", "垃圾邮件", first.messages[2].uid);
    MailFetchResult third = fetch_new_mail_bytes(config, "01-Mar-2031", 3, sleeps.fn());
    EXPECT_TRUE(third.messages.empty());
    EXPECT_TRUE(third.errors.empty());
}

// A refused login is not transient, so nothing is retried; each mailbox logs in on its own, so
// both fail and are joined into the one thrown error.
TEST_F(ImapFetchDovecot, WrongPasswordFailsEveryMailboxAtOnce) {
    Json config = account_config(server_->plain_port(), {"INBOX", "垃圾邮件"}, "wrong");
    SleepRecorder sleeps;
    try {
        fetch_new_mail_bytes(config, "01-Mar-2031", 3, sleeps.fn());
        FAIL() << "expected the pass to fail";
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("desk/INBOX: ImapError: IMAP login refused: NO", 0), 0u) << text;
        EXPECT_NE(text.find("; desk/垃圾邮件: ImapError: IMAP login refused: NO"), std::string::npos) << text;
    }
    EXPECT_TRUE(sleeps.waits.empty());
}

TEST_F(ImapFetchDovecot, UntrustedCertificateIsRetriedThenFailsThePass) {
    // The test certificate is not made trusted here: verification refuses it,
    // which counts as transient (a proxy may be in the way) and is retried.
    testing::ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    // Only the TLS port with imap_ssl true reaches certificate verification; the error text
    // carries the SSLError label and mentions the certificate.
    Json config = account_config(server_->tls_port(), {"INBOX"}, DovecotServer::PASSWORD);
    config["imap_ssl"] = true;
    SleepRecorder sleeps;
    try {
        fetch_new_mail_bytes(config, "01-Mar-2031", 3, sleeps.fn());
        FAIL() << "expected the pass to fail";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("desk/INBOX: SSLError: ", 0), 0u) << text;
        EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    }
    // One mailbox with three attempts records exactly two waits.
    EXPECT_EQ(sleeps.waits, (std::vector<double>{2, 4}));
}

TEST_F(ImapFetchDovecot, MissingMailboxIsOneErrorBesideAnEmptySuccess) {
    // The lower-case "inbox" is selected without error. Because that mailbox succeeds, the pass
    // returns instead of throwing and lists the select failure in errors; the since date lies
    // after every mail, so nothing is fetched.
    Json config = account_config(server_->plain_port(), {"inbox", "NoSuchBox"}, DovecotServer::PASSWORD);
    SleepRecorder sleeps;
    MailFetchResult result = fetch_new_mail_bytes(config, "01-Jan-2040", 3, sleeps.fn());
    EXPECT_TRUE(result.messages.empty());
    // A select failure carries the RuntimeError label, unlike the ImapError label of a login
    // refusal, and is not retried.
    EXPECT_EQ(result.errors, (std::vector<std::string>{"desk/NoSuchBox: RuntimeError: IMAP select failed: NO"}));
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_NE(testing::read_file(dir() / "data" / "server.log")
                  .find("IMAP folder sync failed desk/NoSuchBox: RuntimeError: IMAP select failed: NO"),
              std::string::npos);
}

// Two accounts: the top-level one from account_config and a second listed in email_accounts with a
// wrong password. The first succeeds, so the pass returns with one error labelled by the second
// account's email exactly as written; no retry happens, so the empty sleep function is never
// called.
TEST_F(ImapFetchDovecot, WrongPasswordBesideAWorkingAccount) {
    Json config = account_config(server_->plain_port(), {"INBOX"}, DovecotServer::PASSWORD);
    Json other = Json::object();
    other["email"] = "Desk";
    other["imap_host"] = "localhost";
    other["imap_port"] = server_->plain_port();
    other["imap_ssl"] = false;
    other["password_b64"] = mail_b64encode("wrong");
    other["mailboxes"] = {"INBOX"};
    config["email_accounts"] = Json::array({other});
    MailFetchResult result = fetch_new_mail_bytes(config, "01-Jan-2040", 3, {});
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("Desk/INBOX: ImapError: IMAP login refused: NO", 0), 0u) << result.errors[0];
}

// ---------------------------------------------------------------------------
// A connection cut in the middle of a mailbox (scripted server)

class ImapFetchDropped : public ImapFetchOffline {
  protected:
    // Ten mails with UIDs 1 to 10; with drop_on_login 1 and drop_at_uid 4 the tests below expect
    // the first login session to break while UID 4 is fetched.
    static FakeImapServer::Script ten_mails() {
        FakeImapServer::Script script;
        for (int uid = 1; uid <= 10; ++uid) script.mails[uid] = mail_text("m" + std::to_string(uid));
        script.drop_on_login = 1;
        script.drop_at_uid = 4;
        return script;
    }
    static std::vector<std::string> uids_of(const MailFetchResult& result) {
        std::vector<std::string> out;
        for (const auto& mail : result.messages) out.push_back(mail.uid);
        return out;
    }
};

// Only UID 4 is lost: the fetch logs in a second time, goes on at UID 5, records "desk:INBOX:4" in
// skipped_uids and one error. UID 4 is requested just once, and reconnecting uses no sleep.
TEST_F(ImapFetchDropped, SkipsTheBrokenUidAndGoesOnAfterReconnecting) {
    FakeImapServer server(ten_mails());
    SleepRecorder sleeps;
    Json config = account_config(server.port(), {"INBOX"}, "s3cret");
    MailFetchResult result = fetch_new_mail_bytes(config, "07-Dec-2026", 3, sleeps.fn());
    EXPECT_EQ(uids_of(result), (std::vector<std::string>{"1", "2", "3", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ(result.skipped_uids, (std::vector<std::string>{"desk:INBOX:4"}));
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("desk/INBOX UID 4: ", 0), 0u) << result.errors[0];
    EXPECT_EQ(server.fetch_requests(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(server.login_count(), 2);
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_NE(testing::read_file(dir() / "data" / "server.log").find("IMAP fetch skipped " + result.errors[0]),
              std::string::npos);
}

// With refuse_logins_from 2 the reconnect login is refused, so the mailbox ends after UID 4 while
// the three mails fetched before the cut are kept. errors holds the UID 4 failure first and the
// reconnect failure second, and the latter is also logged.
TEST_F(ImapFetchDropped, FailedReconnectEndsTheMailboxButKeepsWhatCame) {
    FakeImapServer::Script script = ten_mails();
    script.refuse_logins_from = 2;
    FakeImapServer server(script);
    SleepRecorder sleeps;
    Json config = account_config(server.port(), {"INBOX"}, "s3cret");
    MailFetchResult result = fetch_new_mail_bytes(config, "07-Dec-2026", 3, sleeps.fn());
    EXPECT_EQ(uids_of(result), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(result.skipped_uids, (std::vector<std::string>{"desk:INBOX:4"}));
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[1].rfind("IMAP reconnect after desk/INBOX UID 4 failed: ImapError: IMAP login refused: NO",
                                     0),
              0u)
        << result.errors[1];
    EXPECT_EQ(server.fetch_requests(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_NE(testing::read_file(dir() / "data" / "server.log").find(result.errors[1]), std::string::npos);

    // The next pass, with the three stored, brings the rest and nothing twice.
    for (const auto& mail : result.messages) store_known("k" + mail.uid, "desk", "INBOX", mail.uid);
    FakeImapServer healthy([] {
        FakeImapServer::Script s = ten_mails();
        s.drop_on_login = 0;
        return s;
    }());
    config["imap_port"] = healthy.port();
    MailFetchResult next = fetch_new_mail_bytes(config, "07-Dec-2026", 3, sleeps.fn());
    EXPECT_EQ(uids_of(next), (std::vector<std::string>{"4", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ(healthy.fetch_requests(), (std::vector<int>{4, 5, 6, 7, 8, 9, 10}));
}

} // namespace
} // namespace velmaro
