// The SQLite database: connections, prepared statements with bound
// parameters, identifier quoting and the unit of work.
//
// A connection behaves like a unit of work: the first statement that changes
// anything opens a transaction implicitly (reads before it see the latest
// committed state), commit() ends it, and the destructor rolls back whatever
// was not committed and releases the connection (kept idle for reuse, since
// opening one costs more than most units of work). One connection per
// operation; never share one between threads at the same time. Writers of the
// process queue in arrival order for the write lock, waiting at most the busy
// timeout.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmaro {

class Db;

// A prepared statement. Columns are addressed by index or by name.
class Stmt {
  public:
    Stmt(Db& db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& operator=(Stmt&&) = delete;

    // Binding by 1-based position. A Json value binds by its type (arrays and
    // objects as their JSON text, booleans as 0/1).
    Stmt& bind(int index, std::nullptr_t);
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const std::optional<std::string>& value);
    Stmt& bind(int index, const Json& value);
    template <class... Args> Stmt& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done. A writing
    // statement opens the connection's transaction first when none is open.
    bool step();
    // Runs the statement to its end.
    void run();
    void reset();

    int column_count() const;
    std::string column_name(int index) const;
    int column_index(std::string_view name) const; // throws when unknown
    bool is_null(int index) const;
    bool is_null(std::string_view name) const { return is_null(column_index(name)); }
    std::string text(int index) const; // "" for null
    std::string text(std::string_view name) const { return text(column_index(name)); }
    std::optional<std::string> opt_text(int index) const;
    std::optional<std::string> opt_text(std::string_view name) const {
        return opt_text(column_index(name));
    }
    std::int64_t integer(int index) const; // 0 for null
    std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }
    Json value(int index) const; // typed: null, integer, real or text
    Json value(std::string_view name) const;
    Json row() const; // the current row as an object keyed by column name

  private:
    Db* db_;
    sqlite3_stmt* stmt_;
    mutable std::vector<std::string> names_;
};

class Db {
  public:
    // Opens (creating when missing) the database file and applies the
    // connection settings: WAL journal, foreign keys on, 5000 ms busy timeout.
    explicit Db(const std::filesystem::path& path);
    ~Db();
    Db(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db& operator=(Db&&) = delete;

    sqlite3* handle() const { return db_; }

    Stmt prepare(std::string_view sql) { return Stmt(*this, sql); }
    // Prepares, binds and returns the statement ready to step().
    template <class... Args> Stmt query(std::string_view sql, const Args&... args) {
        Stmt stmt(*this, sql);
        stmt.bind_all(args...);
        return stmt;
    }
    // Runs one statement to its end; returns the number of changed rows.
    template <class... Args> std::int64_t execute(std::string_view sql, const Args&... args) {
        query(sql, args...).run();
        return changes();
    }
    // Runs a script of statements without parameters.
    void exec(std::string_view sql);

    // Takes the write lock now (BEGIN IMMEDIATE), for read-then-write checks
    // that must not race another writer.
    void begin_immediate();
    void commit();
    void rollback() noexcept;
    bool in_transaction() const;

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;

    // Throws DbError with the database's message when rc is an error code.
    void check(int rc, std::string_view context) const;
    void begin_if_needed(sqlite3_stmt* stmt);

  private:
    void begin_write(const char* sql);
    void release_write_lock() noexcept;

    sqlite3* db_ = nullptr;
    std::string path_;
    bool holds_write_lock_ = false;
};

// A new connection to DB_PATH, creating data/ when missing.
Db connect_db();

// Runs `work` on a new connection as one unit of work: committed when it
// returns normally, rolled back when it throws; the connection is always closed.
template <class F> auto with_unit_of_work(F&& work) {
    Db db = connect_db();
    if constexpr (std::is_void_v<std::invoke_result_t<F, Db&>>) {
        work(db);
        db.commit();
    } else {
        auto result = work(db);
        db.commit();
        return result;
    }
}

// The name between double quotes, inner double quotes doubled.
std::string sql_ident(std::string_view name);

// Column names of a table, in column order (PRAGMA table_info).
std::vector<std::string> table_columns(Db& db, std::string_view table);

} // namespace velmaro
