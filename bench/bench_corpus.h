// The raw mails of the test corpus, read once per benchmark program.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmaro::bench {

inline std::vector<std::string> read_corpus_mails() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(VELMARO_CORPUS_MAILS)) {
        if (entry.path().extension() != ".eml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

} // namespace velmaro::bench
