/*
 * Builds the links and search texts that lead from a stored mail row to that mail in the user's
 * web client. extract_email_address and webmail_provider reduce the sender and the account to an
 * address and a provider tag. build_webmail_searches turns those, the Message-ID, the subject and
 * the date into a list of searches whose first item supplies the URL every later item reuses.
 * mail_open_payload is the entry for a row: it fills in a direct entry link from the stored
 * webmail id when no URL is stored, falls back to the configuration's email for the account, and
 * packs the searches, hint and capability flags into one object.
 */
#include "mail/webmail.h"

#include "core/form.h"
#include "core/text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <vector>

namespace velmaro {

namespace {

// Null for a non-object or a missing key, so callers can hand the result straight to value_text
// whatever shape the row has.
Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// percent_encode leaves only unreserved characters; each web client wants a
// few more characters literal so that its own query syntax survives.
std::string encode_keeping(std::string_view text, std::string_view literal_escape, std::string_view literal) {
    // Replacement works on the encoded text and only on the exact escape text given: if
    // percent_encode yields "from%3Ax", the pair "%3A" and ":" turns it into "from:x", while every
    // other escape stays encoded.
    std::string encoded = percent_encode(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = encoded.find(literal_escape, pos);
        if (hit == std::string::npos) break;
        // Copies the encoded stretch before the hit, then the literal in place of the escape.
        out.append(encoded, pos, hit - pos);
        out.append(literal);
        pos = hit + literal_escape.size();
    }
    // The tail after the last hit, or the whole encoded text when nothing matched.
    out.append(encoded, pos, std::string::npos);
    return out;
}

std::string gmail_search_url(std::string_view query) {
    // Gmail search operators such as rfc822msgid: only work with the colon left literal.
    return std::string(GMAIL_WEB_URL) + "#search/" + encode_keeping(query, "%3A", ":");
}

std::string outlook_search_url(std::string_view query) {
    // Outlook's query keeps its slashes literal.
    return std::string(OUTLOOK_WEB_URL) + "?q=" + encode_keeping(query, "%2F", "/");
}

bool ends_with_any(const std::string& text, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view suffix : suffixes)
        if (text.ends_with(suffix)) return true;
    return false;
}

// Blank-separated pieces of `text` outside double quotes, with parenthesised
// comments removed (the "a@b (Name)" form).
std::vector<std::string> address_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    // Depth counts nested parentheses, so "(a (b) c)" is dropped as one comment; an unclosed
    // comment swallows the rest of the text.
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        // Inside quotes every character is kept, quotes included; blanks do not split and
        // parentheses are not comments. An unclosed quote runs to the end.
        if (quoted) {
            current.push_back(c);
            if (c == '"') quoted = false;
        } else if (depth > 0) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (c == '"') {
            quoted = true;
            current.push_back(c);
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Runs of blanks produce no empty tokens, because only a non-empty current piece is
            // pushed.
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no blank after it and is pushed here.
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// URL-safe Base64 without padding, the form Alimail's entry codes take.
std::string b64url_nopad(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters per started three bytes plus a terminating NUL, hence
    // the extra byte: 5 bytes need 4 * 3 = 12? No: 4 * ((5 + 2) / 3) = 8 characters, plus 1 for
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned count excludes the NUL, so the resize drops it; for 5 bytes the 8 characters
    // end in one '=', which the next loop trims to 7.
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Swaps the two standard alphabet characters for their URL-safe counterparts.
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

Json search_item(std::string_view level, std::string_view label, const std::string& query, const std::string& url) {
    Json item = Json::object();
    item["level"] = level;
    item["label"] = label;
    item["query"] = query;
    item["url"] = url;
    return item;
}

} // namespace

std::string extract_email_address(std::string_view value) {
    std::string text = trim(value);
    if (text.empty()) return "";
    // The angle-bracket form: the last <...> outside a quoted display name.
    bool quoted = false;
    std::size_t open = std::string::npos;
    std::string inner;
    bool found = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A quote preceded by a backslash does not toggle, so an escaped quote inside a display
        // name keeps the name quoted.
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
        else if (!quoted && c == '<') open = i;
        else if (!quoted && c == '>' && open != std::string::npos) {
            inner = trim(std::string_view(text).substr(open + 1, i - open - 1));
            found = !inner.empty();
            open = std::string::npos;
        }
    }
    if (found) return inner;
    std::vector<std::string> tokens = address_tokens(text);
    for (const std::string& token : tokens)
        if (token.find('@') != std::string::npos) return token;
    // A lone token without "<" counts as the address as written; anything else returns the whole
    // trimmed text.
    if (tokens.size() == 1 && tokens.front().find('<') == std::string::npos) return tokens.front();
    return text;
}

std::string webmail_provider(std::string_view email_addr) {
    std::string domain;
    std::size_t at = email_addr.rfind('@');
    // Without "@" the domain stays empty and nothing below matches, so the result is "generic".
    if (at != std::string_view::npos) domain = unicode_lower(trim(email_addr.substr(at + 1)));
    // The checks run in order and the first match wins.
    if (domain.find("gmail.") != std::string::npos || domain == "googlemail.com") return "gmail";
    if (domain == "hotmail.com" || domain == "msn.com" || domain == "live.com" || domain == "outlook.com" ||
        domain.find("office365") != std::string::npos)
        return "outlook";
    if (ends_with_any(domain, {"163.com", "126.com", "yeah.net"})) return "163";
    if (ends_with_any(domain, {"qq.com", "foxmail.com"})) return "qq";
    if (ends_with_any(domain, {"aliyun.com", COMPANY_MAIL_DOMAIN})) return "alimail";
    return "generic";
}

Json build_webmail_searches(std::string_view message_id, std::string_view subject_text, std::string_view from_addr,
                            std::string_view email_date_utc, std::string_view direct_url,
                            std::string_view account_email) {
    const std::string sender = extract_email_address(from_addr);
    // The search happens in the account's own client, so the account's address decides the
    // provider; the sender's domain is used only when no account is given.
    const std::string provider = webmail_provider(account_email.empty() ? std::string_view(sender) : account_email);
    const std::string id = normalize_space(message_id);
    const std::string subject = normalize_space(subject_text);
    // Only the first 10 characters of the date are used, the YYYY-MM-DD part of an ISO timestamp.
    const std::string date = normalize_space(utf8_cut(email_date_utc, 10));
    std::string broad;
    // The broad query joins the non-empty terms in the fixed order subject, sender, date.
    for (const std::string* term : {&subject, &sender, &date}) {
        if (term->empty()) continue;
        if (!broad.empty()) broad.push_back(' ');
        broad += *term;
    }
    // Clients without a search link get the subject alone, or the broad text when there is no
    // subject.
    const std::string subject_or_broad = subject.empty() ? broad : subject;
    const std::string fallback_url = direct_url.empty() ? std::string(ALIMAIL_HOME_URL) : std::string(direct_url);

    Json items = Json::array();
    // Every branch pushes exactly one item, so items.front() below always exists.
    if (provider == "gmail") {
        // With a Message-ID the search is exact, such as "rfc822msgid:<a@b>"; without one the
        // broad text is used instead.
        std::string query = id.empty() ? broad : "rfc822msgid:" + id;
        items.push_back(search_item("strict", "Gmail Message-ID 精确搜索", query, gmail_search_url(query)));
    } else if (provider == "outlook") {
        std::string query = id.empty() ? broad : "internetMessageId:" + id;
        items.push_back(search_item("strict", "Outlook Message-ID 搜索", query, outlook_search_url(query)));
    } else if (provider == "163") {
        items.push_back(search_item("broad", "网易邮箱主题搜索", subject_or_broad, std::string(NETEASE_163_HOME_URL)));
    } else if (provider == "qq") {
        items.push_back(search_item("broad", "QQ 邮箱主题搜索", subject_or_broad, std::string(QQ_MAIL_HOME_URL)));
    } else if (provider == "alimail") {
        items.push_back(search_item("broad", "阿里企业邮箱主题搜索", subject_or_broad, fallback_url));
    } else {
        items.push_back(search_item("broad", "网页邮箱搜索", broad, fallback_url));
    }
    // Later items all reuse this first URL; their own query is not encoded into the link and is
    // meant to be typed into the client's search box.
    const std::string first_url = items.front()["url"].get<std::string>();
    // Skipped when the last item already searches the subject, as for the subject-based providers
    // when a subject exists.
    if (!subject.empty() && items.back()["query"].get<std::string>() != subject)
        items.push_back(search_item("subject", "主题搜索", subject, first_url));
    if (!sender.empty() && !subject.empty())
        items.push_back(search_item("sender_subject", "发件人 + 主题", sender + " " + subject, first_url));
    // The loose search always comes last whenever any term exists.
    if (!broad.empty()) items.push_back(search_item("loose", "宽松搜索", broad, first_url));

    Json result = Json::object();
    result["provider"] = provider;
    result["items"] = std::move(items);
    return result;
}

std::string alimail_entry_url(std::string_view webmail_id) {
    std::string id = trim(webmail_id);
    if (id.empty()) return "";
    Json entry = Json::object();
    // to_valid_utf8 comes first because dumping JSON with invalid UTF-8 throws in nlohmann::json.
    entry["id"] = to_valid_utf8(id);
    entry["type"] = "mail";
    entry["isDraftMail"] = false;
    // Compact separators and \u escapes: the web client decodes this exact form.
    return std::string(ALIMAIL_ENTRY_PREFIX) + b64url_nopad(entry.dump(-1, ' ', true));
}

std::string mail_search_hint(const Json& row) {
    // The subject is only trimmed here, not space-normalised as in build_webmail_searches; the
    // date is cut to its first 10 characters.
    std::vector<std::string> parts = {trim(value_text(member(row, "subject"))),
                                      extract_email_address(value_text(member(row, "from_addr"))),
                                      utf8_cut(value_text(member(row, "email_date_utc")), 10)};
    std::string hint;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!hint.empty()) hint.push_back(' ');
        hint += part;
    }
    return hint;
}

Json mail_open_payload(const Json& row, const Json& config, std::string_view preview_url) {
    const std::string webmail_id = trim(value_text(member(row, "webmail_id")));
    std::string webmail_url = trim(value_text(member(row, "webmail_url")));
    // A stored URL wins; otherwise one is built from the id. When both are blank the URL stays
    // empty and can_open_direct becomes false.
    if (webmail_url.empty()) webmail_url = alimail_entry_url(webmail_id);
    std::string account_email = trim(value_text(member(row, "account_email")));
    // The configured email is used only when the row names no account.
    if (account_email.empty()) account_email = trim(value_text(member(config, "email")));
    const std::string from_addr = value_text(member(row, "from_addr"));
    const std::string email_date_utc = value_text(member(row, "email_date_utc"));
    const std::string message_id = value_text(member(row, "message_id"));

    Json searches = build_webmail_searches(message_id, value_text(member(row, "subject")), from_addr,
                                           email_date_utc, webmail_url, account_email);
    const Json& items = searches["items"];
    std::string reply_url = webmail_url;
    // Without a direct link, replies go to the first search's URL.
    if (reply_url.empty() && !items.empty()) reply_url = items.front()["url"].get<std::string>();

    Json payload = Json::object();
    payload["webmail_url"] = webmail_url;
    payload["webmail_id"] = webmail_id;
    payload["mail_home_url"] = ALIMAIL_HOME_URL;
    payload["preview_url"] = preview_url;
    payload["reply_url"] = reply_url;
    payload["provider"] = searches["provider"];
    payload["searches"] = items;
    payload["search_hint"] = mail_search_hint(row);
    // The raw member, so a missing subject is sent as null, not "".
    payload["search_subject"] = member(row, "subject");
    payload["search_from"] = extract_email_address(from_addr);
    payload["search_date"] = utf8_cut(email_date_utc, 10);
    payload["can_open_direct"] = !webmail_url.empty();
    // A preview needs a non-blank Message-ID.
    payload["can_preview"] = !trim(message_id).empty();
    payload["can_reply_webmail"] = true;
    return payload;
}

} // namespace velmaro
