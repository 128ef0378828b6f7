/*
 * Unit tests for base64url encoding, random secrets, session-token hashing, the PBKDF2 password
 * hash format and its verification, and how auth settings pick between nested config, flat config
 * and the environment. None of these tests touch the database. The settings test uses ScopedEnv
 * first to clear the auth environment variables, then to set them, showing that they override
 * config values.
 */
#include "auth/auth_settings.h"
#include "auth/passwords.h"
#include "core/errors.h"
#include "test_support.h"

#include <nlohmann/json.hpp>
#include <set>

namespace velmaro {
namespace {

TEST(Base64Url, RoundTripsWithoutPadding) {
    // Lengths 0 to 4 cover every padding case, and the last sample adds a zero byte and high bits;
    // every encoding must contain no padding, plus or slash.
    const std::string samples[] = {"", "f", "fo", "foo", "foob", std::string("\xfb\xff\xbf\x00", 4)};
    for (const std::string& bytes : samples) {
        std::string text = b64url(bytes);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
        EXPECT_EQ(b64decode_padded(text), bytes);
    }
    // These three bytes encode only to the last two alphabet symbols, which must appear as minus
    // and underscore.
    EXPECT_EQ(b64url(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // A single character cannot be a complete encoding, and an exclamation mark is outside the
    // alphabet; both raise ValueError.
    EXPECT_THROW(b64decode_padded("a"), ValueError);
    EXPECT_THROW(b64decode_padded("ab!d"), ValueError);
}

TEST(RandomSecret, LengthsAndFreshness) {
    // The lengths fit unpadded base64url of 32 and 18 bytes: 43 and 24 characters.
    EXPECT_EQ(random_secret().size(), 43u);
    EXPECT_EQ(random_secret(18).size(), 24u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) seen.insert(random_secret(18));
    // Fifty draws with no repeats show each call produces fresh bytes.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionToken, Sha256Hex) {
    // The standard SHA-256 test vector for abc, as lower-case hex.
    EXPECT_EQ(hash_session_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PasswordHash, FormatAndVerification) {
    // The stored form is scheme, iteration count, salt and key joined by dollar signs; a
    // 22-character salt and a 43-character key fit 16 and 32 bytes unpadded.
    std::string hash = hash_password("correct horse", 1000);
    ASSERT_TRUE(hash.starts_with("pbkdf2_sha256$1000$"));
    std::string salt_and_key = hash.substr(std::string("pbkdf2_sha256$1000$").size());
    auto dollar = salt_and_key.find('$');
    EXPECT_EQ(dollar, 22u);
    EXPECT_EQ(salt_and_key.size() - dollar - 1, 43u);
    EXPECT_TRUE(verify_password("correct horse", hash));
    EXPECT_FALSE(verify_password("correct horse ", hash));
    EXPECT_NE(hash_password("correct horse", 1000), hash); // fresh salt
    // Without a count, hash_password uses 260000 iterations.
    EXPECT_TRUE(hash_password("x").starts_with("pbkdf2_sha256$260000$"));
}

TEST(PasswordHash, MalformedStoredHashesAreRejectedNotThrown) {
    std::string good = hash_password("pw", 1200);
    std::string key = good.substr(good.rfind('$') + 1);
    // The scheme name ends at index 13, so searching from 14 finds the dollar sign after the
    // count; the salt is the 22 characters that follow it.
    std::string salt = good.substr(good.find("$", 14) + 1, 22);
    const std::string bad[] = {
        "",
        "pbkdf2_sha256",
        "pbkdf2_sha256$1200$" + salt,                          // no key
        "pbkdf2_sha1$1200$" + salt + "$" + key,                // other scheme
        "pbkdf2_sha256$abc$" + salt + "$" + key,               // count not an integer
        "pbkdf2_sha256$0$" + salt + "$" + key,
        "pbkdf2_sha256$1200$" + salt + "$" + key.substr(0, 40), // key of another length
        "pbkdf2_sha256$1200$" + salt + "$" + key + "$extra",
        "pbkdf2_sha256$1200$!!$" + key,                         // bad Base64
    };
    // Each malformed form returns false without throwing; the final check shows that the
    // reassembled parts still verify, so each failure comes from its own alteration.
    for (const std::string& stored : bad) EXPECT_FALSE(verify_password("pw", stored)) << stored;
    EXPECT_TRUE(verify_password("pw", "pbkdf2_sha256$1200$" + salt + "$" + key));
}

TEST(AuthSettings, PrecedenceAndLimits) {
    testing::ScopedEnv e1("RIVARAZ_AUTH_ENABLED", std::nullopt), e2("RIVARAZ_AUTH_SESSION_DAYS", std::nullopt),
        e3("RIVARAZ_ADMIN_USERNAME", std::nullopt), e4("RIVARAZ_ADMIN_PASSWORD", std::nullopt);
    AuthSettings defaults = auth_settings(Json::object());
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.session_days, 7);
    EXPECT_EQ(defaults.admin_username, "admin");
    EXPECT_EQ(defaults.admin_password, "");

    // The nested member wins over the flat one, even when the nested `enabled` is null.
    Json config = {{"auth", {{"enabled", nullptr}, {"session_days", 200}, {"admin_username", "  Root  "}}},
                   {"auth_enabled", false}, {"auth_session_days", 3}, {"admin_password", "flat-secret"}};
    // A null nested enabled still wins and gives the default true. A nested session_days of 200 is
    // clamped to 90, and the username is trimmed. The password comes from the flat member because
    // auth has none.
    AuthSettings nested = auth_settings(config);
    EXPECT_TRUE(nested.enabled);
    EXPECT_EQ(nested.session_days, 90);
    EXPECT_EQ(nested.admin_username, "Root");
    EXPECT_EQ(nested.admin_password, "flat-secret");

    EXPECT_FALSE(auth_enabled(Json{{"auth_enabled", "off"}}));
    // Zero days is raised to 1, and an empty nested value falls through to the flat 12.
    EXPECT_EQ(auth_settings(Json{{"auth_session_days", 0}}).session_days, 1);
    EXPECT_EQ(auth_settings(Json{{"auth", {{"session_days", ""}}}, {"auth_session_days", 12}}).session_days, 12);

    testing::ScopedEnv env_on("RIVARAZ_AUTH_ENABLED", "no");
    testing::ScopedEnv env_days("RIVARAZ_AUTH_SESSION_DAYS", "abc");
    testing::ScopedEnv env_user("RIVARAZ_ADMIN_USERNAME", "chief");
    // The environment overrides the config: no disables auth, and letters for days give 7 rather
    // than the config's clamped 90.
    AuthSettings from_env = auth_settings(config);
    EXPECT_FALSE(from_env.enabled);
    EXPECT_EQ(from_env.session_days, 7); // letters in the environment give the default
    EXPECT_EQ(from_env.admin_username, "chief");
}

} // namespace
} // namespace velmaro
