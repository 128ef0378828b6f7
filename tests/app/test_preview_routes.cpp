/*
 * Checks the logged-in mail preview and attachment routes against a stored hostile message. SetUp
 * inserts a mail row and archives the raw MIME bytes under the same id with archive_mail_bytes. It
 * keeps the preview token that call returns, along with an admin session cookie. Every test then
 * requests paths built from that token and checks the security headers, the removal of active
 * content from the page, the unchanged attachment bytes, and the exact status and JSON for bad
 * paths, bad indexes, unknown tokens and missing sessions.
 */
#include "core/db.h"
#include "mail/archive.h"
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace velmaro {
namespace {

using testing::RawResponse;
using testing::ServerTest;
using testing::http_get;

// A mail with an HTML body that tries to run script, and one attachment with
// a Chinese name.
constexpr const char* HOSTILE_MAIL =
    "From: Broker <broker@example.com>\r\n"
    "Subject: Open tonnage\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>MV SEA STAR open</p><script>window.__pwned = 1</script><img src=x onerror=alert(1)>\r\n"
    "--b\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"=?UTF-8?B?5oql5Lu3LnBkZg==?=\"\r\n"
    "\r\n"
    "%PDF-1.4 <html><script>x</script>\r\n"
    "--b--\r\n";

class PreviewRoutesTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        const std::string id = "<preview-route@example.com>";
        // The unit of work hands back the lambda's result, so the token is read from the archive
        // outcome.
        token_ = with_unit_of_work([&](Db& db) {
                     db.execute("INSERT INTO mail_message (message_id, from_addr, subject, email_date_utc, "
                                "body_text, synced_at) VALUES (?, ?, ?, ?, ?, ?)",
                                id, "Broker <broker@example.com>", "Open tonnage", "2026-12-14T08:00:00+00:00",
                                "MV SEA STAR open", "now");
                     return archive_mail_bytes(db, id, HOSTILE_MAIL);
                 }).preview_token;
        cookie_ = admin_cookie();
    }

    std::string token_;
    std::string cookie_;
};

TEST_F(PreviewRoutesTest, PreviewPageForbidsScripts) {
    RawResponse r = http_get(port_, "/mail/preview/" + token_, cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const std::string policy = r.header("Content-Security-Policy").value_or("");
    // The policy must block scripts, objects, frames, forms and base changes. It allows inline
    // styles, images from any source and from data and cid URLs, and framing by the same origin
    // only.
    for (const char* directive : {"default-src 'none'", "script-src 'none'", "object-src 'none'", "frame-src 'none'",
                                  "form-action 'none'", "base-uri 'none'", "style-src 'unsafe-inline'",
                                  "img-src * data: cid:", "frame-ancestors 'self'", "sandbox"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    // The sandbox is given without these flags, so scripts and forms stay disabled inside it.
    EXPECT_EQ(policy.find("allow-scripts"), std::string::npos);
    EXPECT_EQ(policy.find("allow-forms"), std::string::npos);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // The subject heading and harmless markup stay, while the script element and the onerror
    // attribute are gone.
    EXPECT_NE(r.body.find("<h1>Open tonnage</h1>"), std::string::npos);
    EXPECT_NE(r.body.find("<p>MV SEA STAR open</p>"), std::string::npos);
    // Attachments are linked by their position in the message, counted from 0.
    EXPECT_NE(r.body.find("href=\"/mail/attachment/" + token_ + "/0\""), std::string::npos);
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    EXPECT_EQ(r.body.find("onerror"), std::string::npos);
}

TEST_F(PreviewRoutesTest, UnknownTokenIsAServerError) {
    RawResponse r = http_get(port_, "/mail/preview/0123456789abcdef0123456789abcdef", cookie_);
    // An unknown token is answered as a server error naming NotFoundError, not as 404.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r), (Json{{"error", "NotFoundError: mail preview not found"}}));
}

TEST_F(PreviewRoutesTest, AttachmentDownload) {
    RawResponse r = http_get(port_, "/mail/attachment/" + token_ + "/0", cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    // 33 is the byte length of the part body "%PDF-1.4 <html><script>x</script>": 8 + 1 + 6 + 8 +
    // 1 + 9. The CR LF before the boundary is not counted.
    EXPECT_EQ(r.header("Content-Length"), "33");
    // The name is sent only in the percent-encoded UTF-8 filename* form.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E4%BB%B7.pdf");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.header("Content-Security-Policy").value_or("").find("sandbox"), std::string::npos);
    // The attachment is served byte for byte with its script text included; nosniff and the
    // sandbox policy go with it rather than any filtering.
    EXPECT_EQ(r.body, "%PDF-1.4 <html><script>x</script>");

    // Outer slashes do not count as segments.
    EXPECT_EQ(http_get(port_, "/mail/attachment/" + token_ + "/0/", cookie_).status, 200);

    // Index 1 does not exist and, like an unknown token, yields 500 rather than 404.
    RawResponse missing = http_get(port_, "/mail/attachment/" + token_ + "/1", cookie_);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(json_of(missing), (Json{{"error", "NotFoundError: attachment not found"}}));
}

TEST_F(PreviewRoutesTest, AttachmentPathMustHaveFourSegments) {
    // The path must split into exactly four non-empty segments: mail, attachment, token and index.
    // Too few, too many, or an empty segment from a double slash all give 404 with the plain
    // not-found body.
    for (const std::string& target : {"/mail/attachment/" + token_, "/mail/attachment/" + token_ + "/0/extra",
                                      std::string("/mail/attachment/"), "/mail/attachment//" + token_ + "/0"}) {
        RawResponse r = http_get(port_, target, cookie_);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(json_of(r), (Json{{"error", "not found"}})) << target;
    }
}

TEST_F(PreviewRoutesTest, AttachmentIndexMustBeAnInteger) {
    // A fraction or hex notation is refused with 400 instead of being read as a number.
    for (const char* index : {"abc", "1.5", "0x1"}) {
        RawResponse r = http_get(port_, "/mail/attachment/" + token_ + "/" + std::string(index), cookie_);
        EXPECT_EQ(r.status, 400) << index;
        EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", "index must be an integer"}})) << index;
    }
}

TEST_F(PreviewRoutesTest, LoggedOutRequestsAreRefused) {
    for (const std::string& target : {"/mail/preview/" + token_, "/mail/attachment/" + token_ + "/0"}) {
        RawResponse r = http_get(port_, target);
        EXPECT_EQ(r.status, 401) << target;
        EXPECT_EQ(json_of(r)["error"], "unauthorized") << target;
        // A refused request carries no Content-Disposition, so nothing is offered for download.
        EXPECT_FALSE(r.header("Content-Disposition").has_value());
    }
}

} // namespace
} // namespace velmaro
