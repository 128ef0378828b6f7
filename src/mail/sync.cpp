#include "mail/sync.h"

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/archive.h"
#include "mail/imap_fetch.h"
#include "mail/mail_decode.h"
#include "parsing/llm_parser.h"
#include "parsing/store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

namespace velmaro {

MailSyncer syncer;

namespace {

// "Kind: message" of whatever was thrown, also for throws that are not
// std::exception, so that a run never ends without an error text.
std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error_text(error);
    } catch (...) {
        return "Error: unknown error";
    }
}

void upsert_sync_state(Db& db, const std::string& key, const std::string& value) {
    db.execute("INSERT INTO sync_state(key, value) VALUES (?, ?) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               key, value);
}

std::int64_t days_back_setting(const Json& config) {
    if (!config.is_object() || !config.contains("days_back")) return DEFAULT_DAYS_BACK;
    const Json& raw = config["days_back"];
    // Unlike the lenient setting lookups, a value that is not an integer is a
    // configuration mistake the user must see, so it fails the run.
    std::optional<std::int64_t> value = raw.is_null() ? std::nullopt : json_to_int(raw);
    if (!value) throw ValueError("days_back must be an integer: " + raw.dump());
    return *value;
}

bool parser_is_explicit_llm(const Json& config) {
    if (!config.is_object()) return false;
    auto it = config.find("parser");
    return it != config.end() && it->is_string() && unicode_lower(it->get<std::string>()) == "llm";
}

// The stored mail_message row of an identity, or null.
Json stored_mail_row(Db& db, const std::string& identity) {
    Stmt stmt = db.query("SELECT * FROM mail_message WHERE message_id = ?", identity);
    if (!stmt.step()) return nullptr;
    return stmt.row();
}

bool mail_is_stored(Db& db, const std::string& identity) {
    Stmt stmt = db.query("SELECT 1 FROM mail_message WHERE message_id = ?", identity);
    return stmt.step();
}

// A copy already stored from elsewhere: only where it was seen last moves.
void record_known_copy(const FetchedMail& mail, const std::string& identity) {
    Db db = connect_db();
    archive_mail_bytes(db, identity, mail.raw_bytes, mail.uid, mail.mailbox, mail.account_email);
    db.execute("UPDATE mail_message SET account_email = ?, uid = ?, mailbox = ?, synced_at = ? "
               "WHERE message_id = ?",
               mail.account_email, mail.uid, mail.mailbox, utc_iso(), identity);
    upsert_sync_state(db, "last_uid:" + mail.account_email + ":" + mail.mailbox, mail.uid);
    db.commit();
}

} // namespace

Json SyncResult::to_json() const {
    Json out = Json::object();
    out["status"] = status;
    out["started_at"] = started_at;
    out["finished_at"] = finished_at ? Json(*finished_at) : Json(nullptr);
    out["new_messages"] = new_messages;
    out["parsed_cargo"] = parsed_cargo;
    out["parsed_openvessels"] = parsed_openvessels;
    out["enrichment"] = enrichment;
    out["skipped_messages"] = skipped_messages;
    out["error"] = error ? Json(*error) : Json(nullptr);
    return out;
}

std::string sync_since_date(std::int64_t days_back) {
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Stepping back whole days from now in local time, as the servers' SEARCH
    // SINCE compares calendar dates; month names are English whatever the
    // process locale is.
    const std::time_t now = std::time(nullptr);
    const std::time_t then = now - static_cast<std::time_t>(days_back) * 86400;
    std::tm local{};
    localtime_r(&then, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d-%s-%04d", local.tm_mday, MONTHS[local.tm_mon],
                  local.tm_year + 1900);
    return buffer;
}

std::string sync_warnings_text(const std::vector<std::string>& errors) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(errors.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) text += "; ";
        text += errors[i];
    }
    if (errors.size() > 3) text += "; 另有 " + std::to_string(errors.size() - 3) + " 个同步警告";
    return text;
}

std::string sync_message_identity(std::string_view message_id, std::string_view account_email,
                                  std::string_view mailbox, std::string_view uid) {
    std::string identity = trim(message_id);
    if (!identity.empty()) return identity;
    return "imap:" + std::string(account_email) + ":" + std::string(mailbox) + ":" + std::string(uid);
}

SyncResult sync_with_config(const Json& config, const std::string& started_at) {
    SyncResult result;
    result.started_at = started_at;

    const std::string since_date = sync_since_date(days_back_setting(config));
    MailFetchResult fetched = fetch_new_mail_bytes(config, since_date);
    result.skipped_messages = static_cast<std::int64_t>(fetched.skipped_uids.size());
    if (!fetched.errors.empty()) result.error = sync_warnings_text(fetched.errors);

    std::vector<std::string> enrich_ids;
    for (const FetchedMail& mail : fetched.messages) {
        // Decoding is pure and never fails, so it is done before the identity
        // check; only the identity is needed for a copy already stored.
        const DecodedMail decoded = decode_mail(mail.raw_bytes);
        const std::string identity =
            sync_message_identity(decoded.message_id, mail.account_email, mail.mailbox, mail.uid);

        bool known = false;
        {
            Db db = connect_db();
            known = mail_is_stored(db, identity);
        }
        if (known) {
            // Stored and parsed before (another mailbox or account): parsing it
            // again would only duplicate its records.
            record_known_copy(mail, identity);
            continue;
        }

        // Parsing may call a remote model for a minute; it stays outside the
        // transaction so that the database is not locked meanwhile.
        std::optional<Json> parsed;
        std::optional<std::string> llm_error;
        try {
            parsed = parse_mail_content_configured(decoded.subject, decoded.body, config,
                                                   decoded.email_date_utc);
        } catch (...) {
            // Only a parser the user chose explicitly may fail softly: the mail
            // is kept and marked so that it can be re-parsed. Any other failure
            // stops the run before the mail is stored, so the next run retries it.
            if (!parser_is_explicit_llm(config)) throw;
            llm_error = current_error_text();
            safe_log("LLM parse failed for new mail " + identity + ": " + *llm_error);
        }

        SavedRecordCounts counts;
        {
            Db db = connect_db();
            archive_mail_bytes(db, identity, mail.raw_bytes, mail.uid, mail.mailbox, mail.account_email);
            db.execute("INSERT OR REPLACE INTO mail_message(message_id, account_email, uid, mailbox, "
                       "email_date_utc, from_addr, subject, body_text, raw_headers, synced_at, parsed_at, "
                       "intent_json, search_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL)",
                       identity, mail.account_email, mail.uid, mail.mailbox, decoded.email_date_utc,
                       decoded.from_addr, decoded.subject, decoded.body, decoded.raw_headers, utc_iso());
            if (parsed) {
                counts = save_parsed_message(db, identity, Json(decoded.email_date_utc), Json(decoded.from_addr),
                                             Json(decoded.subject), decoded.body, *parsed);
                if (counts.cargo + counts.openvessels > 0) enrich_ids.push_back(identity);
            } else if (llm_error) {
                mark_llm_failed_message(db, identity, Json(decoded.email_date_utc), Json(decoded.from_addr),
                                        Json(decoded.subject), *llm_error, "zh-CN");
            }
            upsert_sync_state(db, "last_uid:" + mail.account_email, mail.uid);
            upsert_sync_state(db, "last_uid:" + mail.account_email + ":" + mail.mailbox, mail.uid);
            update_mail_index_search(db, stored_mail_row(db, identity));
            db.commit();
        }

        result.new_messages += 1;
        result.parsed_cargo += counts.cargo;
        result.parsed_openvessels += counts.openvessels;
    }

    if (!enrich_ids.empty()) {
        // enrich_database_after_parse(context "mail sync", enrich_ids) goes
        // here and its result into result.enrichment; until the enrichment
        // driver exists, enrichment stays null.
    }
    return result;
}

SyncResult MailSyncer::sync_now() {
    std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        SyncResult busy;
        busy.status = "busy";
        busy.started_at = utc_iso();
        busy.error = std::string(SYNC_BUSY_MESSAGE);
        return busy;
    }
    running_.store(true);

    SyncResult current;
    current.started_at = utc_iso();
    set_last_result(current);

    std::optional<std::int64_t> log_id;
    try {
        {
            Db db = connect_db();
            db.execute("INSERT INTO sync_log(started_at, status) VALUES (?, 'running')", current.started_at);
            log_id = db.last_insert_rowid();
            db.commit();
        }

        const Json config = load_config();
        SyncResult finished = sync_with_config(config, current.started_at);
        finished.status = "ok";
        finished.finished_at = utc_iso();
        current = std::move(finished);

        {
            // Read afresh under the lock: the copy loaded at the start may be
            // minutes old, and writing it back would undo settings saved since.
            std::lock_guard<std::mutex> config_guard(CONFIG_LOCK);
            Json fresh = load_config();
            fresh["last_used"] = *current.finished_at;
            save_config(fresh);
        }

        Db db = connect_db();
        db.execute("UPDATE sync_log SET finished_at = ?, status = ?, new_messages = ?, parsed_cargo = ?, "
                   "parsed_openvessels = ?, error = ? WHERE id = ?",
                   *current.finished_at, current.status, current.new_messages, current.parsed_cargo,
                   current.parsed_openvessels, current.error, *log_id);
        db.commit();
    } catch (...) {
        current.status = "error";
        current.finished_at = utc_iso();
        current.error = current_error_text();
        safe_log("Mail sync failed: " + *current.error);
        if (log_id) {
            try {
                Db db = connect_db();
                db.execute("UPDATE sync_log SET finished_at = ?, status = ?, new_messages = ?, "
                           "parsed_cargo = ?, parsed_openvessels = ?, error = ? WHERE id = ?",
                           *current.finished_at, current.status, current.new_messages, current.parsed_cargo,
                           current.parsed_openvessels, current.error, *log_id);
                db.commit();
            } catch (...) {
                // The run's own error is what matters; a second one would hide it.
            }
        }
    }

    set_last_result(current);
    running_.store(false);
    guard.unlock();

    // The forced background rebuild of all local and public tag indexes, with
    // the reason "mail-sync-" + current.status and errors ignored, goes here,
    // after the lock is released, once those indexes exist.
    return current;
}

std::optional<SyncResult> MailSyncer::last_result() const {
    std::lock_guard<std::mutex> guard(result_mutex_);
    return last_result_;
}

void MailSyncer::set_last_result(const SyncResult& result) {
    std::lock_guard<std::mutex> guard(result_mutex_);
    last_result_ = result;
}

} // namespace velmaro
