/*
 * Exercises the HTTP front end end to end through ServerTest, which serves on port_ from a
 * temporary base directory. The fixture offers admin_cookie, login, write_config and
 * wait_until_idle. Clients send real requests with http_get, http_post or send_raw and check
 * status lines, headers and JSON bodies, covering anonymous redirects, login sessions, role
 * checks, malformed input, many connections and the access log. The sync tests pair the server
 * with fake IMAP and model servers so one run is held open while a second request arrives. Two
 * table tests build a RequestHandler from a hand-made HttpRequest to check forwarded client
 * addresses and locale choice without any network.
 */
#include "app/request_handler.h"
#include "app/startup.h"
#include "core/db.h"
#include "core/http_server.h"
#include "core/paths.h"
#include "fake_imap_server.h"
#include "fake_llm_server.h"
#include "http_test_client.h"
#include "mail/accounts.h"
#include "server_fixture.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace velmaro {
namespace {

using testing::ADMIN_PASSWORD;
using testing::RawResponse;
using testing::ServerTest;
using testing::cookie_pair;
using testing::http_get;
using testing::http_post;
using testing::send_raw;

// API paths answer 401 with a login_url whose next value is the full path and query,
// percent-encoded; pages redirect instead.
TEST_F(ServerTest, AnonymousRequestsAreSentToLogin) {
    RawResponse api = http_get(port_, "/api/items?kind=all");
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(json_of(api), (Json{{"ok", false}, {"error", "unauthorized"},
                                  {"login_url", "/login?next=%2Fapi%2Fitems%3Fkind%3Dall"}}));
    // Mail preview paths are refused with 401 like the API rather than redirected.
    RawResponse mail = http_get(port_, "/mail/preview/abc");
    EXPECT_EQ(mail.status, 401);

    RawResponse page = http_get(port_, "/");
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/login?next=%2F");
    EXPECT_EQ(page.header("Content-Length"), "0");
    EXPECT_EQ(page.body, "");

    // Unknown paths also redirect while logged out; with a session the same path is 404.
    RawResponse favicon = http_get(port_, "/favicon.ico");
    EXPECT_EQ(favicon.status, 302);
    EXPECT_EQ(favicon.header("Location"), "/login?next=%2Ffavicon.ico");
}

TEST_F(ServerTest, ResponsesAreHttp10WithServerAndDate) {
    RawResponse r = http_get(port_, "/login");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("Server"), "Norvanta/1.0");
    EXPECT_TRUE(r.header("Date").has_value());
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The length counts bytes, and the body holds multi-byte UTF-8 characters, so it exceeds the
    // character count.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, "<h1>login 登录</h1>");
    EXPECT_EQ(http_get(port_, "/private-deployment").body, "<h1>private</h1>");
}

TEST_F(ServerTest, MethodsAndUnknownPaths) {
    // Unsupported methods get 501 without any session.
    EXPECT_EQ(testing::http_request(port_, "PUT", "/", "", "", {}).status, 501);
    EXPECT_EQ(testing::http_request(port_, "DELETE", "/api/users", "", "", {}).status, 501);
    // A POST to a GET-only route is 404 with the plain not-found body, not 405.
    RawResponse me = http_post(port_, "/api/auth/me", "{}");
    EXPECT_EQ(me.status, 404);
    EXPECT_EQ(json_of(me), (Json{{"error", "not found"}}));
    std::string cookie = admin_cookie();
    RawResponse favicon = http_get(port_, "/favicon.ico", cookie);
    EXPECT_EQ(favicon.status, 404);
    EXPECT_EQ(json_of(favicon), (Json{{"error", "not found"}}));
}

TEST_F(ServerTest, LoginSessionAndLogout) {
    RawResponse wrong = http_post(port_, "/api/auth/login", R"({"username": "admin", "password": "nope"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(json_of(wrong), (Json{{"ok", false}, {"error", "用户名或密码不正确"}}));
    // A failed login sets no cookie.
    EXPECT_FALSE(wrong.header("Set-Cookie"));

    // The name is padded and capitalised yet matches "admin", so surrounding spaces and case are
    // ignored when matching.
    RawResponse ok = http_post(port_, "/api/auth/login",
                               std::string(R"({"username": " Admin ", "password": ")") + ADMIN_PASSWORD + "\"}");
    ASSERT_EQ(ok.status, 200) << ok.body;
    Json answer = json_of(ok);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["user"]["username"], "admin");
    EXPECT_FALSE(answer["user"].contains("password_hash"));
    std::string set_cookie = ok.header("Set-Cookie").value_or("");
    EXPECT_TRUE(set_cookie.starts_with("rivaraz_session=")) << set_cookie;
    EXPECT_NE(set_cookie.find("; Path=/; HttpOnly; SameSite=Lax; Max-Age="), std::string::npos) << set_cookie;
    // There is no Secure flag, so the cookie also works over the plain HTTP used here.
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
    std::string cookie = cookie_pair(ok);

    Json me = json_of(http_get(port_, "/api/auth/me", cookie));
    EXPECT_EQ(me["authenticated"], true);
    EXPECT_EQ(me["user"]["role"], "admin");
    EXPECT_EQ(http_get(port_, "/", cookie).body, "<h1>main</h1>");

    RawResponse out = http_post(port_, "/api/auth/logout", "", cookie);
    EXPECT_EQ(json_of(out), (Json{{"ok", true}}));
    EXPECT_EQ(out.header("Set-Cookie"), "rivaraz_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    // The old cookie no longer authenticates when sent again, so logout ends the session on the
    // server, not only in the cookie.
    EXPECT_EQ(json_of(http_get(port_, "/api/auth/me", cookie))["authenticated"], false);
    EXPECT_EQ(http_get(port_, "/", cookie).status, 302);
}

TEST_F(ServerTest, LoginPageRedirectsOnlyToLocalPaths) {
    std::string cookie = admin_cookie();
    // next is honoured only for a local path. "//host", "/\host" and absolute URLs fall back to
    // "/", as do a missing next and one that decodes to invalid UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"/login?next=%2F%2Fevil.example", "/"},
        {"/login?next=%2F%5Cevil.example", "/"},
        {"/login?next=https%3A%2F%2Fevil.example", "/"},
        {"/login?next=%2Fapi%2Fstatus", "/api/status"},
        {"/login", "/"},
        {"/login?next=%FF", "/"},
    };
    for (const auto& [target, location] : cases) {
        RawResponse r = http_get(port_, target, cookie);
        EXPECT_EQ(r.status, 302) << target;
        EXPECT_EQ(r.header("Location"), location) << target;
    }
    EXPECT_EQ(http_get(port_, "/login?next=%2F%2Fevil.example").status, 200); // no session: the page
}

TEST_F(ServerTest, BadBodiesAndParameters) {
    RawResponse bad_json = http_post(port_, "/api/auth/login", "{not json");
    EXPECT_EQ(bad_json.status, 400);
    EXPECT_EQ(json_of(bad_json)["ok"], false);
    // A JSON array counts as an empty object: no user name, no password.
    RawResponse array = http_post(port_, "/api/auth/login", "[1, 2]");
    EXPECT_EQ(array.status, 401);
    EXPECT_EQ(json_of(array)["error"], "请输入用户名和密码");
    // A user name that is not valid UTF-8 gets the same answer as a wrong password.
    RawResponse bad_utf8 = http_post(port_, "/api/auth/login", "{\"username\": \"\xff\xfe\", \"password\": \"x\"}");
    EXPECT_EQ(bad_utf8.status, 401);
    EXPECT_EQ(json_of(bad_utf8)["error"], "用户名或密码不正确");

    std::string cookie = admin_cookie();
    RawResponse limit = http_get(port_, "/api/login-logs?limit=abc", cookie);
    EXPECT_EQ(limit.status, 400);
    EXPECT_EQ(json_of(limit)["ok"], false);
    EXPECT_EQ(http_get(port_, "/api/login-logs?limit=&offset=0", cookie).status, 200); // empty counts as absent
    // Percent escapes that decode to invalid UTF-8 make the parameter bad, giving 400.
    EXPECT_EQ(http_get(port_, "/api/login-logs?limit=%FF%FE", cookie).status, 400);
}

TEST_F(ServerTest, AdminRoutesNeedTheAdminRole) {
    std::string admin = admin_cookie();
    RawResponse created = http_post(
        port_, "/api/users", R"({"username": "broker1", "password": "broker-pass", "role": "user"})", admin);
    ASSERT_EQ(created.status, 200) << created.body;
    std::string broker = login("broker1", "broker-pass");
    RawResponse refused = http_get(port_, "/api/users", broker);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused), (Json{{"ok", false}, {"error", "admin required"}}));
    EXPECT_EQ(http_post(port_, "/api/users/delete", R"({"id": 1})", broker).status, 403);
    RawResponse listed = http_get(port_, "/api/users", admin);
    // Two users: the admin made at start-up plus broker1.
    EXPECT_EQ(json_of(listed)["users"].size(), 2u);
    RawResponse invalid = http_post(port_, "/api/users", R"({"username": "a b", "password": "12345678"})", admin);
    EXPECT_EQ(invalid.status, 400);
    // A space in the name fails validation with 400 and the user-name rules message.
    EXPECT_EQ(json_of(invalid)["error"], "用户名长度需为 3-64 位，且不能包含空格");
}

TEST_F(ServerTest, MalformedAndIncompleteRequestsDoNotHurtTheServer) {
    struct Case {
        std::string bytes;
        // When set, the client stops sending after the bytes, so the server sees end of input.
        bool half_close;
        int status; // 0: the server closes without an answer
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", false, 400},
        {"GET /\r\n\r\n", false, 400},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", false, 400},
        {"POST /api/auth/login HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"user", true, 400},
        {"POST /api/auth/login HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n{}", false, 413},
        {"POST /api/auth/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", false, 400},
        {"GET /api/auth/me HTTP/1.1\r\nCookie: a\x01b\r\n\r\n", false, 400}, // control character
        {"GET /api/auth/me HTTP/1.1\r\nCookie: =;;\"; rivaraz_session=\"unterminated\r\n\r\n", false, 200},
        {"", true, 0},
        {"GET / HTTP/1.1\r\n", true, 400}, // headers cut off
    };
    // A body shorter than Content-Length followed by end of input is 400. A Content-Length too
    // large is refused with 413 without waiting for the body. A malformed Cookie header without
    // control characters is tolerated, and the route still answers 200. An empty connection closed
    // at once gets no answer.
    for (const Case& c : cases) {
        RawResponse r = send_raw(port_, c.bytes, c.half_close);
        EXPECT_EQ(r.status, c.status) << c.bytes;
    }
    // The same malformed cookie yields no session rather than an error.
    RawResponse me = http_get(port_, "/api/auth/me", "=;;\"; rivaraz_session");
    EXPECT_EQ(json_of(me)["authenticated"], false);
    EXPECT_EQ(http_get(port_, "/login").status, 200);
}

TEST_F(ServerTest, SilentAndVanishingClientsReleaseTheirThreads) {
    // Connect and say nothing; another sends half a request and goes away.
    std::thread silent([this] { send_raw(port_, "", false, 5000); });
    std::thread vanishing([this] { send_raw(port_, "POST /api/auth/login HTTP/1.1\r\nContent-Length: 10\r\n\r\n{", false, 10); });
    // The vanishing client gives up long before the silent one; both connections must still end on
    // the server side.
    vanishing.join();
    silent.join(); // returns once the server's read deadline closes the connection
    wait_until_idle();
    // The count is read only after wait_until_idle; 0 means neither client kept a connection open.
    EXPECT_EQ(server_->active_connections(), 0);
    EXPECT_EQ(http_get(port_, "/login").status, 200);
}

TEST_F(ServerTest, TwoHundredConcurrentConnections) {
    // Atomic because every client thread increments it.
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            if (http_get(port_, "/login").status == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    // Every request succeeded, and every connection is closed afterwards.
    EXPECT_EQ(ok.load(), 200);
    wait_until_idle();
    EXPECT_EQ(server_->active_connections(), 0);
}

TEST_F(ServerTest, SecretsNeverReachTheLog) {
    RawResponse ok = http_post(port_, "/api/auth/login",
                               std::string(R"({"username": "admin", "password": ")") + ADMIN_PASSWORD + "\"}");
    // The token is the cookie value after the session cookie's name and "=".
    std::string token = cookie_pair(ok).substr(std::string("rivaraz_session=").size());
    ASSERT_FALSE(token.empty());
    http_get(port_, "/api/auth/me", "rivaraz_session=" + token);
    std::string log = testing::read_file(dir() / "data" / "server.log");
    // Requests are logged with request line, status and "-"; the body holding the password and the
    // Cookie header holding the token are left out.
    EXPECT_NE(log.find("\"POST /api/auth/login HTTP/1.1\" 200 -"), std::string::npos) << log;
    // The peer address comes first in each log line.
    EXPECT_NE(log.find("127.0.0.1 - \"GET /api/auth/me HTTP/1.1\" 200 -"), std::string::npos) << log;
    EXPECT_EQ(log.find(ADMIN_PASSWORD), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ServerTest, SyncRouteRunsOneSynchronisation) {
    EXPECT_EQ(http_post(port_, "/api/sync", "").status, 401);
    // No mail account is configured: the run has nothing to fetch and ends well.
    RawResponse r = http_post(port_, "/api/sync", "", admin_cookie());
    ASSERT_EQ(r.status, 200) << r.body;
    Json result = json_of(r);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["new_messages"], 0);
    // With nothing fetched, the enrichment result is null.
    EXPECT_TRUE(result["enrichment"].is_null());
}

TEST_F(ServerTest, ConcurrentSyncRequestsStartOneRun) {
    testing::FakeImapServer::Script script;
    // One mail, at UID 1, for the sync to fetch and hand to the model.
    script.mails[1] = "From: broker@example.com\r\nSubject: held\r\nMessage-ID: <held@example.com>\r\n\r\n"
                      "MV OCEAN STAR 58,000 dwt open Qingdao\r\n";
    testing::FakeImapServer imap(script);
    // The model holds the first run until released, so the second request
    // surely arrives while it is going on.
    testing::FakeLlmServer llm;
    // The first model request hangs until release(), which holds the first sync open.
    llm.push(testing::FakeLlmReply::hanging());
    llm.start();
    struct Release {
        testing::FakeLlmServer& server;
        // The destructor releases the model whenever the test leaves this scope, including early
        // through a failed ASSERT, so the hanging request does not keep waiting.
        ~Release() { server.release(); }
    } release_on_exit{llm};
    const std::string cookie = admin_cookie();
    // The llm parser with key, base URL and approval sends each new mail to the fake model;
    // llm_max_retries 0 asks for no retries.
    write_config(Json{{"auth", {{"admin_password", ADMIN_PASSWORD}}},
                      {"ip_geo_lookup_enabled", false},
                      {"email", "desk"},
                      {"imap_host", "127.0.0.1"},
                      {"imap_port", imap.port()},
                      {"imap_ssl", false},
                      {"password_b64", mail_b64encode("s3cret")},
                      {"mailboxes", Json::array({"INBOX"})},
                      {"parser", "llm"},
                      {"llm_api_key", "test-key"},
                      {"llm_api_base", llm.base_url()},
                      {"llm_external_email_parsing_approved", true},
                      {"llm_max_retries", 0}}
                     .dump());

    // The first sync runs on another thread as a hand-built request carrying the session cookie,
    // so this thread can act while that run is held.
    auto first = std::async(std::launch::async,
                            [&] { return testing::send_raw(port_, "POST /api/sync HTTP/1.1\r\nCookie: " + cookie +
                                                                      "\r\nContent-Length: 0\r\n\r\n",
                                                           false, 60000); });
    // Polls up to 3000 times at 10 ms, about 30 seconds, for the model's first request; a count of
    // exactly one means the run is now held inside the model call.
    for (int i = 0; i < 3000 && llm.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(llm.request_count(), 1);

    RawResponse busy = http_post(port_, "/api/sync", "", cookie);
    // A second sync while one runs is not queued: it answers 202 with status busy at once.
    EXPECT_EQ(busy.status, 202) << busy.body;
    EXPECT_EQ(json_of(busy)["status"], "busy");
    EXPECT_EQ(json_of(busy)["error"], "同步已经在运行");

    // Releasing the model lets the first run finish, and it reports the one mail as new.
    llm.release();
    RawResponse done = first.get();
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(json_of(done)["status"], "ok");
    EXPECT_EQ(json_of(done)["new_messages"], 1);
}

TEST(ClientForwardHeaders, FirstPublicCandidateWins) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string peer;
        std::string expected; // "" for no headers
    };
    const Case cases[] = {
        {{{"X-Forwarded-For", "8.8.8.8, 10.0.0.1"}}, "127.0.0.1", "8.8.8.8"},
        {{{"X-Forwarded-For", "10.0.0.1, 8.8.8.8"}, {"X-Real-IP", " 1.1.1.1 "}}, "127.0.0.1", "1.1.1.1"},
        {{{"X-Forwarded-For", "203.0.113.9"}}, "9.9.9.9", "9.9.9.9"},
        {{{"X-Real-IP", "2001:4860:0:0::8888"}}, "127.0.0.1", "2001:4860::8888"},
        {{{"X-Forwarded-For", "fe80::1"}, {"X-Real-IP", "240.0.0.1"}}, "::1", ""},
        {{{"X-Forwarded-For", "not-an-ip"}}, "", ""},
        {{{"X-Forwarded-For", "008.8.8.8"}}, "", ""},
    };
    // The first row takes the public X-Forwarded-For entry over the private one. In the second,
    // X-Real-IP is chosen and trimmed of spaces. In the third, the peer's own address is returned
    // rather than the header's. An IPv6 value comes back compressed. Link-local, reserved,
    // non-address text and an octet with leading zeros all give no headers.
    for (const Case& c : cases) {
        HttpRequest req;
        req.headers = c.headers;
        req.peer_address = c.peer;
        HeaderList headers = RequestHandler(req).client_forward_headers();
        if (c.expected.empty()) {
            EXPECT_TRUE(headers.empty()) << c.peer;
            continue;
        }
        // The chosen address is repeated under X-Forwarded-For, X-Real-IP and a third client-IP
        // header, in that order.
        EXPECT_EQ(headers, (HeaderList{{"X-Forwarded-For", c.expected}, {"X-Real-IP", c.expected},
                                       {"X-Corvanel-Client-IP", c.expected}}));
    }
}

TEST(RequestLocale, QueryThenHeaders) {
    HttpRequest req;
    req.headers = {{"Accept-Language", "en-US,en;q=0.9"}};
    RequestHandler h(req);
    // lang is taken before locale, and "de-DE" comes back as "de".
    QueryParams lang = QueryParams::parse("lang=ja&locale=de");
    QueryParams locale = QueryParams::parse("locale=de-DE");
    QueryParams none;
    EXPECT_EQ(h.request_locale(&lang), "ja");
    EXPECT_EQ(h.request_locale(&locale), "de");
    // Without query values the first Accept-Language tag decides, giving "en" from "en-US".
    EXPECT_EQ(h.request_locale(&none), "en");
    // The custom language header placed first wins over Accept-Language, and "zh_TW" comes back as
    // "zh-TW". A fresh handler over the edited request is used, with a null query pointer.
    req.headers.insert(req.headers.begin(), {"X-QUAYLON-Language", "zh_TW"});
    EXPECT_EQ(RequestHandler(req).request_locale(nullptr), "zh-TW");
}

} // namespace
} // namespace velmaro
