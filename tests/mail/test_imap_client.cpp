/*
 * Tests the IMAP client: the mailbox-name encoding and quoting helpers, the names given to each
 * ImapError kind, transport failures against loopback sockets the test controls, and full sessions
 * against a dovecot server shared by the suite. An ImapSession connects in its constructor, so
 * refused connections, timeouts, hang-ups and TLS failures come out of construction as ImapError.
 * On an open session the tests call login, then select, then uid_search_since and uid_fetch_rfc822
 * in that order. The dovecot tests are skipped when no server could be started.
 */
#include "mail/imap_client.h"
#include "mail/imap_fetch.h"

#include "support/dovecot.h"
#include "support/suite_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmaro {
namespace {

using testing::DovecotServer;
using testing::ScopedEnv;
using testing::utc_time;
using Kind = ImapError::Kind;

// ---------------------------------------------------------------------------
// Mailbox names on the wire

TEST(ImapUtf7, EncodingTable) {
    // Printable ASCII passes through. "&" is written as "&-", and runs of other characters, a tab
    // included, go into an "&...-" section.
    const std::pair<std::string, std::string> cases[] = {
        {"垃圾邮件", "&V4NXPpCuTvY-"},
        {"&", "&-"},
        {"INBOX", "INBOX"},
        {"Sent Items", "Sent Items"},
        {"a&b", "a&-b"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"已发送&草稿", "&XfJT0ZAB-&-&g0l6Pw-"},
        {"😀", "&2D3eAA-"},
        {"tab\there", "tab&AAk-here"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(encode_imap_modified_utf7(input), expected) << input;
}

TEST(ImapUtf7, SelectArgument) {
    // INBOX is matched without regard to case and after trimming, and an empty name means INBOX.
    // Other names are encoded, with inner blank runs collapsed to one, then quoted with quote and
    // backslash escaped.
    EXPECT_EQ(imap_mailbox_select_arg("INBOX"), "INBOX");
    EXPECT_EQ(imap_mailbox_select_arg("inbox"), "INBOX");
    EXPECT_EQ(imap_mailbox_select_arg("  InBox "), "INBOX");
    EXPECT_EQ(imap_mailbox_select_arg(""), "INBOX");
    EXPECT_EQ(imap_mailbox_select_arg("垃圾邮件"), "\"&V4NXPpCuTvY-\"");
    EXPECT_EQ(imap_mailbox_select_arg("Sent  Items"), "\"Sent Items\"");
    EXPECT_EQ(imap_mailbox_select_arg("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(imap_mailbox_select_arg("R&D"), "\"R&-D\"");
}

TEST(ImapUtf7, QuotedStrings) {
    EXPECT_EQ(imap_quote("desk"), "\"desk\"");
    // A backslash-escaped quote and a doubled backslash appear inside the outer quotes.
    EXPECT_EQ(imap_quote("p\"w\\d"), "\"p\\\"w\\\\d\"");
}

TEST(ImapError, KindNamesAndTexts) {
    // error_text puts the kind name, a colon and the message together. login_refused and
    // select_failed both report the name "ImapError".
    EXPECT_EQ(error_text(ImapError(Kind::timeout, "IMAP read timed out")), "TimeoutError: IMAP read timed out");
    EXPECT_STREQ(ImapError(Kind::connection, "x").kind(), "ConnectionError");
    EXPECT_STREQ(ImapError(Kind::tls, "x").kind(), "SSLError");
    EXPECT_STREQ(ImapError(Kind::abort, "x").kind(), "ImapAbort");
    EXPECT_STREQ(ImapError(Kind::login_refused, "x").kind(), "ImapError");
    EXPECT_STREQ(ImapError(Kind::select_failed, "x").kind(), "ImapError");
}

// ---------------------------------------------------------------------------
// Transport failures without a server

// A loopback listener the test controls; it never writes a byte.
class SilentListener {
  public:
    // The port is left at zero so the kernel picks a free one, and getsockname reads it back. With
    // a backlog of 8 the kernel completes client handshakes even though nothing calls accept.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Opens a session, lets it close at once, and returns the kind of the ImapError the constructor
// throws, copying the message when asked. A session that opens counts as a test failure.
ImapError::Kind open_error_kind(const ImapEndpoint& endpoint, std::string* message = nullptr) {
    try {
        ImapSession session(endpoint);
    } catch (const ImapError& e) {
        if (message) *message = e.what();
        return e.imap_kind();
    }
    ADD_FAILURE() << "session opened";
    return Kind::protocol;
}

TEST(ImapTransport, ClosedPortIsConnectionError) {
    int port = testing::free_loopback_port();
    std::string message;
    // Nothing listens on the free port, so the connect is refused by the kernel.
    EXPECT_EQ(open_error_kind({"127.0.0.1", port, false, 2000, ""}, &message), Kind::connection);
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
}

TEST(ImapTransport, ServerThatNeverGreetsTimesOut) {
    SilentListener listener;  // the kernel completes the handshake; nobody speaks
    auto start = std::chrono::steady_clock::now();
    std::string message;
    // The fourth endpoint field is the timeout in milliseconds. With 300 the greeting wait must
    // end in a timeout.
    EXPECT_EQ(open_error_kind({"127.0.0.1", listener.port(), false, 300, ""}, &message), Kind::timeout);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    // Lower and upper bounds show the configured timeout was honoured and was not replaced by a
    // much longer default.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(ImapTransport, TlsHandshakeWithSilentServerTimesOut) {
    SilentListener listener;
    // The third endpoint field asks for TLS, so here the timeout hits during the handshake instead
    // of the greeting wait.
    EXPECT_EQ(open_error_kind({"127.0.0.1", listener.port(), true, 300, ""}), Kind::timeout);
}

TEST(ImapTransport, ServerThatHangsUpIsAbort) {
    SilentListener listener;
    // Accepting and closing at once makes the client read end-of-file before any greeting arrives.
    std::thread closer([&] {
        int client = ::accept(listener.fd(), nullptr, nullptr);
        if (client >= 0) ::close(client);
    });
    std::string message;
    EXPECT_EQ(open_error_kind({"127.0.0.1", listener.port(), false, 2000, ""}, &message), Kind::abort);
    closer.join();
    EXPECT_NE(message.find("EOF"), std::string::npos) << message;
}

// A peer that answers every line it reads with `reply`, starting with
// `greeting`, then hangs up when the client closes.
void serve_garbage(const SilentListener& listener, const std::string& greeting, const std::string& reply) {
    // Serves one connection. MSG_NOSIGNAL stops a send to a client that has already closed from
    // raising SIGPIPE, and the loop ends when recv returns zero or fails.
    int client = ::accept(listener.fd(), nullptr, nullptr);
    if (client < 0) return;
    ::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(client, buf, sizeof buf, 0) > 0) ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
}

TEST(ImapTransport, GarbageFromThePeerIsAnErrorNotAHang) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string reply;
    } cases[] = {
        {"an HTTP server on the IMAP port", "HTTP/1.1 400 Bad Request\r\n\r\n", ""},
        {"binary noise", std::string("\x16\x03\x01\x00\xff\r\n", 7), ""},
        {"untagged noise instead of a LOGIN answer", "* OK ready\r\n", "* 12 BOGUS {zz}\r\n"},
        {"a literal that never comes", "* OK ready\r\n", "* 1 FETCH (RFC822 {99999}\r\nshort"},
    };
    // Each case uses a fresh listener and peer thread. The client must end with an error within
    // its 500 ms timeout; it may never hang or report a successful login.
    for (const Case& c : cases) {
        SilentListener listener;
        std::thread peer([&] { serve_garbage(listener, c.greeting, c.reply); });
        try {
            ImapSession session({"127.0.0.1", listener.port(), false, 500, ""});
            session.login("desk", "s3cret");
            ADD_FAILURE() << c.name << ": login succeeded";
        } catch (const ImapError& e) {
            // Any transient kind, a protocol error or a refused login is accepted, since which one
            // appears depends on where the garbage is noticed.
            EXPECT_TRUE(is_transient_imap_error(e) || e.imap_kind() == Kind::protocol ||
                        e.imap_kind() == Kind::login_refused)
                << c.name << ": " << error_text(e);
        }
        ::shutdown(listener.fd(), SHUT_RDWR);
        // The shutdown of the listening socket just above lets a peer still blocked in accept
        // return, so this join cannot hang.
        peer.join();
    }
}

TEST(ImapTransport, UnresolvableHostIsConnectionError) {
    // The reserved .invalid top-level domain never resolves, so the lookup fails before any
    // connect.
    EXPECT_EQ(open_error_kind({"no-such-host.invalid", 993, true, 2000, ""}), Kind::connection);
}

// ---------------------------------------------------------------------------
// Against a real dovecot

std::string small_mail(const std::string& subject) {
    return "From: broker@example.com\r\nTo: desk@example.com\r\nSubject: " + subject +
           "\r\nDate: Wed, 09 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@example.com>\r\n\r\nOPEN VESSEL " + subject + "\r\n";
}

// About 1 MB of lines holding every byte value except NUL, CR and LF (which
// a non-binary IMAP literal cannot carry as such), each line ended by CRLF.
std::string binaryish_mail() {
    // Byte values run from 1 to 255, with CR and LF replaced by 'x'. Every 900 bytes a CRLF is
    // added, until the mail reaches 1 MiB. The fixed seed gives the same mail on every run.
    std::string mail = "From: broker@example.com\r\nSubject: big\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n";
    std::mt19937 rng(20261209);
    std::uniform_int_distribution<int> dist(1, 255);
    while (mail.size() < (1u << 20)) {
        for (int i = 0; i < 900; ++i) {
            int b = dist(rng);
            if (b == '\r' || b == '\n') b = 'x';
            mail += static_cast<char>(b);
        }
        mail += "\r\n";
    }
    return mail;
}

class ImapDovecot : public testing::SuiteServerTest<DovecotServer> {
  protected:
    void SetUp() override {
        // server_ is empty when the suite could not start dovecot, and skip_reason_ then says why.
        if (!server_) GTEST_SKIP() << skip_reason_;
    }

    // Both endpoints allow ten seconds, which is generous for a loopback server under load.
    static ImapEndpoint plain() { return {"127.0.0.1", server_->plain_port(), false, 10000, ""}; }
    static ImapEndpoint tls() { return {"127.0.0.1", server_->tls_port(), true, 10000, ""}; }

    // Fetches every UID and returns the set of mails.
    static std::multiset<std::string> fetch_all(ImapSession& session, const std::vector<std::string>& uids) {
        // A multiset is used because the order of the UIDs need not match the order the mails were
        // added.
        std::multiset<std::string> mails;
        for (const auto& uid : uids) {
            auto bytes = session.uid_fetch_rfc822(uid);
            EXPECT_TRUE(bytes.has_value()) << uid;
            if (bytes) mails.insert(*bytes);
        }
        return mails;
    }

};

TEST_F(ImapDovecot, LoginAndSelectInbox) {
    ImapSession session(plain());
    EXPECT_FALSE(session.is_tls());
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
    ImapResponse selected = session.select("inbox");
    EXPECT_EQ(selected.status, "OK");
    session.close();
    session.close();  // a second close does nothing
}

TEST_F(ImapDovecot, WrongPasswordIsLoginRefused) {
    ImapSession session(plain());
    try {
        session.login(DovecotServer::USER, "wrong");
        FAIL() << "login accepted";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.imap_kind(), Kind::login_refused);
        EXPECT_EQ(e.status(), "NO");
        EXPECT_EQ(std::string(e.what()).rfind("IMAP login refused: NO", 0), 0u) << e.what();
    }
    // The connection stays usable after a refusal.
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
}

TEST_F(ImapDovecot, MissingMailboxIsSelectFailed) {
    ImapSession session(plain());
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
    try {
        session.select("No Such Folder");
        FAIL() << "select accepted";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.imap_kind(), Kind::select_failed);
        EXPECT_EQ(e.status(), "NO");
        EXPECT_EQ(std::string(e.what()).rfind("IMAP select failed: NO", 0), 0u) << e.what();
        EXPECT_EQ(error_kind(e), "ImapError");
    }
}

TEST_F(ImapDovecot, SearchSinceAndFetchExactBytes) {
    const std::string fresh1 = small_mail("fresh-one");
    const std::string fresh2 = binaryish_mail();
    const std::string old = small_mail("old-one");
    // The third argument sets each mail's internal date. Two fall on or after 7 December 2026 and
    // one is from 2020, so the search must return exactly two UIDs.
    server_->add_mail("search", fresh1, utc_time(2026, 12, 9, 10));
    server_->add_mail("search", old, utc_time(2020, 1, 1, 10));
    server_->add_mail("search", fresh2, utc_time(2026, 12, 8, 23));

    ImapSession session(plain());
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
    session.select("search");
    std::vector<std::string> uids = session.uid_search_since("07-Dec-2026");
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_EQ(fetch_all(session, uids), (std::multiset<std::string>{fresh1, fresh2}));
    // No mail is dated on or after 10 December, so the search comes back empty.
    EXPECT_TRUE(session.uid_search_since("10-Dec-2026").empty());
    // A UID that does not exist: an OK answer without any literal.
    EXPECT_FALSE(session.uid_fetch_rfc822("999999").has_value());
}

TEST_F(ImapDovecot, JunkFolderByItsChineseName) {
    const std::string junk = small_mail("junk-one");
    // The mail is stored under the encoded wire name, while the client selects by the Chinese
    // name, so a match proves the encoding agrees with the server.
    server_->add_mail("&V4NXPpCuTvY-", junk, utc_time(2026, 12, 9, 11));

    ImapSession session(plain());
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
    session.select("垃圾邮件");
    std::vector<std::string> uids = session.uid_search_since("07-Dec-2026");
    ASSERT_EQ(uids.size(), 1u);
    EXPECT_EQ(session.uid_fetch_rfc822(uids[0]), junk);
}

TEST_F(ImapDovecot, ImplicitTlsWithTrustedTestCertificate) {
    const std::string mail = small_mail("over-tls");
    server_->add_mail("tls", mail, utc_time(2026, 12, 9, 12));
    // The test certificate is trusted through SSL_CERT_FILE only while trust is alive. Both the IP
    // address and "localhost" must pass verification.
    ScopedEnv trust("SSL_CERT_FILE", server_->cert_path().string());
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ImapEndpoint endpoint = tls();
        endpoint.host = host;
        ImapSession session(endpoint);
        EXPECT_TRUE(session.is_tls());
        session.login(DovecotServer::USER, DovecotServer::PASSWORD);
        session.select("tls");
        std::vector<std::string> uids = session.uid_search_since("07-Dec-2026");
        ASSERT_EQ(uids.size(), 1u) << host;
        EXPECT_EQ(session.uid_fetch_rfc822(uids[0]), mail) << host;
    }
}

TEST_F(ImapDovecot, TlsNameMismatchIsTlsError) {
    ScopedEnv trust("SSL_CERT_FILE", server_->cert_path().string());
    ImapEndpoint endpoint = tls();
    // Verification is checked against the name set here rather than the connected host, so the
    // handshake must fail.
    endpoint.tls_verify_name = "wrong.example";
    std::string message;
    EXPECT_EQ(open_error_kind(endpoint, &message), Kind::tls);
    EXPECT_NE(message.find("mismatch"), std::string::npos) << message;
}

TEST_F(ImapDovecot, UntrustedCertificateIsTlsError) {
    // Without the test certificate in SSL_CERT_FILE, the server's certificate cannot be verified.
    ScopedEnv nothing_trusted("SSL_CERT_FILE", std::nullopt);
    std::string message;
    EXPECT_EQ(open_error_kind(tls(), &message), Kind::tls);
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

TEST_F(ImapDovecot, PlainCommandsFollowTheWireForm) {
    ImapSession session(plain());
    session.login(DovecotServer::USER, DovecotServer::PASSWORD);
    // command returns the tagged status, so a BAD answer comes back as a value rather than an
    // exception.
    ImapResponse noop = session.command("NOOP");
    EXPECT_EQ(noop.status, "OK");
    ImapResponse bad = session.command("NONSENSE");
    EXPECT_EQ(bad.status, "BAD");
    // After a successful LOGOUT the server's BYE is not an error, and nothing
    // more can be sent.
    ImapResponse bye = session.command("LOGOUT");
    EXPECT_EQ(bye.status, "OK");
}

} // namespace
} // namespace velmaro
