// Every mail of the corpus goes through velmaro-parse exactly as a developer
// would run it; its JSON line must equal the expected output kept beside the
// mail (NAME.eml -> NAME.json). scripts/update-corpus.sh rewrites the
// expectations after an intended change, for review in the diff.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int CORPUS_YEAR = 2026;

std::string run_tool(const fs::path& dir, const std::string& name) {
    std::string command = "cd '" + dir.string() + "' && '" + VELMARO_PARSE_TOOL + "' --year " +
                          std::to_string(CORPUS_YEAR) + " '" + name + "'";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 8192> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MailCorpus, EveryMailParsesAsExpected) {
    const fs::path dir = fs::path(VELMARO_CORPORA_DIR) / "mails";
    std::vector<fs::path> mails;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".eml") mails.push_back(entry.path());
    std::sort(mails.begin(), mails.end());
    ASSERT_GE(mails.size(), 10u);

    for (const fs::path& mail : mails) {
        SCOPED_TRACE(mail.filename().string());
        std::string line = run_tool(dir, mail.filename().string());
        ASSERT_FALSE(line.empty()) << "velmaro-parse printed nothing";
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per mail";
        Json expected_probe = Json::parse(read(fs::path(mail).replace_extension(".json")));
        if (expected_probe.value("email_date_utc", "") == "(now)") {
            // No readable Date header: the mail is dated when it is read.
            std::string stamp = Json::parse(line)["email_date_utc"];
            ASSERT_EQ(stamp.size(), 25u) << stamp;
            for (std::size_t at = line.find(stamp); at != std::string::npos; at = line.find(stamp, at))
                line.replace(at, stamp.size(), "(now)");
        }
        Json actual = Json::parse(line);
        fs::path expected_path = mail;
        expected_path.replace_extension(".json");
        ASSERT_TRUE(fs::exists(expected_path)) << "no expected output " << expected_path;
        Json expected = Json::parse(read(expected_path));
        for (const auto& [member, value] : expected.items())
            EXPECT_EQ(actual[member], value) << "member " << member;
        EXPECT_EQ(actual.size(), expected.size());
        // Non-ASCII text is written as UTF-8, never as escapes (control
        // characters may still be escaped).
        for (std::size_t at = line.find("\\u"); at != std::string::npos; at = line.find("\\u", at + 2))
            EXPECT_LT(std::stoul(line.substr(at + 2, 4), nullptr, 16), 0x80u) << line.substr(at, 6);
    }
}

} // namespace
