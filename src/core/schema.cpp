/*
 * Builds the whole database schema on one connection and brings older databases up to it by adding
 * whatever tables, columns and indexes they lack. Table and index statements live in constant
 * arrays, and the two record tables are assembled from the shared head plus the field lists of
 * record_fields.h. init_db_with runs everything in a fixed order, because later steps index or
 * write columns that earlier steps create. It finishes by closing sync runs left marked as
 * running.
 */
#include "core/schema.h"

#include "core/db.h"
#include "core/record_fields.h"
#include "core/time.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velmaro {

namespace {

// Each statement uses IF NOT EXISTS, so on an existing database it changes nothing; columns added
// to these tables later reach old databases only through add_missing_columns in init_db_with.
constexpr std::string_view BASE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS mail_message (
        message_id TEXT PRIMARY KEY,
        account_email TEXT,
        uid TEXT,
        mailbox TEXT,
        email_date_utc TEXT,
        from_addr TEXT,
        subject TEXT,
        body_text TEXT,
        raw_headers TEXT,
        webmail_url TEXT,
        webmail_id TEXT,
        synced_at TEXT NOT NULL,
        parsed_at TEXT,
        intent_json TEXT,
        search_text TEXT))",
    R"(CREATE TABLE IF NOT EXISTS sync_state (
        key TEXT PRIMARY KEY,
        value TEXT))",
    R"(CREATE TABLE IF NOT EXISTS sync_log (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        started_at TEXT NOT NULL,
        finished_at TEXT,
        status TEXT NOT NULL,
        new_messages INTEGER DEFAULT 0,
        parsed_cargo INTEGER DEFAULT 0,
        parsed_openvessels INTEGER DEFAULT 0,
        error TEXT))",
    R"(CREATE TABLE IF NOT EXISTS mail_unknown (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        message_id TEXT NOT NULL,
        email_date_utc TEXT,
        from_addr TEXT,
        subject TEXT,
        intent_json TEXT,
        search_text TEXT,
        parsed_at TEXT))",
    R"(CREATE TABLE IF NOT EXISTS followup_status (
        message_id TEXT PRIMARY KEY,
        item_key TEXT,
        item_title TEXT,
        status TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        opened_at TEXT,
        mail_subject TEXT,
        mail_from TEXT,
        mail_date_utc TEXT))",
    R"(CREATE TABLE IF NOT EXISTS mail_index (
        message_id TEXT PRIMARY KEY,
        preview_token TEXT NOT NULL UNIQUE,
        account_email TEXT,
        imap_uid TEXT,
        imap_mailbox TEXT,
        archive_path TEXT,
        archived_at TEXT,
        webmail_url TEXT,
        search_json TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quaylon_usage_log (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        created_at TEXT NOT NULL,
        service TEXT NOT NULL,
        endpoint TEXT NOT NULL,
        operation TEXT NOT NULL,
        method TEXT NOT NULL,
        units INTEGER NOT NULL DEFAULT 1,
        records INTEGER NOT NULL DEFAULT 0,
        status TEXT NOT NULL,
        error TEXT,
        latency_ms INTEGER,
        request_meta_json TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quaylon_portid_cache (
        portname TEXT PRIMARY KEY,
        display_name TEXT,
        portid TEXT,
        status TEXT NOT NULL,
        error TEXT,
        updated_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS app_user (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        username TEXT NOT NULL COLLATE NOCASE UNIQUE,
        password_hash TEXT NOT NULL,
        role TEXT NOT NULL DEFAULT 'user',
        display_name TEXT,
        email TEXT,
        active INTEGER NOT NULL DEFAULT 1,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        last_login_at TEXT))",
    R"(CREATE TABLE IF NOT EXISTS app_session (
        token_hash TEXT PRIMARY KEY,
        user_id INTEGER NOT NULL,
        created_at TEXT NOT NULL,
        last_seen_at TEXT NOT NULL,
        expires_at TEXT NOT NULL,
        ip TEXT,
        user_agent TEXT,
        FOREIGN KEY(user_id) REFERENCES app_user(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS app_login_log (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        created_at TEXT NOT NULL,
        username TEXT,
        user_id INTEGER,
        success INTEGER NOT NULL DEFAULT 0,
        failure_reason TEXT,
        ip TEXT,
        country TEXT,
        city TEXT,
        ip_source TEXT,
        ip_geo_error TEXT,
        user_agent TEXT,
        FOREIGN KEY(user_id) REFERENCES app_user(id) ON DELETE SET NULL))",
    R"(CREATE TABLE IF NOT EXISTS app_ip_geo_cache (
        ip TEXT PRIMARY KEY,
        country TEXT,
        city TEXT,
        ip_source TEXT,
        error TEXT,
        raw_json TEXT,
        updated_at TEXT NOT NULL))",
};

// These run after the base tables and their column migrations, because the first index needs
// account_email and mailbox on mail_message, which an older table gains only through the ALTERs
// that precede it.
constexpr std::string_view AUTH_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_mail_message_account_mailbox_uid "
    "ON mail_message(account_email, mailbox, uid)",
    "CREATE INDEX IF NOT EXISTS idx_app_session_user ON app_session(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_app_session_expires ON app_session(expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_app_login_log_created ON app_login_log(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_app_login_log_user ON app_login_log(user_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_app_login_log_ip ON app_login_log(ip, created_at DESC)",
};

// The first two name cargo_plate and openvessel_plate, so this list can run only after both record
// tables are created.
constexpr std::string_view RECORD_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_cargo_message ON cargo_plate(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_open_message ON openvessel_plate(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_mail_date ON mail_message(email_date_utc)",
    "CREATE INDEX IF NOT EXISTS idx_mail_uid_mailbox ON mail_message(mailbox, uid)",
    "CREATE INDEX IF NOT EXISTS idx_quaylon_usage_date ON quaylon_usage_log(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_quaylon_usage_operation ON quaylon_usage_log(operation)",
    "CREATE INDEX IF NOT EXISTS idx_quaylon_portid_cache_status ON quaylon_portid_cache(status)",
};

// Columns shared by both record tables before their enrichment columns.
constexpr std::string_view RECORD_HEAD = R"(
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        message_id TEXT NOT NULL,
        email_date_utc TEXT,
        from_addr TEXT,
        subject TEXT,
        row_index INTEGER NOT NULL,
        payload_json TEXT NOT NULL,
        search_text TEXT,
        parsed_at TEXT,
        portid TEXT,
        discharging_portid TEXT)";

// Appends one TEXT column per field, each name passed through sql_ident, keeping the array's order
// so that column order follows the field list.
template <std::size_t N>
void append_text_columns(std::string& sql, const std::array<std::string_view, N>& fields) {
    for (std::string_view field : fields) sql += ",\n        " + sql_ident(field) + " TEXT";
}

// Column order is the 11 head columns, the three Quaylon enrichment columns, then the 24 cargo
// fields, 38 in all on a fresh table.
std::string create_cargo_plate() {
    std::string sql = "CREATE TABLE IF NOT EXISTS cargo_plate (";
    sql += RECORD_HEAD;
    sql += ",\n        quaylon_tags TEXT,\n        quaylon_enriched_at TEXT,\n        quaylon_enrich_error TEXT";
    append_text_columns(sql, CARGO_FIELDS);
    return sql + ")";
}

// Column order is the 11 head columns, ship_archive_json and the three enrichment columns, the 37
// open fields, then the 15 archive fields, 67 in all on a fresh table; mmsi is not here and comes
// only from the migration in init_db_with.
std::string create_openvessel_plate() {
    std::string sql = "CREATE TABLE IF NOT EXISTS openvessel_plate (";
    sql += RECORD_HEAD;
    sql += ",\n        ship_archive_json TEXT,\n        quaylon_tags TEXT,"
           "\n        quaylon_enriched_at TEXT,\n        quaylon_enrich_error TEXT";
    append_text_columns(sql, OPEN_FIELDS);
    append_text_columns(sql, ARCHIVE_FIELDS);
    return sql + ")";
}

// Appends each TEXT column that the table lacks, in the given order.
template <class Names> void add_missing_columns(Db& db, std::string_view table, const Names& names) {
    // Names already present are skipped, and each added name is pushed onto existing, so a name
    // listed twice is added only once.
    std::vector<std::string> existing = table_columns(db, table);
    for (std::string_view name : names) {
        if (std::find(existing.begin(), existing.end(), name) != existing.end()) continue;
        // The table name goes into the statement as given while column names go through sql_ident;
        // callers here pass only literal table names.
        db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + sql_ident(name) + " TEXT");
        existing.emplace_back(name);
    }
}

// A braced list cannot deduce the template parameter Names, so calls with literal name lists land
// on this overload, which forwards to the template.
void add_missing_columns(Db& db, std::string_view table, std::initializer_list<std::string_view> names) {
    add_missing_columns<std::initializer_list<std::string_view>>(db, table, names);
}

} // namespace

void init_db_with(const std::function<void(Db&)>& bootstrap_admin) {
    Db db = connect_db();
    for (std::string_view sql : BASE_TABLES) db.exec(sql);
    // Example: a mail_message created before mailbox existed gets the column here, after which the
    // index on (account_email, mailbox, uid) in the next step can be built.
    add_missing_columns(db, "mail_message", {"account_email", "webmail_url", "webmail_id", "mailbox"});
    add_missing_columns(db, "mail_index", {"imap_mailbox", "account_email"});
    for (std::string_view sql : AUTH_INDEXES) db.exec(sql);
    // Done before the administrator step, so bootstrap_admin sees the full set of app_user
    // columns.
    add_missing_columns(db, "app_user", {"last_login_at"});
    // An empty function skips the step; otherwise it receives this same connection, the one
    // committed at the end.
    if (bootstrap_admin) bootstrap_admin(db);
    db.exec(create_cargo_plate());
    db.exec(create_openvessel_plate());
    // Record tables made before the enrichment columns existed gain them here; on new tables every
    // name is already present and nothing runs.
    for (std::string_view table : {"cargo_plate", "openvessel_plate"})
        add_missing_columns(db, table, {"quaylon_tags", "quaylon_enriched_at", "quaylon_enrich_error"});
    add_missing_columns(db, "cargo_plate", CARGO_FIELDS);
    add_missing_columns(db, "openvessel_plate", OPEN_FIELDS);
    add_missing_columns(db, "openvessel_plate", ARCHIVE_FIELDS);
    // mmsi is not in the create statement, so every openvessel_plate, new or old, gets it last,
    // after the archive fields.
    add_missing_columns(db, "openvessel_plate", {"mmsi"});
    for (std::string_view sql : RECORD_INDEXES) db.exec(sql);
    // Rows still marked running with no finish time are closed as interrupted, stamped with the
    // current UTC time and INTERRUPTED_SYNC_MESSAGE.
    db.execute("UPDATE sync_log SET finished_at = ?, status = 'interrupted', error = ? "
               "WHERE status = 'running' AND finished_at IS NULL",
               utc_iso(), INTERRUPTED_SYNC_MESSAGE);
    db.commit();
}

} // namespace velmaro
