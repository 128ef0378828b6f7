/*
 * Tests the helpers that locate a synced mail in a web mailbox: taking the bare address from a
 * header, mapping an address to a provider, building ranked search items with URLs, encoding
 * Alimail entry links and assembling the open payload from a stored row. build_webmail_searches
 * takes a message id, subject, sender and date, plus an optional direct URL and an optional
 * account address. It picks the provider from the account, or else from the sender, and returns an
 * object whose provider key comes first and whose items each carry level, label, query and url in
 * that order. mail_open_payload combines these searches with a stored link or id and a preview
 * URL.
 */
#include "mail/webmail.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmaro {
namespace {

// Pairs a header value with the address expected from it.
struct AddressCase {
    const char* input;
    const char* expected;
};

class ExtractEmailAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ExtractEmailAddressTest, Extracts) {
    EXPECT_EQ(extract_email_address(GetParam().input), GetParam().expected);
}

// A bracketed address wins over any display name, even one whose quotes hold brackets. A bare
// address drops a trailing parenthesised comment, and whitespace-only input gives empty. Text with
// no usable address, including empty brackets, is returned as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractEmailAddressTest,
    ::testing::Values(AddressCase{"", ""}, AddressCase{"   ", ""}, AddressCase{"a@b.com", "a@b.com"},
                      AddressCase{"  Alice <alice@b.com> ", "alice@b.com"},
                      AddressCase{"\"Doe, <John>\" <j@x.org>", "j@x.org"},
                      AddressCase{"张三 <zhang@163.com>", "zhang@163.com"},
                      AddressCase{"a@b.com (Alice Smith)", "a@b.com"},
                      AddressCase{"Broker Desk", "Broker Desk"}, AddressCase{"Broker", "Broker"},
                      AddressCase{"Nobody <>", "Nobody <>"}));

struct ProviderCase {
    const char* address;
    const char* provider;
};

class WebmailProviderTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(WebmailProviderTest, Recognises) {
    EXPECT_EQ(webmail_provider(GetParam().address), GetParam().provider);
}

// Case is ignored, and subdomains and regional domains are recognised, e.g. vip.126.com and
// GMAIL.co.uk. live.cn stays generic while live.com is outlook, and a missing @ or empty input
// gives generic.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebmailProviderTest,
    ::testing::Values(ProviderCase{"a@gmail.com", "gmail"}, ProviderCase{"a@GMAIL.co.uk", "gmail"},
                      ProviderCase{"a@googlemail.com", "gmail"}, ProviderCase{"a@hotmail.com", "outlook"},
                      ProviderCase{"a@msn.com", "outlook"}, ProviderCase{"a@live.com", "outlook"},
                      ProviderCase{"a@Outlook.com", "outlook"}, ProviderCase{"a@corp.office365.cn", "outlook"},
                      ProviderCase{"a@live.cn", "generic"}, ProviderCase{"a@163.com", "163"},
                      ProviderCase{"a@vip.126.com", "163"}, ProviderCase{"a@yeah.net", "163"},
                      ProviderCase{"a@qq.com", "qq"}, ProviderCase{"a@foxmail.com", "qq"},
                      ProviderCase{"a@aliyun.com", "alimail"}, ProviderCase{"a@velmaro.com", "alimail"},
                      ProviderCase{"a@shipping.example", "generic"}, ProviderCase{"no-at-sign", "generic"},
                      ProviderCase{"", "generic"}, ProviderCase{"x@y@gmail.com", "gmail"}));

// Holds one search item's four fields as strings for comparison field by field.
struct Item {
    std::string level;
    std::string label;
    std::string query;
    std::string url;
};

// Also checks that each item's keys come exactly in the order level, label, query, url, recording
// a failure without stopping.
std::vector<Item> items_of(const Json& searches) {
    std::vector<Item> items;
    for (const Json& item : searches["items"]) {
        std::vector<std::string> keys;
        for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"level", "label", "query", "url"}));
        items.push_back({item["level"], item["label"], item["query"], item["url"]});
    }
    return items;
}

// The size ASSERT returns early, so the loop never indexes past the shorter list; SCOPED_TRACE
// tags each failure with its item index.
void expect_items(const Json& searches, const std::vector<Item>& expected) {
    std::vector<Item> actual = items_of(searches);
    ASSERT_EQ(actual.size(), expected.size()) << searches.dump();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].level, expected[i].level);
        EXPECT_EQ(actual[i].label, expected[i].label);
        EXPECT_EQ(actual[i].query, expected[i].query);
        EXPECT_EQ(actual[i].url, expected[i].url);
    }
}

// The double spaces check that queries collapse runs of whitespace in the subject into
// NORMAL_SUBJECT.
const std::string SUBJECT = "Open  Supramax  dd 15 Dec";
const std::string NORMAL_SUBJECT = "Open Supramax dd 15 Dec";
// Only the date part, 2026-12-14, appears in queries.
const std::string DATE = "2026-12-14T08:00:00+00:00";

// With a Message-ID and a Gmail account, the strict item searches rfc822msgid on the trimmed id.
// Every item shares the strict query's URL, with <, @ and > encoded as %3C, %40 and %3E, and the
// loose query joins subject, sender address and day.
TEST(BuildWebmailSearches, GmailStrictByMessageId) {
    Json searches = build_webmail_searches(" <abc@mx.example> ", SUBJECT, "Broker <b@ship.example>", DATE, "",
                                           "desk@gmail.com");
    EXPECT_EQ(searches["provider"], "gmail");
    EXPECT_EQ(searches.begin().key(), "provider");
    const std::string base = std::string(GMAIL_WEB_URL) + "#search/";
    const std::string first_url = base + "rfc822msgid:%3Cabc%40mx.example%3E";
    const std::string broad = NORMAL_SUBJECT + " b@ship.example 2026-12-14";
    expect_items(searches, {{"strict", "Gmail Message-ID 精确搜索", "rfc822msgid:<abc@mx.example>", first_url},
                            {"subject", "主题搜索", NORMAL_SUBJECT, first_url},
                            {"sender_subject", "发件人 + 主题", "b@ship.example " + NORMAL_SUBJECT, first_url},
                            {"loose", "宽松搜索", broad, first_url}});
}

// Without a Message-ID, the strict level still exists but carries the subject, sender and day
// query, and the provider comes from the sender. The URL encodes / and spaces as %2F and %20,
// while the query text keeps them.
TEST(BuildWebmailSearches, GmailWithoutIdUsesBroadQuery) {
    Json searches = build_webmail_searches("", "A/B", "b@gmail.com", "2026-01-02T00:00:00+00:00");
    const std::string url = std::string(GMAIL_WEB_URL) + "#search/A%2FB%20b%40gmail.com%202026-01-02";
    expect_items(searches, {{"strict", "Gmail Message-ID 精确搜索", "A/B b@gmail.com 2026-01-02", url},
                            {"subject", "主题搜索", "A/B", url},
                            {"sender_subject", "发件人 + 主题", "b@gmail.com A/B", url},
                            {"loose", "宽松搜索", "A/B b@gmail.com 2026-01-02", url}});
}

// The Outlook URL keeps / unescaped inside the id. With no subject there are no subject items, and
// with no date the loose query is the sender alone.
TEST(BuildWebmailSearches, OutlookStrictKeepsSlash) {
    Json searches = build_webmail_searches("<id/1@x>", "", "b@ship.example", "", "", "desk@hotmail.com");
    EXPECT_EQ(searches["provider"], "outlook");
    const std::string url = std::string(OUTLOOK_WEB_URL) + "?q=internetMessageId%3A%3Cid/1%40x%3E";
    expect_items(searches, {{"strict", "Outlook Message-ID 搜索", "internetMessageId:<id/1@x>", url},
                            {"loose", "宽松搜索", "b@ship.example", url}});
}

// For 163 no Message-ID item is made even though an id is given; the first item is a subject
// search, and every item uses the fixed home URL.
TEST(BuildWebmailSearches, NeteaseSubjectIsFirstQuery) {
    Json searches = build_webmail_searches("<m@x>", SUBJECT, "b@ship.example", DATE, "", "desk@163.com");
    const std::string url(NETEASE_163_HOME_URL);
    expect_items(searches, {{"broad", "网易邮箱主题搜索", NORMAL_SUBJECT, url},
                            {"sender_subject", "发件人 + 主题", "b@ship.example " + NORMAL_SUBJECT, url},
                            {"loose", "宽松搜索", NORMAL_SUBJECT + " b@ship.example 2026-12-14", url}});
}

// Without a subject, the broad query falls back to sender and day, and no subject or
// sender-plus-subject items are added.
TEST(BuildWebmailSearches, QqWithoutSubjectUsesBroadQuery) {
    Json searches = build_webmail_searches("<m@x>", "", "Q <b@qq.com>", DATE);
    EXPECT_EQ(searches["provider"], "qq");
    const std::string url(QQ_MAIL_HOME_URL);
    expect_items(searches, {{"broad", "QQ 邮箱主题搜索", "b@qq.com 2026-12-14", url},
                            {"loose", "宽松搜索", "b@qq.com 2026-12-14", url}});
}

// A direct URL, the fifth argument, replaces the home page in every item; when it is empty, the
// Alimail home URL is used.
TEST(BuildWebmailSearches, AlimailUsesDirectUrlOrHome) {
    Json direct = build_webmail_searches("", "Cargo", "", "", "http://direct/link", "ops@velmaro.com");
    expect_items(direct, {{"broad", "阿里企业邮箱主题搜索", "Cargo", "http://direct/link"},
                          {"loose", "宽松搜索", "Cargo", "http://direct/link"}});
    Json home = build_webmail_searches("", "Cargo", "", "", "", "ops@aliyun.com");
    EXPECT_EQ(home["items"][0]["url"], std::string(ALIMAIL_HOME_URL));
}

// A whitespace-only subject counts as none, and the generic provider also falls back to the
// Alimail home URL.
TEST(BuildWebmailSearches, GenericWithoutSubject) {
    Json searches = build_webmail_searches("<m@x>", "   ", "Someone <s@broker.example>", DATE);
    EXPECT_EQ(searches["provider"], "generic");
    const std::string url(ALIMAIL_HOME_URL);
    expect_items(searches, {{"broad", "网页邮箱搜索", "s@broker.example 2026-12-14", url},
                            {"loose", "宽松搜索", "s@broker.example 2026-12-14", url}});
}

// With a subject, the generic broad query is the subject then the sender, followed by subject-only
// and sender-plus-subject items, all on the direct URL.
TEST(BuildWebmailSearches, GenericWithSubjectAddsSubjectItem) {
    Json searches = build_webmail_searches("", "Cargo", "s@broker.example", "", "http://d");
    expect_items(searches, {{"broad", "网页邮箱搜索", "Cargo s@broker.example", "http://d"},
                            {"subject", "主题搜索", "Cargo", "http://d"},
                            {"sender_subject", "发件人 + 主题", "s@broker.example Cargo", "http://d"},
                            {"loose", "宽松搜索", "Cargo s@broker.example", "http://d"}});
}

// With nothing known, the result is a single broad item with an empty query instead of an empty
// list.
TEST(BuildWebmailSearches, NothingKnownGivesOneEmptyItem) {
    Json searches = build_webmail_searches("", "", "", "");
    expect_items(searches, {{"broad", "网页邮箱搜索", "", std::string(ALIMAIL_HOME_URL)}});
}

// A blank or whitespace-only id gives an empty string instead of a link; any other id is trimmed,
// wrapped in compact JSON and encoded after the fixed prefix.
TEST(AlimailEntryUrl, EncodesCompactJson) {
    EXPECT_EQ(alimail_entry_url(""), "");
    EXPECT_EQ(alimail_entry_url("  \t"), "");
    // {"id":"abc","type":"mail","isDraftMail":false} in URL-safe Base64, unpadded.
    EXPECT_EQ(alimail_entry_url(" abc "),
              std::string(ALIMAIL_ENTRY_PREFIX) + "eyJpZCI6ImFiYyIsInR5cGUiOiJtYWlsIiwiaXNEcmFmdE1haWwiOmZhbHNlfQ");
    // {"id":"\u90ae","type":"mail","isDraftMail":false}: non-ASCII escaped.
    EXPECT_EQ(alimail_entry_url("邮"),
              std::string(ALIMAIL_ENTRY_PREFIX) +
                  "eyJpZCI6Ilx1OTBhZSIsInR5cGUiOiJtYWlsIiwiaXNEcmFmdE1haWwiOmZhbHNlfQ");
    // ">?" makes "+" and "/" in standard Base64; the link needs "-" and "_".
    std::string url = alimail_entry_url(">>>???");
    // The search starts after the prefix, so only the encoded part is checked.
    EXPECT_EQ(url.find_first_of("+/=", ALIMAIL_ENTRY_PREFIX.size()), std::string::npos);
}

// The hint joins the trimmed subject, the bare sender address and the day with spaces, skipping
// null or missing fields; an empty row gives an empty string.
TEST(MailSearchHint, JoinsNonEmptyParts) {
    EXPECT_EQ(mail_search_hint(Json{{"subject", "  Open vessel "},
                                    {"from_addr", "B <b@x.com>"},
                                    {"email_date_utc", DATE}}),
              "Open vessel b@x.com 2026-12-14");
    EXPECT_EQ(mail_search_hint(Json{{"subject", nullptr}, {"from_addr", "b@x.com"}}), "b@x.com");
    EXPECT_EQ(mail_search_hint(Json::object()), "");
}

// A stored webmail_url is trimmed and used both to open and to reply, and the provider follows the
// row's account_email rather than the config's email. The keys must come out in this order.
TEST(MailOpenPayload, StoredLinkAndKeyOrder) {
    Json row = {{"message_id", "<m@x>"},   {"subject", "Cargo"},  {"from_addr", "B <b@x.com>"},
                {"email_date_utc", DATE},  {"webmail_url", " http://stored "}, {"webmail_id", "abc"},
                {"account_email", "desk@gmail.com"}};
    Json payload = mail_open_payload(row, Json{{"email", "p@qq.com"}}, "http://127.0.0.1:8765/mail/preview/t");
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"webmail_url", "webmail_id", "mail_home_url", "preview_url",
                                              "reply_url", "provider", "searches", "search_hint", "search_subject",
                                              "search_from", "search_date", "can_open_direct", "can_preview",
                                              "can_reply_webmail"}));
    EXPECT_EQ(payload["webmail_url"], "http://stored");
    EXPECT_EQ(payload["webmail_id"], "abc");
    EXPECT_EQ(payload["mail_home_url"], std::string(ALIMAIL_HOME_URL));
    EXPECT_EQ(payload["preview_url"], "http://127.0.0.1:8765/mail/preview/t");
    EXPECT_EQ(payload["reply_url"], "http://stored");
    EXPECT_EQ(payload["provider"], "gmail");
    // The Gmail provider makes the first search a Message-ID search.
    EXPECT_EQ(payload["searches"][0]["query"], "rfc822msgid:<m@x>");
    EXPECT_EQ(payload["search_hint"], "Cargo b@x.com 2026-12-14");
    EXPECT_EQ(payload["search_subject"], "Cargo");
    EXPECT_EQ(payload["search_from"], "b@x.com");
    EXPECT_EQ(payload["search_date"], "2026-12-14");
    EXPECT_EQ(payload["can_open_direct"], true);
    // can_preview is true because a preview URL was passed in.
    EXPECT_EQ(payload["can_preview"], true);
    EXPECT_EQ(payload["can_reply_webmail"], true);
}

// With no stored URL, the trimmed webmail_id becomes an Alimail entry link for both open and
// reply. Since the row has no account_email, the provider comes from the config email; a null
// subject stays null, and an empty preview URL turns preview off.
TEST(MailOpenPayload, EntryLinkFromIdAndConfigAccount) {
    Json row = {{"message_id", ""}, {"subject", nullptr}, {"from_addr", "b@x.com"}, {"webmail_id", " abc "}};
    Json payload = mail_open_payload(row, Json{{"email", "p@qq.com"}}, "");
    EXPECT_EQ(payload["webmail_url"], alimail_entry_url("abc"));
    EXPECT_EQ(payload["reply_url"], alimail_entry_url("abc"));
    EXPECT_EQ(payload["provider"], "qq");
    EXPECT_TRUE(payload["search_subject"].is_null());
    EXPECT_EQ(payload["can_open_direct"], true);
    EXPECT_EQ(payload["can_preview"], false);
}

// With neither a link nor an id, reply falls back to the first search's URL and direct opening is
// off. The provider comes from the hotmail sender, since neither the row nor the config names an
// account, and a missing date gives an empty search_date.
TEST(MailOpenPayload, NoLinkRepliesThroughFirstSearch) {
    Json row = {{"message_id", "<m@x>"}, {"subject", "S"}, {"from_addr", "b@hotmail.com"}};
    Json payload = mail_open_payload(row, Json::object(), "p");
    EXPECT_EQ(payload["webmail_url"], "");
    EXPECT_EQ(payload["provider"], "outlook");
    EXPECT_EQ(payload["reply_url"], payload["searches"][0]["url"]);
    EXPECT_EQ(payload["can_open_direct"], false);
    EXPECT_EQ(payload["search_date"], "");
}

} // namespace
} // namespace velmaro
