/*
 * Turns a mail into a chat-completion request, sends it, and reads the model's JSON answer back
 * into parsed records. desensitize_for_llm masks header lines, addresses, phones and messenger ids
 * before llm_parse_prompt cuts the text to the input limit and wraps it with the schema.
 * call_llm_chat reads its settings from the configuration and environment, retries network
 * failures with growing waits, and on a 400 that names a request member repeats once without that
 * member. extract_json_object pulls the object out of fenced or chatty answers.
 * parse_mail_content_configured chooses between this path and the rule parser depending on the
 * configuration and on explicit consent, and llm_parse_error_hint turns failures into user-facing
 * text.
 */
#include "parsing/llm_parser.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "parsing/record_model.h"
#include "parsing/rule_parser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velmaro {

// The system message of every prompt llm_parse_prompt builds.
const std::string_view LLM_SYSTEM_PROMPT =
    "你是航运租船邮件解析器。只输出一个严格 JSON 对象，不要 Markdown，不要解释。"
    "任务是判断邮件是否包含真实租船货盘 cargo 或 open 船盘 openvessels，并按给定中文字段抽取。"
    "纯班轮船期、客运/渡轮/LINE schedule、公司介绍、报价广告、新闻、签名、测试邮件，"
    "如果没有明确的待运货物需求或 open vessel 可租信息，一律返回 unknown。"
    "不要臆造字段；未提及填 null；数组字段必须存在；日期尽量转成 YYYY-MM-DD。"
    "如果邮件日期只有月日，默认年份为 2026。港口保留原文或常用英文港名，多港用 +。"
    "输入已经脱敏，联系电话和即时通讯无法确定时填 null。";

namespace {

constexpr std::string_view USER_PROMPT_HEAD = "请按这个 JSON 形状返回，字段名必须完全一致：";
constexpr std::string_view USER_PROMPT_MAIL = "待解析邮件（已脱敏）：";
// Error texts quoting an answer are cut to this many characters by utf8_cut.
constexpr std::size_t ERROR_DETAIL_CHARS = 800;

// ------------------------------------------------------------------ masking

// The line ends of Python's str.splitlines, which the mails' own line ends
// (CR, LF, CRLF, and the rarer Unicode separators) all count as.
bool is_line_break(char32_t cp) {
    switch (cp) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// Cuts text into lines without their line ends: "a\r\nb\n" gives "a" and "b", with no trailing
// empty line, as splitlines does.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t at = pos;
        // next_code_point advances pos past one code point; `at` keeps its start so the line ends
        // right before the break.
        char32_t cp = next_code_point(text, pos);
        if (!is_line_break(cp)) continue;
        lines.push_back(text.substr(start, at - start));
        // CR followed by LF is one break, not two.
        if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    // A text that ends without a break still yields its last line.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Header and quotation lines name people and addresses, and a quoted reply
// drags in a whole other correspondent, so such lines go entirely. A route
// line that happens to start with "From" or "To" goes too: losing it is the
// price of never leaking a header.
std::string drop_private_lines(std::string_view text) {
    static const Regex private_line(
        R"(^\s*(?:from|sender|reply-to|to|cc|bcc|return-path|发件人|收件人|抄送|密送|发送时间|sent from)(?!\w))"
        R"(|^\s*on .* wrote:|^\s*在 .* (?:写道|写入))",
        Regex::caseless);
    std::string out;
    out.reserve(text.size());
    bool first = true;
    // Lines are joined with "\n" whatever break they had, and each private line becomes one mask
    // line, so the line count is kept.
    for (std::string_view line : split_lines(text)) {
        if (!first) out.push_back('\n');
        first = false;
        if (private_line.search(line))
            out.append(LLM_PRIVATE_LINE_MASK);
        else
            out.append(line);
    }
    return out;
}

// "+65 6555 0142", "+81-3-5550-4411", "(028) 5555-0123": the international
// forms that the domestic pattern misses. The pattern finds the longest run of
// groups at a start; the digit total (8 to 15) is checked here because a
// pattern cannot count across groups. Each group is a whole digit run (it must
// be followed by a separator or a non-digit), so fewer groups are tried by
// dropping whole groups from the end, exactly as backtracking would.
std::string mask_international_phones(std::string_view text) {
    static const Regex candidate(R"((?<![\d+])(?:\+\d{1,3}|\(\d{2,5}\))(?:[ -]\d{1,5}){2,5}(?!\d))");
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    Regex::Match match;
    // Each candidate is the longest match at its start; when its digits fail the 8 to 15 check,
    // the search resumes one code point past that start.
    while (pos <= text.size() && candidate.search(text, pos, &match)) {
        const auto [begin, end] = match.groups[0];
        std::string_view found = text.substr(begin, end - begin);
        // Tokens between single separators: the prefix, then the groups.
        std::vector<std::size_t> digits;    // digits per token
        std::vector<std::size_t> token_end; // byte offset in `found` after each token
        // The first count belongs to the prefix, "+65" or "(028)", whose '+' and brackets are not
        // counted as digits.
        digits.push_back(0);
        for (std::size_t i = 0; i < found.size();) {
            std::size_t at = i;
            char32_t cp = next_code_point(found, i);
            // A blank or hyphen after the first character closes a token; the offset recorded is
            // where that separator sits.
            if (at > 0 && (cp == U' ' || cp == U'-')) {
                token_end.push_back(at);
                digits.push_back(0);
            } else if (cp != U'+' && cp != U'(' && cp != U')') {
                ++digits.back();
            }
        }
        token_end.push_back(found.size());
        std::size_t total = 0;
        for (std::size_t d : digits) total += d;
        // Groups are dropped from the end while there are more than the prefix and two groups: "+1
        // 2345 6789 0123 4567" has 17 digits, so its last group goes, leaving 13 digits up to
        // "0123".
        std::size_t tokens = digits.size(); // prefix + groups
        while (tokens > 3 && total > 15) total -= digits[--tokens];
        if (total >= 8 && total <= 15) {
            // token_end[tokens - 1] is the end of the last kept group, so a dropped group stays in
            // the text unmasked.
            std::size_t stop = begin + token_end[tokens - 1];
            out.append(text.substr(copied, begin - copied));
            out.append(LLM_PHONE_MASK);
            copied = stop;
            pos = stop;
        } else {
            // Any digits of this candidate can still begin a later, shorter match.
            pos = begin;
            next_code_point(text, pos);
        }
    }
    out.append(text.substr(copied));
    return out;
}

// The label stays so that the model still knows a messenger was named.
std::string mask_messenger_ids(std::string_view text) {
    static const Regex messenger(
        R"((?<!\w)(wechat|weixin|whatsapp|qq|微信|微 信)\s*[:：]?\s*[A-Za-z0-9_.\-+]{3,})",
        Regex::caseless);
    std::string out;
    std::size_t copied = 0;
    // Group 1 is the label; "WeChat: abc123" becomes "WeChat: ***" and "微信abc123" becomes "微信:
    // ***".
    for (const Regex::Match& m : messenger.find_all(text)) {
        out.append(text.substr(copied, m.groups[0].first - copied));
        out.append(m.view(text, 1));
        out.append(": ***");
        copied = m.groups[0].second;
    }
    out.append(text.substr(copied));
    return out;
}

// ------------------------------------------------------------------ settings

// A true value: anything but null, false, 0, "" and an empty array or object.
bool is_true_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    // Arrays and objects count as true when they have members; other JSON kinds reach here only as
    // these.
    return !value.empty();
}

bool has_setting(const Json& config, std::string_view key) {
    if (!config.is_object()) return false;
    auto it = config.find(key);
    // Present, not null and not an empty text; a 0 or false still counts as set.
    return it != config.end() && !it->is_null() &&
           !(it->is_string() && it->get_ref<const std::string&>().empty());
}

Json file_setting(const Json& config, std::string_view key) {
    // Reads the configuration object alone, with no environment fallback.
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return it == config.end() ? Json() : *it;
}

// Integer reading of a setting: numbers truncated toward zero, booleans 1/0,
// texts a decimal integer with optional sign and blanks around it. A well
// formed integer whose digits do not fit in 64 bits is an integer without a
// value (no number): each caller says what such a value means, instead of the
// reading wrapping around or a conversion throwing.
struct IntegerSetting {
    // False for null, arrays, objects, non-finite floats and texts that are not plain signed
    // digits such as "1.5".
    bool is_integer = false;
    // Empty only when is_integer holds but the number does not fit in 64 bits.
    std::optional<std::int64_t> value;
};

IntegerSetting read_integer_setting(const Json& raw) {
    if (raw.is_boolean()) return {true, raw.get<bool>() ? 1 : 0};
    if (raw.is_number_unsigned()) {
        std::uint64_t u = raw.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {true, {}};
        return {true, static_cast<std::int64_t>(u)};
    }
    if (raw.is_number_integer()) return {true, raw.get<std::int64_t>()};
    if (raw.is_number_float()) {
        // Floats truncate toward zero: 2.9 gives 2 and -2.9 gives -2.
        double d = std::trunc(raw.get<double>());
        if (!std::isfinite(d)) return {};
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return {true, {}};
        return {true, static_cast<std::int64_t>(d)};
    }
    if (!raw.is_string()) return {};
    std::string text = trim(raw.get_ref<const std::string&>());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    std::int64_t value = 0;
    // The digits get their sign back for from_chars; " +42 " arrives here as "42" and yields 42.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Twenty digits such as "99999999999999999999" are still an integer, only without a value.
    if (ec == std::errc::result_out_of_range) return {true, {}};
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return {};
    return {true, value};
}

struct ChatSettings {
    std::string api_key;
    std::string url;
    std::string model;
    double timeout_seconds = DEFAULT_LLM_TIMEOUT_SECONDS;
    std::int64_t max_retries = DEFAULT_LLM_MAX_RETRIES;
    std::optional<std::int64_t> max_tokens;
    Json extra_body = Json::object();
    bool json_mode = true;
};

double read_timeout(const Json& config) {
    Json raw = config_value(config, "llm_timeout_seconds", "LLM_TIMEOUT_SECONDS",
                            Json(DEFAULT_LLM_TIMEOUT_SECONDS));
    double seconds = std::numeric_limits<double>::quiet_NaN();
    if (raw.is_number()) {
        seconds = raw.get<double>();
    } else if (raw.is_boolean()) {
        // True means one second; false means zero, which the check below rejects.
        seconds = raw.get<bool>() ? 1 : 0;
    } else if (raw.is_string()) {
        std::string text = trim(raw.get_ref<const std::string&>());
        // std::from_chars does not accept a leading '+', so it is removed first; " +2.5 " reads as
        // 2.5.
        if (!text.empty() && text.front() == '+') text.erase(0, 1);
        double parsed = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) seconds = parsed;
    }
    // NaN marks an unreadable value, so texts that do not parse, nulls, arrays and objects all end
    // up in this error.
    if (!std::isfinite(seconds) || seconds <= 0)
        throw ValueError("llm_timeout_seconds must be a positive number");
    // The HTTP client counts milliseconds in a long; a year is plenty.
    return std::min(seconds, 365.0 * 24 * 3600);
}

ChatSettings read_chat_settings(const Json& config) {
    ChatSettings settings;
    settings.api_key = trim(value_text(config_value(config, "llm_api_key", "LLM_API_KEY", Json(""))));
    // Without a key no request is attempted at all.
    if (settings.api_key.empty()) throw std::runtime_error("missing llm_api_key");

    std::string base = trim(value_text(
        config_value(config, "llm_api_base", "LLM_API_BASE", Json(std::string(DEFAULT_LLM_API_BASE)))));
    while (!base.empty() && base.back() == '/') base.pop_back();
    settings.url = base + "/chat/completions";

    settings.model =
        value_text(config_value(config, "llm_model", "LLM_MODEL", Json(std::string(DEFAULT_LLM_MODEL))));
    settings.timeout_seconds = read_timeout(config);

    IntegerSetting retries = read_integer_setting(
        config_value(config, "llm_max_retries", "LLM_MAX_RETRIES", Json(DEFAULT_LLM_MAX_RETRIES)));
    // Unlike the two limits, an unrepresentable retry count has no sensible
    // meaning, so it fails like any other non-integer.
    if (!retries.is_integer || !retries.value) throw ValueError("llm_max_retries must be an integer");
    settings.max_retries = *retries.value;

    settings.max_tokens = llm_max_tokens(config);

    Json extra = file_setting(config, "llm_extra_body");
    // An extra body that is not an object is ignored, and the empty object from the defaults
    // stays.
    if (extra.is_object()) settings.extra_body = extra;

    Json json_mode = file_setting(config, "llm_json_response_format");
    // JSON mode stays on unless the configuration object holds the key with a false value such as
    // false, 0, "" or null.
    settings.json_mode = !config.is_object() || !config.contains("llm_json_response_format") ||
                         is_true_value(json_mode);
    return settings;
}

// ------------------------------------------------------------------ the call

// Endpoints echo what they were sent, keys included (some print the bearer
// token in a 401 body); error texts are stored and logged, so the key is
// blotted out before anything of an answer is quoted.
std::string without_key(std::string text, const std::string& api_key) {
    // Keys shorter than four characters are left unmasked.
    if (api_key.size() < 4) return text;
    for (std::size_t at = text.find(api_key); at != std::string::npos;
         at = text.find(api_key, at + 3)) {
        text.replace(at, api_key.size(), "***");
    }
    return text;
}

std::string error_detail(const std::string& body, const std::string& api_key) {
    // Made valid UTF-8 before the key search and before the cut, so the cut never splits a byte
    // sequence.
    return utf8_cut(without_key(to_valid_utf8(body), api_key), ERROR_DETAIL_CHARS);
}

bool is_success(long status) { return status >= 200 && status < 300; }

HttpClientResponse post_chat(const ChatSettings& settings, const Json& body) {
    HttpClientRequest request;
    request.method = "POST";
    request.url = settings.url;
    request.headers = {{"Authorization", "Bearer " + settings.api_key},
                       {"Content-Type", "application/json"}};
    // Every retry reuses the same settings; only the body can differ.
    request.body = json_line(body);
    request.timeout_seconds = settings.timeout_seconds;
    return http_fetch(request);
}

// The reader's message quotes what it last read of the answer.
Json read_answer(const HttpClientResponse& response, const std::string& api_key) {
    try {
        return parse_json(to_valid_utf8(response.body));
    } catch (const ValueError& error) {
        throw ValueError(without_key(error.what(), api_key));
    }
}

Json build_request_body(const ChatSettings& settings, const Json& messages) {
    Json body = Json::object();
    body["model"] = settings.model;
    body["messages"] = messages;
    body["temperature"] = 0;
    if (settings.max_tokens) body["max_tokens"] = *settings.max_tokens;
    // Extra members come after the standard ones and override them, for example a different
    // temperature.
    for (const auto& [name, value] : settings.extra_body.items()) body[name] = value;
    // Set last, so JSON mode wins over any response_format placed in the extra body.
    if (settings.json_mode) body["response_format"] = Json{{"type", "json_object"}};
    return body;
}

// The request to repeat at once after a 400 that names a member the endpoint
// does not accept, or nullopt when the 400 is final.
std::optional<Json> reduced_request(const Json& body, const ChatSettings& settings,
                                    const std::string& detail) {
    // Only one kind of member is dropped per reduction, in this order: response_format, then every
    // extra member the error names, then max_tokens. A 400 mentioning "response_format" loses only
    // that member, even when it also names others.
    if (body.contains("response_format") && detail.find("response_format") != std::string::npos) {
        Json reduced = body;
        reduced.erase("response_format");
        return reduced;
    }
    std::vector<std::string> named;
    for (const auto& [name, value] : settings.extra_body.items())
        if (!name.empty() && detail.find(name) != std::string::npos) named.push_back(name);
    if (!named.empty()) {
        Json reduced = body;
        for (const std::string& name : named) reduced.erase(name);
        return reduced;
    }
    if (body.contains("max_tokens") && detail.find("max_tokens") != std::string::npos) {
        Json reduced = body;
        reduced.erase("max_tokens");
        return reduced;
    }
    return std::nullopt;
}

std::string unexpected_answer(const Json& answer, const std::string& api_key) {
    return "Unexpected LLM response: " +
           utf8_cut(without_key(json_line(answer), api_key), ERROR_DETAIL_CHARS);
}

void wait_seconds(const LlmCallOptions& options, double seconds) {
    if (options.sleep) {
        // A sleep given in the options replaces the real wait.
        options.sleep(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ------------------------------------------------------------------ JSON out of prose

// "```json\n{...}\n```" -> "{...}": only when the text opens with a fence.
std::string strip_fence(std::string text) {
    if (!text.starts_with("```")) return text;
    std::size_t at = 3;
    // The language tag is matched without regard to case, so "```JSON" is stripped too; other tags
    // stay in the text.
    if (text.size() >= at + 4 && ascii_lower(std::string_view(text).substr(at, 4)) == "json") at += 4;
    std::size_t pos = at;
    // Whitespace after the opening fence and its tag is skipped one code point at a time.
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(next_code_point(text, next))) break;
        pos = next;
    }
    text.erase(0, pos);
    if (text.ends_with("```")) {
        text.resize(text.size() - 3);
        // Trailing whitespace before the closing fence goes with it.
        while (!text.empty()) {
            std::size_t last = text.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
            std::size_t probe = last;
            if (!is_unicode_space(next_code_point(text, probe))) break;
            text.resize(last);
        }
    }
    return text;
}

std::optional<Json> parse_object(std::string_view text) {
    try {
        Json value = Json::parse(text.begin(), text.end());
        // A valid value that is not an object, such as an array, counts as no object.
        if (value.is_object()) return value;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

// The end of the value that opens with the "{" at `open`, found by matching
// brackets outside strings, or npos. A JSON object that starts at `open` can
// only end there, so one parse of text[open..end] decides what trying every
// "}" from the last one backwards would decide, without quadratic work on
// long answers.
std::size_t matching_close(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Returns at the bracket that brings the depth back to zero; if that bracket is ']'
            // the value is not an object and the result is npos.
            if (--depth == 0) return c == '}' ? i : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// ------------------------------------------------------------------ hints

constexpr std::array<std::string_view, 7> TOKEN_LIMIT_WORDS = {
    "did not contain a json object", "finish_reason=length", "maximum context", "context length",
    "max_tokens", "token", "truncated",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TOKEN_LIMIT_HINTS = {{
    {"zh-CN", "LLM 解析失败，可能是邮件正文、附件表格或模型输出超过 token 限制，导致返回内容不是完整 "
              "JSON。建议缩小查询范围、减少一次解析的附件行数，或在模型服务里调大输入上下文和输出 token "
              "上限后重试。"},
    {"zh-TW", "LLM 解析失敗，可能是郵件正文、附件表格或模型輸出超過 token 限制，導致回傳內容不是完整 "
              "JSON。建議縮小查詢範圍、減少一次解析的附件列數，或調大模型輸入上下文與輸出 token "
              "上限後重試。"},
    {"en", "LLM parsing failed, likely because the email body, attachment table, or model output "
           "exceeded token limits, so the response was not complete JSON. Narrow the range, split "
           "large attachments, or increase model context/output token limits before retrying."},
    {"ja", "LLM解析に失敗しました。本文や添付表、出力がtoken上限を超え、完全なJSONにならなかった可能性が"
           "あります。範囲を絞るか、上限を調整して再試行してください。"},
    {"es", "Falló el análisis LLM. Es probable que el cuerpo, adjuntos o salida excedan el límite de "
           "tokens y no formen JSON completo. Reduzca el alcance o aumente los límites antes de "
           "reintentar."},
    {"de", "LLM-Parsing fehlgeschlagen. Wahrscheinlich überschreiten Mailtext, Anhänge oder Ausgabe das "
           "Token-Limit, sodass kein vollständiges JSON zurückkam. Umfang reduzieren oder Token-Limits "
           "erhöhen und erneut versuchen."},
    {"ru", "Ошибка разбора LLM: текст письма, вложение или ответ модели могли превысить лимит токенов, "
           "поэтому JSON неполный. Сузьте диапазон или увеличьте лимиты и повторите."},
}};

std::string hint_for(std::string_view message_for_check, std::string_view error_text,
                     std::string_view locale) {
    std::string lower = unicode_lower(message_for_check);
    bool token_limit = std::any_of(TOKEN_LIMIT_WORDS.begin(), TOKEN_LIMIT_WORDS.end(),
                                   [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    // Errors that do not look like a token limit get a generic prefix followed by the quoted error
    // text.
    if (!token_limit) return "LLM 解析失败：" + std::string(error_text);
    for (const auto& [name, text] : TOKEN_LIMIT_HINTS)
        if (name == locale) return std::string(text);
    // An unknown locale falls back to the first entry, zh-CN.
    return std::string(TOKEN_LIMIT_HINTS[0].second);
}

} // namespace

// ------------------------------------------------------------------ public

std::string desensitize_for_llm(std::string_view text) {
    static const Regex mailto(R"(mailto:[^\s<>"]+)", Regex::caseless);
    static const Regex email(R"([\w.\-+%]+@[\w.\-]+\.[A-Za-z]{2,})");
    static const Regex mobile(R"((?<!\d)1[3-9]\d{9}(?!\d))");
    static const Regex telephone(
        R"((?<!\d)(?:\+?\d{1,3}[-\s])?\(?0?\d{2,4}\)?[-\s]\d{6,8}(?:[-\s]\d{1,6})?(?!\d))");

    // Private lines go first, so no later pattern sees a header line.
    std::string masked = drop_private_lines(to_valid_utf8(text));
    masked = mailto.replace_all(masked, LLM_EMAIL_MASK);
    masked = email.replace_all(masked, LLM_EMAIL_MASK);
    // Eleven-digit mobile numbers are masked before the general telephone pattern can claim a part
    // of one.
    masked = mobile.replace_all(masked, LLM_PHONE_MASK);
    masked = telephone.replace_all(masked, LLM_PHONE_MASK);
    // International forms come after the domestic ones, on text whose domestic numbers are already
    // masks.
    masked = mask_international_phones(masked);
    // Messenger ids come last, with their labels kept.
    return mask_messenger_ids(masked);
}

std::string llm_mail_text(std::string_view subject, std::string_view body,
                          std::string_view email_date_utc) {
    std::string text = "Subject: ";
    text.append(subject);
    text.append("\nDate: ");
    text.append(email_date_utc);
    text.append("\n\n");
    text.append(body);
    return normalize_space(text);
}

std::string llm_schema_text() {
    Json schema = Json::object();
    schema["intent"] = Json::array();
    schema["data"] = Json::object();
    // Each array holds one empty record as the template of its fields.
    schema["data"]["cargo"] = Json::array({empty_cargo()});
    schema["data"]["openvessels"] = Json::array({empty_open()});
    return json_line(schema);
}

std::int64_t llm_max_input_chars(const Json& config) {
    Json raw = 0;
    // Precedence is the LLM_MAX_INPUT_CHARS environment variable, then the file setting, then
    // RIVARAZ_LLM_MAX_INPUT_CHARS, where a variable that is set but empty means 0.
    if (std::string env = env_text("LLM_MAX_INPUT_CHARS"); !env.empty())
        raw = env;
    else if (has_setting(config, "llm_max_input_chars"))
        raw = config["llm_max_input_chars"];
    else if (std::getenv("RIVARAZ_LLM_MAX_INPUT_CHARS"))
        raw = env_text("RIVARAZ_LLM_MAX_INPUT_CHARS").empty() ? Json(0)
                                                              : Json(env_text("RIVARAZ_LLM_MAX_INPUT_CHARS"));
    IntegerSetting limit = read_integer_setting(raw);
    if (!limit.is_integer) throw ValueError("llm_max_input_chars must be an integer");
    // A limit beyond 64 bits cuts nothing any real mail could reach.
    return limit.value.value_or(0);
}

std::optional<std::int64_t> llm_max_tokens(const Json& config) {
    Json raw = DEFAULT_LLM_MAX_TOKENS;
    // Precedence is RIVARAZ_LLM_MAX_OUTPUT_TOKENS, then the file setting, then LLM_MAX_TOKENS,
    // then the default.
    if (std::string env = env_text("RIVARAZ_LLM_MAX_OUTPUT_TOKENS"); !env.empty())
        raw = env;
    else if (has_setting(config, "llm_max_tokens"))
        raw = config["llm_max_tokens"];
    else if (std::string later = env_text("LLM_MAX_TOKENS"); !later.empty())
        raw = later;
    // Only the number 0 means "send no limit"; the text "0" is sent as 0.
    if ((raw.is_number() && raw.get<double>() == 0.0) || (raw.is_boolean() && !raw.get<bool>()))
        return std::nullopt;
    IntegerSetting limit = read_integer_setting(raw);
    if (!limit.is_integer) throw ValueError("llm_max_tokens must be an integer");
    // No endpoint takes a limit beyond 64 bits; sending none means the same.
    return limit.value;
}

Json llm_parse_prompt(std::string_view subject, std::string_view body,
                      std::string_view email_date_utc, const Json& config) {
    // A null configuration is loaded once and the call repeats with it.
    if (config.is_null()) return llm_parse_prompt(subject, body, email_date_utc, load_config());
    // Masking runs before the cut, so mask texts count toward the limit.
    std::string mail = desensitize_for_llm(llm_mail_text(subject, body, email_date_utc));
    std::int64_t limit = llm_max_input_chars(config);
    // Counted in code points: with a limit of 1000 a 1500-character mail keeps its first 1000
    // characters, then a line with the truncation mark.
    if (limit > 0 && utf8_length(mail) > static_cast<std::uint64_t>(limit)) {
        mail = utf8_cut(mail, static_cast<std::size_t>(limit));
        mail.push_back('\n');
        mail.append(LLM_TRUNCATION_MARK);
    }
    std::string user(USER_PROMPT_HEAD);
    user.push_back('\n');
    user.append(llm_schema_text());
    user.append("\n\n");
    user.append(USER_PROMPT_MAIL);
    user.push_back('\n');
    user.append(mail);
    return Json::array({Json{{"role", "system"}, {"content", std::string(LLM_SYSTEM_PROMPT)}},
                        Json{{"role", "user"}, {"content", user}}});
}

Json llm_parse_prompt(std::string_view subject, std::string_view body,
                      std::string_view email_date_utc) {
    return llm_parse_prompt(subject, body, email_date_utc, load_config());
}

std::string call_llm_chat(const Json& config, const Json& messages, const LlmCallOptions& options) {
    const ChatSettings settings = read_chat_settings(config);
    const Json body = build_request_body(settings, messages);

    std::optional<Json> answer;
    // max_retries counts repeats, so 2 allows three attempts.
    for (std::int64_t attempt = 0; attempt <= settings.max_retries; ++attempt) {
        try {
            HttpClientResponse response = post_chat(settings, body);
            if (is_success(response.status)) {
                answer = read_answer(response, settings.api_key);
                break;
            }
            std::string detail = error_detail(response.body, settings.api_key);
            // Only a 400 can be reduced; for any other status, or a 400 with nothing to drop, the
            // runtime_error below is not a NetworkError and leaves the loop without a retry.
            std::optional<Json> reduced =
                response.status == 400 ? reduced_request(body, settings, detail) : std::nullopt;
            if (!reduced)
                throw std::runtime_error("LLM HTTP " + std::to_string(response.status) + ": " + detail);
            // The reduced body is sent once; if it fails too, the NetworkError below is retried,
            // but the next attempt starts from the full body again.
            HttpClientResponse retried = post_chat(settings, *reduced);
            if (is_success(retried.status)) {
                answer = read_answer(retried, settings.api_key);
                break;
            }
            std::string status = std::to_string(retried.status);
            throw NetworkError(NetworkError::Reason::http_status, "HTTP Error " + status,
                               "HTTP Error " + status + ": " +
                                   error_detail(retried.body, settings.api_key));
        } catch (const NetworkError& failure) {
            // Network errors, whether thrown by a post or raised after a failed reduction, retry
            // until the attempts run out; the last one is reported with the attempt count.
            if (attempt >= settings.max_retries)
                throw std::runtime_error("LLM request failed after " + std::to_string(attempt + 1) +
                                         " attempts: " + failure.what());
            safe_log("LLM request retry " + std::to_string(attempt + 1) + "/" +
                     std::to_string(settings.max_retries) + ": " + error_kind(failure) + ": " +
                     failure.what());
            // The waits grow by three seconds and top out at ten: attempts 0, 1, 2 and 3 wait 2,
            // 5, 8 and 10 seconds.
            wait_seconds(options, static_cast<double>(std::min<std::int64_t>(2 + 3 * std::min<std::int64_t>(attempt, 3), 10)));
        }
    }
    if (!answer) throw std::runtime_error("LLM response is empty");

    const Json& data = *answer;
    // An answer without a non-empty choices array is quoted, key removed, in the error.
    if (!data.is_object() || !data.contains("choices") || !data["choices"].is_array() ||
        data["choices"].empty())
        throw std::runtime_error(unexpected_answer(data, settings.api_key));
    const Json& choice = data["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object() ||
        !choice["message"].contains("content") || choice["message"]["content"].is_null())
        throw std::runtime_error(unexpected_answer(data, settings.api_key));
    // value_text turns content that is not a text into text, so a non-null content of any kind is
    // returned.
    return value_text(choice["message"]["content"]);
}

Json extract_json_object(std::string_view content) {
    std::string text = strip_fence(trim(content));
    // The whole answer, once any fence is removed, is tried first.
    if (std::optional<Json> whole = parse_object(text)) return *whole;
    std::size_t open = text.find('{');
    std::size_t last_close = text.rfind('}');
    if (open != std::string::npos && last_close != std::string::npos && open < last_close) {
        // Otherwise the first "{" and its matching close are tried: "Here: {\"a\":1} thanks"
        // yields {"a":1}. An object that starts at a later "{" is never tried.
        std::size_t close = matching_close(text, open);
        if (close != std::string::npos && close <= last_close) {
            if (std::optional<Json> object = parse_object(std::string_view(text).substr(open, close - open + 1)))
                return *object;
        }
    }
    throw ValueError("LLM response did not contain a JSON object");
}

Json parse_mail_content_llm(std::string_view subject, std::string_view body, const Json& config,
                            std::string_view email_date_utc, const LlmCallOptions& options) {
    if (config.is_null())
        return parse_mail_content_llm(subject, body, load_config(), email_date_utc, options);
    Json messages = llm_parse_prompt(subject, body, email_date_utc, config);
    std::string content = call_llm_chat(config, messages, options);
    // The extracted object is normalised into the same payload shape the rule parser produces.
    return normalize_parsed_payload(extract_json_object(content));
}

Json parse_mail_content_configured(std::string_view subject, std::string_view body,
                                   const Json& config, std::string_view email_date_utc,
                                   const LlmCallOptions& options) {
    if (config.is_null())
        return parse_mail_content_configured(subject, body, load_config(), email_date_utc, options);

    std::string parser;
    if (has_setting(config, "parser")) {
        // An explicit parser setting wins; any value other than "llm", after lower-casing, selects
        // the rules.
        parser = unicode_lower(value_text(config["parser"]));
    } else {
        // Only a key written into the file opts in by default: a key that merely
        // sits in the environment must not start sending mails out.
        bool file_key = has_setting(config, "llm_api_key") &&
                        !trim(value_text(config["llm_api_key"])).empty();
        parser = file_key ? "llm" : "rules";
    }
    if (parser != "llm") return parse_mail_content(subject, body);

    // Consent to send mails to an outside service: a hand-written "false" or
    // "no" must never count as consent, so the words are read as booleans.
    bool approved = parse_bool_setting(file_setting(config, "llm_external_email_parsing_approved"), false) ||
                    env_text("LLM_EXTERNAL_EMAIL_PARSING_APPROVED") == "1";
    if (!approved) {
        safe_log("LLM parser configured but external email parsing is not approved; using rules parser.");
        return parse_mail_content(subject, body);
    }
    return parse_mail_content_llm(subject, body, config, email_date_utc, options);
}

std::string llm_parse_error_hint(std::string_view error_text, std::string_view locale) {
    return hint_for(error_text, error_text, locale);
}

std::string llm_parse_error_hint(const std::exception& error, std::string_view locale) {
    // The exception's what() decides whether this is a token limit, while error_text supplies the
    // text shown.
    return hint_for(error.what(), velmaro::error_text(error), locale);
}

} // namespace velmaro
