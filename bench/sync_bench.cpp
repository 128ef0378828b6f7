// One synchronisation of 1,000 new mails from a real dovecot on loopback with
// the rule parser: fetch, decode, parse, archive and store, mails/s.
// Needs root and dovecot, as the IMAP integration tests do.
#include "bench_corpus.h"
#include "core/config.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/schema.h"
#include "mail/accounts.h"
#include "mail/sync.h"
#include "support/dovecot.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velmaro::testing::DovecotServer;

// The corpus is reused in a cycle through the modulo below. For example, 40 corpus mails each
// appear 25 times.
constexpr int MAILS = 1000;

void BM_SyncThousandMails(benchmark::State& state) {
    const std::string reason = DovecotServer::unavailable_reason();
    // An empty reason means the IMAP test server can run here. Otherwise the benchmark is skipped
    // with that reason.
    if (!reason.empty()) {
        state.SkipWithError(reason.c_str());
        return;
    }
    const std::vector<std::string> mails = velmaro::bench::read_corpus_mails();
    for (auto _ : state) {
        // Everything up to ResumeTiming is untimed setup. A fresh directory, server, mailbox,
        // config and schema in every iteration mean each sync finds exactly MAILS new mails.
        state.PauseTiming();
        char pattern[] = "/tmp/velmaro-sync-bench-XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        velmaro::set_base_dir(dir);
        auto dovecot = std::make_unique<DovecotServer>();
        // Corpus mails under fresh identities: the first Message-ID header wins.
        const std::time_t when = std::time(nullptr) - 3600;
        for (int i = 0; i < MAILS; ++i)
            dovecot->add_mail("", "Message-ID: <bench-" + std::to_string(i) + "@velmaro.test>\r\n" +
                                      mails[static_cast<std::size_t>(i) % mails.size()],
                              when);
        // This is a plain loopback IMAP account on the server's port, using the rule parser; the
        // password is stored base64-encoded.
        velmaro::Json config = {{"email", "desk"},
                                {"imap_host", "127.0.0.1"},
                                {"imap_port", dovecot->plain_port()},
                                {"imap_ssl", false},
                                {"password_b64", velmaro::mail_b64encode(DovecotServer::PASSWORD)},
                                {"mailboxes", velmaro::Json::array({"INBOX"})},
                                {"parser", "rules"},
                                {"display_days", 7}};
        std::ofstream(dir / "config.json") << config.dump(2);
        // The initializer does nothing, so unlike init_db no administrator is created and only the
        // schema step runs.
        velmaro::init_db_with([](velmaro::Db&) {});
        state.ResumeTiming();

        // This is the only call inside the timed region.
        const velmaro::SyncResult result = velmaro::syncer.sync_now();

        state.PauseTiming();
        // Any other status or count means the timing does not describe MAILS stored mails, so the
        // run is flagged as an error.
        if (result.status != "ok" || result.new_messages != MAILS)
            state.SkipWithError(("sync stored " + std::to_string(result.new_messages) + " mails: " +
                                 result.error.value_or(""))
                                    .c_str());
        // Teardown also runs with timing paused.
        dovecot.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    // MAILS times the iteration count, divided by real time. For example, 3,000 mails in 6 s give
    // 500 mails/s.
    state.counters["mails/s"] =
        benchmark::Counter(static_cast<double>(MAILS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
// Three fixed iterations keep the run short, because each one builds a complete server and
// mailbox.
BENCHMARK(BM_SyncThousandMails)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
