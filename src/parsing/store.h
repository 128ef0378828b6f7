// Turning a parse result into database rows: the cargo and open-vessel rows of
// one mail with their search texts, the entry in the list of unrecognised mail,
// the parse stamp on the mail itself, the record of an LLM failure, and the
// wipe before a full re-parse.
//
// Every function that takes a Db& works on the caller's connection and never
// commits: the caller commits once the mail is done, so a mail's rows appear
// together or not at all, and the caller's rollback removes them all. Database
// errors propagate unchanged.
//
// The mail's date, sender and subject are Json so that a null column of the
// mail's row stays null in the rows written for it (a text converts
// implicitly).
#pragma once

#include "core/json.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmaro {

class Db;

// How many record rows one call of save_parsed_message wrote.
struct SavedRecordCounts {
    std::int64_t cargo = 0;
    std::int64_t openvessels = 0;
    bool operator==(const SavedRecordCounts&) const = default;
};

// Replaces whatever an earlier parse of the mail left (its cargo rows, its
// open-vessel rows, its mail_unknown row) with the rows of `parsed`, a parse
// result {"intent": [...], "data": {"cargo": [...], "openvessels": [...]}}.
// Missing members count as empty; elements of the record lists that are not
// objects are skipped. row_index numbers the stored records of each kind from
// 0; ids are new. A mail_unknown row is written only when the intents hold
// "unknown" and no record was stored. The mail_message row gets parsed_at,
// intent_json (the intents as one-line JSON) and the mail search text. One
// utc_iso() timestamp stamps everything the call writes.
//
// A field value that is an array or object (an LLM may answer one) is kept as
// such in payload_json and written to its column as its JSON text, so it never
// stops the other records from being stored.
SavedRecordCounts save_parsed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                                      const Json& from_addr, const Json& subject, std::string_view body,
                                      const Json& parsed);

// The record objects exactly as save_parsed_message writes them to
// payload_json, in row_index order: {"cargo": [...], "openvessels": [...]}.
// A cargo record is the 24 CARGO_FIELDS in order, each clean_value'd (other
// keys dropped); an open-vessel record is normalize_openvessel_payload's; both
// then go through attach_mail_body_and_contacts, so they end with
// "_email_body".
Json stored_record_payloads(const Json& parsed, std::string_view body);

// Records that the LLM gave no usable result for the mail: the mail's record
// rows and mail_unknown row are replaced by one mail_unknown row with intent
// ["llm_failed"]; that row and the mail_message row get the failure search
// text (subject, line break, llm_parse_error_hint of the error) so that the
// failure is searchable and time-outs can be told apart in the review list.
// A null sender or subject is written as the empty text. `row` is the mail's
// mail_message row (message_id, email_date_utc, from_addr, subject); a row
// without a message_id is a ValueError. The error is given either as its text
// ("Kind: message") or as the caught exception itself.
void mark_llm_failed(Db& db, const Json& row, std::string_view error, std::string_view locale = "zh-CN");
void mark_llm_failed(Db& db, const Json& row, const std::exception& error, std::string_view locale = "zh-CN");
void mark_llm_failed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                             const Json& from_addr, const Json& subject, std::string_view error,
                             std::string_view locale = "zh-CN");
void mark_llm_failed_message(Db& db, std::string_view message_id, const Json& email_date_utc,
                             const Json& from_addr, const Json& subject, const std::exception& error,
                             std::string_view locale = "zh-CN");

// Before a full re-parse: deletes every cargo, open-vessel and mail_unknown row
// and sets parsed_at, intent_json and search_text of every mail to null.
void clear_parsed_records(Db& db);

// Search text of a record row: the subject, the first 2000 characters (code
// points) of the body, then the text of every non-null value whose key does not
// begin with "_", in the record's key order (integers in decimal, booleans
// "True"/"False", arrays and objects as one-line JSON), joined by line breaks
// and normalize_space'd. "_email_body" is thus never included; the body
// reaches the text only through its first 2000 characters.
std::string payload_search_text(const Json& payload, std::string_view subject, std::string_view body = "");

// Search text of a mail after a normal parse: normalize_space of the subject,
// a line break and the first 2000 characters of the body.
std::string mail_search_text(std::string_view subject, std::string_view body);

// A copy of the record with "_email_body" set to the body, and with 联系电话 and
// 即时通讯 taken from the first telephone and instant-messaging id that
// extract_contact finds in the whole body wherever the record's own value needs
// a body source. A contact the parser found stays. A non-object counts as an
// empty record.
Json attach_mail_body_and_contacts(const Json& payload, std::string_view body_text);

// True when a contact value gives nothing to show: null, empty or blank, masked
// (is_masked_contact_value), or "***" / "***PHONE***" in any case.
bool contact_value_needs_body_source(const Json& value);

// True when the value's text (null as empty) is non-empty after
// normalize_space and, with all whitespace removed, holds three or more "*" in
// a row, or "已隐藏", "已脱敏", "hidden" or "masked" in any case.
bool is_masked_contact_value(const Json& value);

} // namespace velmaro
