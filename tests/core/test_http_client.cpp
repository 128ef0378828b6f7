/*
 * Tests http_fetch against FakeGeoServer, a local server started in SetUp and stopped in TearDown.
 * Each test assigns a FakeAnswer to a path segment, fetches /segment/json/, and inspects the
 * returned status, body and headers. It may also inspect the requests the server recorded. The
 * tests show that any HTTP status is returned rather than thrown. They also show that redirects
 * follow max_redirects, and that refused connections and time-outs become NetworkError with a
 * reason. Unsupported schemes and header values containing line breaks are rejected before
 * anything is sent.
 */
#include "core/errors.h"
#include "core/http_client.h"
#include "fake_geo_server.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using testing::FakeAnswer;
using testing::FakeGeoServer;

class HttpClientTest : public ::testing::Test {
  protected:
    FakeGeoServer server;
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    // Builds the address for a segment; "old" becomes base_url + "/old/json/", the path the fake
    // server matches.
    std::string url(const std::string& segment) const {
        return server.base_url() + "/" + segment + "/json/";
    }

    // Issues a default GET with an adjustable redirect limit; the default of 5 lets a single
    // redirect be followed.
    HttpClientResponse get(const std::string& segment, int max_redirects = 5) {
        HttpClientRequest request;
        request.url = url(segment);
        request.max_redirects = max_redirects;
        return http_fetch(request);
    }

    // Returns the first header whose name matches exactly (case-sensitive), or "" when none does.
    static std::string header(const HttpClientResponse& response, const std::string& name) {
        for (const auto& [key, value] : response.headers)
            if (key == name) return value;
        return "";
    }
};

TEST_F(HttpClientTest, EveryStatusIsReturnedWithItsBody) {
    struct Case {
        int status;
        std::string body;
    };
    // Error statuses and an empty body are included to show that non-2xx answers come back as
    // responses, not exceptions.
    const Case cases[] = {
        {200, R"({"country_name": "Testland"})"},
        {404, R"({"error": "no such address"})"},
        {429, "slow down"},
        {503, ""},
    };
    for (const Case& c : cases) {
        const std::string segment = "s" + std::to_string(c.status);
        // Each answer carries its own X-Probe header, so a matching header proves the response
        // came from that segment.
        server.set_answer(segment, FakeAnswer{c.status, c.body, {{"X-Probe", segment}}, false});
        HttpClientResponse response = get(segment);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(header(response, "X-Probe"), segment);
    }
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
    // A default FakeAnswer is enough here; the test checks what the server received, not what it
    // answered.
    server.set_answer("echo", FakeAnswer{});
    HttpClientRequest request;
    request.method = "POST";
    request.url = url("echo");
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Velmaro/1.0"}};
    request.body = R"({"q": "港口"})";
    EXPECT_EQ(http_fetch(request).status, 200);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The recorded target is the path alone, which shows the request line uses the path and not
    // the full URL.
    EXPECT_EQ(seen[0].target, "/echo/json/");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Velmaro/1.0");
    EXPECT_EQ(seen[0].body, request.body);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
    // The Location value is a path without a host, so the client must resolve it against the
    // original server.
    server.set_answer("old", FakeAnswer{302, "", {{"Location", "/new/json/"}}, false});
    server.set_answer("new", FakeAnswer{200, R"({"moved": true})", {{"X-Final", "yes"}}, false});

    HttpClientResponse followed = get("old");
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, R"({"moved": true})");
    EXPECT_EQ(header(followed, "X-Final"), "yes");
    // Headers from the 302 are dropped once the redirect is followed.
    EXPECT_EQ(header(followed, "Location"), "") << "only the final response's headers are kept";

    // With a limit of 0 no redirect is followed, and the 302 itself is returned with its Location
    // intact.
    HttpClientResponse kept = get("old", 0);
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(header(kept, "Location"), "/new/json/");
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionError) {
    const std::string target = url("gone");
    // The server is stopped after the URL is built, so the port is known but nothing accepts the
    // connection.
    server.stop();
    HttpClientRequest request;
    request.url = target;
    try {
        http_fetch(request);
        FAIL() << "expected a NetworkError";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.reason(), NetworkError::Reason::connection);
        EXPECT_FALSE(error.reason_text().empty());
        // error_text prefixes the error's type name to its message.
        EXPECT_TRUE(error_text(error).starts_with("NetworkError: "));
    }
}

TEST_F(HttpClientTest, SlowAnswerTimesOut) {
    // Unlike the other answers, this one sets its last flag to true. release() is called after the
    // time-out so the server can finish.
    server.set_answer("slow", FakeAnswer{200, "{}", {}, true});
    HttpClientRequest request;
    request.url = url("slow");
    // A 0.2-second limit keeps the test short while the answer is still held back.
    request.timeout_seconds = 0.2;
    try {
        http_fetch(request);
        FAIL() << "expected a time-out";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.reason(), NetworkError::Reason::timeout);
        EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
        EXPECT_NE(error.reason_text().find("timed out"), std::string::npos);
    }
    server.release();
}

TEST_F(HttpClientTest, OnlyHttpSchemesAreFetched) {
    // The file scheme and the gopher scheme are both refused with NetworkError, even when the host
    // is local.
    for (const char* target : {"file:///etc/passwd", "gopher://127.0.0.1/"}) {
        HttpClientRequest request;
        request.url = target;
        EXPECT_THROW(http_fetch(request), NetworkError) << target;
    }
}

TEST_F(HttpClientTest, HeaderLineBreaksAreRefusedBeforeSending) {
    HttpClientRequest request;
    request.url = url("echo");
    // The embedded CR LF would otherwise start a second header line in the request.
    request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
    EXPECT_THROW(http_fetch(request), std::invalid_argument);
    // Zero recorded requests shows the value was checked before any data reached the server.
    EXPECT_EQ(server.total_requests(), 0);
}

} // namespace
} // namespace velmaro
