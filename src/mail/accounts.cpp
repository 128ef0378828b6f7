/*
 * Resolves mail account records from a configuration object, parses mailbox name lists, and
 * encodes or strictly decodes Base64 passwords with OpenSSL's EVP block functions.
 * configured_email_accounts builds a primary source from the top-level keys, then passes it and
 * each object in email_accounts through one add lambda. That lambda fills in the inherited host,
 * port, TLS and mailbox values and drops a repeated address and host pair. The settings-page
 * functions form a round trip: safe_email_account_payloads gives password-free views with parallel
 * secret flags, and normalize_email_accounts_from_settings merges a submission back over the
 * stored list.
 */
#include "mail/accounts.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <set>

namespace velmaro {

namespace {

constexpr std::int64_t DEFAULT_IMAP_PORT = 993;

Json first_true(std::initializer_list<Json> candidates) {
    // Returns the first candidate that is_true_value accepts, else a null Json, so callers test
    // is_null to learn whether any candidate was set.
    for (const Json& candidate : candidates)
        if (is_true_value(candidate)) return candidate;
    return Json();
}

std::string normalized_text(const Json& value) { return normalize_space(value_text(value)); }

// Port from the first true candidate; anything that is not an integer falls
// back to the IMAPS port, and the result is always a usable port number.
std::int64_t resolve_port(std::initializer_list<Json> candidates) {
    // Example: a first candidate that json_to_int reads as 0 or 70000 becomes 1 or 65535. One it
    // cannot read gives 993, even when a later candidate holds a usable port.
    Json raw = first_true(candidates);
    std::int64_t port = DEFAULT_IMAP_PORT;
    if (!raw.is_null()) port = json_to_int(raw).value_or(DEFAULT_IMAP_PORT);
    return std::clamp<std::int64_t>(port, 1, 65535);
}

Json to_json_array(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& name : names) out.push_back(name);
    return out;
}

// Removes every leading and trailing occurrence of `quote`.
std::string strip_char(const std::string& text, char quote) {
    // Example: INBOX with three double quotes before it and two after becomes INBOX, and text made
    // only of quotes becomes empty.
    std::size_t begin = text.find_first_not_of(quote);
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(quote);
    return text.substr(begin, end - begin + 1);
}

bool is_separator_at(std::string_view text, std::size_t pos, std::size_t& length) {
    // Both wide separators are multi-byte UTF-8 sequences, matched byte for byte at pos. length
    // tells the caller how many bytes to skip.
    static const std::string_view WIDE_SEMICOLON = "；";
    static const std::string_view WIDE_COMMA = "，";
    char c = text[pos];
    if (c == '\n' || c == '\r' || c == ',' || c == ';') {
        length = 1;
        return true;
    }
    for (std::string_view wide : {WIDE_SEMICOLON, WIDE_COMMA}) {
        if (text.substr(pos, wide.size()) == wide) {
            length = wide.size();
            return true;
        }
    }
    return false;
}

std::vector<std::string> split_mailbox_text(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t pos = 0;
    // Every separator ends a piece, so adjacent separators, separators at either end, and empty
    // text all give empty pieces, which parse_mailbox_list drops. In valid UTF-8 a separator's
    // first byte never occurs inside another character, so copying byte by byte keeps names in any
    // script whole.
    while (pos < text.size()) {
        std::size_t length = 0;
        if (is_separator_at(text, pos, length)) {
            pieces.push_back(std::move(current));
            current.clear();
            pos += length;
        } else {
            current.push_back(text[pos]);
            ++pos;
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

bool is_primary(const Json& account) { return is_true_value(setting_member(account, "_primary")); }

std::string account_identity(const std::string& email, const std::string& host) {
    // The NUL cannot occur in either part, so distinct pairs stay distinct.
    return normalized_email_key(email) + std::string(1, '\0') + casefold(host);
}

} // namespace

std::string mail_b64encode(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a NUL.
    // Example: 5 bytes need 4*2+1 = 9, and the resize to the 8 written characters drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string mail_b64decode(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    auto invalid = [] { return ValueError("Invalid base64-encoded string"); };
    // After whitespace is removed the length must be a multiple of 4, so unpadded Base64 is
    // rejected.
    if (compact.size() % 4 != 0) throw invalid();
    std::size_t padding = 0;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (c == '=') {
            // Padding only at the very end, at most two characters.
            if (i + 2 < compact.size()) throw invalid();
            ++padding;
        } else if (!alphabet || padding > 0) {
            throw invalid();
        }
    }
    // Empty or all-whitespace input decodes to empty text without calling OpenSSL.
    if (compact.empty()) return "";
    std::string out(compact.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (written < 0) throw invalid();
    // EVP_DecodeBlock counts the bytes the padding stands for as zeros.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::vector<std::string> parse_mailbox_list(const Json& value) {
    std::vector<std::string> pieces;
    if (value.is_array()) {
        // Array elements are not split further, so a comma inside one element stays in that name.
        for (const Json& element : value) pieces.push_back(value_text(element));
    } else {
        pieces = split_mailbox_text(value_text(value));
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& piece : pieces) {
        std::string name = normalize_space(strip_char(strip_char(trim(piece), '"'), '\''));
        // Repeats are found after normalisation and are case-sensitive, so INBOX and inbox both
        // stay.
        if (name.empty() || !seen.insert(name).second) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> configured_mailboxes(const Json& config) {
    std::vector<std::string> names;
    // A non-empty environment value replaces the configuration entirely, and
    // QUAYLON_IMAP_MAILBOXES wins over IMAP_MAILBOXES.
    std::string env = env_text("QUAYLON_IMAP_MAILBOXES");
    if (env.empty()) env = env_text("IMAP_MAILBOXES");
    if (!env.empty()) {
        names = parse_mailbox_list(Json(env));
    } else {
        names = parse_mailbox_list(setting_member(config, "mailboxes"));
        if (names.empty()) {
            // The contains check guards the lookup on the const Json. Without the older key, the
            // lone INBOX default applies.
            Json older = config.is_object() && config.contains("mailbox") ? config["mailbox"] : Json("INBOX");
            names = parse_mailbox_list(older);
            // A lone INBOX is what the older single-mailbox setting defaulted
            // to, not a choice to skip the junk folder.
            if (names.empty() || names == std::vector<std::string>{"INBOX"}) names = DEFAULT_MAILBOXES;
        }
    }
    // Reached when an environment value held only separators or quotes, so the result is never
    // empty and primary_mailbox can take front().
    if (names.empty()) names = DEFAULT_MAILBOXES;
    return names;
}

std::string primary_mailbox(const Json& config) { return configured_mailboxes(config).front(); }

std::string normalized_email_key(std::string_view value) { return casefold(normalize_space(value)); }

std::vector<std::string> configured_mailboxes_for_account(const Json& account, const Json& fallback_config) {
    std::vector<std::string> names = parse_mailbox_list(setting_member(account, "mailboxes"));
    if (!names.empty()) return names;
    if (is_primary(account)) return configured_mailboxes(fallback_config);
    // Environment overrides belong to the primary account only.
    names = parse_mailbox_list(setting_member(fallback_config, "mailboxes"));
    if (!names.empty()) return names;
    return DEFAULT_MAILBOXES;
}

// The null configuration turns off the top-level fallback.
std::string decode_account_password(const Json& account) { return decode_account_password(account, Json()); }

std::string decode_account_password(const Json& account, const Json& fallback_config) {
    std::string encoded = trim(value_text(setting_member(account, "password_b64")));
    // Only an empty own value falls back. A present but broken value still throws below.
    if (encoded.empty() && is_primary(account) && !fallback_config.is_null())
        encoded = trim(value_text(setting_member(fallback_config, "password_b64")));
    if (encoded.empty()) return "";
    std::string bytes = mail_b64decode(encoded);
    // Bytes that decode as valid Base64 but are not valid UTF-8 still throw.
    if (!is_valid_utf8(bytes)) throw ValueError("password_b64 is not valid UTF-8");
    return bytes;
}

Json configured_email_accounts(const Json& config) {
    Json accounts = Json::array();
    std::set<std::string> seen;
    const Json top_host = setting_member(config, "imap_host");
    const Json top_port = setting_member(config, "imap_port");
    // imap_ssl is true when unset, and this top-level value becomes each account's default.
    const bool top_ssl = parse_bool_setting(setting_member(config, "imap_ssl"), true);

    // The identity check runs after the host fallback, so a further account with the primary's
    // address and no host of its own is dropped as the same account. The same address on another
    // host is kept.
    auto add = [&](const Json& source, bool primary) {
        std::string email = normalized_text(setting_member(source, "email"));
        if (email.empty()) return;
        std::string host = normalized_text(setting_member(source, "imap_host"));
        if (host.empty()) host = normalized_text(top_host);
        std::int64_t port = resolve_port({setting_member(source, "imap_port"), top_port});
        if (!seen.insert(account_identity(email, host)).second) return;

        Json record = Json::object();
        record["email"] = email;
        record["imap_host"] = host;
        record["imap_port"] = port;
        record["imap_ssl"] = parse_bool_setting(setting_member(source, "imap_ssl"), top_ssl);
        // configured_mailboxes_for_account reads the source's own mailboxes first. For the primary
        // source, that is the array already filled from configured_mailboxes.
        record["mailboxes"] = to_json_array(configured_mailboxes_for_account(source, config));
        // The primary source was built from the top-level keys, so its own
        // value already is the top-level password; further accounts never
        // inherit it.
        record["password_b64"] = value_text(setting_member(source, "password_b64"));
        record["_primary"] = primary;
        for (const char* key : {"smtp_host", "smtp_port", "smtp_security"}) {
            Json value = setting_member(source, key);
            // SMTP keys are copied only when is_true_value accepts them, so empty settings leave
            // no key.
            if (is_true_value(value)) record[key] = value;
        }
        accounts.push_back(std::move(record));
    };

    Json primary = Json::object();
    primary["email"] = setting_member(config, "email");
    primary["imap_host"] = top_host;
    // An absent imap_port gives 993 directly. A present but unreadable one falls back inside
    // resolve_port.
    primary["imap_port"] = config.is_object() && config.contains("imap_port") ? top_port : Json(DEFAULT_IMAP_PORT);
    primary["imap_ssl"] = top_ssl;
    primary["mailboxes"] = to_json_array(configured_mailboxes(config));
    primary["password_b64"] = setting_member(config, "password_b64");
    primary["_primary"] = true;
    for (const char* key : {"smtp_host", "smtp_port", "smtp_security"}) primary[key] = setting_member(config, key);
    // With an empty top-level email, add skips the primary, and the first record, if any, is a
    // further account with _primary false.
    add(primary, true);

    Json extra = setting_member(config, "email_accounts");
    if (extra.is_array()) {
        for (const Json& source : extra) {
            if (!source.is_object()) continue;
            Json copy = source;
            // Only the top-level keys may make an account primary.
            copy.erase("_primary");
            add(copy, false);
        }
    }
    return accounts;
}

Json email_account_for_message(const Json& config, std::string_view account_email) {
    Json accounts = configured_email_accounts(config);
    if (accounts.empty()) return Json();
    std::string key = normalized_email_key(account_email);
    // An empty key cannot match, so the front record is returned, as it is when no address
    // matches. Each call rebuilds the full account list.
    if (!key.empty()) {
        for (const Json& account : accounts)
            if (normalized_email_key(value_text(account["email"])) == key) return account;
    }
    return accounts.front();
}

std::pair<Json, Json> safe_email_account_payloads(const Json& config) {
    Json views = Json::array();
    Json secrets = Json::array();
    Json extra = setting_member(config, "email_accounts");
    if (!extra.is_array()) return {views, secrets};
    for (const Json& source : extra) {
        if (!source.is_object()) continue;
        std::string email = normalized_text(setting_member(source, "email"));
        if (email.empty()) continue;
        Json view = Json::object();
        view["email"] = email;
        view["imap_host"] = normalized_text(setting_member(source, "imap_host"));
        // The port is shown as stored, without resolve_port's parsing or clamping, and the host
        // without the top-level fallback.
        view["imap_port"] = source.contains("imap_port") ? source["imap_port"] : Json(DEFAULT_IMAP_PORT);
        view["imap_ssl"] = parse_bool_setting(setting_member(source, "imap_ssl"), true);
        std::vector<std::string> mailboxes = parse_mailbox_list(setting_member(source, "mailboxes"));
        if (mailboxes.empty()) mailboxes = DEFAULT_MAILBOXES;
        view["mailboxes"] = to_json_array(mailboxes);
        views.push_back(std::move(view));

        // Only whether a password exists is reported. The mask is a fixed eight characters
        // whatever its length.
        bool configured = !value_text(setting_member(source, "password_b64")).empty();
        Json secret = Json::object();
        secret["configured"] = configured;
        secret["masked"] = configured ? "********" : "";
        secrets.push_back(std::move(secret));
    }
    return {views, secrets};
}

Json normalize_email_accounts_from_settings(const Json& source, const Json& previous_config,
                                            const Json& current_config) {
    Json previous_list = setting_member(previous_config, "email_accounts");
    Json submitted = setting_member(source, "email_accounts");
    // A submission without an email_accounts array changes nothing: the previous objects are kept
    // unnormalised.
    if (!submitted.is_array()) {
        Json kept = Json::array();
        if (previous_list.is_array())
            for (const Json& account : previous_list)
                if (account.is_object()) kept.push_back(account);
        return kept;
    }

    std::map<std::string, Json> previous_by_key;
    if (previous_list.is_array()) {
        for (const Json& account : previous_list) {
            if (!account.is_object()) continue;
            std::string key = normalized_email_key(value_text(setting_member(account, "email")));
            // If the previous list holds an address twice, the later entry wins here.
            if (!key.empty()) previous_by_key[key] = account;
        }
    }
    const std::string primary_key = normalized_email_key(value_text(setting_member(current_config, "email")));

    Json result = Json::array();
    std::set<std::string> seen;
    for (const Json& entry : submitted) {
        if (!entry.is_object()) continue;
        std::string email = normalized_text(setting_member(entry, "email"));
        std::string key = normalized_email_key(email);
        // Empty addresses, the primary address and repeats within the submission are skipped, and
        // the first submission of an address wins.
        if (email.empty() || key == primary_key || seen.count(key)) continue;
        seen.insert(key);
        auto found = previous_by_key.find(key);
        const Json previous = found == previous_by_key.end() ? Json::object() : found->second;

        Json stored = Json::object();
        stored["email"] = email;
        // Port order: submitted, previously stored, top-level, then 993.
        std::int64_t port = resolve_port(
            {setting_member(entry, "imap_port"), setting_member(previous, "imap_port"), setting_member(current_config, "imap_port")});
        std::vector<std::string> mailboxes = parse_mailbox_list(setting_member(entry, "mailboxes"));
        // Unlike host and port, mailboxes never fall back to the top-level key.
        if (mailboxes.empty()) mailboxes = parse_mailbox_list(setting_member(previous, "mailboxes"));
        if (mailboxes.empty()) mailboxes = DEFAULT_MAILBOXES;
        std::string host = normalized_text(setting_member(entry, "imap_host"));
        if (host.empty()) host = normalized_text(setting_member(previous, "imap_host"));
        if (host.empty()) host = normalized_text(setting_member(current_config, "imap_host"));
        stored["imap_host"] = host;
        stored["imap_port"] = port;
        stored["imap_ssl"] =
            parse_bool_setting(setting_member(entry, "imap_ssl"), parse_bool_setting(setting_member(previous, "imap_ssl"), true));
        stored["mailboxes"] = to_json_array(mailboxes);

        // Passwords arrive as plain text under email_password or password and are stored only as
        // Base64. An empty submission keeps the stored value.
        std::string password = value_text(setting_member(entry, "email_password"));
        if (password.empty()) password = value_text(setting_member(entry, "password"));
        if (!password.empty()) {
            stored["password_b64"] = mail_b64encode(password);
        } else if (is_true_value(setting_member(previous, "password_b64"))) {
            stored["password_b64"] = previous["password_b64"];
        }
        for (const char* smtp_key : {"smtp_host", "smtp_port", "smtp_security"}) {
            // SMTP values come only from the entry or the previous record, never from the
            // top-level keys.
            Json value = first_true({setting_member(entry, smtp_key), setting_member(previous, smtp_key)});
            if (!value.is_null()) stored[smtp_key] = value;
        }
        // Each record is built fresh, so previous fields not rebuilt above, such as _primary, are
        // not carried over.
        result.push_back(std::move(stored));
    }
    return result;
}

} // namespace velmaro
