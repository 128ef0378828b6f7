/*
 * Keeps one raw RFC 822 file per stored mail, named by a token that is the first 32 hex characters
 * of the SHA-256 of the trimmed Message-ID, and upserts a mail_index row that links the token to
 * the mail. A token is resolved through the index first, then by hashing every stored mail.
 * load_archived_message runs the whole path: token to row, then ensure_mail_archive_for_row, then
 * read and parse. When the file is missing, the mail is downloaded again over IMAP from the
 * configured accounts, or rebuilt with GMime from the stored row, and then archived. The same
 * token also forms the preview URL.
 */
#include "mail/archive.h"

#include "mail/gmime_support.h"

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/accounts.h"
#include "mail/imap_fetch.h"
#include "mail/webmail.h"

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmaro {

namespace {

// Both letter cases are kept, and nothing here folds them, so the token text goes on to the index
// lookup exactly as it was given.
bool is_hex_lower_or_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only hex characters, at most 32: the token may come from a URL.
std::string hex_only(std::string_view token) {
    // Characters that are not hex are dropped rather than rejected, and the cap counts only kept
    // characters. So "../ab12/" gives "ab12", and a 40-digit hex string is cut to its first 32.
    std::string out;
    for (char c : token) {
        if (out.size() >= 32) break;
        if (is_hex_lower_or_upper(c)) out += c;
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    // EVP_MAX_MD_SIZE holds any digest. SHA-256 fills 32 bytes, which become 64 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes its high nibble and then its low nibble, so 0x3f becomes "3f".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0f];
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // trunc replaces an earlier archive file of the same token. The stream is checked again after
    // close because buffered bytes are written out at close and can fail there.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot open archive file for writing: " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write archive file: " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open archive file: " + path.string());
    // Binary mode and istreambuf_iterator read every byte, CR characters included, into one
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> optional_member(const Json& row, std::string_view key) {
    // A non-object row, a missing key and a JSON null all give nullopt. row_value turns that into
    // its fallback.
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(std::string(key));
    if (it == row.end() || it->is_null()) return std::nullopt;
    return value_text(*it);
}


// The UIDs of the SEARCH answer lines; digits only, so nothing else can reach
// a later FETCH command.
std::vector<std::string> search_uids(const ImapResponse& response) {
    // Any byte that is not a digit ends a UID, so "* SEARCH 12 40" gives {"12","40"} and "* SEARCH
    // 7a9" gives {"7","9"}. Lines shorter than 8 characters, or not starting with "* search" in
    // any case, are skipped.
    std::vector<std::string> uids;
    for (const auto& item : response.untagged) {
        std::string_view line = item.line;
        if (line.size() < 8 || ascii_lower(line.substr(0, 8)) != "* search") continue;
        std::string word;
        for (char c : line.substr(8)) {
            if (c >= '0' && c <= '9') {
                word += c;
            } else {
                if (!word.empty()) uids.push_back(word);
                word.clear();
            }
        }
        if (!word.empty()) uids.push_back(word);
    }
    return uids;
}

std::optional<std::string> fetch_rfc822(ImapSession& session, const std::string& uid) {
    // The UID is spliced into the command text, so an empty UID or any non-digit gives nullopt
    // before anything is sent.
    if (uid.empty() || !std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    ImapResponse response = session.command("UID FETCH " + uid + " (RFC822)");
    // A NO or BAD answer gives nullopt, so the caller goes on to the next UID or mailbox instead
    // of failing.
    if (response.status != "OK") return std::nullopt;
    return rfc822_from_fetch_response(response);
}

} // namespace

std::string preview_token_for_message_id(std::string_view message_id) {
    // Trimming makes " <a@b> " and "<a@b>" share one token.
    std::string identity = trim(message_id);
    if (identity.empty()) {
        // With no identity the token comes from the current time, so two calls give different
        // tokens and neither can be derived again later.
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        identity = "generated:" + std::to_string(nanos);
    }
    // SHA-256 yields 64 hex characters; the first 32 of them form the token.
    return sha256_hex(identity).substr(0, 32);
}

std::filesystem::path mail_archive_path_for_token(std::string_view token) {
    // The token is filtered again here, so a token straight from a URL is reduced to hex before it
    // names a file. For example, "ab12" maps to mail_archive_dir()/"ab12.eml".
    return mail_archive_dir() / (hex_only(token) + ".eml");
}

std::string row_value(const Json& row, std::string_view key, std::string_view fallback) {
    auto value = optional_member(row, key);
    return value ? *value : std::string(fallback);
}

std::string request_base_url(const Json& config_arg) {
    // A null argument loads the configuration, so the one-argument overload below and a caller
    // passing null behave the same.
    const Json config = config_arg.is_null() ? load_config() : config_arg;
    std::string base = value_text(config_value(config, "mail_preview_base_url", "QUAYLON_MAIL_PREVIEW_BASE_URL", ""));
    base = trim(base);
    if (!base.empty()) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base;
    }
    // An empty environment value counts as unset and falls back.
    auto env_or = [](std::string_view name, std::string_view fallback) {
        std::string value = env_text(name);
        return value.empty() ? std::string(fallback) : value;
    };
    const std::string host = env_or("VELMARO_PUBLIC_HOST", env_or("VELMARO_HOST", "127.0.0.1"));
    const std::string port = env_or("VELMARO_PUBLIC_PORT", env_or("VELMARO_PORT", "8765"));
    const std::string scheme = env_or("VELMARO_SCHEME", "http");
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return scheme + "://" + host;
    return scheme + "://" + host + ":" + port;
}

std::string request_base_url() { return request_base_url(load_config()); }

std::string mail_preview_url(std::string_view message_id) {
    return mail_preview_url(message_id, load_config());
}

std::string mail_preview_url(std::string_view message_id, const Json& config) {
    // Only the message id feeds the token, so the URL of a mail stays the same across archive and
    // lookup as long as the configured base does.
    return request_base_url(config) + "/mail/preview/" + preview_token_for_message_id(message_id);
}

ArchivedMail archive_mail_bytes(Db& db, std::string_view message_id, std::string_view raw_bytes,
                                const std::optional<std::string>& uid, const std::optional<std::string>& mailbox,
                                const std::optional<std::string>& account_email,
                                const std::optional<std::string>& webmail_url) {
    // The token is derived here from the message id, not taken from a caller, so the file name and
    // the index row always agree.
    const std::string token = preview_token_for_message_id(message_id);
    const std::filesystem::path path = mail_archive_path_for_token(token);
    // The directory is created before any write, because write_bytes only opens the file.
    std::filesystem::create_directories(mail_archive_dir());
    // Empty bytes leave an existing archive file untouched, but the index row below is still
    // upserted and points at the path.
    if (!raw_bytes.empty()) write_bytes(path, raw_bytes);

    const std::string account = account_email.value_or("");
    // Only the message id and account feed these searches; subject, sender and date are passed
    // empty here.
    const Json searches = build_webmail_searches(message_id, "", "", "", "", account);
    // On conflict, an empty new account keeps the stored one, and a NULL new uid keeps the stored
    // uid via COALESCE. Mailbox, path, time and web link are bound as "" when absent, so they
    // overwrite.
    db.execute(
        "INSERT INTO mail_index (message_id, preview_token, account_email, imap_uid, imap_mailbox, "
        "archive_path, archived_at, webmail_url, search_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(message_id) DO UPDATE SET "
        "preview_token = excluded.preview_token, "
        "account_email = CASE WHEN COALESCE(excluded.account_email, '') <> '' THEN excluded.account_email "
        "ELSE mail_index.account_email END, "
        "imap_uid = COALESCE(excluded.imap_uid, mail_index.imap_uid), "
        "imap_mailbox = excluded.imap_mailbox, "
        "archive_path = excluded.archive_path, "
        "archived_at = excluded.archived_at, "
        "webmail_url = excluded.webmail_url, "
        "search_json = excluded.search_json",
        std::string(message_id), token, account, uid, mailbox.value_or(""), path_text(path), utc_iso(),
        webmail_url.value_or(""), json_line(searches));
    return {token, path_text(path)};
}

void update_mail_index_search(Db& db, const Json& row) {
    const std::string message_id = row_value(row, "message_id");
    // A row without a message id cannot be keyed in mail_index and is left alone.
    if (message_id.empty()) return;
    std::string web_link = row_value(row, "webmail_url");
    const std::string webmail_id = row_value(row, "webmail_id");
    // Without a stored web link, one is built from webmail_id when that id has non-blank text.
    if (web_link.empty() && !trim(webmail_id).empty()) web_link = alimail_entry_url(webmail_id);
    const std::string account = row_value(row, "account_email");
    const Json searches =
        build_webmail_searches(message_id, row_value(row, "subject"), row_value(row, "from_addr"),
                               row_value(row, "email_date_utc"), web_link, account);
    const std::string token = preview_token_for_message_id(message_id);
    const std::filesystem::path path = mail_archive_path_for_token(token);
    std::error_code ec;
    // The error_code overload makes a failed existence check count as no file rather than throw.
    const std::string archive_path = std::filesystem::exists(path, ec) ? path_text(path) : std::string();
    // Unlike archive_mail_bytes, uid and mailbox are overwritten here, a stored non-empty archive
    // path wins over the new one, and archived_at is set only when the row is first inserted.
    db.execute(
        "INSERT INTO mail_index (message_id, preview_token, account_email, imap_uid, imap_mailbox, "
        "archive_path, archived_at, webmail_url, search_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(message_id) DO UPDATE SET "
        "preview_token = excluded.preview_token, "
        "account_email = CASE WHEN COALESCE(excluded.account_email, '') <> '' THEN excluded.account_email "
        "ELSE mail_index.account_email END, "
        "imap_uid = excluded.imap_uid, "
        "imap_mailbox = excluded.imap_mailbox, "
        "archive_path = CASE WHEN COALESCE(mail_index.archive_path, '') <> '' THEN mail_index.archive_path "
        "ELSE excluded.archive_path END, "
        "webmail_url = CASE WHEN COALESCE(excluded.webmail_url, '') <> '' THEN excluded.webmail_url "
        "ELSE mail_index.webmail_url END, "
        "search_json = excluded.search_json",
        message_id, token, account, row_value(row, "uid"), row_value(row, "mailbox"), archive_path, utc_iso(),
        web_link, json_line(searches));
}

Json get_mail_row_by_preview_token(std::string_view token_arg) {
    // An empty token after filtering cannot name a mail, so it returns null before any database
    // work.
    const std::string token = hex_only(token_arg);
    if (token.empty()) return nullptr;
    Db db = connect_db();
    {
        Stmt stmt = db.query("SELECT m.* FROM mail_index i JOIN mail_message m ON m.message_id = i.message_id "
                             "WHERE i.preview_token = ? LIMIT 1",
                             token);
        if (stmt.step()) return stmt.row();
    }
    // Fallback for mails without an index row: every stored message id is hashed and compared,
    // which costs one SHA-256 per stored mail.
    Stmt all = db.query("SELECT * FROM mail_message");
    while (all.step()) {
        const std::string identity = trim(all.text("message_id"));
        // An empty identity would hash to a throw-away token that never matches.
        if (identity.empty()) continue;
        if (preview_token_for_message_id(identity) == token) return all.row();
    }
    return nullptr;
}

std::optional<std::string> rfc822_from_fetch_response(const ImapResponse& response) {
    // Only the first non-empty literal counts. Empty literals are skipped, and later ones are
    // ignored.
    for (const auto& item : response.untagged)
        for (const auto& literal : item.literals)
            if (!literal.empty()) return literal;
    return std::nullopt;
}

std::string imap_search_quote(std::string_view text) {
    // A quoted string whose backslashes and double quotes get a backslash, so a Message-ID like
    // a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

RefetchedMail fetch_mail_bytes_for_row(const Json& row) {
    const Json config = load_config();
    Json accounts = configured_email_accounts(config);
    // Without any configured account there is nothing to fetch from, and both members stay empty.
    if (!accounts.is_array() || accounts.empty()) return {};

    std::string source = row_value(row, "account_email");
    // When the row names no account, the configuration's "email" member stands in as the source
    // account.
    if (trim(source).empty()) source = value_text(config.is_object() && config.contains("email") ? config["email"] : Json());
    const std::string source_key = normalized_email_key(source);

    std::vector<Json> ordered(accounts.begin(), accounts.end());
    // stable_partition moves the accounts matching the source key to the front and keeps the order
    // within both groups.
    std::stable_partition(ordered.begin(), ordered.end(), [&](const Json& account) {
        return normalized_email_key(row_value(account, "email")) == source_key;
    });

    const int timeout_seconds = imap_timeout_seconds(config);
    const std::string uid = trim(row_value(row, "uid"));
    const std::string identity = trim(row_value(row, "message_id"));
    const std::string source_mailbox = trim(row_value(row, "mailbox"));
    // A line break in the identity would end the SEARCH command early and let
    // the rest through as a command of its own.
    const bool searchable = !identity.empty() && identity.find_first_of("\r\n") == std::string::npos;

    for (const Json& account : ordered) {
        const std::string address = row_value(account, "email");
        const std::string host = row_value(account, "imap_host");
        if (address.empty() || host.empty()) continue;
        std::string password;
        try {
            // A password that cannot be decoded skips only this account, after logging.
            password = decode_account_password(account, config);
        } catch (const std::exception& error) {
            safe_log("Mail preview IMAP fallback failed in " + address + "/" + source_mailbox + ": " +
                     error_text(error));
            continue;
        }
        if (password.empty()) continue;
        const bool is_source_account = normalized_email_key(address) == source_key;

        std::vector<std::string> candidates;
        // The row's own mailbox is tried first. Configured mailboxes follow, each only once.
        if (!source_mailbox.empty()) candidates.push_back(source_mailbox);
        for (const auto& mailbox : configured_mailboxes_for_account(account, config))
            if (std::find(candidates.begin(), candidates.end(), mailbox) == candidates.end())
                candidates.push_back(mailbox);

        // Absent or non-numeric ports fall back to 993, and TLS defaults to on.
        const int port = static_cast<int>(json_to_int(account.value("imap_port", Json(993))).value_or(993));
        const bool use_ssl = parse_bool_setting(account.value("imap_ssl", Json(true)), true);

        for (const std::string& mailbox : candidates) {
            try {
                // Each mailbox gets its own logged-in session, which is closed before moving on or
                // returning.
                std::unique_ptr<ImapSession> owned =
                    logged_in_imap(host, port, mailbox, address, password, use_ssl, timeout_seconds);
                ImapSession& session = *owned;
                // The stored UID is only meaningful in the account and mailbox it came from. When
                // the source mailbox is unknown, it is tried in every candidate mailbox of the
                // source account.
                if (!uid.empty() && is_source_account && (source_mailbox.empty() || mailbox == source_mailbox)) {
                    auto bytes = fetch_rfc822(session, uid);
                    if (bytes && !bytes->empty()) {
                        session.close();
                        return {std::move(bytes), uid};
                    }
                }
                if (searchable) {
                    // The Message-ID search finds the mail in any account or mailbox, even after
                    // its UID has changed.
                    ImapResponse found =
                        session.command("UID SEARCH HEADER Message-ID " + imap_search_quote(identity));
                    if (found.status == "OK") {
                        for (const std::string& found_uid : search_uids(found)) {
                            auto bytes = fetch_rfc822(session, found_uid);
                            if (bytes && !bytes->empty()) {
                                session.close();
                                // The UID returned is the one that matched, which may differ from
                                // the uid stored in the row.
                                return {std::move(bytes), found_uid};
                            }
                        }
                    }
                }
                session.close();
            } catch (const std::exception& error) {
                safe_log("Mail preview IMAP fallback failed in " + address + "/" + mailbox + ": " +
                         error_text(error));
            }
        }
    }
    return {};
}

std::string rebuild_message_from_row(const Json& row) {
    // GMime needs its one-time setup before any object is made.
    ensure_gmime();
    const std::string identity = trim(row_value(row, "message_id"));
    const std::string date_text = trim(row_value(row, "email_date_utc"));
    Instant when = now_utc();
    // An empty date means the rebuilt mail is dated now, while a date that does not parse throws
    // instead of falling back.
    if (!date_text.empty()) {
        auto parsed = parse_utc_iso(date_text);
        if (!parsed) throw ValueError("Invalid isoformat string: '" + date_text + "'");
        when = *parsed;
    }
    // Whole seconds since the epoch, because GLib's Unix-time constructor takes seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();

    GObjectRef<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeObject* object = GMIME_OBJECT(message.get());
    g_mime_object_set_header(object, "Message-ID", to_valid_utf8(identity).c_str(), "utf-8");
    g_mime_object_set_header(object, "From", to_valid_utf8(row_value(row, "from_addr")).c_str(), "utf-8");
    g_mime_message_set_subject(message.get(), to_valid_utf8(row_value(row, "subject")).c_str(), "utf-8");
    // If GLib cannot build the date, the Date header is simply left out.
    GDateTime* date = g_date_time_new_from_unix_utc(static_cast<gint64>(seconds));
    if (date) {
        g_mime_message_set_date(message.get(), date);
        g_date_time_unref(date);
    }

    // One text/plain part in UTF-8 holds the stored body text; to_valid_utf8 is applied to every
    // value taken from the row.
    GObjectRef<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(part.get(), to_valid_utf8(row_value(row, "body_text")).c_str());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    // DOS newline format gives CRLF line ends, matching the prepended "To: \r\n".
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    char* text = g_mime_object_to_string(object, options);
    g_mime_format_options_free(options);
    // GMime writes an empty address header without its line end, gluing the
    // next header onto it, so the empty To header is written by hand.
    std::string out = "To: \r\n";
    // A null string from GMime leaves only the To header, and g_free accepts the null.
    if (text) out += text;
    g_free(text);
    return out;
}

std::filesystem::path ensure_mail_archive_for_row(const Json& row) {
    const std::string identity = row_value(row, "message_id");
    const std::filesystem::path path = mail_archive_path_for_token(preview_token_for_message_id(identity));
    // An existing file is reused as it is; nothing is checked about its content.
    if (std::filesystem::exists(path)) return path;

    const auto account = optional_member(row, "account_email");
    const auto mailbox = optional_member(row, "mailbox");
    RefetchedMail fetched = fetch_mail_bytes_for_row(row);
    if (fetched.bytes && !fetched.bytes->empty()) {
        // The UID that matched on the server is preferred over the row's stored uid.
        const auto uid = fetched.uid ? fetched.uid : optional_member(row, "uid");
        // The index row is written in its own unit of work, so the file and its row are in place
        // before the path is returned.
        auto archived = with_unit_of_work(
            [&](Db& db) { return archive_mail_bytes(db, identity, *fetched.bytes, uid, mailbox, account); });
        return archived.archive_path;
    }

    // Only when no server copy is found is the mail rebuilt from the stored row.
    const std::string rebuilt = rebuild_message_from_row(row);
    std::filesystem::create_directories(mail_archive_dir());
    write_bytes(path, rebuilt);
    // The bytes read back from the file are the ones indexed, and archive_mail_bytes writes them
    // to the same path once more.
    const std::string bytes = read_bytes(path);
    auto archived = with_unit_of_work([&](Db& db) {
        return archive_mail_bytes(db, identity, bytes, optional_member(row, "uid"), mailbox, account);
    });
    return archived.archive_path;
}

LoadedMail load_archived_message(std::string_view token, Json& row) {
    LoadedMail loaded;
    // `row` is filled before the check, so a caller sees null in it when NotFoundError is thrown.
    row = get_mail_row_by_preview_token(token);
    if (row.is_null()) throw NotFoundError("mail preview not found");
    // This may download or rebuild the file and commit an index row before any parsing happens.
    loaded.archive_path = ensure_mail_archive_for_row(row);
    const std::string bytes = read_bytes(loaded.archive_path);
    // Parsing an empty file gives no message, so a lone CRLF is parsed instead.
    loaded.message = parse_mime_message(bytes);
    if (!loaded.message) {
        // An empty archive file still previews, as an empty mail.
        loaded.message = parse_mime_message("\r\n");
    }
    return loaded;
}

Json mail_open_payload(const Json& row) {
    const Json config = load_config();
    // The configuration is loaded once and used both for the preview URL and for the payload, so
    // both see the same settings.
    return mail_open_payload(row, config, mail_preview_url(row_value(row, "message_id"), config));
}

} // namespace velmaro
