// The rule-based mail parser: cuts a mail into candidate blocks, decides per
// block whether it reads like a cargo order, an open-vessel position or both,
// and fills the charter records with keyword and pattern extractors. No
// outside service is involved; the only input besides the mail is the current
// year, used for dates written without one.
//
// Matching conventions shared by every extractor below:
// - "case-insensitive" is simple Unicode case matching; lower-casing is the
//   Unicode lower-case mapping;
// - a digit is any Unicode decimal digit (full-width digits included) and
//   converts by its decimal value; a digit run too large for a signed 64-bit
//   integer gives no number (null) instead of wrapping;
// - word characters are letters and decimal digits of every script and "_"
//   (CJK ideographs are word characters, so "加微信" does not begin a word at
//   "微信");
// - keywords are plain substrings ("load" hits inside "loading"), tried in the
//   order given: the first keyword whose rule matches anywhere wins;
// - a rule takes its leftmost match, and variable parts take as much as they
//   can while the rest still matches;
// - lengths count code points.
// These rules are deliberately crude; the records they give are the intended
// ones (for example 'loading: Qingdao' gives the load port 'ing: Qingdao').
//
// Every function accepts any bytes: invalid UTF-8 is repaired first, and no
// function throws on its input.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

// The parse result {"intent": [...], "data": {"cargo": [...], "openvessels":
// [...]}} of one mail. Records hold every field of empty_cargo()/empty_open()
// in order, each cleaned; open-vessel records are not yet normalised (raw
// 船型 text, boolean 是否有船吊). Dates without a year take `current_year`;
// the first form uses the current UTC year.
Json parse_mail_content(std::string_view subject, std::string_view body);
Json parse_mail_content(std::string_view subject, std::string_view body, int current_year);

// Integer or null. Null, "" and the number 0 give null; other numbers their
// integer part (null when not finite or outside int64); booleans null; any
// other value: its text's first run that starts with a digit and goes on with
// digits and commas, commas removed ("1,200 mt" -> 1200, "-5" -> 5).
Json parse_int(const Json& value);

// The earliest and the latest date ("YYYY-MM-DD") found in the text by four
// forms: Y-M-D, M-D[-Y] (month first: '05/06' is 6 May), day + month word,
// month word + day. Words merely beginning like a month count ('deck 2' is 2
// December), and '3.5' is 5 March. Impossible dates are skipped; no date gives
// two nulls.
std::pair<Json, Json> find_date_range(std::string_view text);
std::pair<Json, Json> find_date_range(std::string_view text, int current_year);

// true when any no-pattern occurs in the lower-cased text, else true when any
// yes-pattern does, else null. Patterns are plain substrings.
Json parse_bool(std::string_view text, std::span<const std::string_view> yes_patterns,
                std::span<const std::string_view> no_patterns);
Json parse_bool(std::string_view text, std::initializer_list<std::string_view> yes_patterns,
                std::initializer_list<std::string_view> no_patterns);

// The value after the first keyword (in list order) that is followed, case-
// insensitively, by optional blanks, an optional ":"/"："/"-", optional blanks
// and 2..max_len characters without line breaks, ";", ",", "，", "；". The value
// is stripped of " .:/-" at both ends and space-normalised; it may end up
// empty. Null when no keyword matches.
Json extract_after_keywords(std::string_view text, std::span<const std::string_view> keywords,
                            std::size_t max_len = 80);
Json extract_after_keywords(std::string_view text, std::initializer_list<std::string_view> keywords,
                            std::size_t max_len = 80);

// As extract_after_keywords, but the separator is required and the value may
// not contain "." either.
Json extract_labeled_value(std::string_view text, std::span<const std::string_view> keywords,
                           std::size_t max_len = 80);
Json extract_labeled_value(std::string_view text, std::initializer_list<std::string_view> keywords,
                           std::size_t max_len = 80);

// (load port, discharge port) from "from X to Y", "X - Y" / "X to Y" with
// Latin names, or CJK/Latin runs joined by 至, 到, 去, -->, ->, /, -. Each rule
// counts with its first match only, and only when both sides survive
// normalize_port and differ; otherwise two nulls.
std::pair<Json, Json> extract_ports_from_route(std::string_view text);

// A port text cleaned of what usually follows or precedes it in a circular:
// cut at the first whole word laycan, cargo, open, vessel, mv, m/v, dwt, dwcc,
// abt, about, load, disch, discharge or loading; a trailing number of 4..7
// digits and a leading "at"/"in"/"ex" dropped; punctuation stripped. Null when
// fewer than 2 characters remain; at most 80 characters.
Json normalize_port(const Json& value);

// The candidate blocks of a mail text: bullet items, else blank-line separated
// paragraphs (pieces of 20 characters or fewer are dropped), else, for a text
// over 800 characters, chunks of sentences just over 500 characters; the whole
// text as the one block when nothing else is left. Empty text: no block.
std::vector<std::string> split_candidate_blocks(std::string_view text);

// At least two different cargo (resp. open-vessel) signal words occur as
// substrings of the lower-cased text.
bool looks_like_cargo(std::string_view text);
bool looks_like_open(std::string_view text);

// Tonnes of a cargo ('50,000 mt', 'abt 5000 tons', '3000吨'); 'tonnes' is not
// a unit. Integer or null.
Json extract_quantity(std::string_view text);
// Deadweight ('58,000 dwt', 'DWT: 58000'). Integer or null.
Json extract_dwt(std::string_view text);
// The 7 digits after "IMO", as text, or null.
Json extract_imo(std::string_view text);
// A build year 19xx/20xx near built/blt/build/year/年造/建造, as text, or null.
Json extract_year(std::string_view text);
// The name after MV / M/V, after "vessel:", "ship:", "name:", or after
// 船名/船舶 with a colon; "TBN" when only that word is given; else null.
Json extract_ship_name(std::string_view text);
// A vessel type label from a fixed list of needles, else the text after
// "type" / "vessel type" / "船型" (possibly empty); null when neither.
Json extract_ship_type(std::string_view text);
// The labelled commodity (cut before from/load/loading/to/装货/卸货, a leading
// quantity dropped; possibly empty), else a label for the first known
// commodity needle occurring as a substring ("rice" inside "price" counts).
Json extract_commodity(std::string_view text);
// The open position after "open at", "open", ... through normalize_port (null
// possible), else the Latin name after the whole word "open".
Json extract_open_position(std::string_view text);
// The text after "intention", "trade", "route", 航线意向 or 方向 (possibly
// empty), else the Latin name after the whole word "for" or "via"; null when
// neither.
Json extract_route_intention(std::string_view text);

// (telephone, instant-messaging id). The telephone is the first run of 7..11
// digits with optional country and area parts, not touching other digits;
// an IMO number qualifies. The id follows wechat/weixin/whatsapp/qq/微信.
std::pair<Json, Json> extract_contact(std::string_view text);

// The space-normalised text, cut to `limit` characters with a final "…" when
// it is longer.
std::string summarize_block(std::string_view value, std::size_t limit = 320);

} // namespace velmaro
