/*
 * Turns a parse result into database rows for one mail. stored_record_payloads cleans each cargo
 * and open-vessel element, then attaches the full body and any contacts found in it.
 * save_parsed_message first deletes the mail's earlier rows, then inserts each kind of record
 * through prebuilt INSERT text, adds a mail_unknown row when needed and stamps mail_message. The
 * LLM-failure path uses the same delete, insert-unknown and stamp helpers. Either path therefore
 * leaves a mail with exactly one set of rows under a single parsed_at.
 */
#include "parsing/store.h"

#include "core/db.h"
#include "core/errors.h"
#include "core/json_io.h"
#include "core/record_fields.h"
#include "core/text.h"
#include "core/time.h"
#include "parsing/llm_parser.h"
#include "parsing/record_model.h"
#include "parsing/rule_parser.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

namespace velmaro {

namespace {

// Search texts carry only the start of a body: enough to find a mail by its
// wording without letting a long circular dominate the index.
constexpr std::size_t SEARCH_BODY_CHARS = 2000;

// Index 0 and 1 of PRIVATE_CONTACT_FIELDS are the two record keys that attach_body may fill from
// the body.
constexpr std::string_view PHONE_FIELD = PRIVATE_CONTACT_FIELDS[0]; // 联系电话
constexpr std::string_view IM_FIELD = PRIVATE_CONTACT_FIELDS[1];    // 即时通讯
// Key that holds the full, uncut body in every stored record; its leading underscore is what keeps
// payload_search_text from indexing it.
constexpr std::string_view EMAIL_BODY_KEY = "_email_body";

// Entries are lower case because is_masked_contact_value compares them against casefolded text, so
// "HIDDEN" or "Masked" also match.
constexpr std::array<std::string_view, 4> MASK_WORDS = {"已隐藏", "已脱敏", "hidden", "masked"};

// A shared, immutable null returned by reference, so member can answer for a missing key without
// allocating and without the reference dangling.
const Json& null_json() {
    static const Json value;
    return value;
}

const Json& empty_array() {
    static const Json value = Json::array();
    return value;
}

// A member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& object, std::string_view key) {
    // Arrays, strings and numbers are treated like objects lacking the key, so callers can chain
    // lookups without type checks.
    if (!object.is_object()) return null_json();
    auto it = object.find(std::string(key));
    return it == object.end() ? null_json() : *it;
}

// data.cargo or data.openvessels; anything but an array there counts as no
// records, so a malformed result stores nothing rather than failing the mail.
const Json& record_list(const Json& parsed, std::string_view kind) {
    // The lookups chain through null: when "data" is missing or not an object, the inner call
    // gives null, and the outer call on null gives null again.
    const Json& list = member(member(parsed, "data"), kind);
    return list.is_array() ? list : empty_array();
}

// The intents as stored: an array as given, a single text as a list of one,
// anything else (missing, null, "") as none.
Json intents_of(const Json& parsed) {
    const Json& intent = member(parsed, "intent");
    if (intent.is_array()) return intent;
    // For example, "unknown" becomes ["unknown"] and "" becomes []. An array is kept as given,
    // even with non-string items, which has_intent then skips.
    if (intent.is_string() && !intent.get_ref<const std::string&>().empty()) return Json::array({intent});
    return Json::array();
}

bool has_intent(const Json& intents, std::string_view name) {
    for (const Json& item : intents)
        if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
    return false;
}

// Booleans read "True"/"False" in search texts: the form that rows stored in
// existing databases already hold, so old and new rows answer the same
// queries. Everything else is the ordinary text of the value.
std::string search_value_text(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value_text(value);
}

// The first telephone and instant-messaging id of a body, found once per mail
// and given to every record of it that lacks a contact.
struct BodyContact {
    Json telephone;
    Json instant_messaging;
};

BodyContact body_contact(std::string_view body_text) {
    auto [telephone, instant_messaging] = extract_contact(body_text);
    return {std::move(telephone), std::move(instant_messaging)};
}

Json attach_body(const Json& payload, const BodyContact& contact, std::string_view body_text) {
    // A non-object payload is replaced by {} so that the body and contacts can still be attached.
    Json record = payload.is_object() ? payload : Json::object();
    const std::string phone_key(PHONE_FIELD);
    const std::string im_key(IM_FIELD);
    // The body's contact replaces the record's own value only when that value is missing, blank or
    // masked. If the body has no telephone, even a masked record value stays.
    if (!contact.telephone.is_null() && contact_value_needs_body_source(member(record, phone_key)))
        record[phone_key] = contact.telephone;
    if (!contact.instant_messaging.is_null() && contact_value_needs_body_source(member(record, im_key)))
        record[im_key] = contact.instant_messaging;
    // Written after the contacts and never cut; the search text ignores it and takes only the
    // start of the body.
    record[std::string(EMAIL_BODY_KEY)] = std::string(body_text);
    return record;
}

Json stored_cargo_record(const Json& element) {
    Json record = Json::object();
    // Only the keys in CARGO_FIELDS are kept; other keys of the element are dropped. A missing
    // field reaches clean_value as null.
    for (std::string_view field : CARGO_FIELDS) record[std::string(field)] = clean_value(member(element, field));
    return record;
}

// The columns every record row is written with, in statement order.
constexpr std::string_view RECORD_HEAD_COLUMNS =
    "message_id, email_date_utc, from_addr, subject, row_index, payload_json, search_text, parsed_at, "
    "portid, discharging_portid";
// There are eight placeholders for the bound head values, and portid and discharging_portid are
// NULL literals. That is why insert_records binds the first field at parameter 9.
constexpr std::string_view RECORD_HEAD_VALUES = "?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL";

template <std::size_t N>
void append_field_columns(std::string& columns, std::string& values, const std::array<std::string_view, N>& fields,
                          std::string_view value) {
    // sql_ident is applied to each column name, and the value is copied in as text: "?" for bound
    // columns, "NULL" for the archive columns.
    for (std::string_view field : fields) {
        columns += ", " + sql_ident(field);
        values += ", ";
        values += value;
    }
}

std::string build_cargo_insert() {
    std::string columns(RECORD_HEAD_COLUMNS);
    std::string values(RECORD_HEAD_VALUES);
    append_field_columns(columns, values, CARGO_FIELDS, "?");
    // The result has 8 head placeholders followed by one "?" per CARGO_FIELDS entry, in the same
    // order insert_records binds them.
    return "INSERT INTO cargo_plate (" + columns + ") VALUES (" + values + ")";
}

// Archive columns are written null explicitly: a re-parsed vessel starts
// without archive data until enrichment runs again.
std::string build_open_insert() {
    std::string columns(RECORD_HEAD_COLUMNS);
    std::string values(RECORD_HEAD_VALUES);
    columns += ", ship_archive_json";
    values += ", NULL";
    // OPEN_FIELDS must come directly after the head, since ship_archive_json and the archive
    // columns add no placeholders. That keeps parameter 9 onward aligned with OPEN_FIELDS.
    append_field_columns(columns, values, OPEN_FIELDS, "?");
    append_field_columns(columns, values, ARCHIVE_FIELDS, "NULL");
    return "INSERT INTO openvessel_plate (" + columns + ") VALUES (" + values + ")";
}

// Built on first use and reused; C++ initialises the static only once, even across threads.
const std::string& cargo_insert_sql() {
    static const std::string sql = build_cargo_insert();
    return sql;
}

const std::string& open_insert_sql() {
    static const std::string sql = build_open_insert();
    return sql;
}

// Holds references into save_parsed_message's locals, so a MailFields must not outlive that call.
// Every record row of the mail gets these same values.
struct MailFields {
    std::string_view message_id;
    const Json& email_date_utc;
    const Json& from_addr;
    const Json& subject;
    const std::string& parsed_at;
};

// Inserts the records of one kind through one prepared statement; returns how
// many rows were written.
template <std::size_t N>
std::int64_t insert_records(Db& db, const std::string& sql, const std::array<std::string_view, N>& fields,
                            const Json& records, const MailFields& mail, std::string_view subject_text,
                            std::string_view body) {
    // With no records, no statement is prepared at all.
    if (records.empty()) return 0;
    Stmt insert = db.prepare(sql);
    std::int64_t row_index = 0;
    for (const Json& record : records) {
        // Resetting before binding lets the one prepared statement be reused for every record.
        insert.reset();
        insert.bind_all(mail.message_id, mail.email_date_utc, mail.from_addr, mail.subject, row_index,
                        json_line(record), payload_search_text(record, subject_text, body), mail.parsed_at);
        // Parameters 1–8 are the head, and the pre-increment makes the first field 9. For example,
        // the third field is bound at 11, matching the column order from append_field_columns.
        int index = 8;
        for (std::string_view field : fields) insert.bind(++index, field_column_value(member(record, field)));
        insert.run();
        // Counts only rows actually inserted, so rows are numbered 0..n-1 and the return value
        // equals n.
        ++row_index;
    }
    return row_index;
}

// Only the parse products are removed; the mail_message row itself is kept and updated by
// stamp_mail.
void delete_mail_rows(Db& db, std::string_view message_id) {
    db.execute("DELETE FROM cargo_plate WHERE message_id = ?", message_id);
    db.execute("DELETE FROM openvessel_plate WHERE message_id = ?", message_id);
    db.execute("DELETE FROM mail_unknown WHERE message_id = ?", message_id);
}

void insert_mail_unknown(Db& db, std::string_view message_id, const Json& email_date_utc, const Json& from_addr,
                         const Json& subject, const std::string& intent_json, const std::string& search_text,
                         const std::string& parsed_at) {
    db.execute("INSERT INTO mail_unknown (message_id, email_date_utc, from_addr, subject, intent_json, search_text, "
               "parsed_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
               message_id, email_date_utc, from_addr, subject, intent_json, search_text, parsed_at);
}

void stamp_mail(Db& db, std::string_view message_id, const std::string& parsed_at, const std::string& intent_json,
                const std::string& search_text) {
    // When no mail_message row has this message_id, the UPDATE matches nothing.
    db.execute("UPDATE mail_message SET parsed_at = ?, intent_json = ?, search_text = ? WHERE message_id = ?",
               parsed_at, intent_json, search_text, message_id);
}

} // namespace

std::string payload_search_text(const Json& payload, std::string_view subject, std::string_view body) {
    std::string joined(subject);
    joined += '\n';
    // utf8_cut counts code points, so a multi-byte character is never split.
    joined += utf8_cut(body, SEARCH_BODY_CHARS);
    if (payload.is_object()) {
        // Null values add nothing, not even an empty line.
        for (const auto& item : payload.items()) {
            // Private keys ("_email_body") would flood the index with the whole body.
            if (item.key().starts_with('_') || item.value().is_null()) continue;
            joined += '\n';
            joined += search_value_text(item.value());
        }
    }
    return normalize_space(joined);
}

std::string mail_search_text(std::string_view subject, std::string_view body) {
    std::string joined(subject);
    joined += '\n';
    joined += utf8_cut(body, SEARCH_BODY_CHARS);
    return normalize_space(joined);
}

bool is_masked_contact_value(const Json& value) {
    // value_text gives empty text for null, so null returns false here.
    const std::string text = normalize_space(value_text(value));
    if (text.empty()) return false;
    std::string compact;
    compact.reserve(text.size());
    // All Unicode whitespace is dropped, so "138 **** 1234" becomes "138****1234" and is caught by
    // the "***" test; "mas ked" likewise matches "masked".
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = next_code_point(text, pos);
        if (!is_unicode_space(cp)) append_utf8(compact, cp);
    }
    if (compact.find("***") != std::string::npos) return true;
    const std::string folded = casefold(compact);
    for (std::string_view word : MASK_WORDS)
        if (folded.find(word) != std::string::npos) return true;
    return false;
}

bool contact_value_needs_body_source(const Json& value) {
    if (value.is_null()) return true;
    const std::string text = trim(value_text(value));
    // Blank and masked values count as missing, just as null does.
    if (text.empty() || is_masked_contact_value(value)) return true;
    // What an LLM answers for a contact it saw masked in its input.
    const std::string folded = casefold(text);
    return folded == "***" || folded == "***phone***";
}

Json attach_mail_body_and_contacts(const Json& payload, std::string_view body_text) {
    return attach_body(payload, body_contact(body_text), body_text);
}

Json stored_record_payloads(const Json& parsed, std::string_view body) {
    const Json& cargo_list = record_list(parsed, "cargo");
    const Json& open_list = record_list(parsed, "openvessels");
    Json result = {{"cargo", Json::array()}, {"openvessels", Json::array()}};
    // Returning early skips extract_contact when there is nothing to attach contacts to.
    if (cargo_list.empty() && open_list.empty()) return result;

    // The body is scanned once per mail, and the same contacts go to every record of both kinds.
    const BodyContact contact = body_contact(body);
    Json& cargo = result["cargo"];
    for (const Json& element : cargo_list) {
        // Skipped elements take no row_index, so the numbering stays dense.
        if (!element.is_object()) continue;
        cargo.push_back(attach_body(stored_cargo_record(element), contact, body));
    }
    Json& openvessels = result["openvessels"];
    for (const Json& element : open_list) {
        if (!element.is_object()) continue;
        openvessels.push_back(attach_body(normalize_openvessel_payload(element), contact, body));
    }
    return result;
}

SavedRecordCounts save_parsed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                                      const Json& from_addr, const Json& subject, std::string_view body,
                                      const Json& parsed) {
    // This one timestamp goes into every record row, the mail_unknown row and the mail_message
    // stamp.
    const std::string parsed_at = utc_iso();
    // Deleting first makes a re-parse replace rows rather than add to them. It runs inside the
    // caller's transaction, so a rollback restores the old rows.
    delete_mail_rows(db, message_id);

    // Both keys are always present in the result, which the const operator[] calls below require.
    const Json records = stored_record_payloads(parsed, body);
    const std::string subject_text = value_text(subject);
    const MailFields mail{message_id, email_date_utc, from_addr, subject, parsed_at};

    SavedRecordCounts counts;
    counts.cargo = insert_records(db, cargo_insert_sql(), CARGO_FIELDS, records["cargo"], mail, subject_text, body);
    counts.openvessels =
        insert_records(db, open_insert_sql(), OPEN_FIELDS, records["openvessels"], mail, subject_text, body);

    const Json intents = intents_of(parsed);
    const std::string intent_json = json_line(intents);
    const std::string search_text = mail_search_text(subject_text, body);
    // Records win over a stray "unknown": a mail with records is not unrecognised.
    if (has_intent(intents, "unknown") && counts.cargo == 0 && counts.openvessels == 0)
        insert_mail_unknown(db, message_id, email_date_utc, from_addr, subject, intent_json, search_text, parsed_at);
    // The mail is stamped even when no record was stored, so it counts as parsed.
    stamp_mail(db, message_id, parsed_at, intent_json, search_text);
    return counts;
}

namespace {

void record_llm_failure(Db& db, std::string_view message_id, const Json& email_date_utc, const Json& from_addr,
                        const Json& subject, const std::string& hint) {
    const std::string parsed_at = utc_iso();
    delete_mail_rows(db, message_id);

    // The review list shows sender and subject as text, so a missing one is "".
    const Json from_value = from_addr.is_null() ? Json("") : from_addr;
    const Json subject_value = subject.is_null() ? Json("") : subject;
    // The body is left out of the failure search text; only the subject and the error hint are
    // kept.
    const std::string search_text = normalize_space(value_text(subject_value) + "\n" + hint);
    // The intents of any partial parse are discarded; the mail is listed only as ["llm_failed"].
    const std::string intent_json = json_line(Json::array({"llm_failed"}));

    insert_mail_unknown(db, message_id, email_date_utc, from_value, subject_value, intent_json, search_text,
                        parsed_at);
    stamp_mail(db, message_id, parsed_at, intent_json, search_text);
}

std::string row_message_id(const Json& row) {
    const Json& message_id = member(row, "message_id");
    // Thrown before anything is deleted or written, so the mail's existing rows stay as they were.
    if (message_id.is_null()) throw ValueError("mail row without message_id");
    return value_text(message_id);
}

} // namespace

void mark_llm_failed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                             const Json& from_addr, const Json& subject, std::string_view error,
                             std::string_view locale) {
    record_llm_failure(db, message_id, email_date_utc, from_addr, subject, llm_parse_error_hint(error, locale));
}

void mark_llm_failed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                             const Json& from_addr, const Json& subject, const std::exception& error,
                             std::string_view locale) {
    record_llm_failure(db, message_id, email_date_utc, from_addr, subject, llm_parse_error_hint(error, locale));
}

// A missing email_date_utc, from_addr or subject in the row arrives as null.
void mark_llm_failed(Db& db, const Json& row, std::string_view error, std::string_view locale) {
    mark_llm_failed_message(db, row_message_id(row), member(row, "email_date_utc"), member(row, "from_addr"),
                            member(row, "subject"), error, locale);
}

void mark_llm_failed(Db& db, const Json& row, const std::exception& error, std::string_view locale) {
    mark_llm_failed_message(db, row_message_id(row), member(row, "email_date_utc"), member(row, "from_addr"),
                            member(row, "subject"), error, locale);
}

void clear_parsed_records(Db& db) {
    db.execute("DELETE FROM cargo_plate");
    db.execute("DELETE FROM openvessel_plate");
    db.execute("DELETE FROM mail_unknown");
    // The mail_message rows themselves stay; only their parse columns are reset.
    db.execute("UPDATE mail_message SET parsed_at = NULL, intent_json = NULL, search_text = NULL");
}

} // namespace velmaro
