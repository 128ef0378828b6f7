#include "core/db.h"

#include "core/errors.h"
#include "core/json_io.h"
#include "core/paths.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <mutex>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <vector>
#include <sqlite3.h>

namespace velmaro {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!context.empty()) message = std::string(context) + ": " + message;
    throw DbError(message, rc);
}

// Writers of this process queue here, first come first served, before they
// begin a write transaction. SQLite alone would let them poll with growing
// sleeps (up to 100 ms a try), which under load turns into long stalls and
// starves unlucky writers. Writers of other processes (the batch jobs) still
// meet SQLite's own busy timeout. Not a mutex: a connection may end on another
// thread than the one that began its transaction.
class WriteQueue {
  public:
    bool acquire(std::chrono::milliseconds wait) {
        std::unique_lock guard(lock_);
        if (!held_ && waiting_.empty()) return held_ = true;
        const std::uint64_t ticket = ++last_ticket_;
        waiting_.push_back(ticket);
        bool turn = changed_.wait_for(guard, wait, [&] { return !held_ && waiting_.front() == ticket; });
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        if (turn) held_ = true;
        else changed_.notify_all(); // the one behind may be first now
        return turn;
    }

    void release() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t last_ticket_ = 0;
    bool held_ = false;
};
WriteQueue process_write_lock;
constexpr auto WRITE_LOCK_WAIT = std::chrono::milliseconds(5000);

// Opening a connection costs far more than a typical unit of work (the file,
// the journal-mode switch and parsing the whole schema), so a closed
// connection is kept for the next unit of work instead of being closed. It is
// handed out only in the state of a fresh one: no transaction, same settings.
// Only connections to the current database file are kept.
struct IdleConnections {
    std::mutex lock;
    std::string path;
    std::vector<sqlite3*> idle;
    ~IdleConnections() {
        for (sqlite3* db : idle) sqlite3_close_v2(db);
    }
};
IdleConnections idle_connections;
constexpr std::size_t MAX_IDLE_CONNECTIONS = 16;

sqlite3* take_idle_connection(const std::string& path) {
    std::lock_guard guard(idle_connections.lock);
    if (idle_connections.path != path || idle_connections.idle.empty()) return nullptr;
    sqlite3* db = idle_connections.idle.back();
    idle_connections.idle.pop_back();
    return db;
}

void return_connection(const std::string& path, sqlite3* db) {
    if (sqlite3_get_autocommit(db)) {
        std::vector<sqlite3*> stale;
        {
            std::lock_guard guard(idle_connections.lock);
            if (idle_connections.path != path) {
                stale.swap(idle_connections.idle);
                idle_connections.path = path;
            }
            if (idle_connections.idle.size() < MAX_IDLE_CONNECTIONS) {
                idle_connections.idle.push_back(db);
                db = nullptr;
            }
        }
        for (sqlite3* old : stale) sqlite3_close_v2(old);
    }
    if (db) sqlite3_close_v2(db);
}

} // namespace

// ---- Db ----

Db::Db(const std::filesystem::path& path) : path_(path.string()) {
    db_ = take_idle_connection(path_);
    if (db_) return;
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError("cannot open database " + path.string() + ": " + message, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Switching to WAL takes a lock of its own; without a busy handler already
    // in place it fails at once with "database is locked" whenever another
    // connection is writing. The pragma below sets the same timeout again.
    sqlite3_busy_timeout(db_, 5000);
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
    return_connection(path_, db_);
}

Db::Db(Db&& other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), holds_write_lock_(other.holds_write_lock_) {
    other.db_ = nullptr;
    other.holds_write_lock_ = false;
}

void Db::begin_write(const char* sql) {
    // The same patience and the same error as SQLite's busy timeout.
    if (!process_write_lock.acquire(WRITE_LOCK_WAIT))
        throw DbError(std::string(sql) + ": database is locked", SQLITE_BUSY);
    holds_write_lock_ = true;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        release_write_lock();
        check(rc, sql);
    }
}

void Db::release_write_lock() noexcept {
    if (!holds_write_lock_) return;
    holds_write_lock_ = false;
    process_write_lock.release();
}

void Db::check(int rc, std::string_view context) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db_, rc, context);
}

bool Db::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Db::begin_if_needed(sqlite3_stmt* stmt) {
    if (!in_transaction() && !sqlite3_stmt_readonly(stmt)) begin_write("BEGIN");
}

void Db::begin_immediate() {
    if (!in_transaction()) begin_write("BEGIN IMMEDIATE");
}

void Db::commit() {
    if (in_transaction()) check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
    release_write_lock();
}

void Db::rollback() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    release_write_lock();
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
