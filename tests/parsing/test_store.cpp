/*
 * Tests the code that stores parsed mail: saving cargo and open-vessel records, stamping
 * mail_message, filing unknown or failed parses in mail_unknown, clearing all results, and the
 * payload, search-text and contact helpers those writes use. StoreTest gives each test a fresh
 * temporary base directory with an initialised database. Each helper opens its own connection, and
 * the writing helpers commit before returning, so every save is a separate transaction that later
 * reads can see. A test calls add_mail before save so that the mail_message update has a row to
 * change. The contact and search-text helpers are also tested directly, with no database.
 */
#include "parsing/store.h"

#include "core/db.h"
#include "core/errors.h"
#include "core/json_io.h"
#include "core/record_fields.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/time.h"
#include "parsing/llm_parser.h"
#include "parsing/record_model.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmaro {
namespace {

// Parses an inline JSON literal so fixtures can be written as raw strings.
Json j(const char* text) { return Json::parse(text); }

// Collects keys in the order the object iterates them. The key-order assertions below compare this
// list with the field lists, so they check the stored order as well as the set of keys.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Copies a fixed field-name array into strings so a test can append "_email_body" and compare the
// result with keys_of.
template <std::size_t N> std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
    return {fields.begin(), fields.end()};
}

// Returns an empty string when times is zero or negative.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Holds one phone number and one wechat handle. Records that lack a contact are expected to
// receive 13800138000 and star_ops from this body.
const char* const BODY = "MV OCEAN STAR open Qingdao 5-10 June\nTel 13800138000 wechat: star_ops";

class StoreTest : public testing::TempBaseDir {
  protected:
    // The base directory must be set up before init_db_with creates the schema in it. The empty
    // callback seeds no rows, so every table starts empty.
    void SetUp() override {
        TempBaseDir::SetUp();
        init_db_with([](Db&) {});
    }

    // Uses the same fixed date and sender as save, so stored rows can be compared with these
    // values. The subject is Json so a test can insert SQL NULL.
    static void add_mail(const std::string& id, const Json& subject = "Offers", const std::string& body = BODY) {
        Db db = connect_db();
        db.execute("INSERT INTO mail_message (message_id, email_date_utc, from_addr, subject, body_text, synced_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   id, "2024-06-01T08:00:00+00:00", "broker@example.com", subject, body, utc_iso());
        db.commit();
    }

    // Runs the SQL text exactly as given and returns each result row as a Json object keyed by
    // column name.
    static std::vector<Json> rows(const std::string& sql) {
        Db db = connect_db();
        std::vector<Json> out;
        Stmt s = db.query(sql);
        while (s.step()) out.push_back(s.row());
        return out;
    }

    // The argument is appended after FROM, so callers may pass "table WHERE ..." to count a
    // subset.
    static std::int64_t count(const std::string& table) {
        Db db = connect_db();
        Stmt s = db.query("SELECT COUNT(*) FROM " + table);
        s.step();
        return s.integer(0);
    }

    // Returns a null Json when no mail has that id, which lets tests tell a missing row from a row
    // with null columns.
    static Json mail_row(const std::string& id) {
        Db db = connect_db();
        Stmt s = db.query("SELECT * FROM mail_message WHERE message_id = ?", id);
        return s.step() ? s.row() : Json();
    }

    // Commits explicitly because the storing functions leave their transaction open, as the last
    // test shows.
    static SavedRecordCounts save(const std::string& id, const Json& parsed, const Json& subject = "Offers",
                                  const std::string& body = BODY) {
        Db db = connect_db();
        auto counts = save_parsed_message(db, id, "2024-06-01T08:00:00+00:00", "broker@example.com", subject, body,
                                          parsed);
        db.commit();
        return counts;
    }
};

// The first cargo has a padded name and an "extra" key that is not a stored field. The second
// cargo carries its own phone. The vessel's type text, gear flag and crane text are normalised
// later to 散货船, 1 and 4.
Json two_cargo_one_vessel() {
    return j(R"({"intent": ["cargo", "openvessels"], "data": {
        "cargo": [
            {"货物种类": " coal ", "货物数量": 50000, "装货港": "Newcastle", "是否为散装": true, "extra": "dropped"},
            {"货物种类": "steel coils", "卸货港": "Jakarta", "联系电话": "+65 91234567"}
        ],
        "openvessels": [
            {"船名": "OCEAN STAR", "船型": "Supramax geared", "载重吨": 58000, "是否有船吊": "yes", "吊机数量": "4 x 30t"}
        ]}})");
}

// ---------------------------------------------------------------- storing

TEST_F(StoreTest, SavingTwiceLeavesOneSetOfRowsWithNewIds) {
    add_mail("m1");
    add_mail("m2");
    // Counts come back as {cargo, open vessels}. Two cargo objects and one vessel give {2, 1}.
    EXPECT_EQ(save("m1", two_cargo_one_vessel()), (SavedRecordCounts{2, 1}));
    save("m2", two_cargo_one_vessel());
    // Cargo ids are stored as they are and vessel ids negated, so rows from both tables share one
    // set without an id from one table matching the other.
    std::set<std::int64_t> first_ids;
    for (const Json& r : rows("SELECT id FROM cargo_plate WHERE message_id = 'm1'")) first_ids.insert(r["id"].get<std::int64_t>());
    for (const Json& r : rows("SELECT id FROM openvessel_plate WHERE message_id = 'm1'")) first_ids.insert(-r["id"].get<std::int64_t>());

    // Saving the same mail again replaces its rows instead of adding to them. row_index restarts
    // at 0, and none of the new ids appear in first_ids.
    EXPECT_EQ(save("m1", two_cargo_one_vessel()), (SavedRecordCounts{2, 1}));

    auto cargo = rows("SELECT id, row_index FROM cargo_plate WHERE message_id = 'm1' ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 2u);
    EXPECT_EQ(cargo[0]["row_index"], 0);
    EXPECT_EQ(cargo[1]["row_index"], 1);
    auto open = rows("SELECT id, row_index FROM openvessel_plate WHERE message_id = 'm1'");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["row_index"], 0);
    for (const Json& r : cargo) EXPECT_FALSE(first_ids.count(r["id"].get<std::int64_t>()));
    EXPECT_FALSE(first_ids.count(-open[0]["id"].get<std::int64_t>()));
    // The other mail's rows are untouched.
    EXPECT_EQ(count("cargo_plate WHERE message_id = 'm2'"), 2);
    EXPECT_EQ(count("openvessel_plate WHERE message_id = 'm2'"), 1);
    // Both intents name record types, so no unknown entry is written.
    EXPECT_EQ(count("mail_unknown"), 0);
}

TEST_F(StoreTest, SaveStampsMailAndRowsWithOneTimestamp) {
    add_mail("m1");
    save("m1", two_cargo_one_vessel());
    Json mail = mail_row("m1");
    ASSERT_TRUE(mail["parsed_at"].is_string());
    EXPECT_TRUE(parse_utc_iso(mail["parsed_at"].get<std::string>()).has_value());
    // intent_json is the intent list as JSON text with ", " separators, so the comparison is exact
    // text.
    EXPECT_EQ(mail["intent_json"], R"(["cargo", "openvessels"])");
    // The mail's search text is the subject, a newline and the body, passed through
    // normalize_space.
    EXPECT_EQ(mail["search_text"], normalize_space(std::string("Offers\n") + BODY));
    for (const Json& r : rows("SELECT * FROM cargo_plate")) {
        EXPECT_EQ(r["parsed_at"], mail["parsed_at"]);
        EXPECT_EQ(r["message_id"], "m1");
        EXPECT_EQ(r["email_date_utc"], "2024-06-01T08:00:00+00:00");
        EXPECT_EQ(r["from_addr"], "broker@example.com");
        EXPECT_EQ(r["subject"], "Offers");
        // Saving leaves the port id and tag columns null.
        EXPECT_TRUE(r["portid"].is_null());
        EXPECT_TRUE(r["discharging_portid"].is_null());
        EXPECT_TRUE(r["quaylon_tags"].is_null());
    }
    for (const Json& r : rows("SELECT * FROM openvessel_plate")) {
        EXPECT_EQ(r["parsed_at"], mail["parsed_at"]);
        EXPECT_TRUE(r["ship_archive_json"].is_null());
        // Ship archive columns stay null because saving only writes parsed fields.
        for (std::string_view field : ARCHIVE_FIELDS) EXPECT_TRUE(r[std::string(field)].is_null()) << field;
        EXPECT_TRUE(r["mmsi"].is_null());
    }
}

TEST_F(StoreTest, UnknownIntentGivesMailUnknownRowAndNoRecords) {
    add_mail("m1", "Market report");
    // Empty record lists with the "unknown" intent store no records and return {0, 0}.
    EXPECT_EQ(save("m1", j(R"({"intent": ["unknown"], "data": {"cargo": [], "openvessels": []}})"), "Market report"),
              (SavedRecordCounts{0, 0}));
    auto unknown = rows("SELECT * FROM mail_unknown");
    ASSERT_EQ(unknown.size(), 1u);
    Json mail = mail_row("m1");
    EXPECT_EQ(unknown[0]["message_id"], "m1");
    EXPECT_EQ(unknown[0]["email_date_utc"], "2024-06-01T08:00:00+00:00");
    EXPECT_EQ(unknown[0]["from_addr"], "broker@example.com");
    EXPECT_EQ(unknown[0]["subject"], "Market report");
    EXPECT_EQ(unknown[0]["intent_json"], R"(["unknown"])");
    EXPECT_EQ(unknown[0]["search_text"], normalize_space(std::string("Market report\n") + BODY));
    // The unknown entry and the mail share the single parsed_at of the save.
    EXPECT_EQ(unknown[0]["parsed_at"], mail["parsed_at"]);
    EXPECT_EQ(mail["intent_json"], R"(["unknown"])");
    EXPECT_EQ(mail["search_text"], unknown[0]["search_text"]);
    EXPECT_EQ(count("cargo_plate"), 0);
    EXPECT_EQ(count("openvessel_plate"), 0);

    // A later parse with records removes the entry; storing "unknown" again keeps one.
    save("m1", j(R"({"intent": ["unknown"]})"));
    // The second save has no data at all and still leaves exactly one entry, which shows the entry
    // is replaced, not duplicated.
    EXPECT_EQ(count("mail_unknown"), 1);
    save("m1", two_cargo_one_vessel());
    // Once records are stored, the unknown entry for the mail is removed.
    EXPECT_EQ(count("mail_unknown"), 0);
}

TEST_F(StoreTest, RecordsWinOverUnknownIntent) {
    add_mail("m1");
    Json parsed = j(R"({"intent": ["unknown"], "data": {"cargo": [{"货物种类": "coal"}]}})");
    // One stored cargo record outweighs the "unknown" intent, so no mail_unknown row is written.
    EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{1, 0}));
    EXPECT_EQ(count("mail_unknown"), 0);
    // The intent list is still stored exactly as the parser gave it.
    EXPECT_EQ(mail_row("m1")["intent_json"], R"(["unknown"])");
}

TEST_F(StoreTest, SaveCountsMissingOrMalformedMembersAsEmpty) {
    add_mail("m1");
    // The five inputs are null, an empty object, null data, record members of the wrong type, and
    // a numeric intent with array data. Each counts as no records and no intents.
    for (const Json& parsed : {Json(), j("{}"), j(R"({"data": null})"), j(R"({"data": {"cargo": "x", "openvessels": {}}})"),
                               j(R"({"intent": 5, "data": []})")}) {
        EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{0, 0})) << parsed.dump();
        // A missing or non-list intent is stored as "[]", and an empty intent list gives no
        // unknown entry.
        EXPECT_EQ(mail_row("m1")["intent_json"], "[]");
        EXPECT_EQ(count("mail_unknown"), 0);
    }
    // A single intent text counts as a list of one.
    save("m1", j(R"({"intent": "unknown"})"));
    EXPECT_EQ(mail_row("m1")["intent_json"], R"(["unknown"])");
    EXPECT_EQ(count("mail_unknown"), 1);
}

TEST_F(StoreTest, SaveOfMailWithoutRowStillWritesRecords) {
    // The mail_message update simply finds nothing; the records still count.
    EXPECT_EQ(save("ghost", two_cargo_one_vessel()), (SavedRecordCounts{2, 1}));
    // No mail_message row is created for the missing id.
    EXPECT_EQ(count("mail_message"), 0);
}

TEST_F(StoreTest, SaveKeepsNullMailFieldsNull) {
    add_mail("m1", Json());
    Db db = connect_db();
    // Date, sender and subject are null and the body is empty.
    save_parsed_message(db, "m1", Json(), Json(), Json(), "", two_cargo_one_vessel());
    db.commit();
    for (const Json& r : rows("SELECT email_date_utc, from_addr, subject, payload_json, search_text FROM cargo_plate")) {
        EXPECT_TRUE(r["email_date_utc"].is_null());
        EXPECT_TRUE(r["from_addr"].is_null());
        EXPECT_TRUE(r["subject"].is_null());
        // The payload still carries _email_body, as an empty string.
        EXPECT_EQ(parse_json(r["payload_json"].get<std::string>())["_email_body"], "");
    }
    // With a null subject and an empty body, the mail's search text is the empty string, not NULL.
    EXPECT_EQ(mail_row("m1")["search_text"], "");
}

TEST_F(StoreTest, NonObjectRecordElementsAreSkipped) {
    add_mail("m1");
    // Only objects become records. The strings, null and number are skipped.
    Json parsed = j(R"({"intent": ["cargo"], "data": {"cargo": ["coal", {"货物种类": "ore"}, null, {"货物种类": "salt"}],
                                                        "openvessels": [1, {"船名": "A"}]}})");
    // Two cargo objects and one vessel object survive the filter, giving {2, 1}.
    EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{2, 1}));
    // sql_ident quotes the Chinese column name so it can be used in SQL text.
    auto cargo = rows(std::string("SELECT row_index, ") + sql_ident("货物种类") + " AS c FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 2u);
    // row_index counts stored records, not list positions. "ore" sits at position 1 and gets 0,
    // and "salt" sits at position 3 and gets 1.
    EXPECT_EQ(cargo[0]["row_index"], 0);
    EXPECT_EQ(cargo[0]["c"], "ore");
    EXPECT_EQ(cargo[1]["row_index"], 1);
    EXPECT_EQ(cargo[1]["c"], "salt");
}

// ---------------------------------------------------------------- payloads and field columns

TEST_F(StoreTest, PayloadJsonIsTheStoredRecordWithBodyAndUnescapedText) {
    add_mail("m1");
    Json parsed = two_cargo_one_vessel();
    save("m1", parsed);
    // The expected payloads come from the same public helper, so the stored payload_json must
    // equal json_line of each element.
    Json expected = stored_record_payloads(parsed, BODY);
    ASSERT_EQ(expected["cargo"].size(), 2u);
    ASSERT_EQ(expected["openvessels"].size(), 1u);

    auto cargo = rows("SELECT payload_json FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 2u);
    for (std::size_t i = 0; i < cargo.size(); ++i) {
        const std::string text = cargo[i]["payload_json"].get<std::string>();
        EXPECT_EQ(text, json_line(expected["cargo"][i]));
        Json payload = parse_json(text);
        std::vector<std::string> keys = names(CARGO_FIELDS);
        keys.push_back("_email_body");
        // Every cargo field appears in CARGO_FIELDS order, even fields the parser left out, and
        // _email_body comes last.
        EXPECT_EQ(keys_of(payload), keys);
        EXPECT_EQ(payload["_email_body"], BODY);
    }
    const std::string first = cargo[0]["payload_json"].get<std::string>();
    EXPECT_NE(first.find(R"("货物种类": "coal", )"), std::string::npos) << first;
    EXPECT_EQ(first.find("\\u"), std::string::npos);

    auto open = rows("SELECT payload_json FROM openvessel_plate");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["payload_json"].get<std::string>(), json_line(expected["openvessels"][0]));
    Json vessel = parse_json(open[0]["payload_json"].get<std::string>());
    std::vector<std::string> keys = names(OPEN_FIELDS);
    keys.push_back("_email_body");
    EXPECT_EQ(keys_of(vessel), keys);
    // The vessel type "Supramax geared" is stored as 散货船, and the crane text "4 x 30t" becomes the
    // integer 4.
    EXPECT_EQ(vessel["船型"], "散货船");
    EXPECT_EQ(vessel["吊机数量"], 4);
    EXPECT_EQ(vessel["是否有船吊"], 1);
}

TEST(StoreRecordPayloads, CleanAndNormaliseRecordsBeforeAttachingTheBody) {
    Json out = stored_record_payloads(two_cargo_one_vessel(), BODY);
    // The output keeps only the two record lists, in this order.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"cargo", "openvessels"}));
    Json cargo = out["cargo"][0];
    EXPECT_EQ(cargo["货物种类"], "coal");
    // Keys outside the field list are dropped from the payload.
    EXPECT_FALSE(cargo.contains("extra"));
    EXPECT_EQ(cargo["是否为散装"], true);
    // The first cargo had no phone or IM value, so both are taken from BODY.
    EXPECT_EQ(cargo["联系电话"], "13800138000");
    EXPECT_EQ(cargo["即时通讯"], "star_ops");
    // A contact the parser found stays.
    EXPECT_EQ(out["cargo"][1]["联系电话"], "+65 91234567");
    EXPECT_EQ(out["cargo"][1]["即时通讯"], "star_ops");
    EXPECT_EQ(out["openvessels"][0]["联系电话"], "13800138000");

    Json empty = stored_record_payloads(j("{}"), BODY);
    // Missing lists come back as empty arrays, not as absent keys.
    EXPECT_EQ(empty, j(R"({"cargo": [], "openvessels": []})"));
}

// The column of every field holds the payload's value in column form.
void expect_columns_match_payload(const Json& row, const std::vector<std::string>& fields) {
    Json payload = parse_json(row["payload_json"].get<std::string>());
    for (const std::string& field : fields) {
        // field_column_value turns a payload value into optional column text. An empty result
        // means the column must be SQL NULL.
        auto expected = field_column_value(payload[field]);
        const Json& column = row[field];
        if (!expected) {
            EXPECT_TRUE(column.is_null()) << field << " = " << column.dump();
        } else {
            // ASSERT ends only this helper call, so the caller's remaining checks still run.
            ASSERT_TRUE(column.is_string()) << field << " = " << column.dump();
            EXPECT_EQ(column.get<std::string>(), *expected) << field;
        }
    }
}

TEST_F(StoreTest, FieldColumnsHoldThePayloadValues) {
    add_mail("m1");
    save("m1", two_cargo_one_vessel());
    auto cargo = rows("SELECT * FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 2u);
    for (const Json& r : cargo) expect_columns_match_payload(r, names(CARGO_FIELDS));
    // Numbers as decimal text, booleans as 1 in the column and true in the payload.
    EXPECT_EQ(cargo[0]["货物数量"], "50000");
    // The payload's true becomes "1" in the column, while the payload keeps the boolean.
    EXPECT_EQ(cargo[0]["是否为散装"], "1");
    EXPECT_EQ(parse_json(cargo[0]["payload_json"].get<std::string>())["是否为散装"], true);
    // The second cargo has no bulk flag, so its column is NULL.
    EXPECT_TRUE(cargo[1]["是否为散装"].is_null());

    auto open = rows("SELECT * FROM openvessel_plate");
    ASSERT_EQ(open.size(), 1u);
    expect_columns_match_payload(open[0], names(OPEN_FIELDS));
    // The normalised open-vessel flag is an integer in both places.
    EXPECT_EQ(open[0]["是否有船吊"], "1");
    EXPECT_EQ(open[0]["载重吨"], "58000");
    // "4 x 30t" became the count 4.
    EXPECT_EQ(open[0]["吊机数量"], "4");
}

TEST_F(StoreTest, ArrayAndObjectValuesAreStoredAsJsonTextWithoutStoppingOtherRecords) {
    add_mail("m1");
    Json parsed = j(R"({"intent": ["cargo", "openvessels"], "data": {
        "cargo": [
            {"货物种类": "coal"},
            {"货物种类": ["coal", "ore"], "装货港": {"name": "青岛", "alt": null}, "是否为危险品": false},
            {"货物种类": "salt"}
        ],
        "openvessels": [
            {"船名": "A", "航线意向": ["SE Asia", "中国"], "船型": ["bulk"]},
            {"船名": "B"}
        ]}})");
    // The record holding lists and an object is stored next to its neighbours, so all 3 cargo and
    // 2 vessel records are written.
    EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{3, 2}));
    auto cargo = rows("SELECT * FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 3u);
    EXPECT_EQ(cargo[0]["货物种类"], "coal");
    // Array and object values are stored in the column as JSON text with ", " separators, while
    // the payload keeps them as JSON values.
    EXPECT_EQ(cargo[1]["货物种类"], R"(["coal", "ore"])");
    EXPECT_EQ(cargo[1]["装货港"], R"({"name": "青岛", "alt": null})");
    // false becomes "0", the counterpart of true becoming "1".
    EXPECT_EQ(cargo[1]["是否为危险品"], "0");
    EXPECT_EQ(cargo[2]["货物种类"], "salt");
    Json payload = parse_json(cargo[1]["payload_json"].get<std::string>());
    EXPECT_EQ(payload["货物种类"], j(R"(["coal", "ore"])"));
    EXPECT_EQ(payload["是否为危险品"], false);
    for (const Json& r : cargo) expect_columns_match_payload(r, names(CARGO_FIELDS));

    auto open = rows("SELECT * FROM openvessel_plate ORDER BY row_index");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]["航线意向"], R"(["SE Asia", "中国"])");
    EXPECT_EQ(open[1]["船名"], "B");
    for (const Json& r : open) expect_columns_match_payload(r, names(OPEN_FIELDS));
    // The record search text shows the list as its JSON text.
    EXPECT_NE(cargo[1]["search_text"].get<std::string>().find(R"(["coal", "ore"])"), std::string::npos);
}

TEST_F(StoreTest, NumbersBeyondSixtyFourBitsNeitherWrapNorFail) {
    add_mail("m1");
    Json parsed = j(R"({"intent": ["cargo", "openvessels"], "data": {
        "cargo": [{"货物数量": 18446744073709551615, "dwt要求": -9223372036854775808, "装货率": 1.5}],
        "openvessels": [{"船名": "BIG", "载重吨": 99999999999999999999999, "吊机数量": "99999999999999999999 cranes",
                         "冷藏插座数量": 18446744073709551615}]}})");
    EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{1, 1}));
    auto cargo = rows("SELECT * FROM cargo_plate");
    ASSERT_EQ(cargo.size(), 1u);
    // Both limits come back as exact decimal text, with no wrap and no loss to floating point.
    EXPECT_EQ(cargo[0]["货物数量"], "18446744073709551615");
    EXPECT_EQ(cargo[0]["dwt要求"], "-9223372036854775808");
    EXPECT_EQ(cargo[0]["装货率"], "1.5");
    expect_columns_match_payload(cargo[0], names(CARGO_FIELDS));

    auto open = rows("SELECT * FROM openvessel_plate");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["冷藏插座数量"], "18446744073709551615");
    // A crane count that fits no 64-bit integer is no count: the text stays and
    // decides nothing about the gear.
    EXPECT_EQ(open[0]["吊机数量"], "99999999999999999999 cranes");
    // No usable crane count leaves the gear flag NULL instead of deriving one.
    EXPECT_TRUE(open[0]["是否有船吊"].is_null());
    expect_columns_match_payload(open[0], names(OPEN_FIELDS));
}

TEST_F(StoreTest, ManyRecordsOfOneMailAreAllStored) {
    add_mail("m1");
    Json parsed = j(R"({"intent": ["cargo", "openvessels"], "data": {"cargo": [], "openvessels": []}})");
    // Sixty records of each kind are stored from one mail.
    for (int i = 0; i < 60; ++i) {
        parsed["data"]["cargo"].push_back({{"货物种类", "cargo " + std::to_string(i)}});
        parsed["data"]["openvessels"].push_back({{"船名", "SHIP " + std::to_string(i)}});
    }
    EXPECT_EQ(save("m1", parsed), (SavedRecordCounts{60, 60}));
    auto open = rows(std::string("SELECT row_index, ") + sql_ident("船名") + " AS n FROM openvessel_plate ORDER BY row_index");
    ASSERT_EQ(open.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        // row_index follows list order for every one of the sixty records.
        EXPECT_EQ(open[i]["row_index"], i);
        EXPECT_EQ(open[i]["n"], "SHIP " + std::to_string(i));
    }
}

// ---------------------------------------------------------------- search texts

TEST(StoreSearchText, RecordSearchTextJoinsSubjectBodyAndPublicValues) {
    // The keys are deliberately out of alphabetical order, and the payload mixes a private body,
    // an underscore key, null, booleans, numbers and a list.
    Json payload = j(R"({"b": "beta", "a": true, "_email_body": "SECRET", "c": null, "d": false, "e": 12,
                         "f": -3, "g": ["x", 1], "_private": "hidden"})");
    // The subject's double space collapses to one, and CRLF in the body comes out as two line
    // breaks. Values follow in payload order, skipping null and underscore-prefixed keys, with
    // booleans as True and False and the list as JSON text.
    EXPECT_EQ(payload_search_text(payload, "Subject  line", "Body\r\ntext"),
              "Subject line\nBody\n\ntext\nbeta\nTrue\nFalse\n12\n-3\n[\"x\", 1]");
    // With no values and no body, only the subject remains.
    EXPECT_EQ(payload_search_text(j("{}"), "S"), "S");
    // An empty subject adds no leading newline, and the padded body is trimmed.
    EXPECT_EQ(payload_search_text(j("{}"), "", "  body  "), "body");
}

TEST(StoreSearchText, BodyIsCutAtTwoThousandCodePoints) {
    // 1999 copies of "货" plus "船" make exactly 2000 code points, so "X" and "TAIL" fall past the
    // cut. Each of these characters is three bytes in UTF-8, so the cut counts code points, not
    // bytes.
    const std::string body = repeat("货", 1999) + "船X" + "TAIL";
    std::string text = payload_search_text(j(R"({"货物种类": "coal"})"), "S", body);
    EXPECT_EQ(text, "S\n" + repeat("货", 1999) + "船\ncoal");
    // mail_search_text uses the same cut but adds no record values.
    EXPECT_EQ(mail_search_text("S", body), "S\n" + repeat("货", 1999) + "船");
}

TEST_F(StoreTest, StoredSearchTextsNeverHoldTheWholeBody) {
    // The 16-character prefix plus 2100 "x" characters puts " ENDMARK" past code point 2000.
    const std::string body = "Tel 13800138000\n" + repeat("x", 2100) + " ENDMARK";
    add_mail("m1", "Offers", body);
    save("m1", two_cargo_one_vessel(), "Offers", body);
    Json stored = stored_record_payloads(two_cargo_one_vessel(), body);
    auto cargo = rows("SELECT search_text, payload_json FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 2u);
    for (std::size_t i = 0; i < cargo.size(); ++i) {
        const std::string text = cargo[i]["search_text"].get<std::string>();
        EXPECT_EQ(text, payload_search_text(stored["cargo"][i], "Offers", body));
        EXPECT_EQ(text.find("ENDMARK"), std::string::npos);
        // The payload keeps the full body, so only the search texts are cut.
        EXPECT_NE(parse_json(cargo[i]["payload_json"].get<std::string>())["_email_body"].get<std::string>().find("ENDMARK"),
                  std::string::npos);
        if (i == 0) {
            // The first cargo's bulk flag true is written as "True" between other values.
            EXPECT_NE(text.find("\nTrue\n"), std::string::npos) << "bulk flag: " << text;
        }
    }
    EXPECT_EQ(mail_row("m1")["search_text"], normalize_space("Offers\n" + utf8_cut(body, 2000)));
}

// ---------------------------------------------------------------- contacts

TEST(StoreContact, MaskedContactValues) {
    // Masked forms include runs of three or more stars, stars inside digits, spaced-out stars, and
    // words meaning hidden or masked, in English or Chinese, in any case or with spaced letters.
    for (const char* masked : {"***", "***PHONE***", "138****8000", "+86 1 * * * 2", "已隐藏", "电话已脱敏",
                               "HIDDEN", "Masked number", "h i d d e n"})
        EXPECT_TRUE(is_masked_contact_value(masked)) << masked;
    // Not masked: null, empty or blank text, a real number, two stars, single stars between
    // digits, a numeric Json value and ordinary text.
    for (const Json& plain : {Json(), Json(""), Json("   "), Json("13800138000"), Json("**"), Json("1*2*3"),
                              Json(13800138000LL), Json("wechat abc")})
        EXPECT_FALSE(is_masked_contact_value(plain)) << plain.dump();
}

TEST(StoreContact, ValuesThatNeedTheBodyAsSource) {
    // Missing, blank and masked values all need a contact taken from the body.
    for (const Json& needs : {Json(), Json(""), Json(" \t\n"), Json("***"), Json("***phone***"), Json("tel hidden"),
                              Json("138***00")})
        EXPECT_TRUE(contact_value_needs_body_source(needs)) << needs.dump();
    // A real number in text or numeric form is kept as the parser gave it.
    for (const Json& keeps : {Json("13800138000"), Json("+65 9123 4567"), Json(5)})
        EXPECT_FALSE(contact_value_needs_body_source(keeps)) << keeps.dump();
}

TEST(StoreContact, AttachFillsMaskedAndMissingContactsFromTheBody) {
    Json record = j(R"({"船名": "A", "联系电话": "***PHONE***", "即时通讯": null})");
    Json out = attach_mail_body_and_contacts(record, BODY);
    // The masked phone and the null IM value are both replaced with BODY's contacts.
    EXPECT_EQ(out["联系电话"], "13800138000");
    EXPECT_EQ(out["即时通讯"], "star_ops");
    EXPECT_EQ(out["_email_body"], BODY);
    // Existing keys keep their places and _email_body is appended last.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"船名", "联系电话", "即时通讯", "_email_body"}));
    // The input is left unchanged.
    EXPECT_EQ(record["联系电话"], "***PHONE***");
    EXPECT_FALSE(record.contains("_email_body"));
}

TEST(StoreContact, AttachKeepsRealContactsAndEmptyBodies) {
    Json record = j(R"({"联系电话": "+65 91234567", "即时通讯": "whatsapp 6591234567"})");
    Json out = attach_mail_body_and_contacts(record, BODY);
    EXPECT_EQ(out["联系电话"], "+65 91234567");
    EXPECT_EQ(out["即时通讯"], "whatsapp 6591234567");

    // A body without contacts leaves masked values as they are.
    Json masked = j(R"({"联系电话": "***", "即时通讯": "已隐藏"})");
    Json plain = attach_mail_body_and_contacts(masked, "no contact here");
    // When the body has no contact, masked values are left in place, not cleared.
    EXPECT_EQ(plain["联系电话"], "***");
    EXPECT_EQ(plain["即时通讯"], "已隐藏");
    EXPECT_EQ(plain["_email_body"], "no contact here");

    Json none = attach_mail_body_and_contacts(j("{}"), "");
    // An empty record gains only the empty body.
    EXPECT_EQ(none, j(R"({"_email_body": ""})"));
}

TEST_F(StoreTest, EveryRecordLackingAContactGetsTheBodysFirstContact) {
    // The body holds two phones and two IM ids. The first of each is expected, so 13800138000 wins
    // over 13900139000 and 12345 wins over other_id.
    const std::string body = "first 13800138000 second 13900139000\nQQ: 12345 wechat: other_id";
    add_mail("m1", "Offers", body);
    Json parsed = j(R"({"intent": ["cargo", "openvessels"], "data": {
        "cargo": [{"货物种类": "coal", "联系电话": "***PHONE***"}, {"货物种类": "ore"}, {"货物种类": "salt", "联系电话": "+86 21 5555 1234"}],
        "openvessels": [{"船名": "A", "联系电话": "已隐藏"}]}})");
    save("m1", parsed, "Offers", body);
    auto cargo = rows("SELECT * FROM cargo_plate ORDER BY row_index");
    ASSERT_EQ(cargo.size(), 3u);
    EXPECT_EQ(cargo[0]["联系电话"], "13800138000");
    // The cargo with no phone at all gets the same first number as the masked one.
    EXPECT_EQ(cargo[1]["联系电话"], "13800138000");
    // A real phone number from the parser is not replaced.
    EXPECT_EQ(cargo[2]["联系电话"], "+86 21 5555 1234");
    EXPECT_EQ(cargo[0]["即时通讯"], "12345");
    EXPECT_EQ(cargo[1]["即时通讯"], "12345");
    auto open = rows("SELECT * FROM openvessel_plate");
    ASSERT_EQ(open.size(), 1u);
    // The vessel's Chinese "hidden" marker counts as masked and is filled too.
    EXPECT_EQ(open[0]["联系电话"], "13800138000");
    for (const Json& r : cargo) expect_columns_match_payload(r, names(CARGO_FIELDS));
}

// ---------------------------------------------------------------- failures

TEST_F(StoreTest, MarkLlmFailedReplacesRecordsWithAFailureEntry) {
    add_mail("m1", "Offers");
    // These three saves leave the mail with records and no unknown entry before the failure is
    // marked.
    save("m1", two_cargo_one_vessel());
    save("m1", j(R"({"intent": ["unknown"]})"));
    save("m1", two_cargo_one_vessel());
    Json row = mail_row("m1");
    {
        Db db = connect_db();
        // Takes the whole mail row as Json and reads the id, sender, subject and date from it.
        mark_llm_failed(db, row, "ValueError: LLM response did not contain a JSON object");
        db.commit();
    }
    // The expected hint uses "zh-CN", which shows that is the language used when none is passed.
    const std::string hint = llm_parse_error_hint("ValueError: LLM response did not contain a JSON object", "zh-CN");
    EXPECT_FALSE(hint.empty());
    // The failure removes the mail's earlier records.
    EXPECT_EQ(count("cargo_plate"), 0);
    EXPECT_EQ(count("openvessel_plate"), 0);
    auto unknown = rows("SELECT * FROM mail_unknown");
    ASSERT_EQ(unknown.size(), 1u);
    Json mail = mail_row("m1");
    EXPECT_EQ(unknown[0]["message_id"], "m1");
    EXPECT_EQ(unknown[0]["email_date_utc"], "2024-06-01T08:00:00+00:00");
    EXPECT_EQ(unknown[0]["from_addr"], "broker@example.com");
    EXPECT_EQ(unknown[0]["subject"], "Offers");
    EXPECT_EQ(unknown[0]["intent_json"], R"(["llm_failed"])");
    // The failure's search text is the subject, a newline and the hint, not the body.
    EXPECT_EQ(unknown[0]["search_text"], normalize_space("Offers\n" + hint));
    EXPECT_EQ(unknown[0]["parsed_at"], mail["parsed_at"]);
    EXPECT_EQ(mail["intent_json"], R"(["llm_failed"])");
    EXPECT_EQ(mail["search_text"], unknown[0]["search_text"]);
}

TEST_F(StoreTest, MarkLlmFailedMessageWritesNullSenderAndSubjectAsEmptyText) {
    add_mail("m1", Json());
    const std::string error = "NetworkError: timed out";
    {
        Db db = connect_db();
        // Date, sender and subject are all null.
        mark_llm_failed_message(db, "m1", Json(), Json(), Json(), error, "en");
        db.commit();
    }
    const std::string hint = llm_parse_error_hint(error, "en");
    auto unknown = rows("SELECT * FROM mail_unknown");
    ASSERT_EQ(unknown.size(), 1u);
    // The date stays NULL, while the null sender and subject below are stored as empty text.
    EXPECT_TRUE(unknown[0]["email_date_utc"].is_null());
    EXPECT_EQ(unknown[0]["from_addr"], "");
    EXPECT_EQ(unknown[0]["subject"], "");
    // With an empty subject, the text starts with the newline before the hint.
    EXPECT_EQ(unknown[0]["search_text"], normalize_space("\n" + hint));
    EXPECT_EQ(mail_row("m1")["search_text"], unknown[0]["search_text"]);

    // Failing again keeps one entry.
    {
        Db db = connect_db();
        // No language is given here, so the zh-CN hint is expected.
        mark_llm_failed_message(db, "m1", Json(), "a@b", "Subj", error);
        db.commit();
    }
    // The second failure replaces the entry instead of adding one.
    EXPECT_EQ(count("mail_unknown"), 1);
    EXPECT_EQ(rows("SELECT search_text FROM mail_unknown")[0]["search_text"],
              normalize_space("Subj\n" + llm_parse_error_hint(error, "zh-CN")));
}

TEST_F(StoreTest, MarkLlmFailedTakesTheCaughtError) {
    add_mail("m1");
    // Besides error text, the failure functions accept a caught exception object.
    const ValueError error("LLM response did not contain a JSON object");
    {
        Db db = connect_db();
        mark_llm_failed(db, mail_row("m1"), error, "de");
        db.commit();
    }
    // The hint built from the exception in German matches the stored text.
    EXPECT_EQ(mail_row("m1")["search_text"], normalize_space("Offers\n" + llm_parse_error_hint(error, "de")));
    {
        Db db = connect_db();
        mark_llm_failed_message(db, "m1", Json(), Json(), "Offers", std::runtime_error("boom"));
        db.commit();
    }
    EXPECT_EQ(rows("SELECT search_text FROM mail_unknown")[0]["search_text"],
              normalize_space("Offers\n" + llm_parse_error_hint(std::runtime_error("boom"))));
}

TEST_F(StoreTest, MarkLlmFailedNeedsTheMessageId) {
    Db db = connect_db();
    // A mail row without message_id is rejected with ValueError instead of writing an entry.
    EXPECT_THROW(mark_llm_failed(db, j(R"({"subject": "x"})"), "boom"), ValueError);
}

// ---------------------------------------------------------------- clearing and transactions

TEST_F(StoreTest, ClearParsedRecordsWipesAllResults) {
    add_mail("m1");
    add_mail("m2");
    save("m1", two_cargo_one_vessel());
    // m1 gets records and m2 an unknown entry, so all three result tables hold rows before the
    // clear.
    save("m2", j(R"({"intent": ["unknown"]})"));
    {
        Db db = connect_db();
        // The clear empties all three result tables and resets the parse stamps on every mail.
        clear_parsed_records(db);
        db.commit();
    }
    EXPECT_EQ(count("cargo_plate"), 0);
    EXPECT_EQ(count("openvessel_plate"), 0);
    EXPECT_EQ(count("mail_unknown"), 0);
    EXPECT_EQ(count("mail_message"), 2);
    for (const Json& mail : rows("SELECT * FROM mail_message")) {
        EXPECT_TRUE(mail["parsed_at"].is_null());
        EXPECT_TRUE(mail["intent_json"].is_null());
        EXPECT_TRUE(mail["search_text"].is_null());
        // Mail rows themselves survive with their original columns.
        EXPECT_EQ(mail["subject"], "Offers");
    }
}

TEST_F(StoreTest, NothingIsCommittedByTheStoringFunctions) {
    add_mail("m1");
    add_mail("m2");
    save("m2", two_cargo_one_vessel());
    {
        Db db = connect_db();
        save_parsed_message(db, "m1", "2024-06-01T08:00:00+00:00", "a@b", "Offers", BODY, two_cargo_one_vessel());
        // The transaction is still open after the call, so the caller decides whether to commit or
        // roll back.
        EXPECT_TRUE(db.in_transaction());
        db.rollback();
    }
    EXPECT_EQ(count("cargo_plate"), 2);
    EXPECT_EQ(count("cargo_plate WHERE message_id = 'm1'"), 0);
    // After the rollback, m1 has neither records nor a parse stamp.
    EXPECT_TRUE(mail_row("m1")["parsed_at"].is_null());
    {
        Db db = connect_db();
        mark_llm_failed_message(db, "m2", Json(), Json(), "x", "boom");
        EXPECT_TRUE(db.in_transaction());
        // Dropping the connection without a commit rolls back too.
    }
    EXPECT_EQ(count("cargo_plate WHERE message_id = 'm2'"), 2);
    // The uncommitted failure entry vanished, and m2's records are intact.
    EXPECT_EQ(count("mail_unknown"), 0);
    {
        Db db = connect_db();
        clear_parsed_records(db);
        // Clearing also leaves its transaction open, so the rollback restores every row.
        EXPECT_TRUE(db.in_transaction());
        db.rollback();
    }
    EXPECT_EQ(count("cargo_plate"), 2);
    EXPECT_EQ(count("openvessel_plate"), 1);
    EXPECT_EQ(mail_row("m2")["intent_json"], R"(["cargo", "openvessels"])");
}

} // namespace
} // namespace velmaro
