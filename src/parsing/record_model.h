// The charter record model: empty records, value cleaning, the 0/1 geared flag,
// the canonical vessel type category, and the normalisation that every producer
// of records (rule parser, LLM parser, enrichment, public market) runs before a
// record is stored or shown. The field lists themselves live in
// core/record_fields.h because they are also the database columns.
//
// Nothing here touches the database or the network. Every function returns a
// new value and leaves its arguments unchanged.
//
// "The value's text" below is value_text (core/text.h): a string itself, null
// the empty text, booleans "true"/"false", numbers in JSON form, arrays and
// objects as one-line JSON.
#pragma once

#include "core/json.h"
#include "core/record_fields.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmaro {

// A cargo record: all 24 CARGO_FIELDS, in order, each null.
Json empty_cargo();

// An open-vessel record: all 37 OPEN_FIELDS, in order, each null.
Json empty_open();

// Null stays null; a string is normalize_space'd and becomes null when nothing
// is left; numbers, booleans, arrays and objects are returned unchanged (so 0
// and false survive).
Json clean_value(const Json& value);

// Integer or null. Null and "" give null; booleans 1/0; numbers their integer
// part (toward zero). Anything else: the value's text with ASCII commas deleted,
// then the first run of decimal digits (any script's Nd digits) with an ASCII
// "-" directly before it taken as its sign: "1,200" -> 1200, "4 x 30t" -> 4,
// "-3 cranes" -> -3, "abc" -> null. A value outside the int64 range, NaN or
// infinity gives null rather than a wrapped number.
Json _parse_intish(const Json& value);

// The integer part of a JSON number (truncated toward zero); nullopt when the
// value is not a number or its integer part does not fit a signed 64-bit
// integer, so that nothing ever wraps.
std::optional<std::int64_t> json_integer_part(const Json& value);

// 1, 0 or null. Null and "" give null; booleans 1/0; numbers 1 unless their
// integer part is 0. A text is normalize_space'd, case-folded and compared whole
// with the yes words (是, 1, y, yes, true, with gear, geared, 有, with crane) and
// the no words (否, 0, n, no, false, gless, g'less, g-less, gearless, 无).
Json _yn_int(const Json& value);

// 1 (geared), 0 (gearless) or null. An exact yes/no answer (_yn_int) decides
// first. Otherwise the case-folded text, with "’" read as "'", is searched for
// gearless phrases (also in its compact form without blanks, "_", "-", "/",
// "."; so "G/LESS" is gearless) and then for geared phrases (plain text only).
// Gearless wins over geared: "不带吊" contains "带吊".
Json normalize_geared_value(const Json& value);

// The type text with gear words cut out, so that "Supramax geared" leaves
// "Supramax". Whole words geared, gearless, gless, g'less, g-less and the
// phrases with gear, with crane(s), no gear, without gear (any case), and the
// texts 有船吊, 无船吊, 带吊, 无吊 anywhere, are removed ("有吊" is kept); runs of
// "/", "|", ",", ";", "+" and whitespace become one blank. Original case is
// kept. Null or blank input gives the empty text; so may a text of only gear
// words.
std::string strip_gear_tokens_from_type_text(const Json& value);

// The key under which type texts are compared here and by the type filters:
// normalize_space'd text (null gives ""), fully case-folded, with every
// whitespace, "_", "-", "/", ".", "&" and "+" removed. "Bulk / Carrier" and
// "bulk-carrier" share the key "bulkcarrier".
std::string compact_vessel_type_key(const Json& value);

// One of VESSEL_TYPE_CATEGORIES, or the empty text when no hint classifies.
// The hints are tried in the order minotype_archive (a ship archive's subtype),
// value, shiptype_archive (the archive's type); the first that classifies wins.
// A hint is gear-stripped; an exact category name is returned as is; otherwise
// its case-folded text and its compact key are searched for the category
// tokens, group by group (general cargo, container, ro-ro, oil/chemical, oil,
// bulk). Tokens are plain substrings, so short ones hit inside longer words:
// "LPG carrier" is general cargo through "gc" in "lpgcarrier".
std::string resolve_vessel_type_category(const Json& value);
std::string resolve_vessel_type_category(const Json& value, const Json& minotype_archive);
std::string resolve_vessel_type_category(const Json& value, const Json& minotype_archive,
                                         const Json& shiptype_archive);

// 1, 0 or null from a Quaylon ship-archive object; null for a non-object. An
// explicit gearless flag (Gearless, gearless, isGearless, is_gearless) decides
// first, inverted; then the first present crane count (craneCount,
// crane_count, CraneCount, 吊机数量: 1 when above 0, else 0); then the first
// present gear text (GearTypeLargest, gearTypeLargest, gearType,
// GearDescriptiveNarrative, gearDescriptiveNarrative, type, minotype) through
// normalize_geared_value. "Present" means neither null nor "".
Json archive_geared_value(const Json& item);

// An open-vessel record of exactly the 37 OPEN_FIELDS in order, each cleaned;
// other keys (such as "_email_body") are dropped and a non-object counts as an
// empty one. 船型 becomes its category, or else the gear-stripped text (null
// when only gear words were given; a non-text type is kept). 吊机数量 becomes an
// integer when it contains one. 是否有船吊 becomes 1/0 from, by rising
// priority: gear words in 船型, the flag's own value, the crane count; when
// none gives an answer the cleaned value stays.
Json normalize_openvessel_payload(const Json& payload);

// A parse result {"intent": [...], "data": {"cargo": [...], "openvessels":
// [...]}} from whatever the LLM answered. Object elements of data.cargo become
// cargo records (the 24 CARGO_FIELDS, cleaned), object elements of
// data.openvessels go through normalize_openvessel_payload; other elements,
// and non-array lists, give no records. The intent keeps, in order and once
// each, the texts "unknown", "cargo" and "openvessels" (a single text counts as
// a list of one); "cargo" and then "openvessels" are appended when records of
// that kind exist. With no records the intent is exactly ["unknown"], otherwise
// "unknown" is removed. A kind named but without records stays named.
Json normalize_parsed_payload(const Json& parsed);

// The TEXT column form of a field value: null -> no value (SQL NULL); a string
// itself; integers in decimal, other numbers in JSON form; booleans "1" / "0"
// (as SQLite stores a bound boolean, while payload_json keeps true/false);
// arrays and objects as their one-line JSON (json_line), so an LLM answer with
// a list never stops a record from being stored.
std::optional<std::string> field_column_value(const Json& value);

} // namespace velmaro
