/*
 * Tests the mail archive layer: deriving a preview token from a Message-ID, mapping tokens to
 * archive file paths, building the preview base URL from config and environment, writing raw mail
 * with its mail_index row, finding rows by token, and getting bytes back when the archive file is
 * gone. Most tests use the MailArchiveTest fixture, whose helpers (insert_mail, mail_row,
 * index_row, write_config, log_path) share one database, config and log; writes only persist when
 * wrapped in with_unit_of_work. Recovery is checked in order: IMAP re-download by UID in the
 * source mailbox, then Message-ID search in the other mailboxes, then a message rebuilt from the
 * stored row. The IMAP tests run against a local test server and skip when it reports a reason it
 * is unavailable.
 */
#include "core/db.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/schema.h"
#include "mail/archive.h"
#include "mail/mail_decode.h"
#include "mail/webmail.h"
#include "mail_archive_fixture.h"
#include "support/dovecot.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace velmaro {
namespace {

using testing::MailArchiveTest;
using testing::ScopedEnv;
using testing::read_file;
using testing::write_file;

// True only when every character is 0-9 or a-f, so any uppercase letter fails; an empty string
// passes because find_first_not_of then returns npos.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PreviewTokenTest, SameIdentitySameTokenTrimmed) {
    const std::string token = preview_token_for_message_id("<abc@example.com>");
    // 32 characters is half of a 64-character SHA-256 hex digest, as the fixed check on "abc"
    // below shows.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(is_lower_hex(token));
    // Surrounding spaces and the newline are trimmed before hashing, so the padded identity maps
    // to the same token.
    EXPECT_EQ(token, preview_token_for_message_id("  <abc@example.com>\n"));
    EXPECT_NE(token, preview_token_for_message_id("<abd@example.com>"));
    // SHA-256 of "abc" starts ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(preview_token_for_message_id("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

// Empty or blank identities still get a well-formed token, but "" and "   " give different tokens,
// so such a token is not derived from the text alone and cannot be recomputed later.
TEST(PreviewTokenTest, EmptyIdentityGivesThrowAwayToken) {
    const std::string a = preview_token_for_message_id("");
    const std::string b = preview_token_for_message_id("   ");
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(is_lower_hex(a));
    EXPECT_NE(a, b);
}

TEST_F(MailArchiveTest, PathUsesOnlyHexOfToken) {
    // Only hex characters of the token survive: "../../etc/passwd" keeps e, c, a, d, giving
    // "ecad.eml" directly inside the archive directory.
    const auto hostile = mail_archive_path_for_token("../../etc/passwd");
    EXPECT_EQ(hostile.parent_path(), mail_archive_dir().parent_path() / mail_archive_dir().filename());
    EXPECT_EQ(hostile.filename().string(), "ecad.eml");
    // 40 'a' characters plus "/x" filter to 40 hex characters, which are then cut to 32 for the
    // file name.
    const auto long_token = mail_archive_path_for_token(std::string(40, 'a') + "/x");
    EXPECT_EQ(long_token.filename().string(), std::string(32, 'a') + ".eml");
    const std::string token = preview_token_for_message_id("<m1@x>");
    EXPECT_EQ(mail_archive_path_for_token(token).filename().string(), token + ".eml");
}

// row_value turns members into strings: a null or missing member and a non-object Json give the
// default, and the number 7 becomes "7".
TEST_F(MailArchiveTest, RowValueReadsMembers) {
    const Json row = {{"a", "x"}, {"n", nullptr}, {"i", 7}};
    EXPECT_EQ(row_value(row, "a"), "x");
    EXPECT_EQ(row_value(row, "n", "d"), "d");
    EXPECT_EQ(row_value(row, "missing", "d"), "d");
    EXPECT_EQ(row_value(row, "i"), "7");
    EXPECT_EQ(row_value(Json(), "a", "d"), "d");
}

// Each member clears one variable that the base URL reads, so host and port settings from the
// surrounding environment cannot leak into the expected strings.
class PreviewBaseUrlTest : public MailArchiveTest {
  protected:
    ScopedEnv base_{"QUAYLON_MAIL_PREVIEW_BASE_URL", std::nullopt};
    ScopedEnv public_host_{"VELMARO_PUBLIC_HOST", std::nullopt};
    ScopedEnv host_{"VELMARO_HOST", std::nullopt};
    ScopedEnv public_port_{"VELMARO_PUBLIC_PORT", std::nullopt};
    ScopedEnv port_{"VELMARO_PORT", std::nullopt};
    ScopedEnv scheme_{"VELMARO_SCHEME", std::nullopt};
};

TEST_F(PreviewBaseUrlTest, Defaults) {
    EXPECT_EQ(request_base_url(Json::object()), "http://127.0.0.1:8765");
    EXPECT_EQ(request_base_url(), "http://127.0.0.1:8765");
}

TEST_F(PreviewBaseUrlTest, HttpsOn443HasNoPort) {
    ScopedEnv scheme("VELMARO_SCHEME", "https");
    ScopedEnv port("VELMARO_PUBLIC_PORT", "443");
    ScopedEnv host("VELMARO_PUBLIC_HOST", "desk.example.com");
    // The default port is dropped: https with public port 443 yields no ":443" suffix.
    EXPECT_EQ(request_base_url(Json::object()), "https://desk.example.com");
}

TEST_F(PreviewBaseUrlTest, HttpOn80AndBindValues) {
    ScopedEnv host("VELMARO_HOST", "0.0.0.0");
    ScopedEnv port("VELMARO_PORT", "80");
    // With no public host or port, the bind host and port are used, and port 80 under http is
    // dropped like 443 under https.
    EXPECT_EQ(request_base_url(Json::object()), "http://0.0.0.0");
    ScopedEnv public_port("VELMARO_PUBLIC_PORT", "9000");
    // A public port, once set, wins over the bind port of 80.
    EXPECT_EQ(request_base_url(Json::object()), "http://0.0.0.0:9000");
}

TEST_F(PreviewBaseUrlTest, ConfiguredBaseWinsWithoutTrailingSlash) {
    const Json config = {{"mail_preview_base_url", "https://mail.example.com/app//"}};
    // A configured base URL beats the host and port variables, and every trailing slash is
    // stripped, so "app//" ends as "app".
    EXPECT_EQ(request_base_url(config), "https://mail.example.com/app");
    ScopedEnv env("QUAYLON_MAIL_PREVIEW_BASE_URL", "https://env.example.com/");
    // The preview base variable in the environment beats the config value; the preview URL is that
    // base, "/mail/preview/" and the token.
    EXPECT_EQ(request_base_url(config), "https://env.example.com");
    EXPECT_EQ(mail_preview_url("<m@x>", config),
              "https://env.example.com/mail/preview/" + preview_token_for_message_id("<m@x>"));
}

TEST_F(MailArchiveTest, ArchiveWritesFileAndKeepsKnownValues) {
    const std::string id = "<keep@example.com>";
    ArchivedMail first = with_unit_of_work([&](Db& db) {
        return archive_mail_bytes(db, id, "raw one\r\n", std::string("7"), std::string("INBOX"),
                                  std::string("desk@velmaro.com"), std::string("https://web/1"));
    });
    EXPECT_EQ(first.preview_token, preview_token_for_message_id(id));
    EXPECT_EQ(first.archive_path, mail_archive_path_for_token(first.preview_token).string());
    // The file holds the given bytes verbatim, CRLF included, at the path derived from the token.
    EXPECT_EQ(read_file(first.archive_path), "raw one\r\n");
    Json row = index_row(id);
    EXPECT_EQ(row["account_email"], "desk@velmaro.com");
    EXPECT_EQ(row["imap_uid"], "7");
    EXPECT_EQ(row["imap_mailbox"], "INBOX");
    EXPECT_EQ(row["webmail_url"], "https://web/1");
    EXPECT_FALSE(row["search_json"].get<std::string>().empty());

    // Knowing less later keeps the account and uid; empty bytes keep the file.
    with_unit_of_work([&](Db& db) { archive_mail_bytes(db, id, ""); });
    row = index_row(id);
    EXPECT_EQ(row["account_email"], "desk@velmaro.com");
    EXPECT_EQ(row["imap_uid"], "7");
    // Mailbox and webmail URL are not kept: an archive call that omits them stores empty strings.
    EXPECT_EQ(row["imap_mailbox"], "");
    EXPECT_EQ(row["webmail_url"], "");
    EXPECT_EQ(read_file(first.archive_path), "raw one\r\n");

    with_unit_of_work([&](Db& db) {
        // Non-empty values replace the stored account and uid, and the new bytes overwrite the
        // same file because the path depends only on the identity.
        archive_mail_bytes(db, id, "raw two", std::string("9"), std::string("Junk"), std::string("other@x.com"));
    });
    row = index_row(id);
    EXPECT_EQ(row["account_email"], "other@x.com");
    EXPECT_EQ(row["imap_uid"], "9");
    EXPECT_EQ(row["imap_mailbox"], "Junk");
    EXPECT_EQ(read_file(first.archive_path), "raw two");
}

// The Db is opened without with_unit_of_work, so nothing commits it; once it goes out of scope the
// row is absent, showing archive_mail_bytes leaves committing to its caller.
TEST_F(MailArchiveTest, ArchiveDoesNotCommit) {
    {
        Db db = connect_db();
        archive_mail_bytes(db, "<uncommitted@x>", "bytes");
    }
    EXPECT_TRUE(index_row("<uncommitted@x>").is_null());
}

// update_mail_index_search reads a mail_message row: its uid and mailbox columns land in imap_uid
// and imap_mailbox, while a null or empty account or webmail URL leaves the stored values, and the
// archive path and time stay as the earlier archive call set them.
TEST_F(MailArchiveTest, UpdateIndexSearchKeepRules) {
    const std::string id = "<upd@example.com>";
    insert_mail(id);
    with_unit_of_work([&](Db& db) {
        archive_mail_bytes(db, id, "raw", std::string("1"), std::string("INBOX"), std::string("desk@velmaro.com"),
                           std::string("https://web/keep"));
    });
    const Json before = index_row(id);

    Json row = mail_row(id);
    row["account_email"] = nullptr;
    row["webmail_url"] = "";
    row["uid"] = "42";
    row["mailbox"] = "Junk";
    with_unit_of_work([&](Db& db) { update_mail_index_search(db, row); });
    Json after = index_row(id);
    EXPECT_EQ(after["account_email"], "desk@velmaro.com");
    EXPECT_EQ(after["webmail_url"], "https://web/keep");
    EXPECT_EQ(after["archive_path"], before["archive_path"]);
    EXPECT_EQ(after["archived_at"], before["archived_at"]);
    EXPECT_EQ(after["imap_uid"], "42");
    EXPECT_EQ(after["imap_mailbox"], "Junk");
    // search_json is rebuilt from the row, so it carries the subject the fixture stores.
    EXPECT_NE(after["search_json"].get<std::string>().find("Open tonnage"), std::string::npos);
}

TEST_F(MailArchiveTest, UpdateIndexSearchNewRow) {
    const std::string id = "<fresh@example.com>";
    // A NULL uid and a webmail_id exercise the branch where only a webmail reference exists.
    insert_mail(id, "UPDATE mail_message SET webmail_id = 'W1', uid = NULL");
    with_unit_of_work([&](Db& db) { update_mail_index_search(db, mail_row(id)); });
    Json row = index_row(id);
    EXPECT_EQ(row["preview_token"], preview_token_for_message_id(id));
    // Indexing without archiving creates the row with an empty archive_path.
    EXPECT_EQ(row["archive_path"], ""); // no file yet
    EXPECT_EQ(row["imap_uid"], "");
    // The webmail URL is derived from webmail_id when the row has none of its own.
    EXPECT_EQ(row["webmail_url"], alimail_entry_url("W1"));

    // An empty identity is ignored.
    with_unit_of_work([&](Db& db) { update_mail_index_search(db, Json{{"message_id", ""}}); });
    Db db = connect_db();
    Stmt count = db.query("SELECT COUNT(*) FROM mail_index");
    ASSERT_TRUE(count.step());
    // Exactly one index row exists, so the call with an empty identity inserted nothing.
    EXPECT_EQ(count.integer(0), 1);
}

TEST_F(MailArchiveTest, RowByPreviewTokenIndexAndScan) {
    insert_mail("<indexed@x>");
    insert_mail("<unindexed@x>");
    with_unit_of_work([&](Db& db) { archive_mail_bytes(db, "<indexed@x>", "raw"); });

    // The archived mail is found through its mail_index row and returns the full mail_message row,
    // subject included.
    const Json indexed = get_mail_row_by_preview_token(preview_token_for_message_id("<indexed@x>"));
    ASSERT_TRUE(indexed.is_object());
    EXPECT_EQ(indexed["message_id"], "<indexed@x>");
    EXPECT_EQ(indexed["subject"], "Open tonnage");

    // The unarchived mail has no index row, yet is still found, by scanning mail_message.
    const Json scanned = get_mail_row_by_preview_token(preview_token_for_message_id("<unindexed@x>"));
    ASSERT_TRUE(scanned.is_object());
    EXPECT_EQ(scanned["message_id"], "<unindexed@x>");

    // Extra non-hex text around the token is dropped before the lookup.
    EXPECT_TRUE(get_mail_row_by_preview_token("/" + preview_token_for_message_id("<indexed@x>") + "/").is_object());
}

TEST_F(MailArchiveTest, RowByPreviewTokenNotFound) {
    insert_mail("<upper@x>");
    // Lookup is case sensitive: an uppercased token finds nothing.
    std::string upper = preview_token_for_message_id("<upper@x>");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards that the token has at least one letter, so uppercasing actually changed it.
    ASSERT_NE(upper, preview_token_for_message_id("<upper@x>"));
    EXPECT_TRUE(get_mail_row_by_preview_token(upper).is_null());
    EXPECT_TRUE(get_mail_row_by_preview_token("").is_null());
    // A path-like input filters down to "ecad" and "zzzz" to nothing; neither matches a row.
    EXPECT_TRUE(get_mail_row_by_preview_token("../../etc/passwd").is_null());
    EXPECT_TRUE(get_mail_row_by_preview_token("zzzz").is_null());
}

// No accounts are configured, so no server copy can be fetched and the archive is rebuilt from the
// stored row.
TEST_F(MailArchiveTest, EnsureArchiveRebuildsWhenNoServerCopy) {
    const std::string id = "<rebuild@example.com>";
    insert_mail(id, "UPDATE mail_message SET subject = '开放船舶 MV SEA STAR', "
                    "body_text = 'Line one' || char(10) || '第二行'");
    const Json row = mail_row(id);
    const auto path = ensure_mail_archive_for_row(row);
    EXPECT_EQ(path, mail_archive_path_for_token(preview_token_for_message_id(id)));
    ASSERT_TRUE(std::filesystem::exists(path));

    const std::string raw = read_file(path);
    EXPECT_NE(raw.find("\r\n\r\n"), std::string::npos);
    // Every LF in the rebuilt file must be preceded by CR, so line ends follow mail format
    // throughout.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    // The rebuild is a single text/plain UTF-8 part with an empty To header, and decode_mail
    // recovers the non-ASCII subject and body.
    EXPECT_EQ(raw.find("multipart"), std::string::npos);
    EXPECT_NE(raw.find("To: \r\n"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

    const DecodedMail decoded = decode_mail(raw);
    EXPECT_EQ(decoded.message_id, id);
    EXPECT_EQ(decoded.subject, "开放船舶 MV SEA STAR");
    EXPECT_NE(decoded.from_addr.find("broker@example.com"), std::string::npos);
    EXPECT_EQ(decoded.email_date_utc, "2026-12-14T08:00:00+00:00");
    EXPECT_EQ(decoded.body, "Line one\n第二行");

    const Json index = index_row(id);
    EXPECT_EQ(index["archive_path"], path.string());
    // Rebuilding also indexes the row, recording the path plus the uid and account the fixture
    // stores for the mail.
    EXPECT_EQ(index["imap_uid"], "42");
    EXPECT_EQ(index["account_email"], "desk@velmaro.com");

    // A rebuilt file stays: a second call returns it unchanged.
    write_file(path, "kept");
    EXPECT_EQ(ensure_mail_archive_for_row(row), path);
    EXPECT_EQ(read_file(path), "kept");
}

TEST_F(MailArchiveTest, RebuildDateWithoutZoneIsUtc) {
    // A date without a zone is read as UTC, and "Z" comes out the same as "+00:00".
    Json row = {{"message_id", "<z@x>"}, {"email_date_utc", "2026-12-14T08:00:00"}, {"body_text", "b"}};
    EXPECT_EQ(decode_mail(rebuild_message_from_row(row)).email_date_utc, "2026-12-14T08:00:00+00:00");
    row["email_date_utc"] = "2026-12-14T08:00:00Z";
    EXPECT_EQ(decode_mail(rebuild_message_from_row(row)).email_date_utc, "2026-12-14T08:00:00+00:00");
    EXPECT_EQ(parse_email_date("Mon, 14 Dec 2026 08:00:00"), "2026-12-14T08:00:00+00:00");
    row["email_date_utc"] = "";
    // An empty date still yields some date in the rebuilt message.
    EXPECT_FALSE(decode_mail(rebuild_message_from_row(row)).email_date_utc.empty());
    row["email_date_utc"] = "not a date";
    // A date that cannot be parsed makes the rebuild throw instead of writing a message.
    EXPECT_THROW(rebuild_message_from_row(row), std::exception);
}

TEST_F(MailArchiveTest, FetchWithoutAccountsFindsNothing) {
    // With no config written there are no accounts, so both optionals stay empty without any
    // network call.
    const RefetchedMail fetched = fetch_mail_bytes_for_row(Json{{"message_id", "<a@x>"}, {"uid", "1"}});
    EXPECT_FALSE(fetched.bytes.has_value());
    EXPECT_FALSE(fetched.uid.has_value());
}

TEST_F(MailArchiveTest, FetchLogsEachFailedMailboxAndGoesOn) {
    // Port 1 on the loopback refuses at once: every candidate fails fast.
    write_config(R"({"email": "desk@velmaro.com", "imap_host": "127.0.0.1", "imap_port": 1,
                     "imap_ssl": false, "password_b64": "c2VjcmV0", "mailboxes": ["INBOX", "Junk"]})");
    const RefetchedMail fetched =
        fetch_mail_bytes_for_row(Json{{"message_id", "<a@x>"}, {"uid", "1"}, {"mailbox", "Archive"}});
    EXPECT_FALSE(fetched.bytes.has_value());
    const std::string log = read_file(log_path());
    // The row's own mailbox, Archive, is tried before the configured INBOX and Junk, and each
    // failure is logged with account and mailbox before moving on.
    for (const char* mailbox : {"Archive", "INBOX", "Junk"})
        EXPECT_NE(log.find(std::string("Mail preview IMAP fallback failed in desk@velmaro.com/") + mailbox + ": "),
                  std::string::npos)
            << log;
}

TEST(MailArchiveImapTest, SearchQuoteEscapes) {
    // Values are wrapped in double quotes, with each quote and backslash escaped by a backslash;
    // an empty value becomes "".
    EXPECT_EQ(imap_search_quote("<a@b>"), "\"<a@b>\"");
    EXPECT_EQ(imap_search_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(imap_search_quote(""), "\"\"");
}

TEST(MailArchiveImapTest, Rfc822FromFetchResponse) {
    ImapResponse response;
    response.status = "OK";
    // A response with no untagged lines gives no bytes.
    EXPECT_FALSE(rfc822_from_fetch_response(response).has_value());
    response.untagged.push_back({"* 1 FETCH (UID 5 RFC822 {0}", {""}});
    response.untagged.push_back({"* 2 FETCH (UID 6 RFC822 {3}", {"abc"}});
    // The zero-length literal yields nothing, and the 3-byte literal of the later FETCH line is
    // returned.
    EXPECT_EQ(rfc822_from_fetch_response(response), std::optional<std::string>("abc"));
}

// Re-download against a real IMAP server: by UID in the source mailbox, by
// Message-ID search anywhere else, and the rebuilt message only as a last
// resort.
class MailArchiveDovecot : public MailArchiveTest {
  protected:
    // The skip happens before the server is built; the config then points the single account at
    // the plain port with SSL off and two mailboxes, one with a non-ASCII name.
    void SetUp() override {
        MailArchiveTest::SetUp();
        const std::string reason = testing::DovecotServer::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        server_ = std::make_unique<testing::DovecotServer>();
        write_config(Json{{"email", "desk"},
                          {"imap_host", "127.0.0.1"},
                          {"imap_port", server_->plain_port()},
                          {"imap_ssl", false},
                          {"password_b64", "czNjcmV0"}, // s3cret
                          {"mailboxes", Json::array({"INBOX", "垃圾邮件"})}}
                         .dump());
    }
    void TearDown() override {
        // The server is dropped first, the reverse of the order SetUp built things in.
        server_.reset();
        MailArchiveTest::TearDown();
    }
    // Builds a minimal CRLF message; an empty message_id leaves out the header, so that mail can
    // only be found by UID.
    static std::string mail_bytes(const std::string& subject, const std::string& message_id) {
        std::string text = "From: broker@example.com\r\nSubject: " + subject + "\r\n";
        if (!message_id.empty()) text += "Message-ID: " + message_id + "\r\n";
        return text + "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\n\r\nbody of " + subject + "\r\n";
    }

    std::unique_ptr<testing::DovecotServer> server_;
};

TEST_F(MailArchiveDovecot, RedownloadByUidThenByMessageIdSearch) {
    // One hour in the past, used as the stored date of each added mail.
    const std::time_t when = std::time(nullptr) - 3600;
    const std::string first = mail_bytes("first", "<first@example.com>");
    const std::string second = mail_bytes("second", "<second@example.com>");
    const std::string anonymous = mail_bytes("anonymous", "");
    server_->add_mail("", first, when);                // INBOX UID 1
    server_->add_mail("", anonymous, when);            // INBOX UID 2
    // The mailbox is named in IMAP modified UTF-7, the form the server expects on the wire.
    server_->add_mail("&V4NXPpCuTvY-", second, when); // 垃圾邮件 UID 1

    // Each case lists the expected bytes and UID; nullopt means the mail must not be found.
    struct Case {
        const char* name;
        Json row;
        std::optional<std::string> bytes;
        std::optional<std::string> uid;
    } cases[] = {
        {"uid in its source mailbox",
         {{"message_id", "<first@example.com>"}, {"account_email", "desk"}, {"uid", "1"}, {"mailbox", "INBOX"}},
         first, "1"},
        {"stale uid, found by Message-ID in another folder",
         {{"message_id", "<second@example.com>"}, {"account_email", "desk"}, {"uid", "7"}, {"mailbox", "INBOX"}},
         second, "1"},
        {"no uid, Message-ID search",
         {{"message_id", "<first@example.com>"}, {"account_email", "desk"}},
         first, "1"},
        {"made-up identity by uid",
         {{"message_id", "imap:desk:INBOX:2"}, {"account_email", "desk"}, {"uid", "2"}, {"mailbox", "INBOX"}},
         anonymous, "2"},
        // The same UID in another mailbox is another mail, and a made-up
        // identity cannot be searched for.
        {"made-up identity in the wrong mailbox",
         {{"message_id", "imap:desk:Archive:2"}, {"account_email", "desk"}, {"uid", "2"}, {"mailbox", "Archive"}},
         std::nullopt, std::nullopt},
        {"gone from the server",
         {{"message_id", "<gone@example.com>"}, {"account_email", "desk"}, {"uid", "9"}, {"mailbox", "INBOX"}},
         std::nullopt, std::nullopt},
    };
    // The case name is printed with any failing check so the failing scenario is visible.
    for (const Case& c : cases) {
        const RefetchedMail fetched = fetch_mail_bytes_for_row(c.row);
        EXPECT_EQ(fetched.bytes, c.bytes) << c.name;
        EXPECT_EQ(fetched.uid, c.uid) << c.name;
    }
}

TEST_F(MailArchiveDovecot, DeletedArchiveIsRedownloadedByteExactOrRebuilt) {
    const std::string bytes = mail_bytes("kept on server", "<kept@example.com>");
    server_->add_mail("", bytes, std::time(nullptr) - 3600);
    // The fixture row gets UID 1 and the account, matching the mail just put on the server.
    insert_mail("<kept@example.com>", "UPDATE mail_message SET uid = '1', account_email = 'desk'");
    insert_mail("<gone@example.com>", "UPDATE mail_message SET uid = '5', account_email = 'desk' "
                                      "WHERE message_id = '<gone@example.com>'");

    Json row;
    // load_archived_message resolves the token, fills row with the mail_message row, and writes
    // the archive from the server copy byte for byte.
    LoadedMail kept = load_archived_message(preview_token_for_message_id("<kept@example.com>"), row);
    EXPECT_EQ(row["message_id"], "<kept@example.com>");
    EXPECT_EQ(read_file(kept.archive_path), bytes);
    ASSERT_TRUE(kept.message);

    // After the file is deleted, ensure_mail_archive_for_row downloads it again with identical
    // bytes.
    std::filesystem::remove(kept.archive_path);
    EXPECT_EQ(read_file(ensure_mail_archive_for_row(mail_row("<kept@example.com>"))), bytes);

    // UID 5 is not on the server and the Message-ID cannot be found either, so the file is rebuilt
    // from the stored body while the index keeps UID 5.
    LoadedMail gone = load_archived_message(preview_token_for_message_id("<gone@example.com>"), row);
    EXPECT_EQ(decode_mail(read_file(gone.archive_path)).body, "MV SEA STAR open Qingdao");
    EXPECT_EQ(index_row("<gone@example.com>")["imap_uid"], "5");
}

TEST_F(MailArchiveTest, LoadingAnUnknownTokenIsNotFound) {
    Json row;
    try {
        // A well-formed token that matches no row must raise NotFoundError with the fixed message;
        // FAIL fails the test if nothing throws.
        load_archived_message("0123456789abcdef0123456789abcdef", row);
        FAIL() << "no error";
    } catch (const NotFoundError& e) {
        EXPECT_STREQ(e.what(), "mail preview not found");
    }
}

} // namespace
} // namespace velmaro
