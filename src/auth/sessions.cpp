/*
 * Manages cookie sessions. login_user checks the password, stores only the SHA-256 of a fresh
 * random token in app_session and returns the token for the cookie. current_request_user hashes
 * the cookie value again to find an unexpired session of an active user. Expired sessions are
 * deleted on every such check and on every accepted login. Every login attempt, refused or
 * accepted, goes through record_login_event, and with login disabled every request acts as a
 * built-in admin.
 */
#include "auth/sessions.h"

#include "auth/auth_settings.h"
#include "auth/login_log.h"
#include "auth/passwords.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/http_request.h"
#include "core/text.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmaro {

namespace {

constexpr const char* LOGIN_MISSING_MESSAGE = "请输入用户名和密码";
constexpr const char* LOGIN_REFUSED_MESSAGE = "用户名或密码不正确";

// A non-object or a missing member gives null instead of throwing.
Json member_of(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

bool is_blank_char(char c) {
    return c == ' ' || c == '\t';
}

// Cookie names and unquoted values: visible ASCII without the characters that
// delimit or quote cookies.
bool is_cookie_char(char c) {
    return c > 0x20 && c < 0x7F && c != ';' && c != '"' && c != '\\' && c != ',' && c != '=';
}

// Parses "name=value; name2="quoted"" into its pairs; nullopt when any part
// is malformed, so that a broken header never yields half of its cookies.
std::optional<std::vector<std::pair<std::string, std::string>>>
parse_cookies(std::string_view header) {
    // Example: `a=1; b="x\"y"` gives ("a","1") and ("b",`x"y`). `a=1 b=2` gives nullopt, because
    // only ";" may follow a value.
    std::vector<std::pair<std::string, std::string>> cookies;
    std::size_t pos = 0;
    const std::size_t size = header.size();
    auto skip_blanks = [&] {
        while (pos < size && is_blank_char(header[pos]))
            ++pos;
    };
    while (true) {
        skip_blanks();
        if (pos == size) break;
        if (header[pos] == ';') {
            ++pos;
            continue;
        }
        std::size_t name_start = pos;
        while (pos < size && is_cookie_char(header[pos]))
            ++pos;
        std::string name(header.substr(name_start, pos - name_start));
        skip_blanks();
        // A name must be followed by "=". A lone "a" or "=1" makes the whole header malformed.
        if (name.empty() || pos == size || header[pos] != '=') return std::nullopt;
        ++pos;
        skip_blanks();
        std::string value;
        if (pos < size && header[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < size) {
                char c = header[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character literally. A backslash at the very end is
                // malformed.
                if (c == '\\') {
                    if (pos == size) return std::nullopt;
                    c = header[pos++];
                }
                value.push_back(c);
            }
            if (!closed) return std::nullopt;
        } else {
            std::size_t value_start = pos;
            // Unquoted values may contain "=" and ",", so "t=ab==" gives the value "ab==".
            while (pos < size &&
                   (is_cookie_char(header[pos]) || header[pos] == '=' || header[pos] == ','))
                ++pos;
            value = std::string(header.substr(value_start, pos - value_start));
        }
        skip_blanks();
        if (pos < size && header[pos] != ';') return std::nullopt;
        cookies.emplace_back(std::move(name), std::move(value));
    }
    return cookies;
}

std::string cookie_parts(std::string_view value, std::string_view max_age,
                         const HttpRequest& request) {
    std::string header = std::string(AUTH_COOKIE_NAME) + "=" + std::string(value);
    // HttpOnly keeps the token away from page scripts. Secure is added only for HTTPS requests, so
    // plain-HTTP setups still receive the cookie.
    header += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
    header += max_age;
    if (is_secure_request(request)) header += "; Secure";
    return header;
}

// A stored hash to check passwords of unknown names against, so that the time
// of a refusal does not tell whether the name exists.
const std::string& decoy_password_hash() {
    // Computed once on first use. Its random password means no real password matches, yet checking
    // against it costs a full PBKDF2.
    static const std::string hash = hash_password(random_secret(16));
    return hash;
}

} // namespace

Json system_user() {
    // Id 0, with the admin role.
    return Json{{"id", 0},         {"username", "system"},
                {"role", "admin"}, {"display_name", "System"},
                {"email", ""},     {"active", true}};
}

Json serialize_user(const Json& row) {
    if (!row.is_object()) return nullptr;
    std::string role = value_text(member_of(row, "role"));
    Json active = member_of(row, "active");
    Json last_login = member_of(row, "last_login_at");
    // An empty last_login_at text becomes null, like a missing one.
    if (last_login.is_string() && last_login.get_ref<const std::string&>().empty())
        last_login = nullptr;
    // An empty role reads as "user". active may be stored as a bool or an integer; 1 becomes true.
    return Json{
        {"id", member_of(row, "id")},
        {"username", value_text(member_of(row, "username"))},
        {"role", role.empty() ? "user" : role},
        {"display_name", value_text(member_of(row, "display_name"))},
        {"email", value_text(member_of(row, "email"))},
        {"active", active.is_boolean() ? active.get<bool>() : json_to_int(active).value_or(0) != 0},
        {"created_at", member_of(row, "created_at")},
        {"updated_at", member_of(row, "updated_at")},
        {"last_login_at", last_login},
    };
}

std::string cookie_token(const HttpRequest& request) {
    std::optional<std::string> header = request.header("Cookie");
    if (!header) return "";
    auto cookies = parse_cookies(*header);
    // A malformed header counts as no cookie. Among duplicate names, the first one wins.
    if (!cookies) return "";
    for (const auto& [name, value] : *cookies)
        if (name == AUTH_COOKIE_NAME) return value;
    return "";
}

bool is_secure_request(const HttpRequest& request) {
    std::string proto = request.header_or_empty("X-Forwarded-Proto");
    // Only the first entry of X-Forwarded-Proto counts; for example, "HTTPS, http" gives "https".
    // Port 443 also counts as secure.
    proto = ascii_lower(trim(proto.substr(0, proto.find(','))));
    return proto == "https" || request.server_port == 443;
}

std::string session_cookie_header(std::string_view token, std::int64_t max_age,
                                  const HttpRequest& request) {
    return cookie_parts(token, std::to_string(max_age), request);
}

std::string clear_session_cookie_header(const HttpRequest& request) {
    return cookie_parts("", "0", request);
}

void cleanup_expired_sessions(Db& conn) {
    // Stored texts are compared with utc_iso() as strings, so expiry follows time order as long as
    // both use the same format.
    conn.execute("DELETE FROM app_session WHERE expires_at <= ?", utc_iso());
}

std::optional<Json> current_request_user(const HttpRequest& request) {
    // With login disabled, the cookie is not even read.
    if (!auth_enabled()) return system_user();
    const std::string token = cookie_token(request);
    if (token.empty()) return std::nullopt;
    // Only the hash is looked up, matching what login_user stored.
    const std::string token_hash = hash_session_token(token);
    return with_unit_of_work([&](Db& db) -> std::optional<Json> {
        cleanup_expired_sessions(db);
        const std::string now = utc_iso();
        Json row;
        {
            // The token must match, the session must be unexpired and the user must be active, so
            // deactivating a user ends their sessions at their next request.
            Stmt found =
                db.query("SELECT u.id, u.username, u.role, u.display_name, u.email, u.active, "
                         "u.created_at, u.updated_at, u.last_login_at FROM app_session s "
                         "JOIN app_user u ON u.id = s.user_id "
                         "WHERE s.token_hash = ? AND s.expires_at > ? AND u.active = 1",
                         token_hash, now);
            if (!found.step()) return std::nullopt;
            row = found.row();
        }
        // last_seen_at moves on every authenticated request.
        db.execute("UPDATE app_session SET last_seen_at = ? WHERE token_hash = ?", now, token_hash);
        return serialize_user(row);
    });
}

LoginResult login_user(const Json& payload, const HttpRequest& request) {
    // Spacing in the username is normalised; the password is taken exactly as sent.
    const std::string username = normalize_space(value_text(member_of(payload, "username")));
    const std::string password = value_text(member_of(payload, "password"));
    if (username.empty() || password.empty()) {
        record_login_event(request, username, std::nullopt, false, LOGIN_MISSING_MESSAGE);
        throw AuthError(LOGIN_MISSING_MESSAGE);
    }

    const AuthSettings settings = auth_settings(load_config());
    const Instant login_time = now_utc();
    // Example: with session_days 7, the session expires 604800 seconds after login_time.
    const Instant expires = login_time + std::chrono::days(settings.session_days);
    const std::string now = utc_iso(login_time);
    // 32 random bytes give a 43-character token.
    const std::string token = random_secret(32);
    const std::string token_hash = hash_session_token(token);
    Json user;

    std::optional<std::int64_t> user_id;
    try {
        Db db = connect_db();
        Json row;
        std::string stored_hash;
        {
            // The column's NOCASE collation makes the match ignore ASCII case.
            Stmt found =
                db.query("SELECT id, username, password_hash, role, display_name, email, active, "
                         "created_at, updated_at, last_login_at FROM app_user "
                         "WHERE username = ? AND active = 1 LIMIT 1",
                         username);
            if (found.step()) {
                user_id = found.integer("id");
                stored_hash = found.text("password_hash");
                row = found.row();
                // The hash is removed so it never reaches serialize_user or the response.
                row.erase("password_hash");
            }
        }
        // The comma expression checks an unknown name against the decoy, discards the result and
        // yields false. Both branches therefore spend one PBKDF2.
        bool accepted = user_id ? verify_password(password, stored_hash)
                                : (verify_password(password, decoy_password_hash()), false);
        if (!accepted) throw AuthError(LOGIN_REFUSED_MESSAGE);

        // The write transaction starts only now: the password check above takes
        // a noticeable fraction of a second and must not hold the write lock
        // that every session check needs. A refused login would roll the
        // cleanup back anyway.
        cleanup_expired_sessions(db);

        db.execute("INSERT INTO app_session (token_hash, user_id, created_at, last_seen_at, "
                   "expires_at, ip, "
                   "user_agent) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   token_hash, *user_id, now, now, utc_iso(expires), client_ip_address(request),
                   utf8_cut(to_valid_utf8(request.header_or_empty("User-Agent")), 500));
        db.execute("UPDATE app_user SET last_login_at = ?, updated_at = ? WHERE id = ?", now, now,
                   *user_id);
        user = serialize_user(row);
        // The returned user shows the new login time without rereading the row.
        user["last_login_at"] = now;
        db.commit();
    } catch (const AuthError& error) {
        record_login_event(request, username, user_id, false, error.what());
        throw;
    }
    // Success is recorded only after the commit.
    record_login_event(request, username, user_id, true);

    // The cookie's Max-Age is the time left until expiry, which is about 604800 for 7 days, with
    // 60 seconds as the floor.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now_utc()).count();
    return LoginResult{std::move(user), token, std::max<std::int64_t>(60, left)};
}

void logout_user(const HttpRequest& request) {
    // Only the session matching this cookie is deleted; the user's other sessions remain. This
    // works the same when login is disabled.
    const std::string token = cookie_token(request);
    if (token.empty()) return;
    with_unit_of_work([&](Db& db) {
        db.execute("DELETE FROM app_session WHERE token_hash = ?", hash_session_token(token));
    });
}

} // namespace velmaro
