// The application's front end in-process on a free loopback port, with a
// temporary BASE_DIR holding config.json, templates and the database, for
// tests that talk HTTP to it.
#pragma once

#include "app/request_handler.h"
#include "app/startup.h"
#include "core/http_server.h"
#include "http_test_client.h"
#include "test_support.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace velmaro::testing {

// Written into config.json by SetUp and used by admin_cookie, so logging in as admin works only
// while both use this constant.
constexpr const char* ADMIN_PASSWORD = "admin-pass-1";

// Each test gets its own base directory with config, templates and an initialised database, and a
// server running on its own thread. TearDown undoes this in reverse order.
class ServerTest : public TempBaseDir {
  protected:
    void SetUp() override {
        TempBaseDir::SetUp();
        write_config(std::string("{\"auth\": {\"admin_password\": \"") + ADMIN_PASSWORD +
                     "\"}, \"ip_geo_lookup_enabled\": false}");
        // Each template gets a small, distinct body, so a test can tell which page a response
        // rendered.
        std::filesystem::create_directories(dir() / "templates");
        write_file(dir() / "templates" / "index.html", "<h1>main</h1>");
        write_file(dir() / "templates" / "login.html", "<h1>login 登录</h1>");
        write_file(dir() / "templates" / "private_deployment.html", "<h1>private</h1>");
        // The database is initialised before the server starts, so the tables exist for the first
        // request.
        init_db();
        HttpServerOptions options;
        // Port 0 lets the system choose a free port; the real one is read back through port().
        options.port = 0;
        options.io_timeout = std::chrono::milliseconds(1500);
        server_ = std::make_unique<HttpServer>(options, handle_request, log_http_message);
        port_ = server_->port();
        // serve_forever blocks, so it runs on its own thread, and port_ is already set before any
        // request is made.
        thread_ = std::thread([this] { server_->serve_forever(); });
    }

    void TearDown() override {
        // stop ends the serve loop and join waits for that thread to finish. Connections may still
        // be open after that, so the fixture waits before destroying the server and removing the
        // directory.
        server_->stop();
        thread_.join();
        wait_until_idle();
        server_.reset();
        TempBaseDir::TearDown();
    }

    // Polls every 10 ms for at most 500 rounds, about 5 seconds, then continues without failing
    // the test.
    void wait_until_idle() {
        for (int i = 0; i < 500 && server_->active_connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Json::parse throws when the body is not JSON.
    Json json_of(const RawResponse& r) { return Json::parse(r.body); }

    std::string login(const std::string& username, const std::string& password) {
        RawResponse r = http_post(port_, "/api/auth/login",
                                  Json{{"username", username}, {"password", password}}.dump());
        // EXPECT_EQ lets the test continue after a failed login, so cookie_pair still runs on the
        // failed response.
        EXPECT_EQ(r.status, 200) << r.body;
        return cookie_pair(r);
    }

    std::string admin_cookie() { return login("admin", ADMIN_PASSWORD); }

    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

} // namespace velmaro::testing
