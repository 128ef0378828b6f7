#include "core/db.h"

#include "core/errors.h"
#include "core/json_io.h"
#include "core/paths.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace velmaro {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!context.empty()) message = std::string(context) + ": " + message;
    throw DbError(message, rc);
}

} // namespace

// ---- Db ----

Db::Db(const std::filesystem::path& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError("cannot open database " + path.string() + ": " + message, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Order matters: the journal mode first, then foreign keys (a no-op inside a
    // transaction, so it runs before any), then the busy timeout.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000"}) {
        rc = sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw DbError(std::string(pragma) + ": " + message, rc);
        }
    }
}

Db::~Db() {
    if (!db_) return;
    rollback();
    sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

void Db::check(int rc, std::string_view context) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db_, rc, context);
}

bool Db::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Db::begin_if_needed(sqlite3_stmt* stmt) {
    if (!in_transaction() && !sqlite3_stmt_readonly(stmt))
        check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "BEGIN");
}

void Db::begin_immediate() {
    if (in_transaction()) return;
    check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "BEGIN IMMEDIATE");
}

void Db::commit() {
    if (in_transaction()) check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
}

void Db::rollback() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Db::exec(std::string_view sql) {
    while (!sql.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        check(rc, "prepare");
        std::size_t used = static_cast<std::size_t>(tail - sql.data());
        sql.remove_prefix(used);
        if (!raw) continue; // whitespace or a comment
        try {
            begin_if_needed(raw);
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            }
            check(rc, "");
        } catch (...) {
            sqlite3_finalize(raw);
            throw;
        }
        sqlite3_finalize(raw);
    }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

// ---- Stmt ----

Stmt::Stmt(Db& db, std::string_view sql) : db_(&db), stmt_(nullptr) {
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db.handle(), rc, "prepare");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
    other.stmt_ = nullptr;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
    db_->check(sqlite3_bind_null(stmt_, index), "bind");
    return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    db_->check(sqlite3_bind_int64(stmt_, index, value), "bind");
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    db_->check(sqlite3_bind_double(stmt_, index, value), "bind");
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    db_->check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
               "bind");
    return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Stmt& Stmt::bind(int index, const Json& value) {
    if (value.is_null()) return bind(index, nullptr);
    if (value.is_boolean()) return bind(index, static_cast<std::int64_t>(value.get<bool>()));
    if (value.is_number_integer()) return bind(index, value.get<std::int64_t>());
    if (value.is_number_float()) return bind(index, value.get<double>());
    if (value.is_string()) return bind(index, std::string_view(value.get_ref<const std::string&>()));
    return bind(index, json_line(value));
}

bool Stmt::step() {
    db_->begin_if_needed(stmt_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_->handle(), rc, "");
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

int Stmt::column_index(std::string_view name) const {
    if (names_.empty())
        for (int i = 0; i < column_count(); ++i) names_.push_back(column_name(i));
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i);
    throw std::out_of_range("no column " + std::string(name));
}

bool Stmt::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::string Stmt::text(int index) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return "";
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Stmt::opt_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
}

std::int64_t Stmt::integer(int index) const { return sqlite3_column_int64(stmt_, index); }

Json Stmt::value(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, index);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    default: return text(index);
    }
}

Json Stmt::value(std::string_view name) const { return value(column_index(name)); }

Json Stmt::row() const {
    Json out = Json::object();
    for (int i = 0; i < column_count(); ++i) out[column_name(i)] = value(i);
    return out;
}

// ---- free functions ----

Db connect_db() {
    std::filesystem::create_directories(data_dir());
    return Db(db_path());
}

std::string sql_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::vector<std::string> table_columns(Db& db, std::string_view table) {
    std::vector<std::string> names;
    Stmt stmt = db.prepare("PRAGMA table_info(" + sql_ident(table) + ")");
    while (stmt.step()) names.push_back(stmt.text("name"));
    return names;
}

} // namespace velmaro
