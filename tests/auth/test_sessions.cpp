/*
 * Exercises the session layer against a temporary base directory holding a fresh database and a
 * bootstrapped admin. login_user issues a token and stores its hash in app_session,
 * current_request_user resolves a cookie back to a user, and logout_user removes one session. The
 * SessionTest fixture unsets the RIVARAZ_ overrides so the written config.json decides the
 * settings, and use_config rewrites that file before any call that reads it. Separate cases pin
 * down the cookie parser, the Secure flag rule, the session-length clamp, the system user returned
 * when auth is off, and serialize_user's defaults.
 */
#include "auth/auth_settings.h"
#include "auth/passwords.h"
#include "auth/sessions.h"
#include "auth/users.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/http_request.h"
#include "core/paths.h"
#include "core/schema.h"
#include "core/time.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace velmaro {
namespace {

using testing::ScopedEnv;

// Written into config.json as admin_password by use_config; every login as the bootstrapped admin
// in these tests uses this value.
constexpr const char* ADMIN_PASSWORD = "admin-pass-1";
// Seconds in a day, used to bound max_age: for 7 days the accepted range is (601200, 604800].
constexpr std::int64_t DAY = 86400;

// A bare POST from loopback. The default port 8765 with no X-Forwarded-Proto header counts as an
// insecure request, whereas 443 counts as secure.
HttpRequest request_with(std::vector<std::pair<std::string, std::string>> headers,
                         unsigned short port = 8765) {
    HttpRequest request;
    request.method = "POST";
    request.headers = std::move(headers);
    request.peer_address = "127.0.0.1";
    request.server_port = port;
    return request;
}

// Puts the token in a Cookie header under AUTH_COOKIE_NAME, the cookie current_request_user reads
// the session from.
HttpRequest request_with_cookie(const std::string& token) {
    return request_with({{"Cookie", std::string(AUTH_COOKIE_NAME) + "=" + token}});
}

// The ScopedEnv members are built with std::nullopt, so these variables are unset while a test
// runs and config.json is the only source of the settings checked here.
class SessionTest : public testing::TempBaseDir {
  protected:
    ScopedEnv env_enabled{"RIVARAZ_AUTH_ENABLED", std::nullopt};
    ScopedEnv env_days{"RIVARAZ_AUTH_SESSION_DAYS", std::nullopt};
    ScopedEnv env_user{"RIVARAZ_ADMIN_USERNAME", std::nullopt};
    ScopedEnv env_pass{"RIVARAZ_ADMIN_PASSWORD", std::nullopt};
    ScopedEnv env_geo{"RIVARAZ_IP_GEO_LOOKUP_ENABLED", std::nullopt};

    // The config is written before init_db_with runs, so bootstrapping the admin already has
    // admin_password and the geo switch in place.
    void SetUp() override {
        TempBaseDir::SetUp();
        use_config("");
        init_db_with(bootstrap_admin_user);
    }

    // Lookups stay off: these tests never reach out of the machine.
    void use_config(const std::string& extra_members) {
        // extra_members is spliced in raw before the closing brace, so it must begin with a comma;
        // an empty string leaves only the two base members.
        write_config(std::string("{\"admin_password\": \"") + ADMIN_PASSWORD +
                     "\", \"ip_geo_lookup_enabled\": false" + extra_members + "}");
    }

    // Inserts a role 'user' row straight into app_user and returns its rowid, passing 1000 as
    // hash_password's second argument as the cheap seeding setting.
    std::int64_t add_user(const std::string& name, const std::string& password, bool active) {
        Db db = connect_db();
        db.execute("INSERT INTO app_user (username, password_hash, role, display_name, email, "
                   "active, created_at, "
                   "updated_at) VALUES (?, ?, 'user', ?, '', ?, ?, ?)",
                   name, hash_password(password, 1000), name + " display", active ? 1 : 0,
                   utc_iso(), utc_iso());
        // The rowid is read on the same connection as the insert and before commit.
        std::int64_t id = db.last_insert_rowid();
        db.commit();
        return id;
    }

    // Collects every result row as a Json object keyed by column name, so assertions can write
    // rows[0]["column"]; a query with no rows gives an empty array.
    static Json query_rows(const std::string& sql) {
        Db db = connect_db();
        Stmt stmt = db.query(sql);
        Json rows = Json::array();
        while (stmt.step())
            rows.push_back(stmt.row());
        return rows;
    }

    // Indexes [0] without a check, so the bootstrapped account must exist under the lowercase name
    // admin.
    static std::int64_t admin_id() {
        return query_rows("SELECT id FROM app_user WHERE username = 'admin'")[0]["id"]
            .get<std::int64_t>();
    }
};

// With auth.enabled false, a request without a cookie and one with an unknown token both resolve
// to the same fixed system user: id 0 with the admin role.
TEST_F(SessionTest, LoginSwitchedOffMakesEveryRequestTheSystemUser) {
    use_config(", \"auth\": {\"enabled\": false}");
    for (const HttpRequest& request : {request_with({}), request_with_cookie("unknown")}) {
        std::optional<Json> user = current_request_user(request);
        ASSERT_TRUE(user);
        EXPECT_EQ(*user, system_user());
    }
    const Json expected = {{"id", 0},         {"username", "system"},
                           {"role", "admin"}, {"display_name", "System"},
                           {"email", ""},     {"active", true}};
    EXPECT_EQ(system_user(), expected);
}

TEST_F(SessionTest, UserNamesMatchWithoutRegardToAsciiCase) {
    // Surrounding spaces, tabs and newlines are trimmed and ASCII case is folded, yet the returned
    // user always carries the stored lowercase name.
    for (const char* typed : {"admin", " Admin ", "ADMIN", "\tadMin\n"}) {
        auto [user, token, max_age] =
            login_user({{"username", typed}, {"password", ADMIN_PASSWORD}}, request_with({}));
        EXPECT_EQ(user["username"], "admin") << typed;
        EXPECT_EQ(user["role"], "admin");
        EXPECT_EQ(token.size(), 43u);
        // The password hash column must be stripped from the user handed back to the caller.
        EXPECT_FALSE(user.contains("password_hash"));
        // Round trip: the new token, sent back as a cookie, must resolve to the same user id.
        std::optional<Json> current = current_request_user(request_with_cookie(token));
        ASSERT_TRUE(current) << typed;
        EXPECT_EQ((*current)["id"], user["id"]);
    }
}

TEST_F(SessionTest, LoginStoresOnlyTheTokenHashAndStampsTheUser) {
    auto [user, token, max_age] = login_user({{"username", "admin"}, {"password", ADMIN_PASSWORD}},
                                             request_with({{"User-Agent", std::string(700, 'u')}}));
    Json sessions = query_rows("SELECT * FROM app_session");
    ASSERT_EQ(sessions.size(), 1u);
    const Json& session = sessions[0];
    // Only the hash of the token is stored, so a lookup has to hash the cookie value before
    // matching rows.
    EXPECT_EQ(session["token_hash"], hash_session_token(token));
    EXPECT_EQ(session["user_id"], user["id"]);
    EXPECT_EQ(session["created_at"], session["last_seen_at"]);
    EXPECT_EQ(session["ip"], "127.0.0.1");
    // The 700-character User-Agent sent at login is stored cut to its first 500 characters.
    EXPECT_EQ(session["user_agent"], std::string(500, 'u'));

    Json stored =
        query_rows("SELECT last_login_at, updated_at FROM app_user WHERE username = 'admin'")[0];
    // One timestamp taken at login is shared by the session's created_at and last_seen_at and by
    // the user's last_login_at and updated_at.
    EXPECT_EQ(user["last_login_at"], session["created_at"]);
    EXPECT_EQ(stored["last_login_at"], session["created_at"]);
    EXPECT_EQ(stored["updated_at"], session["created_at"]);

    // A successful login writes exactly one log row, with success 1 and an empty failure_reason.
    Json log = query_rows("SELECT username, user_id, success, failure_reason FROM app_login_log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["user_id"], user["id"]);
    EXPECT_EQ(log[0]["success"], 1);
    EXPECT_EQ(log[0]["failure_reason"], "");

    // Neither the token nor the password ever reaches the log file.
    std::string written = testing::read_file(log_path());
    EXPECT_EQ(written.find(token), std::string::npos);
    EXPECT_EQ(written.find(ADMIN_PASSWORD), std::string::npos);
}

TEST_F(SessionTest, RefusedLoginsAreLoggedWithTheRightUserId) {
    add_user("sleeper", "sleeper-pass", false);
    // logs_admin_id is true only when the typed name matches an existing active account, so the
    // log row carries that account's id; every other refusal logs a NULL user_id.
    struct Case {
        Json payload;
        std::string message;
        std::string logged_name;
        bool logs_admin_id;
    };
    // The first four cases share one message: an empty object, a missing password, a blank name
    // and a non-object payload. The logged name is the trimmed text as typed ('  ' logs as empty,
    // 'Admin' stays 'Admin'), and an inactive account gets the same message as a wrong password.
    const Case cases[] = {
        {Json::object(), "请输入用户名和密码", "", false},
        {{{"username", "admin"}}, "请输入用户名和密码", "admin", false},
        {{{"username", "  "}, {"password", "x"}}, "请输入用户名和密码", "", false},
        {Json::array({1, 2}), "请输入用户名和密码", "", false},
        {{{"username", "Admin"}, {"password", "wrong-password"}},
         "用户名或密码不正确",
         "Admin",
         true},
        {{{"username", "nobody"}, {"password", ADMIN_PASSWORD}},
         "用户名或密码不正确",
         "nobody",
         false},
        {{{"username", "sleeper"}, {"password", "sleeper-pass"}},
         "用户名或密码不正确",
         "sleeper",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        try {
            login_user(c.payload, request_with({}));
            ADD_FAILURE() << "login accepted";
        } catch (const AuthError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // ORDER BY id DESC picks the log row of the attempt just made.
        Json log =
            query_rows("SELECT username, user_id, success, failure_reason FROM app_login_log "
                       "ORDER BY id DESC LIMIT 1")[0];
        EXPECT_EQ(log["username"], c.logged_name);
        EXPECT_EQ(log["success"], 0);
        EXPECT_EQ(log["failure_reason"], c.message);
        // Json() is null, so every case except the wrong-password one expects a NULL user_id.
        EXPECT_EQ(log["user_id"], c.logs_admin_id ? Json(admin_id()) : Json());
    }
    // None of the refused attempts may leave a session row behind.
    EXPECT_TRUE(query_rows("SELECT * FROM app_session").empty());
}

TEST_F(SessionTest, SessionLengthIsClampedToOneToNinetyDays) {
    struct Case {
        std::string members;
        std::int64_t days;
    };
    // The default is 7 days; 200 is clamped down to 90; the flat auth_session_days key with 0 is
    // clamped up to 1; the string "3" is read as the number 3.
    const Case cases[] = {
        {"", 7},
        {", \"auth\": {\"session_days\": 200}", 90},
        {", \"auth_session_days\": 0", 1},
        {", \"auth\": {\"session_days\": \"3\"}", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        use_config(c.members);
        auto [user, token, max_age] =
            login_user({{"username", "admin"}, {"password", ADMIN_PASSWORD}}, request_with({}));
        Json session =
            query_rows("SELECT created_at, expires_at FROM app_session WHERE token_hash = '" +
                       hash_session_token(token) + "'")[0];
        auto created = parse_utc_iso(session["created_at"].get<std::string>());
        auto expires = parse_utc_iso(session["expires_at"].get<std::string>());
        ASSERT_TRUE(created && expires);
        // expires_at lies exactly the configured number of days after created_at.
        EXPECT_EQ(*expires - *created, std::chrono::days(c.days));
        // max_age may fall slightly short of days*DAY, but by less than an hour: for 7 days it
        // must lie in (601200, 604800].
        EXPECT_LE(max_age, c.days * DAY);
        EXPECT_GT(max_age, c.days * DAY - 3600);
    }
}

TEST_F(SessionTest, CookieHeaderParsing) {
    struct Case {
        std::optional<std::string> header;
        std::string token;
    };
    // Accepted forms: a plain value, the cookie among others, a double-quoted value with the
    // quotes dropped, spaces around '=' with a trailing ';', and the first of two duplicates. One
    // malformed pair anywhere (a name with a space, an unclosed quote, a value with a space, an
    // empty name) makes the whole header yield an empty token, even beside a valid rivaraz_session
    // pair.
    const Case cases[] = {
        {std::nullopt, ""},
        {"rivaraz_session=abc-_1", "abc-_1"},
        {"theme=dark; rivaraz_session=abc; lang=zh", "abc"},
        {"rivaraz_session=\"quoted\"", "quoted"},
        {"rivaraz_session = spaced ;", "spaced"},
        {"rivaraz_session=first; rivaraz_session=second", "first"},
        {"other=1", ""},
        {"", ""},
        {"rivaraz_session", ""},
        {"rivaraz_session=\"open", ""},
        {"bad name=1; rivaraz_session=abc", ""},
        {"rivaraz_session=abc def", ""},
        {"rivaraz_session=abc; =orphan", ""},
    };
    for (const Case& c : cases) {
        HttpRequest request = request_with({});
        // An absent header (nullopt) is a separate case from an empty header value; both must
        // yield an empty token.
        if (c.header) request.headers.emplace_back("Cookie", *c.header);
        EXPECT_EQ(cookie_token(request), c.token) << c.header.value_or("(absent)");
    }
}

TEST_F(SessionTest, CookiesCarrySecureOnlyOnSecureRequests) {
    struct Case {
        std::optional<std::string> forwarded_proto;
        unsigned short port;
        bool secure;
    };
    const Case cases[] = {
        {std::nullopt, 8765, false},  {"https", 8765, true},     {" HTTPS , http", 80, true},
        {"http, https", 8765, false}, {std::nullopt, 443, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwarded_proto.value_or("(absent)") + " port " + std::to_string(c.port));
        HttpRequest request = request_with({}, c.port);
        if (c.forwarded_proto)
            request.headers.emplace_back("X-Forwarded-Proto", *c.forwarded_proto);
        const std::string secure = c.secure ? "; Secure" : "";
        EXPECT_EQ(is_secure_request(request), c.secure);
        // The set and clear headers carry the same attributes; clearing sends an empty value with
        // Max-Age=0, and both append "; Secure" only on secure requests.
        EXPECT_EQ(session_cookie_header("tok", 604800, request),
                  "rivaraz_session=tok; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800" + secure);
        EXPECT_EQ(clear_session_cookie_header(request),
                  "rivaraz_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0" + secure);
    }
}

TEST_F(SessionTest, SessionsEndAtExpiryOrDeactivationAndAreNotExtended) {
    const std::int64_t user_id = add_user("walker", "walker-pass", true);
    auto [user, token, max_age] =
        login_user({{"username", "walker"}, {"password", "walker-pass"}}, request_with({}));
    const std::string hash = hash_session_token(token);
    // last_seen_at is backdated so the next successful lookup can be seen to rewrite it.
    Db setup = connect_db();
    setup.execute(
        "UPDATE app_session SET last_seen_at = '2000-01-01T00:00:00+00:00' WHERE token_hash = ?",
        hash);
    setup.commit();

    ASSERT_TRUE(current_request_user(request_with_cookie(token)));
    Json session = query_rows("SELECT last_seen_at, expires_at, created_at FROM app_session")[0];
    // The lookup replaced the backdated last_seen_at with a new value.
    EXPECT_NE(session["last_seen_at"], "2000-01-01T00:00:00+00:00");

    // An unknown token, an unclosed quoted cookie and a missing cookie all resolve to no user.
    EXPECT_FALSE(current_request_user(request_with_cookie("not-a-token")));
    EXPECT_FALSE(current_request_user(request_with({{"Cookie", "rivaraz_session=\"broken"}})));
    EXPECT_FALSE(current_request_user(request_with({})));

    Db deactivate = connect_db();
    deactivate.execute("UPDATE app_user SET active = 0 WHERE id = ?", user_id);
    deactivate.commit();
    // Deactivating the account rejects its session even though the session has not expired.
    EXPECT_FALSE(current_request_user(request_with_cookie(token)));

    Db reactivate = connect_db();
    reactivate.execute("UPDATE app_user SET active = 1 WHERE id = ?", user_id);
    // Setting expires_at to the current time makes the session expired even with the user active
    // again, and the failed lookup deletes the row.
    reactivate.execute("UPDATE app_session SET expires_at = ? WHERE token_hash = ?", utc_iso(),
                       hash);
    reactivate.commit();
    EXPECT_FALSE(current_request_user(request_with_cookie(token)));
    EXPECT_TRUE(query_rows("SELECT * FROM app_session").empty())
        << "the expired session is cleaned up";
}

TEST_F(SessionTest, LogoutEndsOnlyTheRequestsSession) {
    auto [user_a, token_a, age_a] =
        login_user({{"username", "admin"}, {"password", ADMIN_PASSWORD}}, request_with({}));
    auto [user_b, token_b, age_b] =
        login_user({{"username", "admin"}, {"password", ADMIN_PASSWORD}}, request_with({}));

    // Logging out without a cookie or with an unknown token is not an error, and both sessions
    // survive it.
    EXPECT_NO_THROW(logout_user(request_with({})));
    EXPECT_NO_THROW(logout_user(request_with_cookie("unknown-token")));
    EXPECT_EQ(query_rows("SELECT * FROM app_session").size(), 2u);

    // Logging out with token_a removes only that session; the same user's other session still
    // resolves.
    logout_user(request_with_cookie(token_a));
    EXPECT_FALSE(current_request_user(request_with_cookie(token_a)));
    EXPECT_TRUE(current_request_user(request_with_cookie(token_b)));
}

TEST_F(SessionTest, SerializedUserFillsEmptyFields) {
    // The raw row carries a password hash, an empty role, null display_name and email, and active
    // 0.
    const Json row = {{"id", 5},
                      {"username", "u1"},
                      {"password_hash", "secret"},
                      {"role", ""},
                      {"display_name", nullptr},
                      {"email", nullptr},
                      {"active", 0},
                      {"created_at", "c"},
                      {"updated_at", "u"},
                      {"last_login_at", nullptr}};
    // Serialized: no password_hash, role 'user', empty strings for the nulls, active false, while
    // last_login_at stays null.
    const Json expected = {{"id", 5},
                           {"username", "u1"},
                           {"role", "user"},
                           {"display_name", ""},
                           {"email", ""},
                           {"active", false},
                           {"created_at", "c"},
                           {"updated_at", "u"},
                           {"last_login_at", nullptr}};
    EXPECT_EQ(serialize_user(row), expected);
    // A null row serializes to null rather than to an object with defaults.
    EXPECT_TRUE(serialize_user(Json()).is_null());
}

} // namespace
} // namespace velmaro
