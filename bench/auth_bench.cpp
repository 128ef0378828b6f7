// Costs of the per-request work of a logged-in request: opening a connection
// and checking the session (one committed write).
#include "app/startup.h"
#include "auth/sessions.h"
#include "core/db.h"
#include "core/http_request.h"
#include "core/paths.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using namespace velmaro;

// A function-local static runs the setup lambda once per process, and the language makes that
// first run thread-safe, so the threaded session benchmark shares one database, one login and one
// cookie.
std::string setup_once() {
    static std::string cookie = [] {
        auto dir = std::filesystem::temp_directory_path() / "velmaro-auth-bench";
        // Deleting the directory first means init_db always starts with no users, so the
        // administrator it creates gets the password written to config.json just below.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        set_base_dir(dir);
        std::ofstream(dir / "config.json")
            << R"({"auth": {"admin_password": "bench-pass-1"}, "ip_geo_lookup_enabled": false})";
        // This must follow the config write: login_user below relies on the administrator that
        // init_db creates from that config.
        init_db();
        HttpRequest req;
        req.peer_address = "127.0.0.1";
        LoginResult login = login_user(Json{{"username", "admin"}, {"password", "bench-pass-1"}}, req);
        return "rivaraz_session=" + login.token;
    }();
    return cookie;
}

void BM_ConnectAndRead(benchmark::State& state) {
    setup_once();
    // A new connection is opened in every iteration, so the timing covers connecting as well as
    // the single counted read.
    for (auto _ : state) {
        Db db = connect_db();
        Stmt s = db.query("SELECT COUNT(*) FROM app_user");
        s.step();
        benchmark::DoNotOptimize(s.integer(0));
    }
}
BENCHMARK(BM_ConnectAndRead);

void BM_SessionCheck(benchmark::State& state) {
    HttpRequest req;
    req.headers = {{"Cookie", setup_once()}};
    for (auto _ : state) {
        auto user = current_request_user(req);
        if (!user) state.SkipWithError("session not found");
    }
}
// UseRealTime reports wall-clock time, so with 2 or 8 threads the result includes time spent
// waiting on one another.
BENCHMARK(BM_SessionCheck)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
