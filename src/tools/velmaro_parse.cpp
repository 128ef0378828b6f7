// velmaro-parse: shows how Velmaro reads and parses raw mails, one JSON line
// per file, so that brokers and developers can see why a mail parsed as it did.
//
//   velmaro-parse [--year N] FILE.eml...
//
// Each mail is decoded as the synchronisation decodes it and parsed with the
// rule parser; `stored` shows the records as they would be written to the
// database and `masked` the text an outside LLM would receive.
#include "core/errors.h"
#include "core/json_io.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/mail_decode.h"
#include "parsing/llm_parser.h"
#include "parsing/rule_parser.h"
#include "parsing/store.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmaro::Json;

int current_utc_year() {
    auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

// The records as stored, without the mail body that every one of them carries.
Json without_body(Json stored) {
    for (const char* kind : {"cargo", "openvessels"})
        for (Json& record : stored[kind]) record.erase("_email_body");
    return stored;
}

Json describe(const std::string& file, const std::string& raw, int year) {
    velmaro::DecodedMail mail = velmaro::decode_mail(raw);
    Json parsed = velmaro::parse_mail_content(mail.subject, mail.body, year);
    Json out = Json::object();
    out["file"] = file;
    out["message_id"] = mail.message_id;
    out["subject"] = mail.subject;
    out["from_addr"] = mail.from_addr;
    out["email_date_utc"] = mail.email_date_utc;
    out["body"] = mail.body;
    out["parsed"] = parsed;
    out["stored"] = without_body(velmaro::stored_record_payloads(parsed, mail.body));
    out["masked"] = velmaro::desensitize_for_llm(velmaro::llm_mail_text(mail.subject, mail.body, mail.email_date_utc));
    return out;
}

int usage() {
    std::cerr << "usage: velmaro-parse [--year N] FILE.eml...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::optional<int> year;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--year") {
            if (i + 1 >= argc) return usage();
            try {
                year = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                return usage();
            }
            if (*year < 1 || *year > 9999) return usage();
        } else if (arg == "-h" || arg == "--help") {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usage();

    int status = 0;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "velmaro-parse: cannot read " << file << "\n";
            status = 1;
            continue;
        }
        std::stringstream raw;
        raw << in.rdbuf();
        try {
            std::cout << velmaro::json_line(describe(file, raw.str(), year.value_or(current_utc_year()))) << "\n";
        } catch (const std::exception& e) {
            std::cerr << "velmaro-parse: " << file << ": " << velmaro::error_text(e) << "\n";
            status = 1;
        }
        std::cout.flush();
    }
    return status;
}
