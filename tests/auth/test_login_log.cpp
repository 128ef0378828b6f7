/*
 * Tests login logging. Client addresses are normalised, and non-public ones are labelled locally.
 * Rows are cut to field limits. Public rows recorded as pending are completed by background geo
 * lookups against a FakeGeoServer. Fresh cache rows, settings and paging of the log are also
 * covered. Each test starts the fake server, writes a config pointing ip_geo_api_url at it, and
 * bootstraps the admin user. record_login_event inserts a row at once, and a lookup thread may
 * follow, tracked in IP_GEO_LOOKUP_INFLIGHT under IP_GEO_LOOKUP_LOCK. The tests poll with
 * eventually until the set and the pending rows drain, and TearDown releases held answers and
 * waits before the base directory goes.
 */
#include "auth/login_log.h"
#include "auth/sessions.h"
#include "auth/users.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/http_request.h"
#include "core/paths.h"
#include "core/schema.h"
#include "core/time.h"
#include "fake_geo_server.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace velmaro {
namespace {

using testing::FakeAnswer;
using testing::ScopedEnv;

// Polls until the condition holds; the deadline is only a guard against a
// hang, never part of what is tested.
bool eventually(const std::function<bool()>& condition) {
    // Polls every 10 ms for up to 30 s, then checks once more, so a condition that became true
    // during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool lookup_in_flight(const std::string& ip) {
    // Reads the in-flight set under the same lock the lookup code holds, so the read never races
    // with a thread adding or removing its address.
    std::lock_guard lock(IP_GEO_LOOKUP_LOCK);
    return IP_GEO_LOOKUP_INFLIGHT.contains(ip);
}

bool no_lookup_in_flight() {
    std::lock_guard lock(IP_GEO_LOOKUP_LOCK);
    return IP_GEO_LOOKUP_INFLIGHT.empty();
}

HttpRequest request_from(std::vector<std::pair<std::string, std::string>> headers,
                         std::string peer = "127.0.0.1") {
    HttpRequest request;
    request.method = "POST";
    request.headers = std::move(headers);
    request.peer_address = std::move(peer);
    return request;
}

// Puts the four geo fields into the single shape used for comparing log rows, cache rows and
// expected values.
Json geo(std::string country, std::string city, std::string source, std::string error) {
    return Json{
        {"country", country}, {"city", city}, {"ip_source", source}, {"ip_geo_error", error}};
}

class LoginLogTest : public testing::TempBaseDir {
  protected:
    ScopedEnv env_enabled{"RIVARAZ_IP_GEO_LOOKUP_ENABLED", std::nullopt};
    ScopedEnv env_url{"RIVARAZ_IP_GEO_API_URL", std::nullopt};
    ScopedEnv env_ttl{"RIVARAZ_IP_GEO_CACHE_TTL_SECONDS", std::nullopt};
    ScopedEnv env_pass{"RIVARAZ_ADMIN_PASSWORD", std::nullopt};
    ScopedEnv env_user{"RIVARAZ_ADMIN_USERNAME", std::nullopt};
    testing::FakeGeoServer server;

    void SetUp() override {
        TempBaseDir::SetUp();
        server.start();
        use_config("");
        init_db_with(bootstrap_admin_user);
    }

    // Lookup threads write below BASE_DIR, so they all end before it goes.
    void TearDown() override {
        server.release();
        EXPECT_TRUE(eventually(no_lookup_in_flight));
        server.stop();
        TempBaseDir::TearDown();
    }

    // extra_members is pasted after the URL member, so it must start with a comma, as in ",
    // \"ip_geo_lookup_enabled\": \"off\"".
    void use_config(const std::string& extra_members) {
        write_config("{\"admin_password\": \"admin-pass-1\", \"ip_geo_api_url\": \"" +
                     server.url_template() + "\"" + extra_members + "}");
    }

    std::string source() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // Binds param to placeholder 1 only when the SQL contains a question mark, so at most one
    // placeholder is supported.
    static Json rows(const std::string& sql, const std::string& param = "") {
        Db db = connect_db();
        Stmt stmt = db.prepare(sql);
        if (sql.find('?') != std::string::npos) stmt.bind(1, param);
        Json out = Json::array();
        while (stmt.step())
            out.push_back(stmt.row());
        return out;
    }

    static Json last_log() {
        // at(0) throws when the log is empty, failing the test instead of returning a null row.
        return rows("SELECT * FROM app_login_log ORDER BY id DESC LIMIT 1").at(0);
    }

    static Json log_geo(const Json& row) {
        return geo(row["country"], row["city"], row["ip_source"], row["ip_geo_error"]);
    }

    // Settled means the lookup for ip has left the in-flight set and no row for ip still has the
    // pending source.
    static bool rows_settled(const std::string& ip) {
        return !lookup_in_flight(ip) &&
               rows("SELECT id FROM app_login_log WHERE ip = ? AND ip_source = 'pending'", ip)
                   .empty();
    }
};

TEST_F(LoginLogTest, RequestAddressesAreNormalised) {
    // Whitespace and quotes are stripped, and ports come off IPv4 and bracketed IPv6 addresses. A
    // non-numeric port or a host name is kept as given.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  203.0.113.9  ", "203.0.113.9"},
        {"203.0.113.9:8080", "203.0.113.9"},
        {"\"'198.51.100.4'\"", "198.51.100.4"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"1.2.3.4:http", "1.2.3.4:http"},
        {"host:80", "host:80"},
        {"\"\"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize_request_ip(input), expected) << input;
}

TEST_F(LoginLogTest, ClientAddressPrefersForwardingHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string peer;
        std::string expected;
    };
    // Forwarding headers win over the peer address. The first entry of X-Forwarded-For is taken,
    // and an empty or quoted-empty header falls through to the next header. A 100-character value
    // is cut to 80.
    const Case cases[] = {
        {{}, "127.0.0.1", "127.0.0.1"},
        {{}, "", ""},
        {{{"X-Forwarded-For", "203.0.113.7:8080, 8.8.8.8"}}, "127.0.0.1", "203.0.113.7"},
        {{{"X-Forwarded-For", ""}, {"X-Real-IP", "9.9.9.9"}}, "127.0.0.1", "9.9.9.9"},
        {{{"X-Forwarded-For", "\"\", 8.8.8.8"}, {"CF-Connecting-IP", "1.1.1.1"}},
         "127.0.0.1",
         "1.1.1.1"},
        {{{"X-Real-IP", "[2001:db8::5]:443"}}, "127.0.0.1", "2001:db8::5"},
        {{{"X-Forwarded-For", std::string(100, 'x')}}, "127.0.0.1", std::string(80, 'x')},
        {{}, "[::1]:5000", "::1"},
    };
    for (const Case& c : cases) {
        HttpRequest request = request_from(c.headers, c.peer);
        EXPECT_EQ(client_ip_address(request), c.expected) << c.peer;
    }
}

TEST_F(LoginLogTest, NonPublicAddressesAreLabelledAndNeverLookedUp) {
    const std::pair<std::string, Json> cases[] = {
        {"127.0.0.1", geo("本机", "", "local", "")},
        {"::1", geo("本机", "", "local", "")},
        {"10.1.2.3", geo("内网", "", "private", "")},
        {"203.0.113.7:8080, 8.8.8.8", geo("内网", "", "private", "")},
        {"[fe80::1]:80", geo("内网", "", "private", "")},
        {"224.0.0.1", geo("保留地址", "", "reserved", "")},
        {"240.0.0.1", geo("内网", "", "private", "")},
        {"not-an-address", geo("未知", "", "invalid", "invalid ip")},
        {"010.1.2.3", geo("未知", "", "invalid", "invalid ip")},
    };
    for (const auto& [forwarded, expected] : cases) {
        record_login_event(request_from({{"X-Forwarded-For", forwarded}}), "admin", std::nullopt,
                           false, "x");
        Json row = last_log();
        EXPECT_EQ(log_geo(row), expected) << forwarded;
        EXPECT_EQ(local_ip_geo(row["ip"].get<std::string>()), std::optional<Json>(expected))
            << forwarded;
        EXPECT_TRUE(no_lookup_in_flight()) << forwarded;
    }
    EXPECT_FALSE(local_ip_geo("8.8.8.8"));
    EXPECT_FALSE(local_ip_geo("2606:4700::1111"));
    // With no headers and an empty peer all four geo fields stay empty, and the fake server saw no
    // request at all.
    record_login_event(request_from({}, ""), "admin", std::nullopt, false, "x");
    EXPECT_EQ(log_geo(last_log()), geo("", "", "", ""));
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(LoginLogTest, RecordedRowsAreCutToTheirLimits) {
    const std::int64_t admin = rows("SELECT id FROM app_user").at(0)["id"].get<std::int64_t>();
    // One multi-byte character followed by 200 ASCII letters. The username is cut to 128
    // characters with that first character kept whole, while the user agent and failure reason are
    // cut to 500.
    const std::string long_name = "名" + std::string(200, 'n');
    record_login_event(request_from({{"User-Agent", std::string(600, 'a')}}), long_name, admin,
                       true, std::string(600, 'r'));
    Json row = last_log();
    EXPECT_EQ(row["username"], "名" + std::string(127, 'n')) << "cuts count characters, not bytes";
    EXPECT_EQ(row["user_agent"], std::string(500, 'a'));
    EXPECT_EQ(row["failure_reason"], std::string(500, 'r'));
    EXPECT_EQ(row["user_id"], admin);
    EXPECT_EQ(row["success"], 1);
}

TEST_F(LoginLogTest, LookupAnswersCompleteThePendingRows) {
    struct Case {
        std::string ip;
        FakeAnswer answer;
        Json expected; // with "{source}" for the service's host
        // raw_kept says whether the cache's raw_json must hold the parsed response body; failed
        // responses store none.
        bool raw_kept;
    };
    // Cases: a success with spaces trimmed and collapsed, a status fail message, an error reason,
    // a non-object body, an HTTP 429, and an IPv6 address answered with alternative key names.
    const Case cases[] = {
        {"8.8.4.4",
         {200,
          R"({"ip": "8.8.4.4", "country_name": " Test  land ", "city": "Port Town"})",
          {},
          false},
         geo("Test land", "Port Town", "{source}", ""),
         true},
        {"9.9.9.9",
         {200, R"({"status": "fail", "message": "reserved range"})", {}, false},
         geo("", "", "{source}", "reserved range"),
         true},
        {"1.0.0.1",
         {200, R"({"error": true, "reason": "RateLimited"})", {}, false},
         geo("", "", "{source}", "RateLimited"),
         true},
        {"1.1.1.1",
         {200, R"([{"country": "Nowhere"}])", {}, false},
         geo("", "", "{source}", "ValueError: geo response is not an object"),
         false},
        {"8.8.8.8",
         {429, R"({"error": true})", {}, false},
         geo("", "", "{source}", "NetworkError: HTTP Error 429"),
         false},
        {"2606:4700::1111",
         {200, R"({"countryName": "东方", "regionName": "海港"})", {}, false},
         geo("东方", "海港", "{source}", ""),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        server.set_answer(c.ip, c.answer);
        record_login_event(request_from({{"X-Real-IP", c.ip}}), "admin", std::nullopt, false, "x");
        ASSERT_TRUE(eventually([&] { return rows_settled(c.ip); }));
        Json expected = c.expected;
        // Replaces the {source} marker with the fake server's host and port.
        expected["ip_source"] = source();
        Json logged = rows("SELECT * FROM app_login_log WHERE ip = ?", c.ip).at(0);
        EXPECT_EQ(log_geo(logged), expected);
        Json cached = rows("SELECT * FROM app_ip_geo_cache WHERE ip = ?", c.ip).at(0);
        EXPECT_EQ(geo(cached["country"], cached["city"], cached["ip_source"], cached["error"]),
                  expected);
        const std::string raw = cached["raw_json"];
        // An empty raw_json compares as null, just like a case with raw_kept false.
        EXPECT_EQ(raw.empty() ? Json() : Json::parse(raw),
                  c.raw_kept ? Json::parse(c.answer.body) : Json());
        // Exactly one HTTP request per address, so the log row and the cache row came from the
        // same answer.
        EXPECT_EQ(server.request_count(c.ip), 1);
    }
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    // The path comes from the {ip} template; the last request shows IPv6 colons percent-encoded as
    // %3A.
    EXPECT_EQ(seen[0].target, "/8.8.4.4/json/");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Velmaro/1.0");
    EXPECT_EQ(seen.back().target, "/2606%3A4700%3A%3A1111/json/");
}

TEST_F(LoginLogTest, OneLookupPerAddressAtATime) {
    const std::string ip = "8.8.4.4";
    // This answer is held until server.release(), so the first lookup is still running when the
    // second event is recorded.
    server.set_answer(ip, FakeAnswer{200, R"({"country": "Testland", "city": "Hold"})", {}, true});
    record_login_event(request_from({{"X-Forwarded-For", ip}}), "admin", std::nullopt, false, "x");
    ASSERT_TRUE(lookup_in_flight(ip));
    // A second event for the same address starts no new request: both rows stay pending, only one
    // request is counted, and that one answer completes both rows.
    record_login_event(request_from({{"X-Forwarded-For", ip}}), "admin", std::nullopt, false, "x");
    EXPECT_EQ(rows("SELECT * FROM app_login_log WHERE ip = ? AND ip_source = 'pending'", ip).size(),
              2u);

    server.release();
    ASSERT_TRUE(eventually([&] { return rows_settled(ip); }));
    EXPECT_EQ(server.request_count(ip), 1);
    for (const Json& row : rows("SELECT * FROM app_login_log WHERE ip = ?", ip))
        EXPECT_EQ(row["ip_source"], source());
}

TEST_F(LoginLogTest, LaterLookupCompletesRowsOfAnEarlierFailure) {
    const std::string ip = "8.8.4.4";
    server.set_answer(ip, FakeAnswer{503, "", {}, false});
    record_login_event(request_from({{"X-Forwarded-For", ip}}), "admin", std::nullopt, false, "x");
    ASSERT_TRUE(eventually([&] { return rows_settled(ip); }));
    EXPECT_EQ(last_log()["ip_geo_error"], "NetworkError: HTTP Error 503");

    // The failure was cached and is what the next row starts with.
    server.set_answer(ip, FakeAnswer{200, R"({"country": "Testland", "city": "Later"})", {}, true});
    record_login_event(request_from({{"X-Forwarded-For", ip}}), "admin", std::nullopt, false, "x");
    EXPECT_EQ(last_log()["ip_geo_error"], "NetworkError: HTTP Error 503");
    server.release();
    ASSERT_TRUE(eventually([&] {
        return !lookup_in_flight(ip) &&
               rows("SELECT id FROM app_login_log WHERE ip = ? AND country = 'Testland'", ip)
                       .size() == 2;
    }));
}

TEST_F(LoginLogTest, SwitchedOffLookupsLeavePublicRowsPending) {
    // The string off disables lookups, so a public row stays pending and no thread starts.
    // fetch_public_ip_geo itself returns the disabled marker with no raw body.
    use_config(", \"ip_geo_lookup_enabled\": \"off\"");
    record_login_event(request_from({{"X-Forwarded-For", "8.8.4.4"}}), "admin", std::nullopt, false,
                       "x");
    EXPECT_EQ(log_geo(last_log()), geo("", "", "pending", ""));
    EXPECT_TRUE(no_lookup_in_flight());

    auto [disabled, raw] = fetch_public_ip_geo("8.8.4.4");
    EXPECT_EQ(disabled, geo("", "", "disabled", "ip geo lookup disabled"));
    EXPECT_FALSE(raw);
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(LoginLogTest, FreshCacheRowsSupplyTheInitialLocation) {
    // Lookups are off, so only the cache can fill a row. The TTL of 10 is clamped to an hour: rows
    // 30 minutes old are used, and an empty stored source is reported as cache. Two-hour-old rows
    // and unparseable timestamps are ignored, leaving the row pending.
    use_config(", \"ip_geo_lookup_enabled\": false, \"ip_geo_cache_ttl_seconds\": 10");
    const auto now = now_utc();
    struct Case {
        std::string ip;
        std::string updated_at;
        std::string stored_source;
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"8.8.4.4", utc_iso(now - std::chrono::minutes(30)), "geo.example",
         geo("Testland", "C", "geo.example", "")},
        {"8.8.8.8", utc_iso(now - std::chrono::minutes(30)), "", geo("Testland", "C", "cache", "")},
        {"9.9.9.9", utc_iso(now - std::chrono::hours(2)), "geo.example", std::nullopt},
        {"1.1.1.1", "yesterday-ish", "geo.example", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        Db db = connect_db();
        db.execute("INSERT INTO app_ip_geo_cache (ip, country, city, ip_source, error, raw_json, "
                   "updated_at) "
                   "VALUES (?, 'Testland', 'C', ?, '', '{}', ?)",
                   c.ip, c.stored_source, c.updated_at);
        db.commit();
        // The TTL is clamped up to one hour.
        EXPECT_EQ(cached_ip_geo(db, c.ip, ip_geo_lookup_settings(load_config()).cache_ttl_seconds),
                  c.expected);
        record_login_event(request_from({{"X-Forwarded-For", c.ip}}), "admin", std::nullopt, false,
                           "x");
        EXPECT_EQ(log_geo(last_log()), c.expected.value_or(geo("", "", "pending", "")));
    }
}

TEST_F(LoginLogTest, LookupSettings) {
    // The environment TTL applies even with an empty config and is capped at 31536000 seconds,
    // which is 365 days. Later, the environment URL replaces the default, and the config value no
    // disables lookups.
    ScopedEnv ttl_env{"RIVARAZ_IP_GEO_CACHE_TTL_SECONDS", "99999999999"};
    IpGeoLookupSettings defaults = ip_geo_lookup_settings(Json::object());
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.api_url, "https://ipapi.co/{ip}/json/");
    EXPECT_EQ(defaults.cache_ttl_seconds, 31536000);
    ScopedEnv url_env{"RIVARAZ_IP_GEO_API_URL", "http://geo.internal/lookup"};
    IpGeoLookupSettings custom = ip_geo_lookup_settings({{"ip_geo_lookup_enabled", "no"}});
    EXPECT_FALSE(custom.enabled);
    EXPECT_EQ(custom.api_url, "http://geo.internal/lookup");
}

TEST_F(LoginLogTest, TemplateWithoutPlaceholderGetsTheAddressAppended) {
    // A template without {ip} loses its trailing slashes and gets a slash and the address
    // appended, turning /lookup// into /lookup/8.8.4.4. The fake server answers that path with
    // 404.
    write_config("{\"admin_password\": \"admin-pass-1\", \"ip_geo_api_url\": \"" +
                 server.base_url() + "/lookup//\"}");
    auto [result, raw] = fetch_public_ip_geo("8.8.4.4");
    EXPECT_EQ(result, geo("", "", source(), "NetworkError: HTTP Error 404"));
    ASSERT_EQ(server.total_requests(), 1);
    EXPECT_EQ(server.requests()[0].target, "/lookup/8.8.4.4");
}

TEST_F(LoginLogTest, PayloadNormalisation) {
    // country_name beats country, and an empty or missing city falls back to a region key. Status
    // fail in any case gives a generic error, while error false or 0 is no error. An error object
    // uses message, trimmed so that " quota\n used " becomes quota, newline, used.
    const std::pair<Json, Json> cases[] = {
        {{{"country_name", "A"}, {"country", "B"}, {"city", "C"}}, geo("A", "C", "s", "")},
        {{{"country", "B"}, {"region", "R"}}, geo("B", "R", "s", "")},
        {{{"country_name_en", "E"}, {"city", ""}, {"regionName", "RN"}}, geo("E", "RN", "s", "")},
        {{{"status", "FAIL"}}, geo("", "", "s", "geo lookup failed")},
        {{{"status", "success"}, {"country", "X"}}, geo("X", "", "s", "")},
        {{{"error", false}, {"country", "X"}}, geo("X", "", "s", "")},
        {{{"error", 0}, {"country", "X"}}, geo("X", "", "s", "")},
        {{{"error", {{"code", 104}}}, {"message", " quota\n used "}},
         geo("", "", "s", "quota\nused")},
        {Json::object(), geo("", "", "s", "")},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(normalize_ip_geo_payload(payload, "s"), expected) << payload.dump();
}

TEST_F(LoginLogTest, RecordingNeverFails) {
    // Without config.json, recording catches the error, prints it with the RuntimeError prefix,
    // and stores no row.
    std::filesystem::remove(dir() / "config.json");
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(record_login_event(request_from({}), "admin", std::nullopt, false, "x"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("login log record failed: RuntimeError: Missing config file: "),
              std::string::npos)
        << printed;
    EXPECT_TRUE(rows("SELECT * FROM app_login_log").empty());
}

TEST_F(LoginLogTest, PagesOfTheLog) {
    {
        Db db = connect_db();
        db.execute("INSERT INTO app_user (username, password_hash, role, display_name, email, "
                   "active, created_at, "
                   "updated_at) VALUES ('clerk', 'x', 'user', 'Desk', '', 1, 't', 't')");
        const std::int64_t clerk = db.last_insert_rowid();
        // Pairs of rows share a timestamp, for example i=599 gives 299 seconds, or 00:04:59.
        // user599 is the newest row and the only one linked to clerk, and success alternates as i
        // % 2.
        for (int i = 0; i < 600; ++i) {
            // Pairs of rows share a time, so the id decides between them.
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2024-01-01T00:%02d:%02d+00:00", (i / 2) / 60,
                          (i / 2) % 60);
            db.execute("INSERT INTO app_login_log (created_at, username, user_id, success, "
                       "failure_reason, ip, "
                       "country, city, ip_source, ip_geo_error, user_agent) VALUES (?, ?, ?, ?, "
                       "NULL, '127.0.0.1', "
                       "'本机', '', 'local', '', NULL)",
                       std::string(stamp), "user" + std::to_string(i),
                       i == 599 ? Json(clerk) : Json(), i % 2);
        }
        db.commit();
    }
    struct Case {
        std::int64_t limit, offset;
        std::size_t rows;
        std::int64_t shown_limit, shown_offset;
        std::string first;
    };
    // Limit 0 becomes 100, 1000 is capped at 500, a negative limit becomes 1, and a negative
    // offset becomes 0. Offset 595 in newest-first order leaves 5 rows starting at user4. Offset
    // 700 returns no rows but echoes the limit and offset.
    const Case cases[] = {
        {0, 0, 100, 100, 0, "user599"}, {1000, 0, 500, 500, 0, "user599"},
        {10, -5, 10, 10, 0, "user599"}, {-3, 1, 1, 1, 1, "user598"},
        {10, 595, 5, 10, 595, "user4"}, {100, 700, 0, 100, 700, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
        Json page = list_app_login_logs(c.limit, c.offset);
        EXPECT_EQ(page["ok"], true);
        EXPECT_EQ(page["total"], 600);
        EXPECT_EQ(page["limit"], c.shown_limit);
        EXPECT_EQ(page["offset"], c.shown_offset);
        ASSERT_EQ(page["logs"].size(), c.rows);
        if (c.rows) {
            EXPECT_EQ(page["logs"][0]["username"], c.first);
        }
    }

    // The newest row takes display_name and role from app_user, NULL text columns come back as
    // empty strings, and success becomes a boolean. A row without a user has a null user_id and an
    // empty display_name.
    Json newest = list_app_login_logs(2, 0)["logs"];
    EXPECT_EQ(newest[0]["display_name"], "Desk");
    EXPECT_EQ(newest[0]["role"], "user");
    EXPECT_EQ(newest[0]["success"], true);
    EXPECT_EQ(newest[0]["failure_reason"], "");
    EXPECT_EQ(newest[0]["user_agent"], "");
    EXPECT_EQ(newest[1]["user_id"], nullptr);
    EXPECT_EQ(newest[1]["display_name"], "");
    EXPECT_EQ(newest[1]["success"], false);
    const std::vector<std::string> keys = {
        "id",   "created_at", "username",       "user_id",   "display_name",
        "role", "success",    "failure_reason", "ip",        "country",
        "city", "ip_source",  "ip_geo_error",   "user_agent"};
    std::vector<std::string> got;
    // Comparing the sequence of keys checks the order of the fields, not just their presence.
    for (const auto& [key, value] : newest[0].items())
        got.push_back(key);
    EXPECT_EQ(got, keys);
}

} // namespace
} // namespace velmaro
