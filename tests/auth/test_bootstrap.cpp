/*
 * Tests the first-start creation of the administrator account through
 * init_db_with(bootstrap_admin_user) in a temporary base directory. Each test writes or removes
 * config.json, runs the bootstrap, and then checks the single app_user row,
 * data/initial_admin_password.txt with its permission bits, and the captured stdout. A generated
 * password may appear only in that 0600 file, and a configured password is neither written nor
 * printed. A second start changes nothing, and a missing config aborts without leaving tables
 * behind.
 */
#include "auth/passwords.h"
#include "auth/users.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/schema.h"
#include "test_support.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace velmaro {
namespace {

using testing::read_file;

class BootstrapTest : public testing::TempBaseDir {
  protected:
    testing::ScopedEnv user_env{"RIVARAZ_ADMIN_USERNAME", std::nullopt};
    testing::ScopedEnv pass_env{"RIVARAZ_ADMIN_PASSWORD", std::nullopt};

    // Fails the test through non-fatal expectations unless app_user holds exactly one row, and
    // returns that row as Json.
    Json only_user() {
        Db db = connect_db();
        Stmt s = db.query("SELECT username, password_hash, role, display_name, email, active, created_at, "
                          "updated_at FROM app_user");
        EXPECT_TRUE(s.step());
        Json row = s.row();
        EXPECT_FALSE(s.step()) << "exactly one user";
        return row;
    }
};

TEST_F(BootstrapTest, GeneratedPasswordIsWrittenToAPrivateFile) {
    // An empty config gives the default username admin and a generated password.
    write_config("{}");
    ::testing::internal::CaptureStdout();
    init_db_with(bootstrap_admin_user);
    std::string printed = ::testing::internal::GetCapturedStdout();

    Json user = only_user();
    EXPECT_EQ(user["username"], "admin");
    EXPECT_EQ(user["role"], "admin");
    EXPECT_EQ(user["display_name"], "Administrator");
    EXPECT_EQ(user["email"], "");
    EXPECT_EQ(user["active"], 1);
    EXPECT_EQ(user["created_at"], user["updated_at"]);

    const auto path = dir() / "data" / "initial_admin_password.txt";
    std::string text = read_file(path);
    std::string prefix = "username=admin\npassword=";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // Takes 24 characters after the prefix; the next check compares the whole file text, so a
    // password of any other length fails there.
    std::string password = text.substr(prefix.size(), 24);
    EXPECT_EQ(text, prefix + password + "\ncreated_at=" + user["created_at"].get<std::string>() + "\n");
    EXPECT_TRUE(verify_password(password, user["password_hash"].get<std::string>()));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, leaving out the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_NE(printed.find("Initial admin password generated at " + path.string()), std::string::npos);
    // The log line names the file but must not contain the password.
    EXPECT_EQ(printed.find(password), std::string::npos) << "the password itself is never logged";

    // A second start changes nothing.
    init_db_with(bootstrap_admin_user);
    // The row, timestamps included, and the file text are identical after the second run.
    EXPECT_EQ(only_user(), user);
    EXPECT_EQ(read_file(path), text);
}

TEST_F(BootstrapTest, FreshDatabaseReplacesAnOldPasswordFile) {
    // Here the username is nested under auth, unlike the flat members used in the
    // configured-password test.
    write_config("{\"auth\": {\"admin_username\": \"chief\"}}");
    std::filesystem::create_directories(dir() / "data");
    const auto path = dir() / "data" / "initial_admin_password.txt";
    testing::write_file(path, "username=old\npassword=old\ncreated_at=old\n");
    ::chmod(path.c_str(), 0644);
    // The stale 0644 file is overwritten with the new username and tightened to 0600.
    init_db_with(bootstrap_admin_user);
    EXPECT_TRUE(read_file(path).starts_with("username=chief\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(BootstrapTest, ConfiguredPasswordIsNeitherWrittenNorLogged) {
    // Flat admin_username and admin_password members are read; with a password given, no password
    // file is created.
    write_config("{\"admin_username\": \"ops\", \"admin_password\": \"from-config-1\"}");
    ::testing::internal::CaptureStdout();
    init_db_with(bootstrap_admin_user);
    std::string printed = ::testing::internal::GetCapturedStdout();
    Json user = only_user();
    EXPECT_EQ(user["username"], "ops");
    EXPECT_TRUE(verify_password("from-config-1", user["password_hash"].get<std::string>()));
    EXPECT_FALSE(std::filesystem::exists(dir() / "data" / "initial_admin_password.txt"));
    EXPECT_EQ(printed.find("from-config-1"), std::string::npos);
}

TEST_F(BootstrapTest, MissingConfigFailsOnlyWhenAnAdministratorIsNeeded) {
    // Without config.json the bootstrap throws, and the table count of 0 then shows that the
    // schema creation was undone together with the failure.
    EXPECT_THROW(init_db_with(bootstrap_admin_user), std::runtime_error);
    {
        Db db = connect_db();
        Stmt s = db.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
        s.step();
        EXPECT_EQ(s.integer(0), 0) << "the failed start-up left a half-made schema";
    }
    write_config("{}");
    init_db_with(bootstrap_admin_user);
    // Once an administrator exists, a missing config no longer makes the bootstrap fail.
    std::filesystem::remove(dir() / "config.json");
    EXPECT_NO_THROW(init_db_with(bootstrap_admin_user));
}

} // namespace
} // namespace velmaro
