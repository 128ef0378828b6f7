// POST /api/mail/reply through the front end: who may call it, how its
// failures are answered, and one reply delivered to a real SMTP server.
#include "core/db.h"
#include "mail/accounts.h"
#include "mail/mail_decode.h"
#include "server_fixture.h"
#include "smtp_server.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmaro {
namespace {

using testing::RawResponse;
using testing::ScopedEnv;
using testing::SmtpServer;
using testing::http_post;

class MailReplyRouteTest : public testing::ServerTest {
  protected:
    // The stored mail's account is the test SMTP login, and its sender is in display-name form;
    // the delivery test later expects the reply's recipient as the bare address.
    void SetUp() override {
        ServerTest::SetUp();
        with_unit_of_work([](Db& db) {
            db.execute("INSERT INTO mail_message (message_id, account_email, uid, mailbox, email_date_utc, "
                       "from_addr, subject, body_text, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       "<order-9@broker.example>", SmtpServer::USER, "9", "INBOX", "2026-12-14T08:00:00+00:00",
                       "Broker <broker@example.com>", "RE: coal 50k", "cargo", "2026-12-14T08:01:00+00:00");
        });
    }

    RawResponse reply(const Json& body, const std::string& cookie) {
        return http_post(port_, "/api/mail/reply", body.dump(), cookie);
    }
};

TEST_F(MailReplyRouteTest, InputErrorsAre400AndLoginIsRequired) {
    const Json good = {{"message_id", "<order-9@broker.example>"}, {"body", "firm offer"}};
    // Without a session the route answers 401 even for a valid body.
    EXPECT_EQ(reply(good, "").status, 401);

    const std::string cookie = admin_cookie();
    struct Case {
        Json body;
        std::string error;
    } cases[] = {
        {Json::object(), "missing message_id"},
        {{{"message_id", "<order-9@broker.example>"}, {"body", " \n\t "}}, "reply body is empty"},
        {{{"message_id", "<nope@x>"}, {"body", "hi"}}, "mail not found"},
        {{{"message_id", "<order-9@broker.example>"}, {"body", "hi"}, {"subject", "Re: x\r\nBcc: all@x"}},
         "line break in reply header Subject"},
    };
    // Each case fails with 400 and its own message. A body of only whitespace counts as empty, and
    // an unknown id is reported as not found. A subject holding CR LF is refused rather than being
    // written as an extra header line.
    for (const Case& c : cases) {
        RawResponse r = reply(c.body, cookie);
        EXPECT_EQ(r.status, 400) << c.body.dump() << " " << r.body;
        EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", c.error}})) << c.body.dump();
    }

    // No account is configured: a server error with its own text.
    RawResponse r = reply(good, cookie);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(json_of(r)["error"].get<std::string>().find("无法系统内回复"), std::string::npos) << r.body;
}

TEST_F(MailReplyRouteTest, ReplyReachesTheServerThreadedToTheMail) {
    const std::string reason = SmtpServer::unavailable_reason();
    // Skipped, with the reason shown, when the local SMTP server cannot run here.
    if (!reason.empty()) GTEST_SKIP() << reason;
    SmtpServer smtp;
    // While this object lives, TLS verification trusts the test server's certificate, so the
    // STARTTLS upgrade can succeed.
    ScopedEnv trust("SSL_CERT_FILE", smtp.cert_path().string());
    const std::string cookie = admin_cookie();
    // The config keeps the admin password and adds the mail account, pointing SMTP at the local
    // server's STARTTLS port; the account password is stored through mail_b64encode.
    write_config(Json{{"auth", {{"admin_password", testing::ADMIN_PASSWORD}}},
                      {"ip_geo_lookup_enabled", false},
                      {"email", SmtpServer::USER},
                      {"password_b64", mail_b64encode(SmtpServer::PASSWORD)},
                      {"smtp_host", "127.0.0.1"},
                      {"smtp_port", smtp.starttls_port()},
                      {"smtp_security", "starttls"}}
                     .dump());

    RawResponse r = reply({{"message_id", "<order-9@broker.example>"}, {"body", "Firm, pls confirm 确认"}}, cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    // The recipient comes back as the bare address taken from the stored sender.
    EXPECT_EQ(json_of(r), (Json{{"ok", true},
                                {"message_id", "<order-9@broker.example>"},
                                {"to", "broker@example.com"},
                                {"smtp_host", "127.0.0.1"},
                                {"smtp_port", smtp.starttls_port()}}));
    const auto delivered = smtp.take_delivered();
    ASSERT_EQ(delivered.size(), 1u);
    const DecodedMail mail = decode_mail(delivered[0].content);
    // The stored subject already starts with "RE:", so the reply keeps it unchanged instead of
    // adding a second prefix.
    EXPECT_EQ(mail.subject, "RE: coal 50k");
    // In-Reply-To carries the original Message-ID, which threads the reply to it.
    EXPECT_NE(mail.raw_headers.find("In-Reply-To: <order-9@broker.example>"), std::string::npos) << mail.raw_headers;
    // The non-ASCII body survives encoding and decoding unchanged.
    EXPECT_EQ(mail.body, "Firm, pls confirm 确认");
}

} // namespace
} // namespace velmaro
