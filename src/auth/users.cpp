/*
 * Implements user administration for the web interface: it creates the first administrator on an
 * empty app_user table, validates names and passwords, and creates, updates, resets and deletes
 * users. Each changing operation first reads and validates the payload and hashes any password
 * outside the database. It then runs its checks and writes inside one with_unit_of_work call.
 * Afterwards it answers with the full list from list_app_users, which opens a second unit of work.
 * Update and delete take the write lock before reading the stored user. A user's sessions are
 * deleted when its password is reset, when it is deactivated and when it is deleted.
 */
#include "auth/users.h"

#include "auth/auth_settings.h"
#include "auth/passwords.h"
#include "auth/sessions.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace velmaro {

namespace {

// Writes the file readable and writable by the owner only, replacing any older
// one in a single rename so that no reader sees it half written.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    const std::string tmp = path.string() + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL refuses any file that the unlink above could not remove, so the text never goes into
    // an existing file or link. The later fchmod sets exactly 0600 whatever the umask did to the
    // creation mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync is evaluated before ok, so it runs even after a failed write, and the descriptor is
    // always closed before the outcome is examined.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is read before unlink, which may overwrite it.
        std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    }
}

// A non-object payload and an absent key both give null, so callers treat a malformed payload like
// one with missing members.
Json member_of(const Json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? Json() : *it;
}

// The payload's `id`: 0 when absent or empty, a ValueError when not an integer.
std::int64_t payload_user_id(const Json& payload) {
    Json id = member_of(payload, "id");
    // Null or blank means no id and gives 0. Update and delete refuse 0, while reset passes it on
    // to the lookup.
    if (id.is_null() || is_blank(id)) return 0;
    std::optional<std::int64_t> value = json_to_int(id);
    if (!value) throw ValueError("用户 ID 无效");
    return *value;
}

// A missing or non-integer id gives 0, which a positive payload id never equals, so the
// self-protection checks then cannot trigger.
std::int64_t current_user_id(const Json& current_user) {
    return json_to_int(member_of(current_user, "id")).value_or(0);
}

// The editable fields, read the same way by creation and update.
struct UserFields {
    std::string role;
    std::string display_name;
    std::string email;
    bool active;
};

// An omitted role gives "user", omitted names give "", and an omitted active gives true, so an
// update that leaves a member out resets it.
UserFields read_user_fields(const Json& payload) {
    return UserFields{normalize_user_role(member_of(payload, "role")),
                      normalize_space(value_text(member_of(payload, "display_name"))),
                      normalize_space(value_text(member_of(payload, "email"))),
                      parse_bool_setting(member_of(payload, "active"), true)};
}

struct StoredUser {
    std::string role;
    bool active;
};

std::optional<StoredUser> find_user(Db& db, std::int64_t id) {
    Stmt found = db.query("SELECT role, active FROM app_user WHERE id = ?", id);
    if (!found.step()) return std::nullopt;
    // Only a stored value of exactly 1 counts as active.
    return StoredUser{found.text("role"), found.integer("active") == 1};
}

Json users_answer() {
    return Json{{"ok", true}, {"users", list_app_users()}};
}

} // namespace

void bootstrap_admin_user(Db& conn) {
    // Any existing row, active or not, skips the bootstrap entirely.
    if (conn.query("SELECT 1 FROM app_user LIMIT 1").step()) return;
    AuthSettings settings = auth_settings();
    const bool generated = settings.admin_password.empty();
    const std::string password = generated ? random_secret(18) : settings.admin_password;
    const std::string now = utc_iso();
    conn.execute("INSERT INTO app_user (username, password_hash, role, display_name, email, active, "
                 "created_at, updated_at) VALUES (?, ?, 'admin', 'Administrator', '', 1, ?, ?)",
                 settings.admin_username, hash_password(password), now, now);
    // A password taken from the settings is never written to the file; only a generated one is.
    if (!generated) return;
    const auto path = initial_admin_password_path();
    write_private_file(path, "username=" + settings.admin_username + "\npassword=" + password +
                                 "\ncreated_at=" + now + "\n");
    safe_log("Initial admin password generated at " + path.string());
}

std::string normalize_user_role(const Json& role) {
    // " ADMIN " trims and lowers to "admin"; "administrator", a number or null all give "user".
    return unicode_lower(trim(value_text(role))) == "admin" ? "admin" : "user";
}

std::int64_t active_admin_count(Db& conn) {
    Stmt count = conn.query("SELECT COUNT(*) FROM app_user WHERE role = 'admin' AND active = 1");
    // COUNT(*) always yields exactly one row, so the result of step needs no check.
    count.step();
    return count.integer(0);
}

std::string validate_username(std::string_view username) {
    std::string name = normalize_space(username);
    // Length counts code points, not bytes: a three-character Chinese name is 9 bytes but passes
    // with length 3.
    const std::size_t length = utf8_length(name);
    bool has_space = false;
    // The scan stops at the first whitespace code point, and the loop condition ends early once
    // one is found.
    for (std::size_t pos = 0; pos < name.size() && !has_space;)
        has_space = is_unicode_space(next_code_point(name, pos));
    if (length < 3 || length > 64 || has_space)
        throw ValueError("用户名长度需为 3-64 位，且不能包含空格");
    return name;
}

std::string validate_password_text(std::string_view password) {
    // The length is counted in code points, and the text is neither trimmed nor normalized.
    if (utf8_length(password) < 8) throw ValueError("密码至少需要 8 位");
    return std::string(password);
}

Json list_app_users() {
    return with_unit_of_work([](Db& db) {
        Json users = Json::array();
        // Example order: admin "bob", then inactive admin "Al", then user "amy" before "Zed", with
        // id breaking ties between names equal up to case.
        Stmt rows = db.query(
            "SELECT id, username, role, display_name, email, active, created_at, updated_at, "
            "last_login_at FROM app_user ORDER BY CASE WHEN role = 'admin' THEN 0 ELSE 1 END, "
            "CASE WHEN active = 1 THEN 0 ELSE 1 END, username COLLATE NOCASE, id");
        while (rows.step())
            users.push_back(serialize_user(rows.row()));
        return users;
    });
}

Json create_app_user(const Json& payload) {
    const std::string username = validate_username(value_text(member_of(payload, "username")));
    const std::string password = validate_password_text(value_text(member_of(payload, "password")));
    const UserFields fields = read_user_fields(payload);
    // Hashing is slow on purpose; it happens before the database is touched.
    const std::string password_hash = hash_password(password);
    const std::string now = utc_iso();
    with_unit_of_work([&](Db& db) {
        try {
            db.execute(
                "INSERT INTO app_user (username, password_hash, role, display_name, email, active, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                username, password_hash, fields.role, fields.display_name, fields.email,
                fields.active ? 1 : 0, now, now);
        } catch (const DbError& error) {
            // Only a uniqueness violation becomes the user-facing message; every other database
            // error propagates unchanged.
            if (error.code() == SQLITE_CONSTRAINT_UNIQUE) throw ValueError("用户名已存在");
            throw;
        }
    });
    return users_answer();
}

Json update_app_user(const Json& payload, const Json& current_user) {
    const std::int64_t id = payload_user_id(payload);
    if (id <= 0) throw ValueError("缺少用户 ID");
    const UserFields fields = read_user_fields(payload);
    with_unit_of_work([&](Db& db) {
        // The write lock comes before the reads, so that two concurrent
        // demotions cannot both see a second administrator.
        db.begin_immediate();
        std::optional<StoredUser> user = find_user(db, id);
        if (!user) throw ValueError("用户不存在");
        // Deactivating oneself is refused. Demoting oneself is allowed while another active
        // administrator remains.
        if (id == current_user_id(current_user) && !fields.active)
            throw ValueError("不能停用当前登录用户");
        const bool stays_admin = fields.role == "admin" && fields.active;
        // Example: with two active administrators, the count is 2 and the demotion proceeds; with
        // one, it is refused. A stored administrator that is already inactive is not guarded,
        // since it is not counted.
        if (user->role == "admin" && user->active && !stays_admin && active_admin_count(db) <= 1)
            throw ValueError("至少需要保留一个启用的管理员");
        db.execute(
            "UPDATE app_user SET role = ?, display_name = ?, email = ?, active = ?, updated_at = ? "
            "WHERE id = ?",
            fields.role, fields.display_name, fields.email, fields.active ? 1 : 0, utc_iso(), id);
        // The sessions are deleted in the same unit of work as the update, so a deactivated user
        // keeps none.
        if (!fields.active) db.execute("DELETE FROM app_session WHERE user_id = ?", id);
    });
    return users_answer();
}

Json reset_app_user_password(const Json& payload) {
    const std::int64_t id = payload_user_id(payload);
    const std::string password = validate_password_text(value_text(member_of(payload, "password")));
    // Hashing happens before the unit of work opens, so the slow step holds no database lock.
    const std::string password_hash = hash_password(password);
    with_unit_of_work([&](Db& db) {
        // An unknown id, including 0 from a missing id, is refused before anything is written.
        if (!find_user(db, id)) throw ValueError("用户不存在");
        db.execute("UPDATE app_user SET password_hash = ?, updated_at = ? WHERE id = ?",
                   password_hash, utc_iso(), id);
        db.execute("DELETE FROM app_session WHERE user_id = ?", id);
    });
    return users_answer();
}

Json delete_app_user(const Json& payload, const Json& current_user) {
    const std::int64_t id = payload_user_id(payload);
    if (id <= 0) throw ValueError("缺少用户 ID");
    // Self-deletion is refused before any database work.
    if (id == current_user_id(current_user)) throw ValueError("不能删除当前登录用户");
    with_unit_of_work([&](Db& db) {
        // Locked before the role check, so that a concurrent promotion cannot
        // slip between the check and the delete.
        db.begin_immediate();
        std::optional<StoredUser> user = find_user(db, id);
        if (!user) throw ValueError("用户不存在");
        // Every administrator is refused, active or not, so the last-administrator count is not
        // needed here.
        if (user->role == "admin") throw ValueError("管理员账号不能删除");
        // Sessions are removed before the user row, inside the same unit of work.
        db.execute("DELETE FROM app_session WHERE user_id = ?", id);
        db.execute("DELETE FROM app_user WHERE id = ?", id);
    });
    return users_answer();
}

} // namespace velmaro
