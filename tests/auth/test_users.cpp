/*
 * Tests user administration against a temporary base directory holding the bootstrapped admin: the
 * role, username and password normalisers, then create, update, password reset, delete and
 * listing. Refusals surface as ValueError messages captured through value_error_of, and several
 * cases compare list_app_users before and after to show that nothing changed. update_app_user and
 * delete_app_user take the acting user as a second argument, which is how the rules about the
 * current user and the last active administrator are exercised. Some cases log in first, so that
 * the session removal caused by deactivation, password reset and deletion can be counted in
 * app_session.
 */
#include "auth/passwords.h"
#include "auth/sessions.h"
#include "auth/users.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/http_request.h"
#include "core/schema.h"
#include "core/time.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace velmaro {
namespace {

using testing::ScopedEnv;

constexpr const char* ADMIN_PASSWORD = "admin-pass-1";

// Only the peer address is set; method, headers and port keep their defaults, so logins made with
// it send no User-Agent.
HttpRequest local_request() {
    HttpRequest request;
    request.peer_address = "127.0.0.1";
    return request;
}

class UserAdminTest : public testing::TempBaseDir {
  protected:
    ScopedEnv env_enabled{"RIVARAZ_AUTH_ENABLED", std::nullopt};
    ScopedEnv env_user{"RIVARAZ_ADMIN_USERNAME", std::nullopt};
    ScopedEnv env_pass{"RIVARAZ_ADMIN_PASSWORD", std::nullopt};
    ScopedEnv env_geo{"RIVARAZ_IP_GEO_LOOKUP_ENABLED", std::nullopt};
    // Id of the bootstrapped admin, looked up by name in SetUp and used as the acting user in most
    // guard cases.
    std::int64_t admin = 0;

    void SetUp() override {
        TempBaseDir::SetUp();
        write_config(std::string("{\"admin_password\": \"") + ADMIN_PASSWORD +
                     "\", \"ip_geo_lookup_enabled\": false}");
        init_db_with(bootstrap_admin_user);
        admin = id_of("admin");
    }

    // Seeds a user directly, with a cheap hash: these tests are about the
    // guards, not about hashing.
    std::int64_t add_user(const std::string& name, const std::string& role, bool active,
                          const std::string& password = "seeded-pass") {
        Db db = connect_db();
        db.execute("INSERT INTO app_user (username, password_hash, role, display_name, email, "
                   "active, created_at, "
                   "updated_at) VALUES (?, ?, ?, 'Seeded', 'seed@example.com', ?, ?, ?)",
                   name, hash_password(password, 1000), role, active ? 1 : 0, utc_iso(), utc_iso());
        std::int64_t id = db.last_insert_rowid();
        db.commit();
        return id;
    }

    // Returns the full row, password_hash included, or null when the id is absent, which lets a
    // deletion be checked with is_null.
    static Json row_of(std::int64_t id) {
        Db db = connect_db();
        Stmt stmt = db.query("SELECT * FROM app_user WHERE id = ?", id);
        return stmt.step() ? stmt.row() : Json();
    }

    // Returns 0 for an unknown name; create tests look up "Clerk" here, which relies on the stored
    // name keeping its typed case after trimming.
    static std::int64_t id_of(const std::string& name) {
        Db db = connect_db();
        Stmt stmt = db.query("SELECT id FROM app_user WHERE username = ?", name);
        return stmt.step() ? stmt.integer(0) : 0;
    }

    // Steps once and reads column 0, so it is meant for single-row queries such as COUNT(*).
    static std::int64_t count(const std::string& sql) {
        Db db = connect_db();
        Stmt stmt = db.query(sql);
        stmt.step();
        return stmt.integer(0);
    }

    static std::string login_token(const std::string& name, const std::string& password) {
        return login_user({{"username", name}, {"password", password}}, local_request()).token;
    }

    // Only ValueError is caught, so any other exception escapes and fails the test; a call that
    // returns normally yields the sentinel text, which never equals an expected message.
    static std::string value_error_of(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const ValueError& error) {
            return error.what();
        }
        return "(no ValueError)";
    }
};

TEST_F(UserAdminTest, RoleWords) {
    // Only the word admin, trimmed and case-folded, maps to admin; other words, null and
    // non-string values fall back to user.
    const std::pair<Json, std::string> cases[] = {
        {"admin", "admin"}, {" ADMIN\n", "admin"},     {"Admin", "admin"}, {"user", "user"},
        {"root", "user"},   {"administrator", "user"}, {Json(), "user"},   {1, "user"},
    };
    for (const auto& [role, expected] : cases)
        EXPECT_EQ(normalize_user_role(role), expected) << role.dump();
}

TEST_F(UserAdminTest, UserNameAndPasswordRules) {
    const std::string name_message = "用户名长度需为 3-64 位，且不能包含空格";
    // Names are trimmed, must be 3 to 64 long ('ab' and 65 'n' fail, 64 'n' passes), and must hold
    // no inner whitespace, including tab and the ideographic space U+3000.
    const std::pair<std::string, std::string> names[] = {
        {"abc", "abc"},
        {"  abc  ", "abc"},
        {"管理员", "管理员"},
        {std::string(64, 'n'), std::string(64, 'n')},
        {"ab", name_message},
        {std::string(65, 'n'), name_message},
        {"a b", name_message},
        {"ab\tc", name_message},
        {"ab\u3000cd", name_message},
    };
    for (const auto& [input, expected] : names) {
        std::string got;
        try {
            got = validate_username(input);
        } catch (const ValueError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, expected) << input;
    }

    // Password length counts characters rather than bytes: seven Chinese characters (21 UTF-8
    // bytes) fail while eight pass. The text is returned untrimmed and spaces count, so eight
    // spaces pass.
    const std::pair<std::string, bool> passwords[] = {
        {"", false},
        {"1234567", false},
        {"12345678", true},
        {"密码密码密码密", false},
        {"密码密码密码密码", true},
        {"        ", true},
    };
    for (const auto& [input, accepted] : passwords) {
        std::string got;
        try {
            got = validate_password_text(input);
        } catch (const ValueError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, accepted ? input : "密码至少需要 8 位") << input;
    }
}

TEST_F(UserAdminTest, CreateStoresTheFieldsAndAnswersTheList) {
    // Create trims username and email, collapses the run of inner spaces in display_name,
    // case-folds and trims the role, and reads the string "no" as inactive.
    Json answer = create_app_user({{"username", " Clerk "},
                                   {"password", "clerk-pass"},
                                   {"role", "ADMIN "},
                                   {"display_name", "  Desk   clerk "},
                                   {"email", " c@example.com "},
                                   {"active", "no"}});
    EXPECT_EQ(answer["ok"], true);
    Json row = row_of(id_of("Clerk"));
    EXPECT_EQ(row["role"], "admin");
    EXPECT_EQ(row["display_name"], "Desk clerk");
    EXPECT_EQ(row["email"], "c@example.com");
    EXPECT_EQ(row["active"], 0);
    EXPECT_EQ(row["created_at"], row["updated_at"]);
    EXPECT_TRUE(verify_password("clerk-pass", row["password_hash"].get<std::string>()));
    EXPECT_EQ(answer["users"], list_app_users());
    // The answer must contain no password hash anywhere.
    EXPECT_EQ(answer.dump().find("password_hash"), std::string::npos);

    // Absent members take defaults: role user, empty display_name, active 1.
    create_app_user({{"username", "plain"}, {"password", "plain-pass"}});
    Json plain = row_of(id_of("plain"));
    EXPECT_EQ(plain["role"], "user");
    EXPECT_EQ(plain["display_name"], "");
    EXPECT_EQ(plain["active"], 1);
}

TEST_F(UserAdminTest, CreateRefusals) {
    // The duplicate check ignores case ('ADMIN' against 'admin'), and a missing username gets the
    // same message as an invalid one.
    const std::pair<Json, std::string> cases[] = {
        {{{"username", "ADMIN"}, {"password", "another-pass"}}, "用户名已存在"},
        {{{"username", "two words"}, {"password", "another-pass"}},
         "用户名长度需为 3-64 位，且不能包含空格"},
        {{{"password", "another-pass"}}, "用户名长度需为 3-64 位，且不能包含空格"},
        {{{"username", "shorty"}, {"password", "1234567"}}, "密码至少需要 8 位"},
    };
    for (const auto& [payload, message] : cases)
        EXPECT_EQ(value_error_of([&] { create_app_user(payload); }), message) << payload.dump();
    // Only the admin row remains, so no refused create leaves a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_user"), 1);
}

TEST_F(UserAdminTest, UpdateGuards) {
    const std::int64_t dormant_admin = add_user("dormant", "admin", false);
    const std::int64_t clerk = add_user("clerk", "user", true);
    const Json as_admin = {{"id", admin}};
    struct Case {
        Json payload;
        Json current;
        std::string message;
    };
    // A missing, empty or negative id gets one message and a non-numeric id another. The acting
    // user may not deactivate themselves, even while keeping the admin role. Demoting the only
    // active admin is refused, and the same rule fires when the system user (id 0) deactivates the
    // admin by a string id with active "off".
    const Case cases[] = {
        {Json::object(), as_admin, "缺少用户 ID"},
        {{{"id", ""}}, as_admin, "缺少用户 ID"},
        {{{"id", -3}}, as_admin, "缺少用户 ID"},
        {{{"id", "abc"}}, as_admin, "用户 ID 无效"},
        {{{"id", 9999}, {"role", "user"}}, as_admin, "用户不存在"},
        {{{"id", clerk}, {"active", false}}, {{"id", clerk}}, "不能停用当前登录用户"},
        {{{"id", admin}, {"role", "admin"}, {"active", false}}, as_admin, "不能停用当前登录用户"},
        {{{"id", admin}, {"role", "user"}}, as_admin, "至少需要保留一个启用的管理员"},
        {{{"id", std::to_string(admin)}, {"role", "admin"}, {"active", "off"}},
         system_user(),
         "至少需要保留一个启用的管理员"},
    };
    const Json before = list_app_users();
    for (const Case& c : cases)
        EXPECT_EQ(value_error_of([&] { update_app_user(c.payload, c.current); }), c.message)
            << c.payload.dump();
    EXPECT_EQ(list_app_users(), before) << "refusals change nothing";

    // An inactive administrator can be edited while another one is active.
    update_app_user({{"id", dormant_admin},
                     {"role", "admin"},
                     {"display_name", "Night desk"},
                     {"active", false}},
                    as_admin);
    EXPECT_EQ(row_of(dormant_admin)["display_name"], "Night desk");
    // With a second active administrator the first may step down.
    update_app_user({{"id", dormant_admin}, {"role", "admin"}}, as_admin);
    // The previous update left active out, which re-enabled dormant, so admin now has a second
    // active administrator and may be demoted.
    update_app_user({{"id", admin}, {"role", "user"}}, as_admin);
    EXPECT_EQ(row_of(admin)["role"], "user");
    // Now dormant is the only active administrator, so demoting it is refused.
    EXPECT_EQ(value_error_of([&] {
                  update_app_user({{"id", dormant_admin}, {"role", "user"}}, as_admin);
              }),
              "至少需要保留一个启用的管理员");
}

TEST_F(UserAdminTest, UpdateRewritesAllFieldsAndEndsSessionsOfDeactivatedUsers) {
    const std::int64_t clerk = add_user("clerk", "user", true, "clerk-pass");
    // A session is opened for clerk so that its survival and later removal can be counted.
    login_token("clerk", "clerk-pass");

    // Omitted members fall back to defaults instead of keeping old values, which here clears the
    // seeded display_name and email, while the user stays active and keeps its session.
    Json answer = update_app_user({{"id", clerk}}, {{"id", admin}});
    Json row = row_of(clerk);
    EXPECT_EQ(row["role"], "user");
    EXPECT_EQ(row["display_name"], "") << "a member left out resets the field";
    EXPECT_EQ(row["email"], "");
    EXPECT_EQ(row["active"], 1);
    EXPECT_EQ(answer["users"], list_app_users());
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_session"), 1);

    // Deactivating the user deletes its sessions.
    update_app_user({{"id", clerk}, {"active", false}}, {{"id", admin}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_session"), 0);
}

TEST_F(UserAdminTest, ResetPassword) {
    const std::int64_t clerk = add_user("clerk", "user", true, "clerk-pass");
    login_token("clerk", "clerk-pass");

    EXPECT_EQ(value_error_of([&] {
                  reset_app_user_password({{"id", clerk}, {"password", "1234567"}});
              }),
              "密码至少需要 8 位");
    EXPECT_EQ(value_error_of([&] {
                  reset_app_user_password({{"id", 9999}, {"password", "12345678"}});
              }),
              "用户不存在");
    // A missing id reports the same not-found message as an unknown id.
    EXPECT_EQ(value_error_of([&] {
                  reset_app_user_password({{"password", "12345678"}});
              }),
              "用户不存在");
    // The refused resets leave the old password working and the earlier session intact, so this
    // second login brings the count to two.
    EXPECT_NO_THROW(login_token("clerk", "clerk-pass")) << "the old password stays valid";
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_session"), 2);

    // A successful reset replaces the password and deletes every session of the user.
    reset_app_user_password({{"id", clerk}, {"password", "fresh-pass"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_session"), 0);
    EXPECT_THROW(login_token("clerk", "clerk-pass"), AuthError);
    EXPECT_NO_THROW(login_token("clerk", "fresh-pass"));
}

TEST_F(UserAdminTest, DeleteGuardsAndKeepsTheLoginLog) {
    const std::int64_t clerk = add_user("clerk", "user", true, "clerk-pass");
    const std::int64_t deputy = add_user("deputy", "admin", true);
    login_token("clerk", "clerk-pass");
    // Id 0 counts as missing; the acting user cannot delete themselves; an admin account cannot be
    // deleted even by another admin.
    const std::pair<Json, std::string> refusals[] = {
        {Json::object(), "缺少用户 ID"},           {{{"id", 0}}, "缺少用户 ID"},
        {{{"id", admin}}, "不能删除当前登录用户"}, {{{"id", 9999}}, "用户不存在"},
        {{{"id", deputy}}, "管理员账号不能删除"},
    };
    for (const auto& [payload, message] : refusals)
        EXPECT_EQ(value_error_of([&] {
                      delete_app_user(payload, {{"id", admin}});
                  }),
                  message)
            << payload.dump();

    // Deleting clerk removes its row and session, and the answer lists the two remaining admins.
    Json answer = delete_app_user({{"id", clerk}}, {{"id", admin}});
    EXPECT_EQ(answer["users"].size(), 2u);
    EXPECT_TRUE(row_of(clerk).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_session"), 0);
    // The login log row survives the deletion, keeping the username with user_id set to NULL.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM app_login_log WHERE username = 'clerk' AND user_id IS NULL"),
        1);
}

TEST_F(UserAdminTest, ListOrdersAdminsFirstThenActiveThenByName) {
    add_user("zed", "user", true);
    add_user("Bob", "user", false);
    add_user("carol", "admin", false);
    add_user("alice", "user", true);
    add_user("Aaron", "admin", false);
    add_user("Mia", "admin", true);
    add_user("amy", "user", false);
    std::vector<std::string> names;
    for (const Json& user : list_app_users())
        names.push_back(user["username"].get<std::string>());
    // Admins come before users, active before inactive within each role, then by name ignoring
    // case: Aaron before carol, and amy before Bob.
    const std::vector<std::string> expected = {"admin", "Mia", "Aaron", "carol",
                                               "alice", "zed", "amy",   "Bob"};
    EXPECT_EQ(names, expected);
    Db db = connect_db();
    // Only the active admins count: admin and Mia, not the inactive Aaron and carol.
    EXPECT_EQ(active_admin_count(db), 2);
}

} // namespace
} // namespace velmaro
