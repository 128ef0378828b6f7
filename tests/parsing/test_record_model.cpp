/*
 * Tests for the record-normalisation functions, run table by table: cleaning single values,
 * reading integers and yes/no answers, finding gear words, mapping free vessel-type text to a
 * category, and rebuilding whole cargo, open-vessel and parse-result payloads. Most tests build a
 * vector of input and expected Json pairs, pass each input to one function, and compare the
 * result. SCOPED_TRACE labels every case with its dumped input, so a failure names the row that
 * broke. Key order in the rebuilt records is checked against the CARGO_FIELDS and OPEN_FIELDS
 * arrays through the small helpers defined first.
 */
#include "parsing/record_model.h"

#include "core/record_fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velmaro {
namespace {

// Parses JSON text for the case tables; a malformed literal throws nlohmann's parse_error, which
// fails the whole test rather than one case.
Json j(const char* text) {
    return Json::parse(text);
}

// Collects keys in Json's own iteration order, so comparing the result with a field array checks
// field order only if Json keeps insertion order rather than sorting keys.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Copies the string_views of a field array into strings so the result compares directly with
// keys_of output.
template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
    return {fields.begin(), fields.end()};
}

// Input and expected result for one table row; nullptr, string literals, numbers and bools all
// convert to Json implicitly.
struct ValueCase {
    Json input;
    Json expected;
};

// ---------------------------------------------------------------- empty records

TEST(RecordModel, EmptyRecordsListEveryFieldInOrderAsNull) {
    // Both empty records must list every field in array order, each one null.
    Json cargo = empty_cargo();
    Json open = empty_open();
    EXPECT_EQ(keys_of(cargo), names(CARGO_FIELDS));
    EXPECT_EQ(keys_of(open), names(OPEN_FIELDS));
    for (const auto& item : cargo.items())
        EXPECT_TRUE(item.value().is_null()) << item.key();
    for (const auto& item : open.items())
        EXPECT_TRUE(item.value().is_null()) << item.key();
}

// ---------------------------------------------------------------- clean_value

TEST(RecordModel, CleanValue) {
    // Rows show that blank strings become null, including tabs, newlines and the no-break space
    // U+00A0. Runs of blanks inside a line collapse to one space, and CRLF becomes LF, with at
    // most one empty line kept: three breaks become two. Numbers, bools, arrays and objects come
    // back unchanged, and strings inside arrays and objects are not cleaned.
    const std::vector<ValueCase> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"  ", nullptr},
        {"\t\n \u00a0", nullptr},
        {"  Ultramax \t 63k  ", "Ultramax 63k"},
        {"a\r\n\r\n\r\nb", "a\n\nb"},
        {0, 0},
        {false, false},
        {true, true},
        {2.5, 2.5},
        {j(R"([" x ", null])"), j(R"([" x ", null])")},
        {j(R"({"k": "  "})"), j(R"({"k": "  "})")},
        {Json::array(), Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        Json got = clean_value(c.input);
        EXPECT_EQ(got, c.expected);
        // nlohmann's operator== treats numerically equal integers and floats as equal, so this
        // type check is what catches an integer coming back as a float.
        EXPECT_EQ(got.type(), c.expected.type());
    }
}

// ---------------------------------------------------------------- _parse_intish

TEST(RecordModel, ParseIntish) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Rows show how the first digit run is read. Commas are removed before the sign is looked at,
    // a '-' counts only when it touches the digits, and any Unicode decimal digit counts. Bools
    // give 1 and 0, floats are truncated toward zero (-0.5 gives 0), and an array gives its first
    // element. Any value outside int64 gives null, not a clamped value, even when a later run
    // would fit.
    const std::vector<ValueCase> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"abc", nullptr},
        {"1,200", 1200},
        {"4 x 30t", 4},
        {"-3 cranes", -3},
        {"cranes: -,4", -4}, // commas go before the sign is looked at
        {"- 5", 5},          // the sign must touch the digits
        {"--7", -7},
        {"007", 7},
        {"SWL 25 t, 4 sets", 25}, // the first run only
        {"\u0663 cranes", 3},     // Arabic-Indic three
        {"\uff14\uff10t", 40},    // full-width digits
        {"４台", 4},
        {"\u22125", 5}, // a typographic minus is not a sign
        {true, 1},
        {false, 0},
        {0, 0},
        {3.9, 3},
        {-3.9, -3},
        {-0.5, 0},
        {j("[4, 5]"), 4},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", nullptr},
        {"-9223372036854775809", nullptr},
        {"99999999999999999999999 then 3", nullptr},
        {j("18446744073709551615"), nullptr},
        {j("9223372036854775807"), max},
        {1e30, nullptr},
        {-1e30, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        // The type check also requires a signed integer result where the JSON input was unsigned,
        // as with the parsed 9223372036854775807.
        Json got = _parse_intish(c.input);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.type(), c.expected.type());
    }
}

// ---------------------------------------------------------------- _yn_int

TEST(RecordModel, YesNoAnswers) {
    // Rows show that strings are trimmed, fully case-folded and have inner blanks collapsed, then
    // must match a known answer as a whole; extra words give null. Numbers give 1 when non-zero,
    // for example -1.5 gives 1 and 0.4 gives 0. "1.0" and the full-width "２" give null, so numeric
    // text must match exactly.
    const std::vector<ValueCase> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {true, 1},
        {false, 0},
        {2, 1},
        {0, 0},
        {0.4, 0},
        {-1.5, 1},
        {"是", 1},
        {"有", 1},
        {" Yes ", 1},
        {"Y", 1},
        {"TRUE", 1},
        {"1", 1},
        {"With  Gear", 1},
        {"GEARED", 1},
        {"with crane", 1},
        {"YEſ", 1}, // long s folds to s: full case folding, not ASCII lowering
        {"否", 0},
        {"无", 0},
        {"N", 0},
        {"G'LESS", 0},
        {"g-less", 0},
        {"Gearless", 0},
        {"0", 0},
        {"yes please", nullptr},
        {"with cranes", nullptr},
        {"1.0", nullptr},
        {"２", nullptr},
        {"ｙｅｓ", nullptr}, // folding keeps full-width letters full-width
        {"有吊", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        // Only values are compared here, so an integer and a float result with the same number
        // would both pass.
        EXPECT_EQ(_yn_int(c.input), c.expected);
    }
}

// ---------------------------------------------------------------- geared flag

TEST(RecordModel, NormalizeGearedValue) {
    // Rows show that gearless signs are looked for first and win over geared words in the same
    // text, as in "不带吊" and "Geared, no gear aft". Gearless spellings are matched in a compact
    // form with punctuation removed, which is why "G/LESS", "g.less" and a typographic apostrophe
    // all give 0. Geared words must be whole tokens of the plain text, so "with_gear" and "4 x 30t
    // cranes" give null.
    const std::vector<ValueCase> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {true, 1},
        {0, 0},
        {"yes", 1},
        {"无", 0},
        {"G/LESS", 0}, // only the compact text shows "gless"
        {"g.less", 0},
        {"Gear-less", 0},
        {"no-gear", 0},
        {"G’LESS", 0}, // typographic apostrophe
        {"g less", 0},
        {"Without Gear", 0},
        {"不带吊", 0}, // holds "带吊" but gearless wins
        {"无船吊", 0},
        {"Geared, no gear aft", 0},
        {"GLEſſ", 0},
        {"Supramax geared", 1},
        {"4 x 30t with cranes", 1},
        {"带吊", 1},
        {"有吊 4x30t", 1},
        {"GEARED", 1},
        {"with_gear", nullptr}, // geared words are looked for in the plain text only
        {"g-e-a-r-e-d", nullptr},
        {"4 x 30t cranes", nullptr},
        {"Open hatch", nullptr},
        {"2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(normalize_geared_value(c.input), c.expected);
    }
}

// ---------------------------------------------------------------- gear stripping

TEST(RecordModel, StripGearTokensFromTypeText) {
    // Rows show that gear words and phrases are removed as whole words without regard to case, one
    // after another, so "with geared gear" empties completely. The separators / | , ; + and
    // newlines, as well as ideographic spaces, become single spaces, and null gives an empty
    // string. "有船吊", "无船吊", "无吊" and "带吊" are removed, which leaves "不" from "不带吊", while "有吊" is
    // kept.
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, ""},
        {"  ", ""},
        {"Supramax geared", "Supramax"},
        {"SUPRAMAX GEARED", "SUPRAMAX"},
        {"geared", ""},
        {"Bulk gearedx", "Bulk gearedx"}, // whole words only
        {"ungeared bulk", "ungeared bulk"},
        {"Handy G'LESS", "Handy"},
        {"Handy g-less", "Handy"},
        {"Handy gless / box", "Handy box"},
        {"Handy gearless", "Handy"},
        {"MPP with   cranes", "MPP"},
        {"MPP with crane", "MPP"},
        {"Bulk without gear", "Bulk"},
        {"Bulk no gear", "Bulk"},
        {"Nano gear", "Nano gear"}, // "no" inside a word is not the phrase
        {"with geared gear", ""},   // removals apply in turn
        {"散货 有船吊", "散货"},
        {"散货无船吊", "散货"},
        {"散货不带吊", "散货不"},
        {"散货无吊", "散货"},
        {"散货 有吊", "散货 有吊"}, // "有吊" is kept
        {"Bulk/Handy|x,,y; z+w", "Bulk Handy x y z w"},
        {"Bulk\u3000\u3000Carrier", "Bulk Carrier"},
        {"Bulk\n\nCarrier", "Bulk Carrier"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(strip_gear_tokens_from_type_text(input), expected);
    }
}

// A byte that is not valid UTF-8 is replaced with U+FFFD, after which all three functions handle
// the text normally: the gear word is stripped, the type resolves from "Bulk", and the text counts
// as geared.
TEST(RecordModel, TypeTextWithBrokenUtf8IsRepairedNotRejected) {
    const Json broken = std::string("Bulk\xff geared");
    EXPECT_EQ(strip_gear_tokens_from_type_text(broken), "Bulk\uFFFD");
    EXPECT_EQ(resolve_vessel_type_category(broken), "散货船");
    EXPECT_EQ(normalize_geared_value(broken), 1);
}

// ---------------------------------------------------------------- compact key

TEST(RecordModel, CompactVesselTypeKey) {
    // Rows show that the key is fully case-folded, so the Kelvin sign becomes k and Σ becomes σ.
    // Spaces, ideographic spaces and punctuation are dropped. Width is not folded, so full-width
    // letters stay full-width, and numbers become their decimal text.
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, ""},
        {"", ""},
        {"Bulk / Carrier", "bulkcarrier"},
        {"bulk-carrier", "bulkcarrier"},
        {"Ro-Ro_Car & Truck+Carrier.", "rorocartruckcarrier"},
        {"Bulk\u3000Carrier", "bulkcarrier"},
        {"\u212Amax", "kmax"}, // Kelvin sign folds to k
        {"ＢＵＬＫ", "ｂｕｌｋ"},
        {"ΣΕΛΑΣ", "σελασ"},
        {12, "12"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(compact_vessel_type_key(input), expected);
    }
}

// ---------------------------------------------------------------- type category

TEST(RecordModel, ResolveVesselTypeCategoryFromValue) {
    // Rows show that category groups are tried in a fixed order over both the compact and the
    // spaced text. "gc" is searched in the compact key before the container group, so "Big
    // Container" (bigcontainer) and "LPG carrier" count as general cargo. Tanker words are found
    // before "ore" in "more", which would otherwise mean bulk. Text made only of gear words, or of
    // unrecognised words, gives an empty string.
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, ""},
        {"", ""},
        {"geared", ""},
        {"Open hatch", ""},
        {"散货船", "散货船"},
        {"集装箱船 geared", "集装箱船"},
        {"Supramax geared", "散货船"},
        {"LPG carrier", "杂货船"},   // "gc" in the compact "lpgcarrier"
        {"Big Container", "杂货船"}, // "gc" across the blank, before the container group
        {"GC/CONT", "杂货船"},
        {"Multi-Purpose", "杂货船"},
        {"Semi Box", "杂货船"},
        {"多用途船", "杂货船"},
        {"Container", "集装箱船"},
        {"1100 TEU feeder", "集装箱船"},
        {"Ro-Ro", "滚装船"},
        {"PCTC", "滚装船"},
        {"Roll on / Roll off", "滚装船"},
        {"Chemical tanker", "石油化学品船"},
        {"油化船", "石油化学品船"},
        {"Crude oil tanker", "油船"},
        {"VLCC", "油船"},
        {"成品油轮", "油船"},
        {"Bulk carrier", "散货船"},
        {"Handysize", "散货船"},
        {"KAMSARMAX", "散货船"},
        {"\u212Amax", "散货船"},  // matches "kmax" only after full case folding
        {"BOX ſHIP", "集装箱船"}, // "box ship" is a token of the spaced text only
        {"More", "散货船"},       // "ore" inside a word
        {"矿砂船", "散货船"},
        {"ＢＵＬＫ", ""}, // no width folding
        {"Tanker, more details", "油船"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(resolve_vessel_type_category(input), expected);
    }
}

// Rows show that the minotype hint is tried before the value, and shiptype last. The first one
// that yields a category wins, and a hint that resolves to nothing, such as "Unknown" or "geared",
// falls through to the next.
TEST(RecordModel, ResolveVesselTypeCategoryHintOrder) {
    struct Case {
        Json value, minotype, shiptype;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Bulk", "Container", nullptr, "集装箱船"},
        {"Bulk", nullptr, "Container", "散货船"},
        {"Open hatch", "Unknown", "Tanker", "油船"},
        {"Open hatch", "geared", "Bulk Carrier", "散货船"},
        {nullptr, nullptr, "Bulk Carrier", "散货船"},
        {"", "", "", ""},
        {"Open hatch", "Box hold", "Unknown", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump() + " | " + c.minotype.dump() + " | " + c.shiptype.dump());
        EXPECT_EQ(resolve_vessel_type_category(c.value, c.minotype, c.shiptype), c.expected);
    }
    // With shiptype left out, the two-argument call gives the same result as passing null.
    EXPECT_EQ(resolve_vessel_type_category("Bulk", "Container"), "集装箱船");
}

// ---------------------------------------------------------------- archive gear

TEST(RecordModel, ArchiveGearedValue) {
    // Rows show that any non-object, or an object without gear keys, gives null. A gearless flag
    // under any of its key spellings is read as a yes/no answer and inverted, and it beats the
    // crane count. An unreadable flag such as "unknown" passes to the next key. Among the
    // crane-count spellings, an empty or null count is skipped; a positive count gives 1 and zero
    // gives 0, and that beats the gear text.
    const std::vector<std::pair<const char*, Json>> cases = {
        {R"("not an archive")", nullptr},
        {R"(null)", nullptr},
        {R"({})", nullptr},
        {R"({"Gearless": "Y", "craneCount": 4})", 0},
        {R"({"Gearless": false, "craneCount": 0})", 1},
        {R"({"Gearless": "unknown", "isGearless": 1})", 0},
        {R"({"is_gearless": "no"})", 1},
        {R"({"craneCount": "", "crane_count": null, "CraneCount": "4 x 30t"})", 1},
        {R"({"craneCount": 0, "gearType": "geared"})", 0},
        {R"({"吊机数量": "0"})", 0},
        // An unreadable count gives way to the gear text; the first present text decides.
        {R"({"craneCount": "n/a", "gearType": "geared"})", 1},
        {R"({"craneCount": "", "GearTypeLargest": "", "gearType": "Crane 30t x 4 geared"})", 1},
        {R"({"type": "Bulk Carrier", "minotype": "gearless"})", nullptr},
        {R"({"minotype": "Handysize G/LESS"})", 0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(archive_geared_value(j(text)), expected);
    }
}

// ---------------------------------------------------------------- open-vessel records

TEST(RecordModel, NormalizeOpenvesselKeepsFieldOrderAndDropsOtherKeys) {
    // The payload mixes listed fields with keys outside OPEN_FIELDS; the copy in before proves
    // that normalising leaves the input unchanged.
    Json payload = {{"O/A其他附加信息", " x "},
                    {"_email_body", "body"},
                    {"extra", 1},
                    {"舱容（立方米）", " 5,000 cbm "},
                    {"船名", "  MV  Star "}};
    const Json before = payload;
    Json record = normalize_openvessel_payload(payload);
    EXPECT_EQ(payload, before);
    EXPECT_EQ(keys_of(record), names(OPEN_FIELDS));
    EXPECT_EQ(record["船名"], "MV Star");
    EXPECT_EQ(record["舱容（立方米）"], "5,000 cbm");
    EXPECT_EQ(record["O/A其他附加信息"], "x");
    EXPECT_TRUE(record["船型"].is_null());
    EXPECT_TRUE(record["是否有船吊"].is_null());

    // Any non-object payload, including null, text and arrays, gives exactly the empty open
    // record.
    for (const Json& not_object : {Json(), Json("text"), j("[1, 2]")}) {
        Json empty = normalize_openvessel_payload(not_object);
        EXPECT_EQ(empty, empty_open());
        EXPECT_EQ(keys_of(empty), names(OPEN_FIELDS));
    }
}

TEST(RecordModel, NormalizeOpenvesselTypeCranesAndGear) {
    // Each row gives the payload and the expected type, crane count and geared flag after
    // normalising.
    struct Case {
        const char* payload;
        Json type, cranes, geared;
    };
    // Rows show several rules. A type that resolves to a category is replaced by it; otherwise
    // gear words are stripped, turning "G/LESS" into "G LESS", and text left empty becomes null. A
    // readable crane count decides the flag over any answer: 0 or -3 give 0, and 4 or 2.7 give 1,
    // with 2.7 stored as 2. Unreadable counts such as "four" are kept as text. An explicit yes/no
    // answer beats the type text. An unrecognised answer falls back to the type text and otherwise
    // is kept as cleaned.
    const std::vector<Case> cases = {
        {R"({"船型": "Supramax geared"})", "散货船", nullptr, 1},
        {R"({"船型": "geared"})", nullptr, nullptr, 1},
        {R"({"船型": "Open hatch G/LESS"})", "Open hatch G LESS", nullptr, 0},
        {R"({"船型": "Open hatch gearless"})", "Open hatch", nullptr, 0},
        {R"({"船型": "  "})", nullptr, nullptr, nullptr},
        {R"({"是否有船吊": "G/LESS"})", nullptr, nullptr, 0},
        {R"({"是否有船吊": "yes", "吊机数量": "0"})", nullptr, 0, 0},
        {R"({"吊机数量": "-3 cranes"})", nullptr, -3, 0},
        {R"({"吊机数量": "4 x 30t", "是否有船吊": "no"})", nullptr, 4, 1},
        {R"({"吊机数量": "four", "是否有船吊": "geared"})", nullptr, "four", 1},
        {R"({"吊机数量": 2.7})", nullptr, 2, 1},
        {R"({"船型": "Handysize gearless", "是否有船吊": "Y"})", "散货船", nullptr, 1},
        {R"({"船型": "Handysize geared", "是否有船吊": "maybe"})", "散货船", nullptr, 1},
        {R"({"是否有船吊": "  maybe  "})", nullptr, nullptr, "maybe"},
        {R"({"是否有船吊": true})", nullptr, nullptr, 1},
        {R"({"是否有船吊": false})", nullptr, nullptr, 0},
        {R"({"船型": 12345, "是否有船吊": "no"})", 12345, nullptr, 0},
        {R"({"船型": "Open hatch", "是否有船吊": ["crane"]})", "Open hatch", nullptr,
         j(R"(["crane"])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Json record = normalize_openvessel_payload(j(c.payload));
        EXPECT_EQ(record["船型"], c.type);
        EXPECT_EQ(record["吊机数量"], c.cranes);
        EXPECT_EQ(record["是否有船吊"], c.geared);
        // A float 1.0 or a text "1" would compare differently in SQL and JSON.
        EXPECT_EQ(record["吊机数量"].type(), c.cranes.type());
        // Both fields are compared by type as well, so 1 and 1.0 do not pass for each other.
        EXPECT_EQ(record["是否有船吊"].type(), c.geared.type());
    }
}

// ---------------------------------------------------------------- parse results

TEST(RecordModel, NormalizeParsedPayloadIntent) {
    // Rows show that a single intent string is accepted and that list entries are case-folded and
    // de-duplicated. Non-strings, unknown names and an object intent are dropped. A cargo intent
    // is removed when no cargo record survives, and a category that has records but no intent is
    // added, with cargo before openvessels. When nothing is left, the result is ["unknown"].
    const std::vector<std::pair<const char*, Json>> cases = {
        {R"({"intent": ["openvessels"], "data": {"cargo": [{"货物种类": "coal"}]}})",
         j(R"(["openvessels", "cargo"])")},
        {R"({"intent": ["cargo"], "data": {"cargo": []}})", j(R"(["unknown"])")},
        {R"({"intent": "cargo", "data": {"cargo": [{}]}})", j(R"(["cargo"])")},
        {R"({"intent": ["unknown", "cargo", "cargo", "bogus", 3, null],
             "data": {"cargo": [{}]}})",
         j(R"(["cargo"])")},
        {R"({"intent": ["openvessels", "unknown"],
             "data": {"cargo": [{}], "openvessels": [{}]}})",
         j(R"(["openvessels", "cargo"])")},
        {R"({"data": {"openvessels": [{}], "cargo": [{}]}})", j(R"(["cargo", "openvessels"])")},
        {R"({"intent": {"cargo": true}, "data": {"openvessels": [{}]}})", j(R"(["openvessels"])")},
        {R"({"intent": ["Cargo"], "data": {"cargo": [{}]}})", j(R"(["cargo"])")},
        {R"({"intent": ["unknown", "unknown"]})", j(R"(["unknown"])")},
        {R"({"intent": [], "data": {"cargo": ["text", 5]}})", j(R"(["unknown"])")},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(normalize_parsed_payload(j(text))["intent"], expected);
    }
}

TEST(RecordModel, NormalizeParsedPayloadShapeForUnusableAnswers) {
    // Every unusable answer must give this exact skeleton, with intent before data and cargo
    // before openvessels.
    const Json nothing = j(R"({"intent": ["unknown"], "data": {"cargo": [], "openvessels": []}})");
    // A data value that is not an object, list values that are null or text, and a single record
    // object in place of a list all count as no records.
    for (const char* text :
         {"null", "[]", R"("cargo")", "{}", R"({"data": "x"})",
          R"({"data": [{"货物种类": "coal"}]})", R"({"data": {"cargo": null, "openvessels": ""}})",
          R"({"data": {"cargo": {"货物种类": "coal"}}})"}) {
        SCOPED_TRACE(text);
        Json result = normalize_parsed_payload(j(text));
        EXPECT_EQ(result, nothing);
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"intent", "data"}));
        EXPECT_EQ(keys_of(result["data"]), (std::vector<std::string>{"cargo", "openvessels"}));
    }
}

// Entries in a record list that are not objects, such as text, numbers and null, are dropped. Each
// object kept is rebuilt in field order without extra keys: strings are cleaned, blank strings
// become null, and numbers, bools and arrays keep their type. Vessel entries also get the type and
// gear rules, and the input Json is left unchanged.
TEST(RecordModel, NormalizeParsedPayloadRecords) {
    const Json parsed = j(R"({
        "intent": ["cargo", "openvessels"],
        "data": {
            "openvessels": [{"船名": " Star ", "船型": "Supramax geared", "_email_body": "b"}, 7],
            "cargo": [
                "a text, not a record",
                {"联系电话": " 123 ", "货物数量": 50000, "是否为散装": true, "extra": "x",
                 "货物种类": "  ", "包装要求": ["bags"], "客户名称": "  ABC   Co "},
                null
            ]
        }
    })");
    const Json before = parsed;
    Json result = normalize_parsed_payload(parsed);
    EXPECT_EQ(parsed, before);

    const Json& cargo = result["data"]["cargo"];
    ASSERT_EQ(cargo.size(), 1u);
    EXPECT_EQ(keys_of(cargo[0]), names(CARGO_FIELDS));
    EXPECT_EQ(cargo[0]["客户名称"], "ABC Co");
    EXPECT_EQ(cargo[0]["货物数量"], 50000);
    EXPECT_EQ(cargo[0]["是否为散装"], true);
    EXPECT_TRUE(cargo[0]["货物种类"].is_null());
    EXPECT_EQ(cargo[0]["包装要求"], j(R"(["bags"])"));
    EXPECT_EQ(cargo[0]["联系电话"], "123");

    const Json& vessels = result["data"]["openvessels"];
    ASSERT_EQ(vessels.size(), 1u);
    EXPECT_EQ(keys_of(vessels[0]), names(OPEN_FIELDS));
    EXPECT_EQ(vessels[0]["船名"], "Star");
    EXPECT_EQ(vessels[0]["船型"], "散货船");
    EXPECT_EQ(vessels[0]["是否有船吊"], 1);
    EXPECT_EQ(result["intent"], j(R"(["cargo", "openvessels"])"));
}

// ---------------------------------------------------------------- column text

TEST(RecordModel, FieldColumnValue) {
    // Rows show that null gives no value at all while an empty string stays empty. Numbers become
    // decimal text, including unsigned values beyond int64, and bools become "1" and "0". Arrays
    // and objects become JSON text with ", " and ": " separators, with non-ASCII text written as
    // is, and strings come back without quotes.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {nullptr, std::nullopt},
        {"", ""},
        {"散货船", "散货船"},
        {58000, "58000"},
        {-3, "-3"},
        {j("18446744073709551615"), "18446744073709551615"},
        {2.5, "2.5"},
        {true, "1"},
        {false, "0"},
        {j(R"(["bags", 2])"), R"(["bags", 2])"},
        {j(R"({"a": "货", "b": null})"), R"({"a": "货", "b": null})"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(field_column_value(input), expected);
    }
}

} // namespace
} // namespace velmaro
