#include "core/db.h"
#include "core/paths.h"
#include "core/record_fields.h"
#include "core/schema.h"
#include "test_support.h"

#include <map>
#include <nlohmann/json.hpp>

namespace velmaro {
namespace {

struct Column {
    std::string name;
    std::string type;
    bool not_null;
    bool pk;
    bool operator==(const Column&) const = default;
};

// Gives gtest a readable form for Column when a comparison fails, for example "uid TEXT" or "id
// INTEGER PK".
std::ostream& operator<<(std::ostream& out, const Column& c) {
    return out << c.name << ' ' << c.type << (c.not_null ? " NOT NULL" : "") << (c.pk ? " PK" : "");
}

std::vector<Column> columns_of(Db& db, const std::string& table) {
    std::vector<Column> out;
    Stmt s = db.prepare("PRAGMA table_info(" + sql_ident(table) + ")");
    while (s.step()) out.push_back({s.text("name"), s.text("type"), s.integer("notnull") != 0, s.integer("pk") != 0});
    return out;
}

// Compact column specs: "name" is TEXT, "name:TYPE", a trailing "!" for NOT NULL, "*" for the key.
std::vector<Column> spec(std::initializer_list<std::string> items) {
    std::vector<Column> out;
    for (std::string item : items) {
        Column c{"", "TEXT", false, false};
        if (item.ends_with('*')) c.pk = true, item.pop_back();
        if (item.ends_with('!')) c.not_null = true, item.pop_back();
        if (auto colon = item.find(':'); colon != std::string::npos) {
            c.type = item.substr(colon + 1);
            item.resize(colon);
        }
        c.name = item;
        out.push_back(c);
    }
    return out;
}

// Each entry in a field-name list becomes a nullable TEXT column appended after the explicit ones,
// matching how the schema adds those fields.
template <std::size_t N> void append_fields(std::vector<Column>& cols, const std::array<std::string_view, N>& fields) {
    for (std::string_view f : fields) cols.push_back({std::string(f), "TEXT", false, false});
}

// Ordering by type and name makes two dumps comparable regardless of creation order; the sql
// column exposes any altered definition.
std::string schema_dump(Db& db) {
    std::string out;
    Stmt s = db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (s.step()) out += s.text(0) + " " + s.text(1) + " " + s.text(2) + "\n";
    return out;
}

// An admin callback that does nothing, so a test can run the schema step alone.
void no_admin(Db&) {}

class SchemaTest : public testing::TempBaseDir {};

TEST_F(SchemaTest, FreshDatabaseHasEveryTableInColumnOrder) {
    init_db_with(no_admin);
    ASSERT_TRUE(std::filesystem::exists(dir() / "data" / "rivaraz_facts.sqlite3"));
    Db db = connect_db();

    // Column order matters: each vector is compared as a whole against table_info, which returns
    // columns in table order.
    std::map<std::string, std::vector<Column>> expected = {
        {"mail_message", spec({"message_id*", "account_email", "uid", "mailbox", "email_date_utc", "from_addr",
                               "subject", "body_text", "raw_headers", "webmail_url", "webmail_id", "synced_at!",
                               "parsed_at", "intent_json", "search_text"})},
        {"sync_state", spec({"key*", "value"})},
        {"sync_log", spec({"id:INTEGER*", "started_at!", "finished_at", "status!", "new_messages:INTEGER",
                           "parsed_cargo:INTEGER", "parsed_openvessels:INTEGER", "error"})},
        {"mail_unknown", spec({"id:INTEGER*", "message_id!", "email_date_utc", "from_addr", "subject",
                               "intent_json", "search_text", "parsed_at"})},
        {"followup_status", spec({"message_id*", "item_key", "item_title", "status!", "created_at!",
                                  "updated_at!", "opened_at", "mail_subject", "mail_from", "mail_date_utc"})},
        {"mail_index", spec({"message_id*", "preview_token!", "account_email", "imap_uid", "imap_mailbox",
                             "archive_path", "archived_at", "webmail_url", "search_json"})},
        {"quaylon_usage_log", spec({"id:INTEGER*", "created_at!", "service!", "endpoint!", "operation!", "method!",
                                    "units:INTEGER!", "records:INTEGER!", "status!", "error",
                                    "latency_ms:INTEGER", "request_meta_json"})},
        {"quaylon_portid_cache", spec({"portname*", "display_name", "portid", "status!", "error", "updated_at!"})},
        {"app_user", spec({"id:INTEGER*", "username!", "password_hash!", "role!", "display_name", "email",
                           "active:INTEGER!", "created_at!", "updated_at!", "last_login_at"})},
        {"app_session", spec({"token_hash*", "user_id:INTEGER!", "created_at!", "last_seen_at!", "expires_at!",
                              "ip", "user_agent"})},
        {"app_login_log", spec({"id:INTEGER*", "created_at!", "username", "user_id:INTEGER", "success:INTEGER!",
                                "failure_reason", "ip", "country", "city", "ip_source", "ip_geo_error",
                                "user_agent"})},
        {"app_ip_geo_cache", spec({"ip*", "country", "city", "ip_source", "error", "raw_json", "updated_at!"})},
    };
    auto cargo = spec({"id:INTEGER*", "message_id!", "email_date_utc", "from_addr", "subject", "row_index:INTEGER!",
                       "payload_json!", "search_text", "parsed_at", "portid", "discharging_portid", "quaylon_tags",
                       "quaylon_enriched_at", "quaylon_enrich_error"});
    append_fields(cargo, CARGO_FIELDS);
    expected["cargo_plate"] = cargo;
    auto open = spec({"id:INTEGER*", "message_id!", "email_date_utc", "from_addr", "subject", "row_index:INTEGER!",
                      "payload_json!", "search_text", "parsed_at", "portid", "discharging_portid",
                      "ship_archive_json", "quaylon_tags", "quaylon_enriched_at", "quaylon_enrich_error"});
    append_fields(open, OPEN_FIELDS);
    append_fields(open, ARCHIVE_FIELDS);
    open.push_back({"mmsi", "TEXT", false, false});
    expected["openvessel_plate"] = open;

    std::vector<std::string> tables;
    Stmt s = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (s.step()) tables.push_back(s.text(0));
    // sqlite_ internal tables are excluded, so the 14 counted are the 12 listed in the map plus
    // cargo_plate and openvessel_plate.
    EXPECT_EQ(tables.size(), 14u);
    for (const auto& [table, cols] : expected) EXPECT_EQ(columns_of(db, table), cols) << table;
    // 14 explicit cargo columns plus the 24 names that CARGO_FIELDS must then hold.
    EXPECT_EQ(columns_of(db, "cargo_plate").size(), 14u + 24u);
    // 15 explicit columns, 37 open-vessel fields, 15 archive fields and mmsi, making 68 in all.
    EXPECT_EQ(columns_of(db, "openvessel_plate").size(), 15u + 37u + 15u + 1u);

    std::vector<std::string> indexes;
    // The idx_ prefix keeps out the automatic indexes SQLite creates for primary keys and UNIQUE
    // columns.
    Stmt i = db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
    while (i.step()) indexes.push_back(i.text(0));
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           "idx_app_login_log_created", "idx_app_login_log_ip", "idx_app_login_log_user",
                           "idx_app_session_expires", "idx_app_session_user", "idx_cargo_message",
                           "idx_mail_date", "idx_mail_message_account_mailbox_uid", "idx_mail_uid_mailbox",
                           "idx_open_message", "idx_quaylon_portid_cache_status", "idx_quaylon_usage_date",
                           "idx_quaylon_usage_operation"}));
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
    init_db_with(no_admin);
    std::string first;
    {
        Db db = connect_db();
        first = schema_dump(db);
    }
    // Running a second time must leave every CREATE statement as it was, so repeated runs make no
    // change.
    init_db_with(no_admin);
    Db db = connect_db();
    EXPECT_EQ(schema_dump(db), first);
}

TEST_F(SchemaTest, UsernamesAreUniqueWithoutRegardToAsciiCase) {
    init_db_with(no_admin);
    Db db = connect_db();
    const char* insert = "INSERT INTO app_user (username, password_hash, created_at, updated_at) VALUES (?, 'h', 'n', 'n')";
    db.execute(insert, "Admin");
    // A second insert differing only in case fails because the username is unique without regard
    // to case.
    EXPECT_ANY_THROW(db.execute(insert, "admin"));
    Stmt s = db.query("SELECT role, active FROM app_user");
    ASSERT_TRUE(s.step());
    // role and active were not given in the insert, so these are their column defaults.
    EXPECT_EQ(s.text("role"), "user");
    EXPECT_EQ(s.integer("active"), 1);
}

TEST_F(SchemaTest, DeletingAUserCascadesToSessionsAndKeepsLoginLog) {
    init_db_with(no_admin);
    Db db = connect_db();
    db.execute("INSERT INTO app_user (id, username, password_hash, created_at, updated_at) VALUES (7, 'u1', 'h', 'n', 'n')");
    db.execute("INSERT INTO app_session (token_hash, user_id, created_at, last_seen_at, expires_at) "
               "VALUES ('t', 7, 'n', 'n', 'n')");
    db.execute("INSERT INTO app_login_log (created_at, username, user_id, success) VALUES ('n', 'u1', 7, 1)");
    // The cascade to app_session depends on foreign key enforcement, which connect_db turns on.
    db.execute("DELETE FROM app_user WHERE id = 7");
    db.commit();
    Stmt sessions = db.query("SELECT COUNT(*) FROM app_session");
    sessions.step();
    EXPECT_EQ(sessions.integer(0), 0);
    Stmt log = db.query("SELECT username, user_id FROM app_login_log");
    ASSERT_TRUE(log.step());
    EXPECT_EQ(log.text("username"), "u1");
    // The login row survives the delete with its username, while user_id is cleared to NULL.
    EXPECT_TRUE(log.is_null("user_id"));
}

TEST_F(SchemaTest, RunningSyncIsMarkedInterrupted) {
    init_db_with(no_admin);
    {
        Db db = connect_db();
        db.execute("INSERT INTO sync_log (started_at, status) VALUES ('2026-12-01T00:00:00+00:00', 'running')");
        db.execute("INSERT INTO sync_log (started_at, finished_at, status) "
                   "VALUES ('2026-12-01T00:00:00+00:00', '2026-12-01T00:01:00+00:00', 'ok')");
        db.commit();
    }
    // The second run acts as a restart: rows still marked running become interrupted with an error
    // text and a finish time.
    init_db_with(no_admin);
    Db db = connect_db();
    Stmt s = db.query("SELECT status, finished_at, error FROM sync_log ORDER BY id");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text("status"), "interrupted");
    EXPECT_EQ(s.text("error"), "服务重启前的同步未正常结束");
    // finished_at holds a 25-character timestamp in the same form as the log lines.
    EXPECT_EQ(s.text("finished_at").size(), 25u);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text("status"), "ok");
    // Finished rows are left alone, so their error stays NULL.
    EXPECT_TRUE(s.is_null("error"));
}

TEST_F(SchemaTest, OlderDatabaseIsMigratedWithDataIntact) {
    {
        // An installation from before mailboxes, accounts, enrichment and most vessel fields.
        Db db = connect_db();
        // These tables use an older column set: mail_message lacks mailbox and the account
        // columns, app_user lacks last_login_at, and openvessel_plate has only three field
        // columns.
        db.exec(R"(
            CREATE TABLE mail_message (message_id TEXT PRIMARY KEY, uid TEXT, email_date_utc TEXT,
                from_addr TEXT, subject TEXT, body_text TEXT, raw_headers TEXT, synced_at TEXT NOT NULL,
                parsed_at TEXT, intent_json TEXT, search_text TEXT);
            CREATE TABLE mail_index (message_id TEXT PRIMARY KEY, preview_token TEXT NOT NULL UNIQUE,
                imap_uid TEXT, archive_path TEXT, archived_at TEXT, webmail_url TEXT, search_json TEXT);
            CREATE TABLE app_user (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL COLLATE NOCASE UNIQUE,
                password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user', display_name TEXT, email TEXT,
                active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE openvessel_plate (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT NOT NULL,
                email_date_utc TEXT, from_addr TEXT, subject TEXT, row_index INTEGER NOT NULL,
                payload_json TEXT NOT NULL, search_text TEXT, parsed_at TEXT, portid TEXT,
                discharging_portid TEXT, ship_archive_json TEXT, "船名" TEXT, "IMO" TEXT, "船型" TEXT);
            INSERT INTO mail_message (message_id, uid, synced_at, subject) VALUES ('<m1@x>', '17', 's', '开船');
            INSERT INTO mail_index (message_id, preview_token, imap_uid) VALUES ('<m1@x>', 'abc', '17');
            INSERT INTO app_user (username, password_hash, created_at, updated_at) VALUES ('ops', 'h', 'c', 'u');
            INSERT INTO openvessel_plate (message_id, row_index, payload_json, "船名", "IMO", "船型")
                VALUES ('<m1@x>', 0, '{}', 'OCEAN STAR', '9123456', '散货船');
        )");
        db.commit();
    }
    bool bootstrap_called = false;
    init_db_with([&](Db&) { bootstrap_called = true; });
    // The admin callback runs on an existing database too, not only on a fresh one.
    EXPECT_TRUE(bootstrap_called);

    Db db = connect_db();
    auto names = [&](const std::string& table) { return table_columns(db, table); };
    // The new columns follow the old ones, because columns added to an existing table go at the
    // end; their order here differs from the fresh schema's.
    EXPECT_EQ(names("mail_message"),
              (std::vector<std::string>{"message_id", "uid", "email_date_utc", "from_addr", "subject", "body_text",
                                        "raw_headers", "synced_at", "parsed_at", "intent_json", "search_text",
                                        "account_email", "webmail_url", "webmail_id", "mailbox"}));
    EXPECT_EQ(names("mail_index"),
              (std::vector<std::string>{"message_id", "preview_token", "imap_uid", "archive_path", "archived_at",
                                        "webmail_url", "search_json", "imap_mailbox", "account_email"}));
    EXPECT_EQ(names("app_user").back(), "last_login_at");

    // Old columns first, then the enrichment columns, the missing fields in list order, the archive fields, mmsi.
    std::vector<std::string> expected_open = {"id", "message_id", "email_date_utc", "from_addr", "subject",
                                              "row_index", "payload_json", "search_text", "parsed_at", "portid",
                                              "discharging_portid", "ship_archive_json", "船名", "IMO", "船型",
                                              "quaylon_tags", "quaylon_enriched_at", "quaylon_enrich_error"};
    // Starting at index 3 keeps the three field columns that the old table already had from being
    // listed twice.
    for (std::size_t i = 3; i < OPEN_FIELDS.size(); ++i) expected_open.emplace_back(OPEN_FIELDS[i]);
    for (std::string_view f : ARCHIVE_FIELDS) expected_open.emplace_back(f);
    expected_open.emplace_back("mmsi");
    EXPECT_EQ(names("openvessel_plate"), expected_open);

    Stmt mail = db.query("SELECT uid, subject, mailbox, account_email FROM mail_message");
    ASSERT_TRUE(mail.step());
    EXPECT_EQ(mail.text("uid"), "17");
    EXPECT_EQ(mail.text("subject"), "开船");
    EXPECT_TRUE(mail.is_null("mailbox"));
    EXPECT_TRUE(mail.is_null("account_email"));

    Stmt vessel = db.query(R"(SELECT "船名", "IMO", "船型", "载重吨", mmsi FROM openvessel_plate)");
    ASSERT_TRUE(vessel.step());
    // The old values are intact, and every added column reads as NULL.
    EXPECT_EQ(vessel.row(), (Json{{"船名", "OCEAN STAR"}, {"IMO", "9123456"}, {"船型", "散货船"}, {"载重吨", nullptr},
                                  {"mmsi", nullptr}}));

    Stmt user = db.query("SELECT username, last_login_at FROM app_user");
    ASSERT_TRUE(user.step());
    EXPECT_EQ(user.text("username"), "ops");
    EXPECT_TRUE(user.is_null("last_login_at"));

    // Tables that were missing entirely now exist.
    EXPECT_EQ(columns_of(db, "app_ip_geo_cache").size(), 7u);
    // Tables absent from the old database are created with their full column sets.
    EXPECT_EQ(columns_of(db, "cargo_plate").size(), 38u);
}

TEST_F(SchemaTest, FailingAdminStepLeavesNothingBehind) {
    // The callback's exception reaches the caller unchanged.
    EXPECT_THROW(init_db_with([](Db&) { throw std::runtime_error("Missing config file: x"); }),
                 std::runtime_error);
    Db db = connect_db();
    Stmt s = db.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    s.step();
    // No tables remain, so the schema creation was undone together with the failed callback.
    EXPECT_EQ(s.integer(0), 0);
}

} // namespace
} // namespace velmaro
