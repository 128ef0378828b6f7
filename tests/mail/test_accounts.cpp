/*
 * Tests the mail account helpers: parsing mailbox lists, choosing mailboxes from config keys and
 * environment variables, building account records from the primary account and the email_accounts
 * entries, matching a message address to an account, base64 passwords with their masked views, and
 * merging submitted settings with stored accounts. Most tests build a Json config, call one helper
 * and compare the result, often through dump() so that key order is checked as well. The
 * AccountsTest fixture unsets both mailbox variables, and the parameterised suites name each case
 * by its name field.
 */
#include "core/errors.h"
#include "mail/accounts.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using Names = std::vector<std::string>;
using velmaro::testing::ScopedEnv;

// Every test runs without the mailbox overrides of the surrounding shell.
class AccountsTest : public ::testing::Test {
  protected:
    // Keeps the variable unset for the fixture's lifetime. Both variables are cleared because
    // tests below show either one replacing the configured mailboxes.
    ScopedEnv quaylon_mailboxes_{"QUAYLON_IMAP_MAILBOXES", std::nullopt};
    ScopedEnv imap_mailboxes_{"IMAP_MAILBOXES", std::nullopt};
};

// The two mailboxes used when nothing usable is configured: INBOX and a second fixed name.
const Names DEFAULTS = {"INBOX", "垃圾邮件"};

struct MailboxCase {
    const char* name;
    Json value;
    Names expected;
};

class ParseMailboxListTest : public ::testing::TestWithParam<MailboxCase> {};

TEST_P(ParseMailboxListTest, Parses) { EXPECT_EQ(parse_mailbox_list(GetParam().value), GetParam().expected); }

// ASCII and full-width commas and semicolons, and line breaks, all separate names. Surrounding
// double quotes and then single quotes are stripped, inner whitespace collapses, and exact repeats
// are dropped while repeats that differ in case stay. Array elements are not split: each is
// trimmed, null and empty elements are dropped, and a number becomes its text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMailboxListTest,
    ::testing::Values(
        MailboxCase{"mixed_separators_and_repeat", Json("INBOX, \"垃圾邮件\"；INBOX"), {"INBOX", "垃圾邮件"}},
        MailboxCase{"full_width_comma", Json("A，B"), {"A", "B"}},
        MailboxCase{"line_breaks_and_semicolons", Json("A\r\n\r\nB;;C\nD"), {"A", "B", "C", "D"}},
        MailboxCase{"quotes_stripped_double_then_single", Json("\"'Sent Items'\""), {"Sent Items"}},
        MailboxCase{"inner_whitespace_normalised", Json("  My \t  Folder  "), {"My Folder"}},
        MailboxCase{"case_sensitive_repeats_kept", Json("inbox,INBOX"), {"inbox", "INBOX"}},
        MailboxCase{"null_is_empty", Json(), {}},
        MailboxCase{"empty_text", Json(""), {}},
        MailboxCase{"only_separators", Json(" , ；， ; "), {}},
        MailboxCase{"array_elements_not_split", Json::array({"A,B", nullptr, " C ", "C", ""}), {"A,B", "C"}},
        MailboxCase{"array_number_element", Json::array({5, "X"}), {"5", "X"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A mailbox key of INBOX, a missing key, and empty mailbox and mailboxes values all give both
// defaults, not INBOX alone.
TEST_F(AccountsTest, MailboxKeyInboxGivesBothDefaults) {
    EXPECT_EQ(configured_mailboxes(Json{{"mailbox", "INBOX"}}), DEFAULTS);
    EXPECT_EQ(configured_mailboxes(Json::object()), DEFAULTS);
    EXPECT_EQ(configured_mailboxes(Json{{"mailbox", ""}, {"mailboxes", Json::array()}}), DEFAULTS);
}

TEST_F(AccountsTest, MailboxKeyArchiveIsKept) {
    EXPECT_EQ(configured_mailboxes(Json{{"mailbox", "Archive"}}), Names{"Archive"});
    EXPECT_EQ(primary_mailbox(Json{{"mailbox", "Archive"}}), "Archive");
}

// mailboxes wins when both keys are set. With neither key, primary_mailbox falls back to INBOX.
TEST_F(AccountsTest, MailboxesKeyWinsOverMailbox) {
    Json config = {{"mailboxes", Json::array({"INBOX"})}, {"mailbox", "Archive"}};
    EXPECT_EQ(configured_mailboxes(config), Names{"INBOX"});
    EXPECT_EQ(primary_mailbox(Json::object()), "INBOX");
}

// IMAP_MAILBOXES replaces the configured list, and once QUAYLON_IMAP_MAILBOXES is also set, that
// one wins. After the block, only IMAP_MAILBOXES="," is left. It parses to nothing, so the
// defaults apply rather than the configured X.
TEST_F(AccountsTest, EnvironmentOverridesConfiguredMailboxes) {
    Json config = {{"mailboxes", Json::array({"X"})}};
    {
        ScopedEnv env("IMAP_MAILBOXES", "C");
        EXPECT_EQ(configured_mailboxes(config), Names{"C"});
        ScopedEnv first("QUAYLON_IMAP_MAILBOXES", "A;B");
        EXPECT_EQ(configured_mailboxes(config), (Names{"A", "B"}));
    }
    ScopedEnv only_separators("IMAP_MAILBOXES", ",");
    EXPECT_EQ(configured_mailboxes(config), DEFAULTS);
}

// The environment replaces only the primary account's mailboxes. The further account keeps the
// top-level list it inherits.
TEST_F(AccountsTest, EnvironmentOverridesPrimaryAccountOnly) {
    ScopedEnv env("QUAYLON_IMAP_MAILBOXES", "A;B");
    Json config = {{"email", "p@x.com"},
                   {"imap_host", "imap.x.com"},
                   {"mailboxes", Json::array({"Top"})},
                   {"email_accounts", Json::array({{{"email", "s@y.com"}}})}};
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["mailboxes"], Json::array({"A", "B"}));
    EXPECT_EQ(accounts[1]["mailboxes"], Json::array({"Top"}));
}

TEST_F(AccountsTest, MailboxesForAccountFallbacks) {
    Json config = {{"mailbox", "Archive"}};
    // Further accounts never consult the older `mailbox` key.
    EXPECT_EQ(configured_mailboxes_for_account(Json{{"email", "a@b"}}, config), DEFAULTS);
    // The primary record does read the mailbox key, and an account's own mailboxes text is parsed.
    // Without its own list, an account inherits the config's mailboxes.
    EXPECT_EQ(configured_mailboxes_for_account(Json{{"_primary", true}}, config), Names{"Archive"});
    EXPECT_EQ(configured_mailboxes_for_account(Json{{"mailboxes", "Own"}}, config), Names{"Own"});
    EXPECT_EQ(configured_mailboxes_for_account(Json::object(), Json{{"mailboxes", "T1,T2"}}), (Names{"T1", "T2"}));
}

struct KeyCase {
    const char* input;
    const char* expected;
};

class NormalizedEmailKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NormalizedEmailKeyTest, FoldsAndTrims) {
    EXPECT_EQ(normalized_email_key(GetParam().input), GetParam().expected);
}

// Case folding is full, not ASCII only: ß becomes ss. Outer spaces are trimmed and inner runs of
// spaces collapse to one.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizedEmailKeyTest,
                         ::testing::Values(KeyCase{"  Alice@Example.COM ", "alice@example.com"},
                                           KeyCase{"STRASSE@ß.de", "strasse@ss.de"}, KeyCase{"", ""},
                                           KeyCase{"A  B@x", "a b@x"}));

// The primary record has a trimmed email and host, port 993 and SSL on by default, and _primary
// last. Comparing dump() checks that key order too.
TEST_F(AccountsTest, PrimaryAccountRecordHasDefaultsAndKeyOrder) {
    Json config = {{"email", "  Ops@Desk.com "}, {"imap_host", " imap.desk.com "}, {"password_b64", "cHc="}};
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 1u);
    Json expected = {{"email", "Ops@Desk.com"},       {"imap_host", "imap.desk.com"}, {"imap_port", 993},
                     {"imap_ssl", true},              {"mailboxes", Json::array({"INBOX", "垃圾邮件"})},
                     {"password_b64", "cHc="},        {"_primary", true}};
    EXPECT_EQ(accounts[0], expected);
    EXPECT_EQ(accounts[0].dump(), expected.dump());
}

// Blank addresses produce no record, whether top-level or in email_accounts. With no accounts,
// email_account_for_message returns null.
TEST_F(AccountsTest, NoAddressGivesNoAccounts) {
    EXPECT_TRUE(configured_email_accounts(Json::object()).empty());
    EXPECT_TRUE(configured_email_accounts(Json{{"email", "  "}, {"email_accounts", Json::array({{{"email", ""}}})}})
                    .empty());
    EXPECT_TRUE(email_account_for_message(Json::object(), "a@b").is_null());
}

// An account is identified by its normalised address plus its host, compared without case. The
// first entry repeats the primary and is dropped. The second has another host and is kept with its
// address as written. The third repeats the second, and the entries that are not objects are
// skipped.
TEST_F(AccountsTest, RepeatOfPrimaryDroppedOtherHostKept) {
    Json config = {{"email", "Ops@Desk.com"},
                   {"imap_host", "imap.desk.com"},
                   {"password_b64", "cHc="},
                   {"email_accounts", Json::array({{{"email", "ops@DESK.com"}, {"imap_host", "IMAP.Desk.com"}},
                                                   {{"email", "OPS@desk.com"}, {"imap_host", "other.host"}},
                                                   {{"email", "ops@desk.com"}, {"imap_host", "other.host"}},
                                                   "not an object",
                                                   42})}};
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_TRUE(accounts[0]["_primary"].get<bool>());
    EXPECT_EQ(accounts[1]["email"], "OPS@desk.com");
    EXPECT_EQ(accounts[1]["imap_host"], "other.host");
    EXPECT_FALSE(accounts[1]["_primary"].get<bool>());
}

// Text values are converted: "1143" becomes 1143 and "no" becomes false. A further account
// inherits host, port and SSL from the top level but not the password or SMTP settings. Its own
// _primary: true is forced to false.
TEST_F(AccountsTest, FurtherAccountInheritsHostNotPassword) {
    Json config = {{"email", "p@x.com"},
                   {"imap_host", "imap.x.com"},
                   {"imap_port", "1143"},
                   {"imap_ssl", "no"},
                   {"password_b64", "cHc="},
                   {"smtp_host", "smtp.x.com"},
                   {"email_accounts", Json::array({{{"email", "s@y.com"}, {"_primary", true}}})}};
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["imap_port"], 1143);
    EXPECT_EQ(accounts[0]["imap_ssl"], false);
    EXPECT_EQ(accounts[0]["smtp_host"], "smtp.x.com");
    const Json& further = accounts[1];
    EXPECT_EQ(further["imap_host"], "imap.x.com");
    EXPECT_EQ(further["imap_port"], 1143);
    EXPECT_EQ(further["imap_ssl"], false);
    EXPECT_EQ(further["password_b64"], "");
    EXPECT_EQ(further["_primary"], false);
    EXPECT_FALSE(further.contains("smtp_host"));
    EXPECT_EQ(decode_account_password(further, config), "");
    EXPECT_EQ(decode_account_password(accounts[0], config), "pw");
}

// own is the account's imap_port and top is the config's. A null Json in either one means the key
// is left out.
struct PortCase {
    const char* name;
    Json own;
    Json top;
    std::int64_t expected;
};

class AccountPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(AccountPortTest, Resolves) {
    ScopedEnv a("QUAYLON_IMAP_MAILBOXES", std::nullopt);
    Json account = {{"email", "s@y.com"}, {"imap_host", "h"}};
    if (!GetParam().own.is_null()) account["imap_port"] = GetParam().own;
    Json config = {{"email_accounts", Json::array({account})}};
    if (!GetParam().top.is_null()) config["imap_port"] = GetParam().top;
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["imap_port"].get<std::int64_t>(), GetParam().expected);
}

// The port is resolved as the account's value (trimmed text counts), then the top-level value,
// then 993. Empty text counts as absent, but non-numeric text gives 993 rather than the top-level
// 995. Numbers outside 1 to 65535 are clamped.
INSTANTIATE_TEST_SUITE_P(Cases, AccountPortTest,
                         ::testing::Values(PortCase{"own", Json(143), Json(), 143},
                                           PortCase{"own_text", Json(" 2143 "), Json(995), 2143},
                                           PortCase{"top_level", Json(), Json(995), 995},
                                           PortCase{"empty_text_inherits", Json(""), Json(995), 995},
                                           PortCase{"default", Json(), Json(), 993},
                                           PortCase{"not_integer", Json("abc"), Json(995), 993},
                                           PortCase{"clamped_high", Json(70000), Json(), 65535},
                                           PortCase{"clamped_low", Json(-5), Json(), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty text and a missing flag both inherit the top-level false, while "yes" gives true.
TEST_F(AccountsTest, SslTopLevelIsDefaultForFurtherAccounts) {
    Json config = {{"imap_ssl", false},
                   {"email_accounts", Json::array({{{"email", "a@y.com"}, {"imap_ssl", ""}},
                                                   {{"email", "b@y.com"}, {"imap_ssl", "yes"}},
                                                   {{"email", "c@y.com"}}})}};
    Json accounts = configured_email_accounts(config);
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0]["imap_ssl"], false);
    EXPECT_EQ(accounts[1]["imap_ssl"], true);
    EXPECT_EQ(accounts[2]["imap_ssl"], false);
}

// smtp_* values are copied only when they are not empty, and the record still starts with email.
TEST_F(AccountsTest, SmtpSettingsCopiedOnlyWhenNonEmpty) {
    Json config = {{"email_accounts", Json::array({{{"email", "a@y.com"},
                                                    {"smtp_host", "smtp.y.com"},
                                                    {"smtp_port", 465},
                                                    {"smtp_security", ""}}})}};
    Json account = configured_email_accounts(config)[0];
    EXPECT_EQ(account["smtp_host"], "smtp.y.com");
    EXPECT_EQ(account["smtp_port"], 465);
    EXPECT_FALSE(account.contains("smtp_security"));
    EXPECT_EQ(account.begin().key(), "email");
}

// Matching uses the normalised address, so case and surrounding spaces don't matter. An unknown or
// empty address falls back to the primary account, or to the first account when there is no
// primary.
TEST_F(AccountsTest, AccountForMessage) {
    Json config = {{"email", "p@x.com"},
                   {"imap_host", "h"},
                   {"email_accounts", Json::array({{{"email", "S@Y.com"}}})}};
    EXPECT_EQ(email_account_for_message(config, " s@y.COM ")["email"], "S@Y.com");
    EXPECT_EQ(email_account_for_message(config, "nobody@z.com")["email"], "p@x.com");
    EXPECT_EQ(email_account_for_message(config, "")["email"], "p@x.com");
    Json without_primary = {{"email_accounts", Json::array({{{"email", "S@Y.com"}}})}};
    EXPECT_EQ(email_account_for_message(without_primary, "x@z")["email"], "S@Y.com");
}

struct PasswordCase {
    const char* name;
    Json account;
    Json config;
    std::string expected;
};

class DecodePasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(DecodePasswordTest, Decodes) {
    EXPECT_EQ(decode_account_password(GetParam().account, GetParam().config), GetParam().expected);
}

// An account's own password_b64 is used even when it is empty: empty gives "" and does not
// inherit. Only a _primary record without its own value falls back to the config's value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodePasswordTest,
    ::testing::Values(
        PasswordCase{"own", Json{{"password_b64", "c2VjcmV0"}}, Json(), "secret"},
        PasswordCase{"padding", Json{{"password_b64", "cHc="}}, Json(), "pw"},
        PasswordCase{"utf8", Json{{"password_b64", "5a+G56CB"}}, Json(), "密码"},
        PasswordCase{"empty", Json{{"password_b64", ""}}, Json{{"password_b64", "cHc="}}, ""},
        PasswordCase{"primary_inherits", Json{{"_primary", true}}, Json{{"password_b64", "cHc="}}, "pw"},
        PasswordCase{"primary_without_config", Json{{"_primary", true}}, Json(), ""},
        PasswordCase{"own_wins", Json{{"_primary", true}, {"password_b64", "YQ=="}}, Json{{"password_b64", "cHc="}},
                     "a"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad characters, missing padding, padding in the middle and decoded bytes that are not UTF-8 all
// throw ValueError, including when the bad value comes from the config.
TEST_F(AccountsTest, InvalidPasswordIsAnError) {
    EXPECT_THROW(decode_account_password(Json{{"password_b64", "not base64!"}}), ValueError);
    EXPECT_THROW(decode_account_password(Json{{"password_b64", "cHc"}}), ValueError);
    EXPECT_THROW(decode_account_password(Json{{"password_b64", "c=Hc"}}), ValueError);
    // 0xFF 0xFE is not UTF-8.
    EXPECT_THROW(decode_account_password(Json{{"password_b64", "//4="}}), ValueError);
    EXPECT_THROW(decode_account_password(Json{{"_primary", true}}, Json{{"password_b64", "%%%%"}}), ValueError);
}

// Lengths 0 to 4 cover every padding case, along with UTF-8 text and an embedded NUL. Decoding
// ignores whitespace.
TEST_F(AccountsTest, Base64RoundTrip) {
    for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "密码 with blanks",
                                                             std::string("\0x", 2)}) {
        EXPECT_EQ(mail_b64decode(mail_b64encode(text)), text);
    }
    EXPECT_EQ(mail_b64encode("pw"), "cHc=");
    EXPECT_EQ(mail_b64decode(" cH\nc= "), "pw");
}

// Views keep the non-secret fields, with mailboxes parsed and the port text "995" left as given.
// Secrets carry only whether a password is set, plus a fixed mask. A repeated address stays as a
// second entry, the empty address and the string entry are dropped, and the primary account never
// appears.
TEST_F(AccountsTest, SafePayloadsHideSecrets) {
    Json config = {{"email", "p@x.com"},
                   {"password_b64", "cHc="},
                   {"email_accounts", Json::array({{{"email", " s@y.com "},
                                                    {"imap_port", "995"},
                                                    {"imap_ssl", "off"},
                                                    {"mailboxes", "A,B"},
                                                    {"password_b64", "cHc="},
                                                    {"smtp_host", "smtp.y.com"}},
                                                   {{"email", "s@y.com"}},
                                                   {{"email", ""}},
                                                   "x"})}};
    auto [views, secrets] = safe_email_account_payloads(config);
    Json expected_views = Json::array(
        {{{"email", "s@y.com"}, {"imap_host", ""}, {"imap_port", "995"}, {"imap_ssl", false},
          {"mailboxes", Json::array({"A", "B"})}},
         {{"email", "s@y.com"}, {"imap_host", ""}, {"imap_port", 993}, {"imap_ssl", true},
          {"mailboxes", Json::array({"INBOX", "垃圾邮件"})}}});
    Json expected_secrets = Json::array({{{"configured", true}, {"masked", "********"}},
                                         {{"configured", false}, {"masked", ""}}});
    EXPECT_EQ(views.dump(), expected_views.dump());
    EXPECT_EQ(secrets.dump(), expected_secrets.dump());
    auto [no_views, no_secrets] = safe_email_account_payloads(Json{{"email", "p@x.com"}});
    EXPECT_TRUE(no_views.empty());
    EXPECT_TRUE(no_secrets.empty());
}

// When the submitted email_accounts is not an array, the previous object entries are kept and the
// others dropped. With nothing previous, the result is an empty array.
TEST_F(AccountsTest, SettingsWithoutAccountsKeepPrevious) {
    Json previous = {{"email_accounts", Json::array({{{"email", "a@y.com"}, {"password_b64", "cHc="}}, 5})}};
    Json kept = normalize_email_accounts_from_settings(Json{{"email_accounts", "x"}}, previous, previous);
    EXPECT_EQ(kept, Json::array({{{"email", "a@y.com"}, {"password_b64", "cHc="}}}));
    EXPECT_EQ(normalize_email_accounts_from_settings(Json::object(), Json::object(), Json::object()), Json::array());
}

// A submitted entry that matches a stored one by normalised address takes that entry's stored
// fields and password, with its own trimmed address. Entries are dropped when they match the
// current primary address, repeat an earlier address, have an empty address or are not objects.
// email_password wins over password and is stored as base64, a bad port gives 993, and stored
// accounts that were not submitted disappear.
TEST_F(AccountsTest, SettingsKeepStoredPasswordAndDropPrimary) {
    Json previous = {{"email", "p@x.com"},
                     {"imap_host", "imap.x.com"},
                     {"email_accounts",
                      Json::array({{{"email", "a@y.com"},
                                    {"imap_host", "imap.y.com"},
                                    {"imap_port", 143},
                                    {"imap_ssl", false},
                                    {"mailboxes", Json::array({"Old"})},
                                    {"password_b64", "b2xk"},
                                    {"smtp_host", "smtp.y.com"}},
                                   {{"email", "gone@y.com"}, {"password_b64", "eA=="}}})}};
    Json current = previous;
    current["email"] = "New@X.com";
    Json source = {{"email_accounts", Json::array({{{"email", " A@Y.com "}},
                                                   {{"email", "new@x.COM"}, {"password", "p"}},
                                                   {{"email", "a@y.com"}, {"password", "dup"}},
                                                   {{"email", "b@z.com"}, {"email_password", "密码"},
                                                    {"password", "ignored"}, {"imap_port", "abc"},
                                                    {"smtp_port", 587}},
                                                   {{"email", ""}},
                                                   "x"})}};
    Json stored = normalize_email_accounts_from_settings(source, previous, current);
    Json expected = Json::array({{{"email", "A@Y.com"},
                                  {"imap_host", "imap.y.com"},
                                  {"imap_port", 143},
                                  {"imap_ssl", false},
                                  {"mailboxes", Json::array({"Old"})},
                                  {"password_b64", "b2xk"},
                                  {"smtp_host", "smtp.y.com"}},
                                 {{"email", "b@z.com"},
                                  {"imap_host", "imap.x.com"},
                                  {"imap_port", 993},
                                  {"imap_ssl", true},
                                  {"mailboxes", Json::array({"INBOX", "垃圾邮件"})},
                                  {"password_b64", "5a+G56CB"},
                                  {"smtp_port", 587}}});
    EXPECT_EQ(stored.dump(), expected.dump());
}

// Submitted values win. The host is trimmed, port 70000 clamps to 65535, "0" turns SSL off, the
// mailbox text is parsed, the new password is encoded and smtp_security is replaced. An entry with
// nothing stored takes the current top-level port 995.
TEST_F(AccountsTest, SettingsSubmittedValuesWin) {
    Json previous = {{"email_accounts", Json::array({{{"email", "a@y.com"},
                                                      {"imap_host", "old.host"},
                                                      {"imap_port", 143},
                                                      {"mailboxes", "Old"},
                                                      {"password_b64", "b2xk"},
                                                      {"smtp_security", "ssl"}},
                                                     {{"email", "A@y.com"}, {"imap_host", "later.host"}}})}};
    Json current = {{"email", "p@x.com"}, {"imap_port", 995}};
    Json source = {{"email_accounts", Json::array({{{"email", "a@y.com"},
                                                    {"imap_host", " new.host "},
                                                    {"imap_port", 70000},
                                                    {"imap_ssl", "0"},
                                                    {"mailboxes", "N1；N2"},
                                                    {"email_password", "new"},
                                                    {"smtp_security", "starttls"}},
                                                   {{"email", "c@y.com"}}})}};
    Json stored = normalize_email_accounts_from_settings(source, previous, current);
    ASSERT_EQ(stored.size(), 2u);
    Json expected_first = {{"email", "a@y.com"},      {"imap_host", "new.host"},
                           {"imap_port", 65535},      {"imap_ssl", false},
                           {"mailboxes", Json::array({"N1", "N2"})},
                           {"password_b64", "bmV3"}, {"smtp_security", "starttls"}};
    EXPECT_EQ(stored[0].dump(), expected_first.dump());
    // The later of two previous entries with one key is the one that counts:
    // it has no host, so the empty top-level host applies.
    Json previous_later = {{"email_accounts", Json::array({{{"email", "a@y.com"}, {"imap_host", "first.host"}},
                                                           {{"email", "A@Y.com"}, {"imap_port", 110}}})}};
    Json later = normalize_email_accounts_from_settings(Json{{"email_accounts", Json::array({{{"email", "a@y.com"}}})}},
                                                        previous_later, current);
    EXPECT_EQ(later[0]["imap_host"], "");
    EXPECT_EQ(later[0]["imap_port"], 110);
    // The later stored entry has no password, so none is carried over.
    EXPECT_FALSE(later[0].contains("password_b64"));
    EXPECT_EQ(stored[1]["imap_port"], 995);
}

} // namespace
} // namespace velmaro
