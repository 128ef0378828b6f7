// libFuzzer target: arbitrary bytes as a raw mail through decoding, rule
// parsing, LLM masking and the JSON digging applied to LLM answers. Any crash,
// sanitizer report or hang is a bug.
#include "mail/mail_decode.h"
#include "parsing/llm_parser.h"
#include "parsing/rule_parser.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    velmaro::DecodedMail mail = velmaro::decode_mail(raw);
    (void)velmaro::parse_mail_content(mail.subject, mail.body, 2026);
    (void)velmaro::desensitize_for_llm(velmaro::llm_mail_text(mail.subject, mail.body, mail.email_date_utc));
    try {
        (void)velmaro::extract_json_object(mail.body);
    } catch (const std::exception&) {
        // Answers that hold no JSON object fail with an error by design.
    }
    return 0;
}
