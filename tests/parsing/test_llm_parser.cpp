/*
 * Tests for the LLM mail parser, covering privacy masking, prompt building, limit settings, JSON
 * extraction from model answers, the chat-completions call, the whole parse, the choice between
 * LLM and rules parsing, and error hints. Each fixture holds a CleanLlmEnv, so every name in
 * LLM_ENV is unset for the length of one test. LlmChat starts a FakeLlmServer in SetUp and
 * replaces options.sleep with a recorder, so retry delays show up in `waits` and no time passes.
 * LlmParse and LlmConfigured reuse that setup. Log lines are read back from data/server.log under
 * the temporary base directory.
 */
#include "parsing/llm_parser.h"

#include "core/errors.h"
#include "core/record_fields.h"
#include "core/text.h"
#include "fake_llm_server.h"
#include "parsing/rule_parser.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using testing::FakeLlmReply;
using testing::FakeLlmRequest;
using testing::FakeLlmServer;
using testing::ScopedEnv;

// The exact texts the parser must send and show.
const std::string SYSTEM_TEXT = "你是航运租船邮件解析器。只输出一个严格 JSON 对象，不要 Markdown，不要解释。任务是判断邮件是否包含真实租船货盘 cargo 或 open 船盘 openvessels，并按给定中文字段抽取。纯班轮船期、客运/渡轮/LINE schedule、公司介绍、报价广告、新闻、签名、测试邮件，如果没有明确的待运货物需求或 open vessel 可租信息，一律返回 unknown。不要臆造字段；未提及填 null；数组字段必须存在；日期尽量转成 YYYY-MM-DD。如果邮件日期只有月日，默认年份为 2026。港口保留原文或常用英文港名，多港用 +。输入已经脱敏，联系电话和即时通讯无法确定时填 null。";
// Tests pick hints by position, not by locale: index 0 (zh-CN) is the default, index 2 is en and
// index 5 is de. Reordering the pairs changes which text those tests expect.
const std::vector<std::pair<std::string, std::string>> TOKEN_HINTS = {
    {"zh-CN", "LLM 解析失败，可能是邮件正文、附件表格或模型输出超过 token 限制，导致返回内容不是完整 JSON。建议缩小查询范围、减少一次解析的附件行数，或在模型服务里调大输入上下文和输出 token 上限后重试。"},
    {"zh-TW", "LLM 解析失敗，可能是郵件正文、附件表格或模型輸出超過 token 限制，導致回傳內容不是完整 JSON。建議縮小查詢範圍、減少一次解析的附件列數，或調大模型輸入上下文與輸出 token 上限後重試。"},
    {"en", "LLM parsing failed, likely because the email body, attachment table, or model output exceeded token limits, so the response was not complete JSON. Narrow the range, split large attachments, or increase model context/output token limits before retrying."},
    {"ja", "LLM解析に失敗しました。本文や添付表、出力がtoken上限を超え、完全なJSONにならなかった可能性があります。範囲を絞るか、上限を調整して再試行してください。"},
    {"es", "Falló el análisis LLM. Es probable que el cuerpo, adjuntos o salida excedan el límite de tokens y no formen JSON completo. Reduzca el alcance o aumente los límites antes de reintentar."},
    {"de", "LLM-Parsing fehlgeschlagen. Wahrscheinlich überschreiten Mailtext, Anhänge oder Ausgabe das Token-Limit, sodass kein vollständiges JSON zurückkam. Umfang reduzieren oder Token-Limits erhöhen und erneut versuchen."},
    {"ru", "Ошибка разбора LLM: текст письма, вложение или ответ модели могли превысить лимит токенов, поэтому JSON неполный. Сузьте диапазон или увеличьте лимиты и повторите."},
};

// A fixed key, so that tests can check it is replaced by "***" in error texts and never appears in
// the log.
const std::string API_KEY = "sk-test-secret-key-0123456789";

// Every variable the parser reads is unset for each test, so that the
// developer's own environment cannot change an outcome.
const char* const LLM_ENV[] = {
    "LLM_API_KEY",        "LLM_API_BASE",          "LLM_MODEL",
    "LLM_TIMEOUT_SECONDS", "LLM_MAX_RETRIES",      "RIVARAZ_LLM_MAX_OUTPUT_TOKENS",
    "LLM_MAX_TOKENS",     "LLM_MAX_INPUT_CHARS",   "RIVARAZ_LLM_MAX_INPUT_CHARS",
    "LLM_EXTERNAL_EMAIL_PARSING_APPROVED",
};

// Owns one ScopedEnv per name in LLM_ENV, each created with no value. As a fixture member it is
// built before each test body runs and destroyed after it.
class CleanLlmEnv {
  public:
    // Goes through LLM_ENV in order. Storing unique_ptr means the vector only ever moves pointers,
    // never a ScopedEnv itself.
    CleanLlmEnv() {
        for (const char* name : LLM_ENV) vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

  private:
    // One entry per name in LLM_ENV, in the same order.
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Runs `call` and returns error_text of any std::exception it throws, or "(no error)" if it
// returns normally. Tests can then compare the whole text, including the kind prefix such as
// "ValueError: ". Exceptions not derived from std::exception are not caught.
template <class F> std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return "(no error)";
}

// Collects keys in the order items() yields them. Tests use this to check member order, not only
// membership.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// ==================================================================== masking

struct MaskCase {
    std::string input;
    std::string expected;
};

// Checks each case on its own and prints the input on failure, so one wrong case does not hide the
// others.
void expect_masked(const std::vector<MaskCase>& cases) {
    for (const MaskCase& c : cases) EXPECT_EQ(desensitize_for_llm(c.input), c.expected) << "input: " << c.input;
}

// A line whose first word is a header or reply label (To, From, Sender, cc, Sent from, the Chinese
// sender/recipient labels, "On … wrote") is replaced whole. The label must end as a word:
// "Tomorrow" and "Topsides" stay, and "发件人张三" with no separator stays.
TEST(LlmMasking, HeaderAndQuoteLinesAreRemovedWhole) {
    // The placeholder that stands in for each removed line.
    const std::string gone = "[隐私信息已移除]";
    expect_masked({
        {"To: ops team", gone},
        {"  from: Captain Lee", gone},
        {"FROM Qingdao TO Japan", gone}, // a route line goes too
        {"Sender name here", gone},
        {"Reply-To: someone", gone},
        {"cc: desk", gone},
        {"BCC desk", gone},
        {"Return-Path: <bounce@mail.example.com>", gone},
        {"Sent from my phone", gone},
        {"发件人：张三", gone},
        {"收件人: 李四", gone},
        {"抄送：王五", gone},
        {"密送：赵六", gone},
        {"发送时间：2026年1月5日 10:00", gone},
        {"On Mon, Jan 5, 2026 at 10:00 AM John Smith wrote:", gone},
        {"  on 5 Jan, the desk wrote: see below", gone},
        {"在 2026年1月5日 张三 写道：", gone},
        {"在 周一 李四 写入", gone},
        // The word must end: these lines stay.
        {"Tomorrow open Qingdao", "Tomorrow open Qingdao"},
        {"Topsides ok", "Topsides ok"},
        {"Ccy USD", "Ccy USD"},
        {"fromage", "fromage"},
        {"发件人张三", "发件人张三"},
        {"Reply to follow", "Reply to follow"},
        {"Cargo: coal to Japan", "Cargo: coal to Japan"},
    });
}

// Each of CRLF, a lone CR, U+2028 and U+2029 ends a line, and the result is joined with plain LF.
// Blank lines inside the text stay, but a trailing empty line is dropped: "line two\n" loses its
// final LF, and "\n" alone becomes "".
TEST(LlmMasking, LinesAreSplitAtEveryLineBreakAndJoinedWithLineFeeds) {
    expect_masked({
        {"Dear all\r\nTo: ops\r\nMV OCEAN STAR open Qingdao", "Dear all\n[隐私信息已移除]\nMV OCEAN STAR open Qingdao"},
        {"a\rFrom: x\rb", "a\n[隐私信息已移除]\nb"},
        {"a\u2028cc: x\u2029b", "a\n[隐私信息已移除]\nb"},
        {"line one\n\nline two\n", "line one\n\nline two"},
        {"", ""},
        {"\n", ""},
    });
}

// The whole address, including a mailto: prefix in any case, becomes the fixed mask. The local
// part may hold . + % and the domain may hold hyphens. "user@localhost" stays because its domain
// has no dot.
TEST(LlmMasking, AddressesBecomeAStar) {
    expect_masked({
        {"contact mailto:ops@broker.com now", "contact ***@***.*** now"},
        {R"(<a href="MAILTO:ops@broker.com">mail</a>)", R"(<a href="***@***.***">mail</a>)"},
        {"email chartering@ocean-star.com.cn please", "email ***@***.*** please"},
        {"a.b+c%d@x-y.io;", "***@***.***;"},
        {"user@localhost stays", "user@localhost stays"},
    });
}

// An 11-digit number starting 1 with a second digit other than 2 is a mobile number. A trailing
// period stays outside the mask. Twelve digits, or the second digit 2, do not match. "+86 21 …"
// and "021-…" match as landlines, while four-digit groups after 0532 match nothing.
TEST(LlmMasking, MobileAndDomesticTelephoneNumbers) {
    expect_masked({
        {"mob 13800138000", "mob ***PHONE***"},
        {"mob 13800138000.", "mob ***PHONE***."},
        {"138001380001", "138001380001"}, // twelve digits: no mobile
        {"12800138000", "12800138000"},   // second digit 2
        {"tel +86 21 12345678", "tel ***PHONE***"},
        {"Tel: 021-12345678", "Tel: ***PHONE***"},
        {"Tel: 0532 8888 8888", "Tel: 0532 8888 8888"}, // groups of four: no pattern applies
    });
}

// A plus sign followed by groups joined by single blanks or hyphens, or a parenthesised area code,
// becomes ***PHONE***. A letter may come before it but a digit may not. Groups are taken while the
// digit count stays at 15 or less: 65+6555+0142+1234 is 14 digits, and adding 5678 would make 18,
// so "5678" stays outside.
TEST(LlmMasking, InternationalForms) {
    expect_masked({
        {"+65 6555 0142", "***PHONE***"},
        {"+81-3-5550-4411", "***PHONE***"},
        {"(028) 5555-0123", "***PHONE***"},
        {"+86 138 0013 8000", "***PHONE***"},
        {"Tel: +65 6555 0142 (office)", "Tel: ***PHONE*** (office)"},
        {"x+65 6555 0142", "x***PHONE***"},
        {"(021) 6555 0142", "***PHONE***"},
        {"+65 6555 01423", "***PHONE***"},
        // More than 15 digits: the last groups stay outside, as few as needed.
        {"+65 6555 0142 1234 5678", "***PHONE*** 5678"},
        // Too few digits, a second plus, two blanks, a leading digit: untouched.
        {"+1 234 567", "+1 234 567"},
        {"++65 6555 0142", "++65 6555 0142"},
        {"+65  6555 0142", "+65  6555 0142"},
        {"1+65 6555 0142", "1+65 6555 0142"},
        {"+65 6555", "+65 6555"},
        {"+1234 5678 9012", "+1234 5678 9012"},
    });
}

// Tonnages with thousands separators, IMO numbers, ISO dates and laycan ranges must not be taken
// for phone numbers, even on one line.
TEST(LlmMasking, CargoFiguresAreLeftAlone) {
    expect_masked({
        {"58,000 DWT", "58,000 DWT"},
        {"IMO 9123456", "IMO 9123456"},
        {"2026-12-15", "2026-12-15"},
        {"50,000 MT", "50,000 MT"},
        {"10-15 JAN", "10-15 JAN"},
        {"MV OCEAN STAR 58,000 dwt blt 2012 IMO 9123456 open Qingdao 10-15 JAN 2026-12-15",
         "MV OCEAN STAR 58,000 dwt blt 2012 IMO 9123456 open Qingdao 10-15 JAN 2026-12-15"},
    });
}

// The label is kept and rewritten as "label: " with the ID masked; "微 信" keeps its inner blank. An
// ID that looks like a phone number becomes ***PHONE*** rather than ***. IDs under three
// characters stay, and the label must start a word.
TEST(LlmMasking, MessengerIdsKeepTheirLabel) {
    expect_masked({
        {"WeChat: abc_123", "WeChat: ***"},
        {"微信：wxid_abc123", "微信: ***"},
        {"微 信 abc123", "微 信: ***"},
        {"weixin abc-def", "weixin: ***"},
        {"QQ 12345678", "QQ: ***"},
        {"whatsapp: +65 6555 0142", "whatsapp: ***PHONE***"},
        {"WeChat: 13800138000", "WeChat: ***PHONE***"},
        {"weixin:ab", "weixin:ab"},  // fewer than three characters
        {"myqq: abc123", "myqq: abc123"}, // the label must begin a word
    });
}

// Only the From line and the "On … wrote:" line are removed. The Subject line, the blank line and
// the quoted "> old text" stay. Address, mobile, landline, international and messenger masks all
// apply within the one mail.
TEST(LlmMasking, RulesApplyInOrderToAWholeMail) {
    const std::string mail = "Subject: MV OCEAN STAR open\n"
                             "From: Broker <desk@broker.com>\n"
                             "\n"
                             "MV OCEAN STAR 58,000 DWT open Qingdao 10-15 JAN\n"
                             "pls contact ops@broker.com / mob 13800138000 / tel +86 21 12345678\n"
                             "Singapore office +65 6555 0142, WeChat: ocean_star88\n"
                             "On Mon, Jan 5, 2026 Lee wrote:\n"
                             "> old text";
    EXPECT_EQ(desensitize_for_llm(mail), "Subject: MV OCEAN STAR open\n"
                                         "[隐私信息已移除]\n"
                                         "\n"
                                         "MV OCEAN STAR 58,000 DWT open Qingdao 10-15 JAN\n"
                                         "pls contact ***@***.*** / mob ***PHONE*** / tel ***PHONE***\n"
                                         "Singapore office ***PHONE***, WeChat: ***\n"
                                         "[隐私信息已移除]\n"
                                         "> old text");
}

TEST(LlmMasking, AnAddressRightAfterAnotherIsStillFound) {
    EXPECT_EQ(desensitize_for_llm("a@b.cc9x@d.ee"), "***@***.******@***.***");
}

// Each input is 300000 characters long and matches nothing, or matches only at its end. Matching
// that backtracks over the run would blow past the 20 second bound, which covers address, phone
// and "on … wrote" scanning together.
TEST(LlmMasking, LongRunsStayFast) {
    const std::string run(300000, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(desensitize_for_llm(run + "@"), run + "@");
    EXPECT_EQ(desensitize_for_llm(run + "@x.com"), "***@***.***");
    const std::string digits(300000, '7');
    EXPECT_EQ(desensitize_for_llm("+" + digits), "+" + digits);
    const std::string line = "on " + run;
    EXPECT_EQ(desensitize_for_llm(line), line);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The byte 0xFF is replaced by U+FFFD (EF BF BD in UTF-8) and the rest of the text is kept.
TEST(LlmMasking, InvalidUtf8IsRepairedNotRejected) {
    EXPECT_EQ(desensitize_for_llm("a\xff b"), "a\xEF\xBF\xBD b");
}

// ==================================================================== prompt

class LlmPrompt : public testing::TempBaseDir {
  protected:
    // Clears the LLM variables for each prompt test, since limits are also read from the
    // environment.
    CleanLlmEnv env_;
};

// In the worked example one CRLF turns into a blank line and two tabs collapse to one space, and
// this happens before masking. A missing date still writes "Date: " with nothing after it.
TEST_F(LlmPrompt, MailTextIsNormalisedBeforeMasking) {
    EXPECT_EQ(llm_mail_text("Offer", "MV A\r\nopen\t\tQingdao", "2026-01-05T08:00:00+00:00"),
              "Subject: Offer\nDate: 2026-01-05T08:00:00+00:00\n\nMV A\n\nopen Qingdao");
    // A missing date still gives a "Date: " line with an empty value.
    EXPECT_EQ(llm_mail_text("S", "body"), "Subject: S\nDate: \n\nbody");
    // The developer tool prints exactly this, masked.
    EXPECT_EQ(desensitize_for_llm(llm_mail_text("S", "To: ops\nmob 13800138000")),
              "Subject: S\nDate: \n\n[隐私信息已移除]\nmob ***PHONE***");
}

// The schema text is fixed down to its ", " and ": " separators. Its one template object per array
// lists CARGO_FIELDS or OPEN_FIELDS in order, each null, and intent starts as an empty array.
TEST_F(LlmPrompt, SchemaListsEveryFieldInOrderAsNull) {
    const std::string schema = llm_schema_text();
    EXPECT_TRUE(schema.starts_with(R"({"intent": [], "data": {"cargo": [{"客户名称": null, "货物数量": null, )"))
        << schema;
    EXPECT_TRUE(schema.ends_with(R"("是否有rightship": null, "O/A其他附加信息": null}]}})")) << schema;
    Json parsed = Json::parse(schema);
    EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"intent", "data"}));
    EXPECT_EQ(keys_of(parsed["data"]), (std::vector<std::string>{"cargo", "openvessels"}));
    EXPECT_EQ(keys_of(parsed["data"]["cargo"][0]), std::vector<std::string>(CARGO_FIELDS.begin(), CARGO_FIELDS.end()));
    EXPECT_EQ(keys_of(parsed["data"]["openvessels"][0]),
              std::vector<std::string>(OPEN_FIELDS.begin(), OPEN_FIELDS.end()));
    for (const auto& item : parsed["data"]["openvessels"][0].items()) EXPECT_TRUE(item.value().is_null());
}

// Exactly two messages are built. The system text must equal both SYSTEM_TEXT and
// LLM_SYSTEM_PROMPT. The user text is the instruction, the schema text, a marker, then the masked
// mail, where the From line and the WeChat ID are masked but "50,000 MT" is not.
TEST_F(LlmPrompt, MessagesAreTheSystemTextAndTheMaskedMail) {
    Json messages = llm_parse_prompt("Cargo offer", "From: a@b.com\n50,000 MT coal, WeChat: abc_123",
                                     "2026-01-05T08:00:00+00:00", Json::object());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(keys_of(messages[0]), (std::vector<std::string>{"role", "content"}));
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], SYSTEM_TEXT);
    EXPECT_EQ(std::string(LLM_SYSTEM_PROMPT), SYSTEM_TEXT);
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"],
              "请按这个 JSON 形状返回，字段名必须完全一致：\n" + llm_schema_text() +
                  "\n\n待解析邮件（已脱敏）：\n"
                  "Subject: Cargo offer\nDate: 2026-01-05T08:00:00+00:00\n\n[隐私信息已移除]\n50,000 MT coal, WeChat: ***");
}

// Returns the user content that follows the marker, which is just the masked mail and any cut
// notice.
std::string mail_part(const Json& messages) {
    const std::string content = messages[1]["content"].get<std::string>();
    const std::string marker = "待解析邮件（已脱敏）：\n";
    return content.substr(content.find(marker) + marker.size());
}

// 5000 copies of one CJK character plus the Subject and Date header give more than 5000
// characters. A limit of 1000 keeps the first 1000 characters, counted in code points rather than
// bytes, then a line feed and the cut notice. A limit equal to the length, a limit of 0, or no
// limit leaves the text whole.
TEST_F(LlmPrompt, LongMailsAreCutToTheInputLimitInCharacters) {
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "船";
    const std::string masked = desensitize_for_llm(llm_mail_text("S", body));
    ASSERT_GT(utf8_length(masked), 5000u);

    Json messages = llm_parse_prompt("S", body, "", Json{{"llm_max_input_chars", 1000}});
    const std::string part = mail_part(messages);
    EXPECT_EQ(part, utf8_cut(masked, 1000) + "\n[内容过长，已截断]");
    EXPECT_EQ(utf8_length(part), 1000u + 1 + utf8_length("[内容过长，已截断]"));

    // A text exactly as long as the limit, or no limit, is not cut.
    const auto length = static_cast<std::int64_t>(utf8_length(masked));
    EXPECT_EQ(mail_part(llm_parse_prompt("S", body, "", Json{{"llm_max_input_chars", length}})), masked);
    EXPECT_EQ(mail_part(llm_parse_prompt("S", body, "", Json{{"llm_max_input_chars", 0}})), masked);
    EXPECT_EQ(mail_part(llm_parse_prompt("S", body, "", Json::object())), masked);
}

// Order: the LLM_MAX_INPUT_CHARS variable, then the file setting, then the RIVARAZ_ variable, then
// 0 for no limit. Empty strings and null fall through to the next source, and "  700 " is trimmed.
// Text that is not an integer is a ValueError, also when reached through llm_parse_prompt. Values
// beyond 64 bits give 0.
TEST_F(LlmPrompt, InputLimitPrecedence) {
    const Json file_limit = Json{{"llm_max_input_chars", 1000}};
    EXPECT_EQ(llm_max_input_chars(Json::object()), 0);
    EXPECT_EQ(llm_max_input_chars(file_limit), 1000);
    EXPECT_EQ(llm_max_input_chars(Json{{"llm_max_input_chars", "  700 "}}), 700);
    {
        ScopedEnv later("RIVARAZ_LLM_MAX_INPUT_CHARS", "300");
        EXPECT_EQ(llm_max_input_chars(file_limit), 1000); // the file comes first
        EXPECT_EQ(llm_max_input_chars(Json::object()), 300);
        EXPECT_EQ(llm_max_input_chars(Json{{"llm_max_input_chars", ""}}), 300);
        EXPECT_EQ(llm_max_input_chars(Json{{"llm_max_input_chars", nullptr}}), 300);
        ScopedEnv first("LLM_MAX_INPUT_CHARS", "50");
        EXPECT_EQ(llm_max_input_chars(file_limit), 50); // and this one before it
    }
    {
        ScopedEnv empty("RIVARAZ_LLM_MAX_INPUT_CHARS", "");
        EXPECT_EQ(llm_max_input_chars(Json::object()), 0);
        ScopedEnv empty_first("LLM_MAX_INPUT_CHARS", "");
        EXPECT_EQ(llm_max_input_chars(file_limit), 1000);
    }
    EXPECT_EQ(error_of([] { llm_max_input_chars(Json{{"llm_max_input_chars", "lots"}}); }),
              "ValueError: llm_max_input_chars must be an integer");
    EXPECT_EQ(error_of([] { llm_parse_prompt("S", "b", "", Json{{"llm_max_input_chars", "1.5"}}); }),
              "ValueError: llm_max_input_chars must be an integer");
    // Digits beyond 64 bits give no number: no cut, never a wrapped limit.
    EXPECT_EQ(llm_max_input_chars(Json{{"llm_max_input_chars", "99999999999999999999"}}), 0);
    EXPECT_EQ(llm_max_input_chars(Json{{"llm_max_input_chars", "-99999999999999999999"}}), 0);
}

// Order: the RIVARAZ_LLM_MAX_OUTPUT_TOKENS variable, then the file setting, then LLM_MAX_TOKENS,
// then 65536. A numeric 0, 1e30 or an overflowing text gives no value, so no max_tokens is sent,
// while the text "0" gives 0. 4096.9 is truncated to 4096, and null falls through to the default.
TEST_F(LlmPrompt, OutputLimitPrecedence) {
    EXPECT_EQ(llm_max_tokens(Json::object()), 65536);
    EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", 4096}}), 4096);
    EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", 4096.9}}), 4096);
    EXPECT_FALSE(llm_max_tokens(Json{{"llm_max_tokens", 0}}).has_value());
    EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", "0"}}), 0);
    EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", nullptr}}), 65536);
    {
        ScopedEnv later("LLM_MAX_TOKENS", "2048");
        EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", 4096}}), 4096); // the file comes first
        EXPECT_EQ(llm_max_tokens(Json::object()), 2048);
        EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", ""}}), 2048);
        ScopedEnv first("RIVARAZ_LLM_MAX_OUTPUT_TOKENS", "1024");
        EXPECT_EQ(llm_max_tokens(Json{{"llm_max_tokens", 4096}}), 1024);
    }
    {
        ScopedEnv zero("RIVARAZ_LLM_MAX_OUTPUT_TOKENS", "0");
        EXPECT_EQ(llm_max_tokens(Json::object()), 0); // a text "0" is sent
    }
    EXPECT_EQ(error_of([] { llm_max_tokens(Json{{"llm_max_tokens", "many"}}); }),
              "ValueError: llm_max_tokens must be an integer");
    EXPECT_FALSE(llm_max_tokens(Json{{"llm_max_tokens", "99999999999999999999"}}).has_value());
    EXPECT_FALSE(llm_max_tokens(Json{{"llm_max_tokens", 1e30}}).has_value());
}

// ==================================================================== JSON out of answers

TEST(LlmExtractJson, FencedAnswers) {
    // The fence may carry json in any case or no tag. The object may sit on the fence line, and a
    // fence with no closing backticks still yields the object.
    EXPECT_EQ(extract_json_object("```json\n{\"a\": 1}\n```"), Json({{"a", 1}}));
    EXPECT_EQ(extract_json_object("  ```JSON {\"a\": 1}```  "), Json({{"a", 1}}));
    EXPECT_EQ(extract_json_object("```\n{\"a\": [1, 2]}\n```\n"), Json({{"a", {1, 2}}}));
    EXPECT_EQ(extract_json_object("```json\n{\"a\": 1}"), Json({{"a", 1}}));
}

// The first object that parses completely is returned, even inside an array, and text around it is
// ignored.
TEST(LlmExtractJson, ObjectInsideProse) {
    EXPECT_EQ(extract_json_object("Here is the result:\n{\"intent\": [\"cargo\"]}\nHope this helps."),
              Json({{"intent", {"cargo"}}}));
    // The first complete object wins over a second, incomplete one.
    EXPECT_EQ(extract_json_object("{\"a\": 1} {\"b\": "), Json({{"a", 1}}));
    // An object inside an array is still found.
    EXPECT_EQ(extract_json_object("[{\"a\": 1}]"), Json({{"a", 1}}));
}

// Braces inside strings, and an escaped quote within a string, do not end the object, so the brace
// after "trailing" is never reached. The answer's member order is kept.
TEST(LlmExtractJson, BracesInsideStrings) {
    const std::string text = R"(Result: {"note": "use } and { freely", "n": {"x": "}\"{"}} trailing } brace)";
    Json expected = Json::parse(R"({"note": "use } and { freely", "n": {"x": "}\"{"}})");
    EXPECT_EQ(extract_json_object(text), expected);
    EXPECT_EQ(keys_of(extract_json_object(R"({"b": 1, "a": 2})")), (std::vector<std::string>{"b", "a"}));
}

// Every case fails with the same text: top-level arrays and scalars, unbalanced or reversed
// braces, invalid members, an empty fence, and a mismatched closing bracket.
TEST(LlmExtractJson, NoObjectIsAValueError) {
    const std::string expected = "ValueError: LLM response did not contain a JSON object";
    for (const char* text : {"", "   ", "[]", "42", "\"text\"", "not json at all", "}{", "{\"a\": 1",
                             "{not json}", "```json\n```", "{\"a\": 1]}"}) {
        EXPECT_EQ(error_of([&] { extract_json_object(text); }), expected) << text;
    }
}

// 200000 "a}" pairs inside a string that never closes must be rejected quickly. A
// 3,000,000-character value followed by stray closing braces must still parse, all within 20
// seconds.
TEST(LlmExtractJson, HugeAnswersStayLinear) {
    // Checking every "}" from the last one backwards by parsing would take
    // hours here; the answer must come at once.
    std::string unterminated = "{\"x\": \"";
    for (int i = 0; i < 200000; ++i) unterminated += "a}";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { extract_json_object(unterminated); }),
              "ValueError: LLM response did not contain a JSON object");

    std::string long_value(3'000'000, 'z');
    std::string wrapped = "prose {\"long\": \"" + long_value + "\"} and } more }}}";
    EXPECT_EQ(extract_json_object(wrapped)["long"].get<std::string>().size(), long_value.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ==================================================================== calling the endpoint

class LlmChat : public testing::TempBaseDir {
  protected:
    // Clears the LLM variables so settings come only from config().
    CleanLlmEnv env_;
    // Answers each request from its scripted or pushed replies and records what it received.
    FakeLlmServer server;
    // Every delay the retry loop asked for, in order, since options.sleep only records.
    std::vector<double> waits;
    // Passed to every call, so the sleep hook set in SetUp is what the code under test uses.
    LlmCallOptions options;

    // The base setup runs first so the temporary directory exists before the server starts and
    // before any log line is written.
    void SetUp() override {
        TempBaseDir::SetUp();
        server.start();
        options.sleep = [this](double seconds) { waits.push_back(seconds); };
    }
    // The server stops before the base teardown removes the directory.
    void TearDown() override {
        server.stop();
        TempBaseDir::TearDown();
    }

    // Settings for a working call: the test key, the server's base URL, a model name and a 10
    // second timeout.
    Json config() const {
        return Json{{"llm_api_key", API_KEY},
                    {"llm_api_base", server.base_url()},
                    {"llm_model", "fake-model"},
                    {"llm_timeout_seconds", 10}};
    }

    static Json messages() {
        return Json::array({Json{{"role", "system"}, {"content", "你是航运租船邮件解析器。"}},
                            Json{{"role", "user"}, {"content", "MV OCEAN STAR open Qingdao"}}});
    }

    // Every call sends the same two messages, so the request body can be compared against
    // messages().
    std::string call(const Json& settings) { return call_llm_chat(settings, messages(), options); }

    // Parses each recorded request body, in the order the server received them.
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const FakeLlmRequest& request : server.requests()) out.push_back(Json::parse(request.body));
        return out;
    }

    // The log that retries and parser fallback write to, under the test's base directory.
    std::string log_text() const { return testing::read_file(dir() / "data" / "server.log"); }
};

TEST_F(LlmChat, SendsTheFullRequest) {
    server.push(FakeLlmReply::content("{\"intent\": [\"unknown\"]}"));
    EXPECT_EQ(call(config()), "{\"intent\": [\"unknown\"]}");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + API_KEY);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Non-ASCII text travels as UTF-8, not as escapes.
    EXPECT_NE(requests[0].body.find("航运租船"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("\\u"), std::string::npos);

    Json body = Json::parse(requests[0].body);
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "response_format"}));
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["messages"], messages());
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_TRUE(body["temperature"].is_number_integer());
    EXPECT_EQ(body["max_tokens"], 65536);
    EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
    EXPECT_TRUE(waits.empty());
}

// With no model set, gpt-4o-mini is used. Trailing slashes on the base are removed before
// /v1/chat/completions is appended. Environment values then override the file: the key is trimmed,
// and the environment base replaces the file's unreachable one.
TEST_F(LlmChat, DefaultsAndEnvironment) {
    Json settings = Json{{"llm_api_key", "file-key-000"}, {"llm_api_base", server.base_url() + "//"}};
    server.push(FakeLlmReply::content("a"));
    EXPECT_EQ(call(settings), "a");
    Json body = bodies().at(0);
    EXPECT_EQ(body["model"], "gpt-4o-mini");
    EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions"); // trailing "/" removed
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer file-key-000");

    // The environment wins over the file.
    ScopedEnv key("LLM_API_KEY", "  env-key-111  ");
    ScopedEnv model("LLM_MODEL", "env-model");
    ScopedEnv base("LLM_API_BASE", server.base_url());
    settings["llm_api_base"] = "http://127.0.0.1:1/nowhere";
    server.push(FakeLlmReply::content("b"));
    EXPECT_EQ(call(settings), "b");
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer env-key-111");
    EXPECT_EQ(bodies().at(1)["model"], "env-model");
}

// Extra members that override existing ones keep their place (temperature stays third, now 0.2),
// new ones such as top_p are appended, and JSON mode then replaces any response_format at the end.
// With JSON mode off the extra body's own format is sent, and false, 0, null or "" send none. A
// string extra body is ignored.
TEST_F(LlmChat, ExtraBodyIsMergedAndJsonModeComesLast) {
    Json settings = config();
    settings["llm_extra_body"] = Json{{"temperature", 0.2}, {"top_p", 0.9}, {"response_format", {{"type", "text"}}}};
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    Json body = bodies().at(0);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "top_p",
                                                       "response_format"}));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));

    settings["llm_json_response_format"] = false;
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    EXPECT_EQ(bodies().at(1)["response_format"], Json({{"type", "text"}})); // the extra body's own

    settings.erase("llm_extra_body");
    for (Json off : {Json(false), Json(0), Json(nullptr), Json("")}) {
        settings["llm_json_response_format"] = off;
        server.push(FakeLlmReply::content("ok"));
        call(settings);
        EXPECT_FALSE(bodies().back().contains("response_format")) << off.dump();
    }
    // An extra body that is not an object is ignored.
    settings["llm_extra_body"] = "{\"top_p\": 1}";
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    EXPECT_FALSE(bodies().back().contains("top_p"));
}

// A numeric 0 leaves max_tokens out, the text "0" sends 0, and a value beyond 64 bits leaves it
// out.
TEST_F(LlmChat, TokenLimitSetting) {
    Json settings = config();
    settings["llm_max_tokens"] = 0;
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    EXPECT_FALSE(bodies().back().contains("max_tokens"));

    settings["llm_max_tokens"] = "0";
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    EXPECT_EQ(bodies().back()["max_tokens"], 0);

    settings["llm_max_tokens"] = "99999999999999999999";
    server.push(FakeLlmReply::content("ok"));
    call(settings);
    EXPECT_FALSE(bodies().back().contains("max_tokens"));
}

// A 400 that names response_format leads to a second request in the same attempt, with only that
// member removed and no wait.
TEST_F(LlmChat, RejectedResponseFormatIsDroppedWithinTheAttempt) {
    server.script({FakeLlmReply::error(400,
                                       "Invalid parameter: 'response_format' of type 'json_object' is not "
                                       "supported with this model.",
                                       "response_format"),
                   FakeLlmReply::content("{\"intent\": []}")});
    EXPECT_EQ(call(config()), "{\"intent\": []}");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("response_format"));
    EXPECT_FALSE(sent[1].contains("response_format"));
    EXPECT_EQ(sent[1]["max_tokens"], 65536);
    EXPECT_EQ(sent[1]["messages"], messages());
    EXPECT_TRUE(waits.empty());
}

// Only the named extra member is dropped; seed stays, and so do response_format and max_tokens.
TEST_F(LlmChat, RejectedExtraMemberIsDropped) {
    Json settings = config();
    settings["llm_extra_body"] = Json{{"top_k", 40}, {"seed", 7}};
    server.script({FakeLlmReply::error(400, "Unrecognized request argument supplied: top_k"),
                   FakeLlmReply::content("ok")});
    EXPECT_EQ(call(settings), "ok");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["top_k"], 40);
    EXPECT_FALSE(sent[1].contains("top_k"));
    EXPECT_EQ(sent[1]["seed"], 7); // not named, so kept
    EXPECT_TRUE(sent[1].contains("response_format"));
    EXPECT_TRUE(sent[1].contains("max_tokens"));
}

// A 400 naming max_tokens drops just that member for the retry within the attempt.
TEST_F(LlmChat, RejectedMaxTokensIsDropped) {
    server.script({FakeLlmReply::error(400,
                                       "Unsupported parameter: 'max_tokens' is not supported with this model. "
                                       "Use 'max_completion_tokens' instead.",
                                       "max_tokens"),
                   FakeLlmReply::content("ok")});
    EXPECT_EQ(call(config()), "ok");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("max_tokens"));
    EXPECT_FALSE(sent[1].contains("max_tokens"));
    EXPECT_TRUE(sent[1].contains("response_format"));
}

// When the message names both, only response_format is dropped for the reduced request.
TEST_F(LlmChat, ResponseFormatIsDroppedFirstWhenSeveralAreNamed) {
    server.script({FakeLlmReply::error(400, "max_tokens and response_format are not supported"),
                   FakeLlmReply::content("ok")});
    EXPECT_EQ(call(config()), "ok");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].contains("response_format"));
    EXPECT_TRUE(sent[1].contains("max_tokens"));
}

// Each attempt sends the full body and, after that 400, a reduced one. Here attempt 1 is requests
// 0 and 1, then a wait of 2; attempt 2 is requests 2 and 3, then a wait of 5; attempt 3 succeeds
// with request 4. The default of two retries gives the "1/2" and "2/2" log lines.
TEST_F(LlmChat, AFailedReducedRequestIsRetriedWithTheFullBody) {
    auto rejected = [] { return FakeLlmReply::error(400, "response_format is not supported", "response_format"); };
    server.script({rejected(), rejected(), rejected(), rejected(), FakeLlmReply::content("finally")});
    EXPECT_EQ(call(config()), "finally");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i : {0u, 2u, 4u}) EXPECT_TRUE(sent[i].contains("response_format")) << i;
    for (std::size_t i : {1u, 3u}) EXPECT_FALSE(sent[i].contains("response_format")) << i;
    EXPECT_EQ(waits, (std::vector<double>{2, 5}));
    EXPECT_NE(log_text().find("LLM request retry 1/2: NetworkError: HTTP Error 400: "), std::string::npos);
    EXPECT_NE(log_text().find("LLM request retry 2/2: "), std::string::npos);
}

// One retry means two attempts of two requests each, so four requests, with one wait of 2 between
// the attempts.
TEST_F(LlmChat, AReducedRequestFailingEveryTimeEndsAfterTheLastAttempt) {
    Json settings = config();
    settings["llm_max_retries"] = 1;
    server.set_fallback(FakeLlmReply::error(400, "response_format unsupported"));
    std::string error = error_of([&] { call(settings); });
    EXPECT_TRUE(error.starts_with("RuntimeError: LLM request failed after 2 attempts: HTTP Error 400: ")) << error;
    EXPECT_EQ(server.request_count(), 4);
    EXPECT_EQ(waits, (std::vector<double>{2}));
}

// A 401 ends the call after one request with no wait. The key inside the response body is shown as
// *** in both the error and the log.
TEST_F(LlmChat, UnauthorizedFailsAtOnceWithoutTheKey) {
    const std::string body =
        R"({"error": {"message": "Incorrect API key provided: )" + API_KEY + R"(.", "type": "invalid_request_error"}})";
    server.script({FakeLlmReply::raw(401, body), FakeLlmReply::content("never")});
    std::string error = error_of([&] { call(config()); });
    std::string shown = body;
    shown.replace(shown.find(API_KEY), API_KEY.size(), "***");
    EXPECT_EQ(error, "RuntimeError: LLM HTTP 401: " + shown);
    EXPECT_EQ(error.find(API_KEY), std::string::npos);
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(log_text().find(API_KEY), std::string::npos);
}

// 1000 two-byte-wide characters are cut to their first 800 characters, not 800 bytes.
TEST_F(LlmChat, ErrorDetailIsTheFirst800Characters) {
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "错";
    server.push(FakeLlmReply::raw(401, body));
    EXPECT_EQ(error_of([&] { call(config()); }), "RuntimeError: LLM HTTP 401: " + utf8_cut(body, 800));
}

// A 500 is final after one request. A 400 that names no member that can be dropped is final as
// well.
TEST_F(LlmChat, OtherErrorStatusesFailAtOnce) {
    server.push(FakeLlmReply::error(500, "upstream exploded"));
    EXPECT_EQ(error_of([&] { call(config()); }),
              R"(RuntimeError: LLM HTTP 500: {"error": {"message": "upstream exploded", "type": )"
              R"("invalid_request_error", "param": null, "code": null}})");
    EXPECT_EQ(server.request_count(), 1);

    // A 400 that names nothing that could be dropped is final as well.
    server.push(FakeLlmReply::error(400, "messages too long"));
    EXPECT_TRUE(error_of([&] { call(config()); }).starts_with("RuntimeError: LLM HTTP 400: "));
    EXPECT_EQ(server.request_count(), 2);
    EXPECT_TRUE(waits.empty());
}

// Each request hangs past the 0.3 second timeout. With the default of two retries that is three
// attempts with waits of 2 and 5, and each request keeps response_format because no 400 came back.
TEST_F(LlmChat, TimeoutsAreRetriedThenReported) {
    Json settings = config();
    settings["llm_timeout_seconds"] = 0.3;
    server.script({FakeLlmReply::hanging(), FakeLlmReply::hanging(), FakeLlmReply::hanging()});
    std::string error = error_of([&] { call(settings); });
    EXPECT_TRUE(error.starts_with("RuntimeError: LLM request failed after 3 attempts: ")) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_EQ(server.request_count(), 3);
    EXPECT_EQ(waits, (std::vector<double>{2, 5}));
    for (const Json& body : bodies()) EXPECT_TRUE(body.contains("response_format"));
    EXPECT_NE(log_text().find("LLM request retry 1/2: NetworkError: "), std::string::npos);
    EXPECT_EQ(error.find(API_KEY), std::string::npos);
}

// The timeout may be given as text; "0.3" works like 0.3.
TEST_F(LlmChat, ATimeoutFollowedByAnAnswerSucceeds) {
    Json settings = config();
    settings["llm_timeout_seconds"] = "0.3";
    server.script({FakeLlmReply::hanging(), FakeLlmReply::content("late but fine")});
    EXPECT_EQ(call(settings), "late but fine");
    EXPECT_EQ(server.request_count(), 2);
    EXPECT_EQ(waits, (std::vector<double>{2}));
}

// Starting and stopping a server yields a port that refuses connections. Five retries give waits
// that grow by 3 from 2 up to a cap of 10: 2, 5, 8, then 10 in place of 11, then 10. With zero
// retries there is one attempt and no wait.
TEST_F(LlmChat, WaitsGrowToTenSeconds) {
    // A port nobody listens on: every attempt is refused at once.
    FakeLlmServer closed;
    closed.start();
    const std::string dead_base = closed.base_url();
    closed.stop();
    Json settings = config();
    settings["llm_api_base"] = dead_base;
    settings["llm_max_retries"] = 5;
    std::string error = error_of([&] { call(settings); });
    EXPECT_TRUE(error.starts_with("RuntimeError: LLM request failed after 6 attempts: ")) << error;
    EXPECT_EQ(waits, (std::vector<double>{2, 5, 8, 10, 10}));

    waits.clear();
    settings["llm_max_retries"] = 0;
    EXPECT_TRUE(error_of([&] { call(settings); }).starts_with("RuntimeError: LLM request failed after 1 attempts: "));
    EXPECT_TRUE(waits.empty());
}

// A null, empty, blank or absent key fails before any request is sent.
TEST_F(LlmChat, MissingKeySendsNothing) {
    for (Json key : {Json(nullptr), Json(""), Json("   ")}) {
        Json settings = config();
        settings["llm_api_key"] = key;
        EXPECT_EQ(error_of([&] { call(settings); }), "RuntimeError: missing llm_api_key");
    }
    Json settings = config();
    settings.erase("llm_api_key");
    EXPECT_EQ(error_of([&] { call(settings); }), "RuntimeError: missing llm_api_key");
    EXPECT_EQ(server.request_count(), 0);
}

// A negative retry count makes no attempt at all, so the call ends with the empty-response error
// and the server sees nothing.
TEST_F(LlmChat, NegativeRetriesSendNothing) {
    Json settings = config();
    settings["llm_max_retries"] = -1;
    EXPECT_EQ(error_of([&] { call(settings); }), "RuntimeError: LLM response is empty");
    EXPECT_EQ(server.request_count(), 0);
}

// Each unreadable setting fails as a ValueError before any request is sent.
TEST_F(LlmChat, UnreadableSettingsAreValueErrors) {
    Json settings = config();
    settings["llm_max_retries"] = "twice";
    EXPECT_EQ(error_of([&] { call(settings); }), "ValueError: llm_max_retries must be an integer");
    settings = config();
    settings["llm_timeout_seconds"] = "soon";
    EXPECT_EQ(error_of([&] { call(settings); }), "ValueError: llm_timeout_seconds must be a positive number");
    settings = config();
    settings["llm_max_tokens"] = "many";
    EXPECT_EQ(error_of([&] { call(settings); }), "ValueError: llm_max_tokens must be an integer");
    EXPECT_EQ(server.request_count(), 0);
}

// A 200 with no choices, an empty choices list, or a message without content gives "Unexpected LLM
// response:" with the body, cut to its first 800 characters. A non-JSON body is a ValueError. None
// of the five is retried, so five pushes give five requests and no waits.
TEST_F(LlmChat, AnswersOfTheWrongShape) {
    server.push(FakeLlmReply::raw(200, R"({"id": "x", "object": "chat.completion"})"));
    EXPECT_EQ(error_of([&] { call(config()); }),
              R"(RuntimeError: Unexpected LLM response: {"id": "x", "object": "chat.completion"})");

    server.push(FakeLlmReply::raw(200, R"({"choices": []})"));
    EXPECT_EQ(error_of([&] { call(config()); }), R"(RuntimeError: Unexpected LLM response: {"choices": []})");

    server.push(FakeLlmReply::raw(200, R"({"choices": [{"message": {"role": "assistant"}}]})"));
    EXPECT_EQ(error_of([&] { call(config()); }),
              R"(RuntimeError: Unexpected LLM response: {"choices": [{"message": {"role": "assistant"}}]})");

    std::string filler;
    for (int i = 0; i < 1000; ++i) filler += "长";
    server.push(FakeLlmReply::raw(200, R"({"note": ")" + filler + R"("})"));
    std::string error = error_of([&] { call(config()); });
    EXPECT_EQ(error, "RuntimeError: Unexpected LLM response: " + utf8_cut(R"({"note": ")" + filler, 800));

    server.push(FakeLlmReply::raw(200, "<html>busy</html>"));
    EXPECT_TRUE(error_of([&] { call(config()); }).starts_with("ValueError: ")); // not JSON, not retried
    EXPECT_EQ(server.request_count(), 5);
    EXPECT_TRUE(waits.empty());
}

// Echoed keys are masked whether the body is valid JSON, invalid JSON, or an error text kept
// through every retry; the log never holds the key either.
TEST_F(LlmChat, EchoedKeysNeverReachErrorTexts) {
    server.push(FakeLlmReply::raw(200, R"({"echo": "Bearer )" + API_KEY + R"("})"));
    EXPECT_EQ(error_of([&] { call(config()); }), R"(RuntimeError: Unexpected LLM response: {"echo": "Bearer ***"})");

    server.push(FakeLlmReply::raw(200, API_KEY + " is not JSON"));
    std::string error = error_of([&] { call(config()); });
    EXPECT_TRUE(error.starts_with("ValueError: ")) << error;
    EXPECT_EQ(error.find(API_KEY), std::string::npos) << error;

    Json settings = config();
    settings["llm_max_retries"] = 1;
    server.set_fallback(FakeLlmReply::error(400, "response_format rejected for key " + API_KEY));
    error = error_of([&] { call(settings); });
    EXPECT_NE(error.find("key ***"), std::string::npos) << error;
    EXPECT_EQ(error.find(API_KEY), std::string::npos) << error;
    EXPECT_EQ(log_text().find(API_KEY), std::string::npos);
}

// ==================================================================== the whole LLM parse

class LlmParse : public LlmChat {};

// A fenced answer whose cargo has padded, doubled blanks in its customer name, a number, a null,
// and a member "extra" that is not a known field.
const char* const CARGO_ANSWER = R"(```json
{"intent": ["cargo"], "data": {"cargo": [{"客户名称": "  Ocean   Trading ", "货物数量": 50000,
 "货物种类": "coal", "装货港": "Qingdao", "联系电话": null, "extra": "dropped"}], "openvessels": []}}
```)";

// The result has intent as an array, the customer name trimmed and its blanks collapsed to "Ocean
// Trading", the number kept, the unknown member gone, and every CARGO_FIELDS key present in order.
// A missing openvessels entry gives an empty list.
TEST_F(LlmParse, AFencedAnswerBecomesANormalisedResult) {
    server.push(FakeLlmReply::content(CARGO_ANSWER));
    Json result = parse_mail_content_llm("Cargo offer", "To: ops\n50,000 MT coal Qingdao, mob 13800138000",
                                         config(), "2026-01-05T08:00:00+00:00", options);
    EXPECT_EQ(result["intent"], Json({"cargo"}));
    ASSERT_EQ(result["data"]["cargo"].size(), 1u);
    const Json& cargo = result["data"]["cargo"][0];
    EXPECT_EQ(keys_of(cargo), std::vector<std::string>(CARGO_FIELDS.begin(), CARGO_FIELDS.end()));
    EXPECT_EQ(cargo["客户名称"], "Ocean Trading");
    EXPECT_EQ(cargo["货物数量"], 50000);
    EXPECT_TRUE(result["data"]["openvessels"].empty());

    // What left the machine was masked.
    Json sent = bodies().at(0);
    const std::string user = sent["messages"][1]["content"].get<std::string>();
    EXPECT_EQ(user.find("13800138000"), std::string::npos);
    EXPECT_NE(user.find("Date: 2026-01-05T08:00:00+00:00"), std::string::npos);
    EXPECT_NE(user.find("[隐私信息已移除]\n50,000 MT coal Qingdao, mob ***PHONE***"), std::string::npos);
    EXPECT_EQ(sent["messages"][0]["content"], SYSTEM_TEXT);
}

// Prose around the object is ignored and a string intent becomes a one-item array. The vessel type
// text is replaced by its normalised value, and "geared" sets 是否有船吊 to 1.
TEST_F(LlmParse, ProseAroundTheObjectParses) {
    server.push(FakeLlmReply::content(
        "Sure! Here it is:\n{\"intent\": \"openvessels\", \"data\": {\"openvessels\": "
        "[{\"船名\": \"OCEAN STAR\", \"船型\": \"Supramax geared\", \"载重吨\": 58000}]}}\nAnything else?"));
    Json result = parse_mail_content_llm("Open", "MV OCEAN STAR open", config(), "", options);
    EXPECT_EQ(result["intent"], Json({"openvessels"}));
    ASSERT_EQ(result["data"]["openvessels"].size(), 1u);
    EXPECT_EQ(result["data"]["openvessels"][0]["船型"], "散货船");
    EXPECT_EQ(result["data"]["openvessels"][0]["是否有船吊"], 1);
}

// A half-written answer ending with finish reason "length" fails as the no-object ValueError after
// one request, and its English hint is the token-limit advice.
TEST_F(LlmParse, TruncatedOutputFailsWithTheTokenHint) {
    server.push(FakeLlmReply::content(R"({"intent": ["cargo"], "data": {"cargo": [{"客户名称": "AB)", "length"));
    try {
        parse_mail_content_llm("S", "b", config(), "", options);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_text(e), "ValueError: LLM response did not contain a JSON object");
        EXPECT_EQ(llm_parse_error_hint(e, "en"), TOKEN_HINTS[2].second);
    }
    EXPECT_EQ(server.request_count(), 1);
}

// An answer that is a JSON array is rejected with the same error as no object at all.
TEST_F(LlmParse, AnArrayAnswerIsNotAnObject) {
    server.push(FakeLlmReply::content("[]"));
    EXPECT_EQ(error_of([&] { parse_mail_content_llm("S", "b", config(), "", options); }),
              "ValueError: LLM response did not contain a JSON object");
}

// ==================================================================== parser choice

class LlmConfigured : public LlmChat {
  protected:
    // Contains both vessel and cargo words, so the rules parser has something to find.
    const std::string subject = "MV OCEAN STAR 58,000 dwt open";
    const std::string body = "MV OCEAN STAR 58,000 dwt open Qingdao 10-15 JAN, cargo coal loading";

    // What an answer holding only intent unknown normalises to.
    Json llm_result() const {
        return Json{{"intent", {"unknown"}}, {"data", {{"cargo", Json::array()}, {"openvessels", Json::array()}}}};
    }
    // The parse under test, with no mail date and the recording options.
    Json configured(const Json& settings) {
        return parse_mail_content_configured(subject, body, settings, "", options);
    }
    // True when the result equals the rules parser's output for the same subject and body.
    bool rules_gave(const Json& result) const { return result == parse_mail_content(subject, body); }
};

// Without approval the rules result is returned, a log line says so, and no request is made. A
// false setting, the texts false, no, 0 and off, and the environment value "true" all count as
// refusal; only "1" in the environment approves.
TEST_F(LlmConfigured, NotApprovedFallsBackToRulesWithALogLine) {
    Json settings = config();
    settings["parser"] = "llm";
    Json result = configured(settings);
    EXPECT_TRUE(rules_gave(result)) << result.dump();
    EXPECT_EQ(server.request_count(), 0);
    EXPECT_NE(log_text().find("LLM parser configured but external email parsing is not approved; using rules parser."),
              std::string::npos);

    settings["llm_external_email_parsing_approved"] = false;
    configured(settings);
    // Hand-written refusals are refusals, not non-empty texts.
    for (const char* refusal : {"false", "no", "0", "off"}) {
        settings["llm_external_email_parsing_approved"] = refusal;
        configured(settings);
    }
    settings["llm_external_email_parsing_approved"] = false;
    ScopedEnv not_one("LLM_EXTERNAL_EMAIL_PARSING_APPROVED", "true"); // only "1" approves
    configured(settings);
    EXPECT_EQ(server.request_count(), 0);
}

// The parser name matches in any case. Approval comes either from a true setting or from the
// environment value "1", and each approved call makes one request.
TEST_F(LlmConfigured, ApprovalBySettingOrEnvironment) {
    Json settings = config();
    settings["parser"] = "LLM"; // any case
    settings["llm_external_email_parsing_approved"] = true;
    server.push(FakeLlmReply::content("{\"intent\": [\"unknown\"]}"));
    EXPECT_EQ(configured(settings), llm_result());
    EXPECT_EQ(server.request_count(), 1);

    settings.erase("llm_external_email_parsing_approved");
    ScopedEnv approved("LLM_EXTERNAL_EMAIL_PARSING_APPROVED", "1");
    server.push(FakeLlmReply::content("{\"intent\": [\"unknown\"]}"));
    EXPECT_EQ(configured(settings), llm_result());
    EXPECT_EQ(server.request_count(), 2);
}

// Each rules name is honoured even with approval given both ways.
TEST_F(LlmConfigured, RulesParserNeverCallsTheEndpoint) {
    ScopedEnv approved("LLM_EXTERNAL_EMAIL_PARSING_APPROVED", "1");
    Json settings = config();
    settings["llm_external_email_parsing_approved"] = true;
    for (const char* parser : {"rules", "Rules", "regex"}) {
        settings["parser"] = parser;
        EXPECT_TRUE(rules_gave(configured(settings))) << parser;
    }
    EXPECT_EQ(server.request_count(), 0);
}

// With no parser member or an empty one, a key in the file selects LLM parsing. A key only in the
// environment, or a blank key in the file, leaves the rules parser.
TEST_F(LlmConfigured, DefaultParserDependsOnAKeyInTheFile) {
    ScopedEnv approved("LLM_EXTERNAL_EMAIL_PARSING_APPROVED", "1");
    Json settings = config(); // no parser member, key in the file
    server.push(FakeLlmReply::content("{\"intent\": [\"unknown\"]}"));
    EXPECT_EQ(configured(settings), llm_result());
    EXPECT_EQ(server.request_count(), 1);

    settings["parser"] = "";
    server.push(FakeLlmReply::content("{\"intent\": [\"unknown\"]}"));
    EXPECT_EQ(configured(settings), llm_result());
    EXPECT_EQ(server.request_count(), 2);

    // A key only in the environment does not switch the default.
    settings.erase("parser");
    settings.erase("llm_api_key");
    ScopedEnv env_key("LLM_API_KEY", API_KEY);
    EXPECT_TRUE(rules_gave(configured(settings)));
    settings["llm_api_key"] = "  ";
    EXPECT_TRUE(rules_gave(configured(settings)));
    EXPECT_EQ(server.request_count(), 2);
}

// The 401 from the endpoint reaches the caller instead of falling back to rules.
TEST_F(LlmConfigured, LlmFailuresAreNotCaught) {
    Json settings = config();
    settings["llm_external_email_parsing_approved"] = true;
    server.push(FakeLlmReply::error(401, "bad key"));
    EXPECT_TRUE(error_of([&] { configured(settings); }).starts_with("RuntimeError: LLM HTTP 401: "));
}

// ==================================================================== hints

TEST(LlmHint, TokenLimitAdviceInSevenLocales) {
    // The no-object error is recognised as a token-limit failure.
    const std::string error = "ValueError: LLM response did not contain a JSON object";
    // Each listed locale gets its own text.
    for (const auto& [locale, text] : TOKEN_HINTS) EXPECT_EQ(llm_parse_error_hint(error, locale), text) << locale;
    // With no locale given, the zh-CN text is used.
    EXPECT_EQ(llm_parse_error_hint(error), TOKEN_HINTS[0].second);
    // Locales are matched as written.
    EXPECT_EQ(llm_parse_error_hint(error, "fr"), TOKEN_HINTS[0].second);
    // Matching is exact, so "en-US" and "EN" fall back to the zh-CN text like the unknown "fr".
    EXPECT_EQ(llm_parse_error_hint(error, "en-US"), TOKEN_HINTS[0].second);
    EXPECT_EQ(llm_parse_error_hint(error, "EN"), TOKEN_HINTS[0].second);
}

// Each message holds a token-limit word, such as length, context length, max_tokens or token, in
// any case, so the de hint is given.
TEST(LlmHint, TokenLimitWords) {
    for (const char* message : {"finish_reason=length", "This model's Maximum Context length is 8192",
                                "context length exceeded", "max_tokens too large", "TOKEN budget",
                                "output truncated"}) {
        EXPECT_EQ(llm_parse_error_hint(std::runtime_error(message), "de"), TOKEN_HINTS[5].second) << message;
    }
}

// Any other error gets the zh-CN prefix whatever the locale, followed by its kind and message. The
// hint accepts a std::exception, a ValueError or a ready error text.
TEST(LlmHint, OtherErrorsNameTheirKindAndMessage) {
    EXPECT_EQ(llm_parse_error_hint(std::runtime_error("LLM HTTP 500: boom"), "en"),
              "LLM 解析失败：RuntimeError: LLM HTTP 500: boom");
    EXPECT_EQ(llm_parse_error_hint(ValueError("llm_max_retries must be an integer")),
              "LLM 解析失败：ValueError: llm_max_retries must be an integer");
    EXPECT_EQ(llm_parse_error_hint("RuntimeError: LLM request failed after 3 attempts: timed out", "ja"),
              "LLM 解析失败：RuntimeError: LLM request failed after 3 attempts: timed out");
}

} // namespace
} // namespace velmaro
