/*
 * Exercises the SMTP reply path: choosing a server with infer_smtp_config, building the subject
 * with reply_subject, composing the message bytes with compose_reply_message, and sending end to
 * end with smtp_reply_mail against a local SmtpServer fixture. For smtp_reply_mail, the tests pin
 * the order of its checks: message id, then body, then the stored mail and its header values, then
 * account and recipient, then host, and only after all of these a connection. IdleListener proves
 * that a refused reply opened no socket, and total_rows proves a reply leaves the database row
 * count unchanged. Each fixture test shares a fresh base directory, a config file written through
 * write_config, a database from init_db_with, and SSL_CERT_FILE pointing at the fixture server's
 * certificate. Tests that need the SMTP fixture skip when it could not start.
 */
#include "mail/smtp_reply.h"

#include "core/db.h"
#include "core/errors.h"
#include "core/schema.h"
#include "core/text.h"
#include "mail/accounts.h"
#include "mail/mail_decode.h"
#include "support/smtp_server.h"
#include "support/suite_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using testing::DeliveredMail;
using testing::ScopedEnv;
using testing::SmtpServer;
using testing::TempBaseDir;

// Compared byte for byte with what() below, so these must stay identical to the texts the library
// throws.
constexpr const char* NO_SMTP_HOST = "SMTP host 未配置，无法系统内回复。";
constexpr const char* MISSING_ACCOUNT = "邮箱账号、密码或收件人缺失，无法系统内回复。";

// The exception `call` throws, checked to be of type E; fails the test when
// it throws nothing or something else.
template <class E> std::optional<E> thrown(const std::function<void()>& call) {
    // E is caught before std::exception, so with E = std::runtime_error any derived class such as
    // NetworkError is accepted too; only unrelated types reach the second handler.
    try {
        call();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        // Exceptions outside the std::exception hierarchy are not caught here and escape to gtest,
        // which fails the test on its own.
        ADD_FAILURE() << "unexpected exception: " << error_text(other);
        return std::nullopt;
    }
    // Reached only when call returned normally; the nullopt lets callers stop with ASSERT_TRUE
    // before dereferencing.
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

// --- which server ------------------------------------------------------------

struct InferCase {
    // Becomes the gtest case-name suffix through the generator lambda, so each must be unique and
    // a valid identifier.
    const char* name;
    // JSON text parsed fresh for every case.
    const char* config;
    const char* account_email; // "" passes a null account
    const char* host;
    // Expected port, compared after infer_smtp_config has parsed or defaulted it.
    std::int64_t port;
    // Expected security, in the lowercase trimmed form the inference returns ("ssl" or
    // "starttls").
    const char* security;
};

class InferSmtpConfigTest : public ::testing::TestWithParam<InferCase> {};

TEST_P(InferSmtpConfigTest, Resolves) {
    const InferCase& c = GetParam();
    const Json config = Json::parse(c.config);
    // An empty account_email passes a null Json, the path for the top-level account; otherwise the
    // record that email_account_for_message finds for that address is passed.
    const Json account = *c.account_email ? email_account_for_message(config, c.account_email) : Json();
    const SmtpTarget target = infer_smtp_config(config, account);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.security, c.security);
}

// Further accounts: ops@other.example has its own IMAP host, nohost@other.example
// inherits the top-level IMAP host (as accounts do), own@other.example has SMTP settings.
constexpr const char* TWO_LEVEL_CONFIG = R"({
    "email": "desk@top.example", "imap_host": "imap.top.example",
    "smtp_host": "relay.top.example", "smtp_port": 2525, "smtp_security": "starttls",
    "email_accounts": [
        {"email": "ops@other.example", "imap_host": "imap.other.example"},
        {"email": "nohost@other.example"},
        {"email": "own@other.example", "imap_host": "imap.own.example",
         "smtp_host": "smtp.own.example", "smtp_port": 587}
    ]})";

// The cases show two paths. With no smtp_host, the host is derived from imap_host (trimmed, first
// "imap" replaced by "smtp", so "mx-imap.imap.example.net" gives "mx-smtp.imap.example.net"), with
// port 465 and ssl whatever smtp_port and smtp_security say. Outlook/office365 hosts in any case
// are the exception and map to smtp.office365.com:587 starttls; the Gmail, Aliyun and
// company-domain hosts are matched case-insensitively. With an explicit smtp_host, the port is
// read even from padded text, and starttls without a port gives 587. 587 without security gives
// starttls, a non-integer port falls back to 465, and an explicit ssl stays ssl even on 587.
INSTANTIATE_TEST_SUITE_P(
    Table, InferSmtpConfigTest,
    ::testing::Values(
        InferCase{"ImapDotBecomesSmtpDot", R"({"email": "a@example.com", "imap_host": " imap.example.com "})", "",
                  "smtp.example.com", 465, "ssl"},
        InferCase{"PrimaryAccountRecordSameAsNull", R"({"email": "a@example.com", "imap_host": "imap.example.com"})",
                  "a@example.com", "smtp.example.com", 465, "ssl"},
        InferCase{"Office365", R"({"imap_host": "outlook.office365.com"})", "", "smtp.office365.com", 587,
                  "starttls"},
        InferCase{"OutlookAnyCase", R"({"imap_host": "IMAP-Mail.Outlook.com"})", "", "smtp.office365.com", 587,
                  "starttls"},
        InferCase{"GmailImapDot", R"({"imap_host": "imap.gmail.com"})", "", "smtp.gmail.com", 465, "ssl"},
        InferCase{"GmailAnyCase", R"({"imap_host": "pop.GMail.com"})", "", "smtp.gmail.com", 465, "ssl"},
        InferCase{"Aliyun", R"({"imap_host": "mail.aliyun.com"})", "", "smtp.qiye.aliyun.com", 465, "ssl"},
        InferCase{"CompanyDomainAnyCase", R"({"imap_host": "mail.Velmaro.COM"})", "", "smtp.qiye.aliyun.com", 465,
                  "ssl"},
        InferCase{"FirstImapReplaced", R"({"imap_host": "mx-imap.imap.example.net"})", "",
                  "mx-smtp.imap.example.net", 465, "ssl"},
        InferCase{"NoImapInHostKeepsIt", R"({"imap_host": "mail.example.net"})", "", "mail.example.net", 465,
                  "ssl"},
        InferCase{"DerivedHostIgnoresConfiguredPortAndSecurity",
                  R"({"imap_host": "imap.example.com", "smtp_port": 2525, "smtp_security": "starttls"})", "",
                  "smtp.example.com", 465, "ssl"},
        InferCase{"StarttlsWithoutPortUses587",
                  R"({"smtp_host": " smtp.corp.example ", "smtp_security": " STARTTLS "})", "", "smtp.corp.example",
                  587, "starttls"},
        InferCase{"Port587WithoutSecurityIsStarttls", R"({"smtp_host": "smtp.corp.example", "smtp_port": 587})", "",
                  "smtp.corp.example", 587, "starttls"},
        InferCase{"Port587AsText", R"({"smtp_host": "smtp.corp.example", "smtp_port": " 587 "})", "",
                  "smtp.corp.example", 587, "starttls"},
        InferCase{"Port25WithoutSecurityIsImplicitTls", R"({"smtp_host": "smtp.corp.example", "smtp_port": 25})", "",
                  "smtp.corp.example", 25, "ssl"},
        InferCase{"NonIntegerPortGives465", R"({"smtp_host": "smtp.corp.example", "smtp_port": "abc"})", "",
                  "smtp.corp.example", 465, "ssl"},
        InferCase{"NonIntegerPortKeepsStarttls",
                  R"({"smtp_host": "smtp.corp.example", "smtp_port": "abc", "smtp_security": "starttls"})", "",
                  "smtp.corp.example", 465, "starttls"},
        InferCase{"HostOnlyGives465Ssl", R"({"smtp_host": "smtp.corp.example"})", "", "smtp.corp.example", 465,
                  "ssl"},
        InferCase{"ExplicitSslOn587", R"({"smtp_host": "smtp.corp.example", "smtp_port": 587, "smtp_security": "ssl"})",
                  "", "smtp.corp.example", 587, "ssl"},
        InferCase{"PrimaryUsesTopLevelSmtp", TWO_LEVEL_CONFIG, "desk@top.example", "relay.top.example", 2525,
                  "starttls"},
        InferCase{"FurtherAccountDerivesFromOwnImapHost", TWO_LEVEL_CONFIG, "ops@other.example",
                  "smtp.other.example", 465, "ssl"},
        InferCase{"FurtherAccountDerivesFromInheritedImapHost", TWO_LEVEL_CONFIG, "nohost@other.example",
                  "smtp.top.example", 465, "ssl"},
        InferCase{"FurtherAccountOwnSmtpSettings", TWO_LEVEL_CONFIG, "own@other.example", "smtp.own.example", 587,
                  "starttls"}),
    [](const ::testing::TestParamInfo<InferCase>& info) { return std::string(info.param.name); });

// Empty or whitespace-only imap_host counts as no host, and a port alone is not enough: each
// config must throw the NO_SMTP_HOST text.
TEST(InferSmtpConfigErrorTest, NoHostAnywhere) {
    for (const char* config : {R"({})", R"({"imap_host": ""})", R"({"imap_host": "   ", "smtp_port": 587})"}) {
        // thrown<std::runtime_error> also accepts derived types, so the class check on the next
        // lines carries the "plain runtime error" claim.
        auto error = thrown<std::runtime_error>([&] { infer_smtp_config(Json::parse(config)); });
        ASSERT_TRUE(error) << config;
        EXPECT_STREQ(error->what(), NO_SMTP_HOST) << config;
        EXPECT_EQ(dynamic_cast<const Error*>(&*error), nullptr); // a plain runtime error, answered 500
    }
}

// The further account has neither imap_host nor smtp_host, and the top level has no imap_host to
// inherit, so the only host around is the top-level smtp_host. That host must not be used for this
// account, so the same no-host error is expected.
TEST(InferSmtpConfigErrorTest, FurtherAccountNeverUsesTopLevelSmtpHost) {
    const Json config = Json::parse(R"({"email": "a@top.example", "smtp_host": "relay.top.example",
        "email_accounts": [{"email": "b@other.example"}]})");
    auto error =
        thrown<std::runtime_error>([&] { infer_smtp_config(config, email_account_for_message(config, "b@other.example")); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), NO_SMTP_HOST);
}

// --- subject and message ---------------------------------------------------------

TEST(ReplySubjectTest, Rules) {
    // An existing "re:" prefix in any case, with or without a following space, is kept unchanged.
    // "Rex" is not a prefix, so "Re: " is added, even to an empty original. A non-blank explicit
    // subject is trimmed and wins, while a whitespace-only one falls back to the original.
    EXPECT_EQ(reply_subject("", "RE: cargo"), "RE: cargo");
    EXPECT_EQ(reply_subject("", "re:cargo"), "re:cargo");
    EXPECT_EQ(reply_subject("", "cargo"), "Re: cargo");
    EXPECT_EQ(reply_subject("", "Rex cargo"), "Re: Rex cargo");
    EXPECT_EQ(reply_subject("", ""), "Re: ");
    EXPECT_EQ(reply_subject("  Explicit wins \n", "RE: cargo"), "Explicit wins");
    EXPECT_EQ(reply_subject(" \t ", "cargo"), "Re: cargo");
}

// The value of the first header `name` (any case) in DecodedMail::raw_headers.
std::string raw_header(const std::string& raw_headers, const std::string& name) {
    // Splits on '\n' only and does not join folded continuation lines, so a wrapped header yields
    // just its first physical line. `<=` lets a last line without a trailing newline be examined;
    // a trailing empty line has no colon and is skipped.
    std::size_t start = 0;
    while (start <= raw_headers.size()) {
        std::size_t end = raw_headers.find('\n', start);
        if (end == std::string::npos) end = raw_headers.size();
        const std::string line = raw_headers.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == ascii_lower(name)) {
            std::string value = line.substr(colon + 1);
            // Drops leading spaces only: "To:  a@b" gives "a@b". When the value is all spaces,
            // npos is clamped to size and the result is "".
            return value.substr(std::min(value.find_first_not_of(' '), value.size()));
        }
        start = end + 1;
    }
    return "";
}

// True when any '\n' lacks a '\r' just before it, including a '\n' at index 0, so false means
// every line ends in CRLF as SMTP requires.
bool has_bare_line_feed(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    return false;
}

TEST(ComposeReplyTest, HeadersAndUtf8Body) {
    const std::string body = "你好，\n船期确认：MV 海星 open 青岛\n\nThanks";
    // Field order is from, to, subject, in_reply_to, body, as the expectations below confirm.
    const std::string bytes =
        compose_reply_message({"desk@velmaro.com", "broker@example.com", "Re: 货盘 cargo", "<a1@example.com>", body});
    EXPECT_FALSE(has_bare_line_feed(bytes));
    // The message must end with a CRLF, not just stop after the last body byte.
    EXPECT_TRUE(bytes.ends_with("\r\n"));
    // Headers are 7-bit: the subject travels as encoded words.
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
    // Every byte before the blank line must be 7-bit, so the non-ASCII subject has to be carried
    // encoded; decode_mail must still restore it exactly.
    for (unsigned char c : head) EXPECT_LT(c, 0x80);

    const DecodedMail mail = decode_mail(bytes);
    EXPECT_EQ(mail.subject, "Re: 货盘 cargo");
    EXPECT_EQ(mail.from_addr, "desk@velmaro.com");
    // trim absorbs a trailing line break added at the end of the body; the decoded lines must come
    // back with plain '\n'.
    EXPECT_EQ(trim(mail.body), body);
    EXPECT_EQ(raw_header(mail.raw_headers, "To"), "broker@example.com");
    EXPECT_EQ(raw_header(mail.raw_headers, "In-Reply-To"), "<a1@example.com>");
    EXPECT_EQ(raw_header(mail.raw_headers, "References"), "<a1@example.com>");
    EXPECT_EQ(raw_header(mail.raw_headers, "MIME-Version"), "1.0");
    EXPECT_EQ(ascii_lower(raw_header(mail.raw_headers, "Content-Type")), "text/plain; charset=utf-8");
    // Only rules out 8bit: a non-ASCII body must go out in a 7-bit-safe transfer encoding,
    // whichever one is chosen.
    EXPECT_NE(raw_header(mail.raw_headers, "Content-Transfer-Encoding"), "8bit");
    EXPECT_NE(raw_header(mail.raw_headers, "Date"), "");
    // Checked only for its right-hand part, which here matches the sender's domain.
    EXPECT_TRUE(raw_header(mail.raw_headers, "Message-ID").ends_with("@velmaro.com>"));
}

TEST(ComposeReplyTest, LineBreakInAnyHeaderValueIsRefused) {
    const ReplyMessage good{"desk@velmaro.com", "broker@example.com", "Re: cargo", "<a1@example.com>", "body"};
    // Three break forms (CRLF, LF, bare CR) times four header fields give twelve messages, and
    // each must be refused with ValueError, not sanitised.
    for (const char* evil : {"x\r\nBcc: evil@example.com", "x\nBcc: evil@example.com", "x\rBcc: evil@example.com"}) {
        // Pointers to members let one loop write the bad value into each header-bearing field of a
        // fresh copy.
        for (std::string ReplyMessage::*field :
             {&ReplyMessage::from, &ReplyMessage::to, &ReplyMessage::subject, &ReplyMessage::in_reply_to}) {
            ReplyMessage reply = good;
            reply.*field = evil;
            EXPECT_THROW(compose_reply_message(reply), ValueError);
        }
    }
    // Line breaks in the body are its lines.
    ReplyMessage multi = good;
    // Mixed CRLF and LF in the body is accepted, since the body is the one place line breaks
    // belong.
    multi.body = "one\r\ntwo\nthree";
    EXPECT_NO_THROW(compose_reply_message(multi));
}

// --- whole replies ---------------------------------------------------------------

// A listening socket nobody serves: a client's connection would wait in its
// backlog, so a readable socket right after a call proves a connection was made.
class IdleListener {
  public:
    // The port stays zero from the value-initialised address, so bind takes any free loopback
    // port; getsockname then reads back the chosen one.
    IdleListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Any failing step throws, so a constructed listener always has a bound, listening socket
        // and a known port.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener failed");
        // sin_port is in network byte order, so it is converted before being handed to configs as
        // an integer.
        port_ = ntohs(addr.sin_port);
    }
    ~IdleListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    IdleListener(const IdleListener&) = delete;
    IdleListener& operator=(const IdleListener&) = delete;
    int port() const { return port_; }
    // A zero timeout makes poll return at once. A listening socket is readable once a connection
    // waits in its backlog, and nothing here accepts it, so the answer stays true after the first
    // connection.
    bool was_connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    // -1 marks no socket, so the destructor closes only a descriptor it really owns.
    int fd_ = -1;
    int port_ = 0;
};

// SuiteServerTest provides server_ (null when the SMTP fixture could not start) and skip_reason_;
// TempBaseDir provides the per-test directory, config and database helpers.
class SmtpReplyTest : public testing::SuiteServerTest<SmtpServer, TempBaseDir> {
  protected:
    void SetUp() override {
        // The base directory must exist before the config and database are written into it.
        TempBaseDir::SetUp();
        write_config("{}");
        init_db_with([](Db&) {});
        if (server_) {
            // Makes certificate checks accept the fixture's self-made certificate; it is kept in
            // an optional so TearDown and individual tests can drop it early.
            cert_env_.emplace("SSL_CERT_FILE", server_->cert_path().string());
            // Discards mail left by earlier tests, so each delivery count below sees only its own
            // test's sends.
            server_->take_delivered(); // whatever an earlier test left
        }
    }
    void TearDown() override {
        // Restores the environment before the base directory is removed.
        cert_env_.reset();
        TempBaseDir::TearDown();
    }

    // The primary account desk@velmaro.com with the server's password, sending
    // through 127.0.0.1:port with the given security.
    void configure_primary(int port, const std::string& security, const std::string& password = SmtpServer::PASSWORD) {
        Json config = Json::object();
        config["email"] = SmtpServer::USER;
        // The password is stored base64-encoded under password_b64, the form the mail code reads
        // back.
        config["password_b64"] = mail_b64encode(password);
        config["imap_host"] = "imap.velmaro.com";
        // An explicit smtp_host makes the top-level account use these settings rather than a host
        // derived from imap_host.
        config["smtp_host"] = "127.0.0.1";
        config["smtp_port"] = port;
        config["smtp_security"] = security;
        write_config(config.dump());
    }

    // Stored from_addr may carry a display name; account_email ties the row to the account that
    // must send the reply.
    static void insert_mail(const std::string& message_id, const std::string& from_addr, const std::string& subject,
                            const std::string& account_email = SmtpServer::USER) {
        with_unit_of_work([&](Db& db) {
            // The query binds its nine values in the order of the column list.
            db.execute("INSERT INTO mail_message (message_id, account_email, uid, mailbox, email_date_utc, "
                       "from_addr, subject, body_text, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       message_id, account_email, "42", "INBOX", "2026-12-14T08:00:00+00:00", from_addr, subject,
                       "MV SEA STAR open Qingdao", "2026-12-14T08:01:00+00:00");
        });
    }

    // Rows in every table: a reply, sent or not, must leave all of them alone.
    static std::int64_t total_rows() {
        // Counts come from a fresh connection, so rows written through with_unit_of_work are
        // visible.
        Db db = connect_db();
        std::vector<std::string> tables;
        // Lists user tables only; names starting with sqlite_ are SQLite's own bookkeeping.
        Stmt list = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (list.step()) tables.push_back(list.text(0));
        std::int64_t total = 0;
        for (const std::string& table : tables) {
            // sql_ident quotes the table name, since a name cannot be bound as a parameter.
            Stmt count = db.query("SELECT COUNT(*) FROM " + sql_ident(table));
            count.step();
            // Comparing totals before and after a send shows the row count did not change, not
            // that each row is untouched.
            total += count.integer(0);
        }
        return total;
    }

    // Empty when the fixture server is absent, and for the one test that installs its own CA
    // bundle.
    std::optional<ScopedEnv> cert_env_;
};

// Tests that talk SMTP start with this.
#define REQUIRE_SMTP_SERVER()                                                                                          \
    if (!server_) GTEST_SKIP() << skip_reason_

TEST_F(SmtpReplyTest, MissingMessageId) {
    // Nothing is configured and no mail exists, so the id check must come before any config or
    // database read.
    auto error = thrown<ValueError>([] { smtp_reply_mail("", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "missing message_id");
}

TEST_F(SmtpReplyTest, WhitespaceBodyRejectedBeforeAnything) {
    IdleListener listener;
    configure_primary(listener.port(), "starttls");
    insert_mail("<m1@example.com>", "Broker <broker@example.com>", "cargo");
    // Checked before the mail is looked up: an unknown id gives the same answer.
    for (const char* id : {"<m1@example.com>", "<unknown@example.com>"}) {
        // Space, CR, LF, tab and U+00A0 together count as empty, so the check treats Unicode
        // whitespace as blank, not only ASCII whitespace.
        auto error = thrown<ValueError>([&] { smtp_reply_mail(id, " \r\n\t \u00a0 \n"); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "reply body is empty");
    }
    // Both ids were refused without a connection to the configured server.
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SmtpReplyTest, MailNotFound) {
    IdleListener listener;
    configure_primary(listener.port(), "starttls");
    // The lookup fails before any SMTP work, so the listener must see no connection.
    auto error = thrown<ValueError>([] { smtp_reply_mail("<absent@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "mail not found");
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SmtpReplyTest, LineBreakInGivenSubjectOrStoredIdentityRefusedBeforeConnecting) {
    IdleListener listener;
    configure_primary(listener.port(), "starttls");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    // A line break in an explicit subject is refused even though the stored mail is valid.
    EXPECT_THROW(smtp_reply_mail("<m1@example.com>", "hello", "Re: cargo\r\nBcc: evil@example.com"), ValueError);

    // A stored id containing a line break would be copied into In-Reply-To and References, so it
    // too must be refused.
    const std::string hostile = "<m2@example.com>\r\nBcc: evil@example.com";
    insert_mail(hostile, "broker@example.com", "cargo");
    EXPECT_THROW(smtp_reply_mail(hostile, "hello"), ValueError);
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SmtpReplyTest, MissingPasswordOrRecipient) {
    IdleListener listener;
    configure_primary(listener.port(), "starttls");
    // A stored mail with an empty sender leaves no recipient, so the reply fails although the
    // account is fully configured.
    insert_mail("<no-sender@example.com>", "", "cargo");
    auto error = thrown<std::runtime_error>([] { smtp_reply_mail("<no-sender@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), MISSING_ACCOUNT);

    // An account with an email and a host but no password gets the same message.
    write_config(R"({"email": "desk@velmaro.com", "smtp_host": "127.0.0.1"})");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    error = thrown<std::runtime_error>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), MISSING_ACCOUNT);

    // An empty config has no host either, yet the account message wins, so the account and
    // recipient check runs before host inference.
    write_config("{}");
    error = thrown<std::runtime_error>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), MISSING_ACCOUNT);
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SmtpReplyTest, NoSmtpHost) {
    // An email and a password are present but there is no host at all, so the host error appears
    // only once the account check has passed.
    write_config(R"({"email": "desk@velmaro.com", "password_b64": "c2VjcmV0"})");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    auto error = thrown<std::runtime_error>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), NO_SMTP_HOST);
}

TEST_F(SmtpReplyTest, DeliversOverStartTls) {
    REQUIRE_SMTP_SERVER();
    configure_primary(server_->starttls_port(), "starttls");
    insert_mail("<order-7@broker.example>", "\"Broker, Ltd\" <broker@example.com>", "cargo 青岛 12/20");
    const std::int64_t rows = total_rows();

    const Json result =
        smtp_reply_mail("<order-7@broker.example>", "  你好，\n船期确认：MV 海星   open 青岛\n\n\n\n  Thanks  ");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["message_id"], "<order-7@broker.example>");
    // The recipient is the bare address taken from the quoted display-name form stored in
    // from_addr.
    EXPECT_EQ(result["to"], "broker@example.com");
    EXPECT_EQ(result["smtp_host"], "127.0.0.1");
    EXPECT_EQ(result["smtp_port"], server_->starttls_port());
    std::vector<std::string> keys;
    for (const auto& item : result.items()) keys.push_back(item.key());
    // Pins the exact set of result keys and their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message_id", "to", "smtp_host", "smtp_port"}));

    const std::vector<DeliveredMail> delivered = server_->take_delivered();
    ASSERT_EQ(delivered.size(), 1u);
    // The envelope sender is the configured account address.
    EXPECT_EQ(delivered[0].mail_from, SmtpServer::USER);
    EXPECT_EQ(delivered[0].rcpt_tos, std::vector<std::string>{"broker@example.com"});
    const DecodedMail mail = decode_mail(delivered[0].content);
    EXPECT_EQ(mail.from_addr, SmtpServer::USER);
    EXPECT_EQ(raw_header(mail.raw_headers, "To"), "broker@example.com");
    // "Re: " is added to the stored subject, and its non-ASCII text survives encoding.
    EXPECT_EQ(mail.subject, "Re: cargo 青岛 12/20");
    EXPECT_EQ(raw_header(mail.raw_headers, "In-Reply-To"), "<order-7@broker.example>");
    EXPECT_EQ(raw_header(mail.raw_headers, "References"), "<order-7@broker.example>");
    EXPECT_EQ(ascii_lower(raw_header(mail.raw_headers, "Content-Type")), "text/plain; charset=utf-8");
    EXPECT_EQ(trim(mail.body), "你好，\n船期确认：MV 海星 open 青岛\n\nThanks");
    EXPECT_EQ(total_rows(), rows);
}

// The primary account's server and password would fail here, so delivery proves the account was
// chosen by the stored mail's account_email.
TEST_F(SmtpReplyTest, DeliversOverImplicitTlsFromReceivingAccount) {
    REQUIRE_SMTP_SERVER();
    // The primary account has a wrong password and no usable SMTP server; the
    // mail arrived at the further account, which must send it.
    Json config = Json::object();
    config["email"] = "boss@velmaro.com";
    config["password_b64"] = mail_b64encode("wrong");
    config["smtp_host"] = "127.0.0.1";
    config["smtp_port"] = server_->starttls_port();
    config["smtp_security"] = "starttls";
    Json further = Json::object();
    further["email"] = SmtpServer::USER;
    further["imap_host"] = "imap.example.com";
    further["password_b64"] = mail_b64encode(SmtpServer::PASSWORD);
    further["smtp_host"] = "127.0.0.1";
    further["smtp_port"] = server_->tls_port();
    further["smtp_security"] = "ssl";
    config["email_accounts"] = Json::array({further});
    write_config(config.dump());
    insert_mail("<p1@example.com>", "Ops <ops@example.org>", "RE: cargo", SmtpServer::USER);

    // An ASCII body goes out unencoded, so the lone dot must survive dot-stuffing.
    const Json result = smtp_reply_mail("<p1@example.com>", "Noted.\n.\n..two dots\nend");
    // The implicit-TLS port of the further account is reported, not the primary account's port.
    EXPECT_EQ(result["smtp_port"], server_->tls_port());
    const std::vector<DeliveredMail> delivered = server_->take_delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].rcpt_tos, std::vector<std::string>{"ops@example.org"});
    const DecodedMail mail = decode_mail(delivered[0].content);
    EXPECT_EQ(mail.subject, "RE: cargo");
    EXPECT_EQ(mail.from_addr, SmtpServer::USER);
    EXPECT_EQ(trim(mail.body), "Noted.\n.\n..two dots\nend");
}

TEST_F(SmtpReplyTest, MadeUpIdentityThreadsVerbatimAndExplicitSubjectWins) {
    REQUIRE_SMTP_SERVER();
    configure_primary(server_->starttls_port(), "starttls");
    // An id without angle brackets is still used unchanged as the threading value.
    const std::string identity = "imap:desk@velmaro.com:INBOX:42";
    insert_mail(identity, "broker@example.com", "cargo");
    // The explicit subject is trimmed and sent in place of "Re: cargo".
    smtp_reply_mail(identity, "ok", "  Freight idea 运费  ");
    const std::vector<DeliveredMail> delivered = server_->take_delivered();
    ASSERT_EQ(delivered.size(), 1u);
    const DecodedMail mail = decode_mail(delivered[0].content);
    EXPECT_EQ(raw_header(mail.raw_headers, "In-Reply-To"), identity);
    EXPECT_EQ(raw_header(mail.raw_headers, "References"), identity);
    EXPECT_EQ(mail.subject, "Freight idea 运费");
}

TEST_F(SmtpReplyTest, WrongPasswordIsRefused) {
    REQUIRE_SMTP_SERVER();
    configure_primary(server_->starttls_port(), "starttls", "not-the-password");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    const std::int64_t rows = total_rows();
    auto error = thrown<std::runtime_error>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(dynamic_cast<const NetworkError*>(&*error), nullptr);
    // 535 is the SMTP authentication-failure reply code, and the thrown text must carry it.
    EXPECT_NE(std::string(error->what()).find("535"), std::string::npos) << error->what();
    EXPECT_TRUE(server_->take_delivered().empty());
    // A failed send leaves the row count unchanged.
    EXPECT_EQ(total_rows(), rows);
}

TEST_F(SmtpReplyTest, RefusedRecipient) {
    REQUIRE_SMTP_SERVER();
    configure_primary(server_->tls_port(), "ssl");
    // The fixture server rejects this address at RCPT time over implicit TLS.
    insert_mail("<m1@example.com>", SmtpServer::REFUSED_RECIPIENT, "cargo");
    const std::int64_t rows = total_rows();
    auto error = thrown<std::runtime_error>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    // 550 is the SMTP mailbox-unavailable code, and the text must carry it.
    EXPECT_NE(std::string(error->what()).find("550"), std::string::npos) << error->what();
    EXPECT_TRUE(server_->take_delivered().empty());
    EXPECT_EQ(total_rows(), rows);
}

TEST_F(SmtpReplyTest, StartTlsRequiredButServerHasNone) {
    REQUIRE_SMTP_SERVER();
    // The plain port offers no STARTTLS, and requesting it must fail with reason tls instead of
    // sending in clear text.
    configure_primary(server_->plain_port(), "starttls");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    const std::int64_t rows = total_rows();
    auto error = thrown<NetworkError>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), NetworkError::Reason::tls) << error->what();
    // Nothing may reach the server after the TLS step fails.
    EXPECT_TRUE(server_->take_delivered().empty());
    EXPECT_EQ(total_rows(), rows);
}

TEST_F(SmtpReplyTest, UntrustedCertificateIsRefused) {
    REQUIRE_SMTP_SERVER();
    // Drops the fixture certificate so the server's certificate must be checked against another
    // store.
    cert_env_.reset();
    // Some CA store other than the test's certificate.
    ScopedEnv ca("SSL_CERT_FILE", std::string("/etc/ssl/certs/ca-certificates.crt"));
    configure_primary(server_->tls_port(), "ssl");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    auto error = thrown<NetworkError>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    // A certificate that does not verify is reported as a tls failure, not a connection failure.
    EXPECT_EQ(error->reason(), NetworkError::Reason::tls) << error->what();
    EXPECT_TRUE(server_->take_delivered().empty());
}

TEST_F(SmtpReplyTest, UnreachablePort) {
    // Runs without the SMTP fixture: nothing listens on the free port, so connect fails and the
    // reason must be connection.
    configure_primary(testing::free_loopback_port(), "ssl");
    insert_mail("<m1@example.com>", "broker@example.com", "cargo");
    const std::int64_t rows = total_rows();
    auto error = thrown<NetworkError>([] { smtp_reply_mail("<m1@example.com>", "hello"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), NetworkError::Reason::connection) << error->what();
    EXPECT_EQ(total_rows(), rows);
}

} // namespace
} // namespace velmaro
