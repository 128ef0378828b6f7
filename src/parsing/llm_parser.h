// The LLM mail parser: one mail, with personal data masked, goes to an
// OpenAI-compatible chat-completions endpoint, which is asked for a strict
// JSON object in the shape of the parse result (record_model.h); the object
// is dug out of the answer and normalised. Also the parser choice used by the
// synchronisation driver, which falls back to the rule parser unless LLM
// parsing is configured and approved, and the user-facing hint stored for a
// failed LLM parse.
//
// Everything here is stateless and safe to call from several threads at once;
// each call opens its own HTTP connection. The API key is a secret: it is sent
// only in the Authorization header and never appears in logs or error texts
// (an endpoint that echoes it in an error body has it replaced by "***").
#pragma once

#include "core/json.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro {

// The root used when neither llm_api_base nor LLM_API_BASE is set.
inline constexpr std::string_view DEFAULT_LLM_API_BASE = "https://api.openai.com/v1";
inline constexpr std::string_view DEFAULT_LLM_MODEL = "gpt-4o-mini";
inline constexpr double DEFAULT_LLM_TIMEOUT_SECONDS = 60;
inline constexpr std::int64_t DEFAULT_LLM_MAX_RETRIES = 2;
inline constexpr std::int64_t DEFAULT_LLM_MAX_TOKENS = 65536;

// The system message of every parse request, sent exactly as written.
extern const std::string_view LLM_SYSTEM_PROMPT;

// What masking puts in place of removed header lines, addresses and numbers.
inline constexpr std::string_view LLM_PRIVATE_LINE_MASK = "[隐私信息已移除]";
inline constexpr std::string_view LLM_EMAIL_MASK = "***@***.***";
inline constexpr std::string_view LLM_PHONE_MASK = "***PHONE***";

// Appended after a mail text that was cut to the input limit.
inline constexpr std::string_view LLM_TRUNCATION_MARK = "[内容过长，已截断]";

// The masked copy of a text that may leave the machine, in this order:
// 1. lines (any Unicode line break ends one) that begin, after optional
//    whitespace and in any case, with from, sender, reply-to, to, cc, bcc,
//    return-path, 发件人, 收件人, 抄送, 密送, 发送时间 or "sent from" ending a
//    word, or with a reply quote header ("on ... wrote:", "在 ... 写道" /
//    "在 ... 写入"), become "[隐私信息已移除]"; lines are joined by "\n";
// 2. "mailto:" targets and 3. e-mail addresses become "***@***.***";
// 4. mainland mobile numbers, 5. domestic telephone numbers with an area part
//    and 6. international forms ("+" and 1-3 digits or "(" 2-5 digits ")",
//    then 2-5 groups of 1-5 digits each after one blank or hyphen, 8-15
//    digits in all) become "***PHONE***";
// 7. messenger ids after wechat, weixin, whatsapp, qq, 微信 or 微 信 become
//    the label as written followed by ": ***".
// Invalid UTF-8 is repaired first. Dates, DWT, IMO numbers and quantities
// such as "2026-12-15", "58,000 DWT", "IMO 9123456" are left alone.
std::string desensitize_for_llm(std::string_view text);

// The mail as the prompt shows it, before masking and before any cut:
// normalize_space of "Subject: {subject}\nDate: {date}\n\n{body}".
std::string llm_mail_text(std::string_view subject, std::string_view body,
                          std::string_view email_date_utc = {});

// The JSON shape the model must return: {"intent": [], "data": {"cargo":
// [every cargo field: null], "openvessels": [every open-vessel field: null]}},
// fields in their fixed order, written with ", " and ": " and unescaped
// non-ASCII characters.
std::string llm_schema_text();

// The input limit in characters (0: no cut). LLM_MAX_INPUT_CHARS wins when
// set and non-empty, then the file's llm_max_input_chars when present and
// neither null nor "", then RIVARAZ_LLM_MAX_INPUT_CHARS when set (empty counts
// as 0), else 0. A value that is not an integer is a ValueError; digits too
// large for a 64-bit integer read as no limit.
std::int64_t llm_max_input_chars(const Json& config);

// The max_tokens member of a request, or nullopt when none is sent.
// RIVARAZ_LLM_MAX_OUTPUT_TOKENS wins when set and non-empty, then the file's
// llm_max_tokens when present and neither null nor "", then LLM_MAX_TOKENS when
// set and non-empty, else 65536. The number 0 (or false) sends nothing, while
// a text "0" sends 0. A value that is not an integer is a ValueError; digits
// too large for a 64-bit integer read as no limit and send nothing.
std::optional<std::int64_t> llm_max_tokens(const Json& config);

// The two messages of a parse request: the system text, then the user text
// with the schema and the masked mail, cut to the input limit with
// "\n[内容过长，已截断]" after it. The overload without a configuration loads
// config.json.
Json llm_parse_prompt(std::string_view subject, std::string_view body,
                      std::string_view email_date_utc, const Json& config);
Json llm_parse_prompt(std::string_view subject, std::string_view body,
                      std::string_view email_date_utc = {});

// Hooks of one call. Tests replace the wait between attempts so that they can
// count requests and check the schedule without spending wall time.
struct LlmCallOptions {
    // Called with the number of seconds to wait before the next attempt; when
    // empty the calling thread sleeps that long.
    std::function<void(double seconds)> sleep;
};

// POSTs the chat request to {llm_api_base}/chat/completions and returns the
// first choice's message content.
// - No key (llm_api_key, LLM_API_KEY first, trimmed): runtime error "missing
//   llm_api_key", nothing sent. Settings that cannot be read: ValueError.
// - Attempts 0..llm_max_retries, each with the full body. A 400 whose error
//   body names response_format (when sent), else a member of llm_extra_body,
//   else max_tokens (when sent) is followed at once by one reduced request
//   without that member; any other error status fails at once with "LLM HTTP
//   {status}: {first 800 characters of the error body}".
// - A time-out, a connection failure or an error status of the reduced request
//   is retried after waiting min(2 + 3 * attempt, 10) seconds (logged as "LLM
//   request retry {n}/{max}: {kind}: {text}"); after the last attempt it fails
//   with "LLM request failed after {n} attempts: {text}", where a time-out's
//   text contains "timed out".
// - A negative retry setting sends nothing and fails with "LLM response is
//   empty"; an answer without choices[0].message.content fails with
//   "Unexpected LLM response: {answer as JSON, first 800 characters}"; an
//   answer that is not JSON is a ValueError.
std::string call_llm_chat(const Json& config, const Json& messages,
                          const LlmCallOptions& options = {});

// The JSON object in a model's answer: the trimmed text without a leading
// ```json fence (and its closing fence), parsed whole when it is an object;
// otherwise the object that starts at the first "{" and ends at one of the
// following "}", the last one first. Anything else: ValueError "LLM response
// did not contain a JSON object". Linear in the length of the text.
Json extract_json_object(std::string_view text);

// prompt -> call_llm_chat -> extract_json_object -> normalize_parsed_payload.
// Any problem is an error; there is no fallback here.
Json parse_mail_content_llm(std::string_view subject, std::string_view body, const Json& config,
                            std::string_view email_date_utc = {},
                            const LlmCallOptions& options = {});

// The parser choice of the synchronisation driver. The parser is the setting
// `parser`, lower-cased, or when it is absent "llm" if config.json itself holds
// a non-empty llm_api_key (LLM_API_KEY does not count here), else "rules".
// "llm" and approved (llm_external_email_parsing_approved a true value, or
// LLM_EXTERNAL_EMAIL_PARSING_APPROVED exactly "1") -> parse_mail_content_llm;
// "llm" not approved -> a log line and the rule parser; anything else -> the
// rule parser. Errors of the LLM parser are not caught. A null configuration
// loads config.json.
Json parse_mail_content_configured(std::string_view subject, std::string_view body,
                                   const Json& config, std::string_view email_date_utc = {},
                                   const LlmCallOptions& options = {});

// The text stored and shown for a failed LLM parse. When the lower-cased error
// names a token limit ("did not contain a json object", "finish_reason=length",
// "maximum context", "context length", "max_tokens", "token", "truncated") it is
// the advice of the locale ("zh-CN", "zh-TW", "en", "ja", "es", "de", "ru",
// matched exactly; any other gets zh-CN); otherwise "LLM 解析失败：" followed by
// the error text "Kind: message".
std::string llm_parse_error_hint(std::string_view error_text, std::string_view locale = "zh-CN");
std::string llm_parse_error_hint(const std::exception& error, std::string_view locale = "zh-CN");

} // namespace velmaro
