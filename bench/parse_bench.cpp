// Decoding and rule parsing per mail over the mail corpus: mails/s and bytes/s.
#include "bench_corpus.h"
#include "mail/mail_decode.h"
#include "parsing/rule_parser.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The corpus is read on the first call and kept in a static, so file reading stays out of every
// timed loop.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> mails = velmaro::bench::read_corpus_mails();
    return mails;
}

void BM_DecodeAndParse(benchmark::State& state) {
    const auto& mails = corpus();
    // These counters grow across all iterations and are reported only once, at the end.
    std::size_t bytes = 0, count = 0;
    for (auto _ : state) {
        for (const std::string& raw : mails) {
            velmaro::DecodedMail mail = velmaro::decode_mail(raw);
            benchmark::DoNotOptimize(velmaro::parse_mail_content(mail.subject, mail.body, 2026));
            bytes += raw.size();
            ++count;
        }
    }
    // These are raw input bytes, so bytes/s measures the undecoded mail size.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // kIsRate divides the count by the elapsed time. For example, 5,000 mails parsed in 2 s report
    // 2,500 mails/s.
    state.counters["mails/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndParse);

void BM_ParseOnly(benchmark::State& state) {
    std::vector<velmaro::DecodedMail> decoded;
    // Decoding happens before the timed loop, so this figure covers the rule parser alone.
    // Comparing it with BM_DecodeAndParse gives the cost of decoding.
    for (const std::string& raw : corpus()) decoded.push_back(velmaro::decode_mail(raw));
    std::size_t count = 0;
    for (auto _ : state) {
        for (const auto& mail : decoded) {
            benchmark::DoNotOptimize(velmaro::parse_mail_content(mail.subject, mail.body, 2026));
            ++count;
        }
    }
    state.counters["mails/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly);

} // namespace

BENCHMARK_MAIN();
