/*
 * Records each login attempt as a row in app_login_log and fills in the address's rough location
 * without making the login wait. record_login_event takes the client address from proxy headers or
 * the peer. It starts the row from a local label, a fresh app_ip_geo_cache row or "pending", and
 * then hands the address to schedule_with_settings. That function admits at most one detached
 * thread per address, capped in number, through the shared in-flight set. The thread queries the
 * configured service, caches the answer and completes the rows that still lack a location. Every
 * location travels as the four-field object built by geo_object and read back through geo_field.
 */
#include "auth/login_log.h"

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/form.h"
#include "core/http_client.h"
#include "core/http_request.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/text.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <pthread.h>
#include <thread>

namespace velmaro {

std::mutex IP_GEO_LOOKUP_LOCK;
std::set<std::string> IP_GEO_LOOKUP_INFLIGHT;

namespace {

// The single shape a location has in this file: country, city, ip_source and ip_geo_error, the
// same four columns that both the cache table and the log table store.
Json geo_object(std::string_view country, std::string_view city, std::string_view source,
                std::string_view error) {
    return Json{
        {"country", country}, {"city", city}, {"ip_source", source}, {"ip_geo_error", error}};
}

// A missing member reads as "", so even a partial object fills every column with text.
std::string geo_field(const Json& geo, const char* key) {
    auto it = geo.find(key);
    return it == geo.end() ? "" : value_text(*it);
}

// A true value: everything except null, false, 0, "" and empty containers.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

// The host (with port) of the service URL. User information before "@" is
// dropped: the source is stored and shown to administrators.
std::string url_authority(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // rfind, so the last "@" ends the user information even when a password part contains another
    // "@".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(authority);
}

std::string lookup_url(std::string_view api_url, std::string_view ip) {
    const std::string encoded = percent_encode(ip);
    std::string url(api_url);
    if (url.find("{ip}") == std::string::npos) {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        return url + "/" + encoded;
    }
    std::string out;
    std::size_t pos = 0;
    // pos moves past each 4-character placeholder after the text before it is copied. The append
    // below adds whatever follows the last one.
    for (std::size_t hit; (hit = url.find("{ip}", pos)) != std::string::npos; pos = hit + 4)
        out.append(url, pos, hit - pos).append(encoded);
    out.append(url, pos);
    return out;
}

std::pair<Json, std::optional<std::string>> fetch_with_settings(const IpGeoLookupSettings& settings,
                                                                std::string_view ip) {
    // A disabled lookup makes no network call and reports the source "disabled", so rows show why
    // no location came.
    if (!settings.enabled)
        return {geo_object("", "", "disabled", "ip geo lookup disabled"), std::nullopt};
    const std::string url = lookup_url(settings.api_url, ip);
    // The service's host becomes ip_source even when the lookup fails, so administrators can see
    // which service was asked.
    std::string source = url_authority(url);
    if (source.empty()) source = "geo-api";
    try {
        HttpClientRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}, {"User-Agent", "Velmaro/1.0"}};
        request.timeout_seconds = IP_GEO_LOOKUP_TIMEOUT_SECONDS;
        HttpClientResponse response = http_fetch(request);
        // Statuses of 400 and above become a NetworkError, so they leave through the same catch as
        // transport failures, with text such as "HTTP Error 503".
        if (response.status >= 400) {
            const std::string text = "HTTP Error " + std::to_string(response.status);
            throw NetworkError(NetworkError::Reason::http_status, text, text);
        }
        Json answer = parse_json(to_valid_utf8(response.body));
        if (!answer.is_object()) throw ValueError("geo response is not an object");
        // A service-reported failure still returns its raw answer. Only an exception gives
        // nullopt.
        return {normalize_ip_geo_payload(answer, source), utf8_cut(json_line(answer), 2000)};
    } catch (const std::exception& error) {
        // Any std::exception, including parse errors and the ValueError above, becomes a geo
        // object carrying the error text. Callers learn of a failure only from ip_geo_error.
        return {geo_object("", "", source, error_text(error)), std::nullopt};
    }
}

// Labels are checked first and never touch the database. The cache is read even when lookups are
// disabled, so earlier answers still appear.
Json initial_geo_with_settings(Db& conn, std::string_view ip, const IpGeoLookupSettings& settings) {
    if (ip.empty()) return geo_object("", "", "", "");
    if (auto label = local_ip_geo(ip)) return *label;
    if (auto cached = cached_ip_geo(conn, ip, settings.cache_ttl_seconds)) return *cached;
    // "pending" is what the UPDATE in resolve_login_ip_geo_background looks for.
    return geo_object("", "", "pending", "");
}

void schedule_with_settings(const std::string& ip, const IpGeoLookupSettings& settings) {
    // The cache is not consulted here, so an address whose row started from a cached answer is
    // still looked up again.
    if (ip.empty() || local_ip_geo(ip) || !settings.enabled) return;
    {
        // The test and the insert happen under one lock, so two simultaneous logins from the same
        // address start only one thread.
        std::lock_guard lock(IP_GEO_LOOKUP_LOCK);
        if (IP_GEO_LOOKUP_INFLIGHT.contains(ip)) return;
        // Skipped lookups are not lost: the rows stay "pending" and the next
        // lookup of the address completes them.
        if (IP_GEO_LOOKUP_INFLIGHT.size() >= IP_GEO_LOOKUP_MAX_INFLIGHT) return;
        IP_GEO_LOOKUP_INFLIGHT.insert(ip);
    }
    try {
        // The lambda captures ip by copy because the detached thread outlives the caller's string.
        std::thread([ip] {
            // The kernel keeps at most 15 bytes of a thread name.
            const std::string name = ("ip-geo-" + ip).substr(0, 15);
            pthread_setname_np(pthread_self(), name.c_str());
            resolve_login_ip_geo_background(ip);
        }).detach();
    } catch (...) {
        std::lock_guard lock(IP_GEO_LOOKUP_LOCK);
        IP_GEO_LOOKUP_INFLIGHT.erase(ip);
        throw;
    }
}

// Leaves the in-flight set on every path out of a lookup thread.
class InflightRelease {
  public:
    explicit InflightRelease(const std::string& ip) : ip_(ip) {}
    // The destructor runs after resolve_login_ip_geo_background's catch blocks. The address
    // therefore stays in the set until the rows are written or the failure is logged, and no
    // second lookup can start meanwhile.
    ~InflightRelease() {
        std::lock_guard lock(IP_GEO_LOOKUP_LOCK);
        IP_GEO_LOOKUP_INFLIGHT.erase(ip_);
    }
    // Copying is deleted so each lookup erases its address exactly once.
    InflightRelease(const InflightRelease&) = delete;
    InflightRelease& operator=(const InflightRelease&) = delete;

  private:
    // This is a reference, so the string must outlive the object. In
    // resolve_login_ip_geo_background it is the parameter, which the thread's lambda keeps alive.
    const std::string& ip_;
};

// Like geo_field: a missing key gives "".
std::string text_or_empty(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? "" : value_text(*it);
}

} // namespace

IpGeoLookupSettings ip_geo_lookup_settings(const Json& config) {
    IpGeoLookupSettings settings;
    settings.enabled = parse_bool_setting(
        config_value(config, "ip_geo_lookup_enabled", "RIVARAZ_IP_GEO_LOOKUP_ENABLED", true), true);
    // A URL that is blank after trimming keeps the struct's default template rather than an empty
    // one.
    std::string url = trim(value_text(config_value(
        config, "ip_geo_api_url", "RIVARAZ_IP_GEO_API_URL", std::string(DEFAULT_IP_GEO_API_URL))));
    if (!url.empty()) settings.api_url = url;
    // The last two arguments are the bounds: 3600 seconds (one hour) and 31536000 (365 days).
    settings.cache_ttl_seconds =
        config_int(config, "ip_geo_cache_ttl_seconds", "RIVARAZ_IP_GEO_CACHE_TTL_SECONDS",
                   DEFAULT_IP_GEO_CACHE_TTL_SECONDS, 3600, 31536000);
    return settings;
}

std::string normalize_request_ip(std::string_view value) {
    std::string text = normalize_space(value);
    if (text.empty()) return text;
    // Double quotes are stripped before single ones, so single quotes inside double quotes are
    // removed too. Text made only of quotes becomes "".
    for (char quote : {'"', '\''}) {
        std::size_t begin = text.find_first_not_of(quote);
        if (begin == std::string::npos) {
            text.clear();
        } else {
            std::size_t end = text.find_last_not_of(quote);
            text = text.substr(begin, end - begin + 1);
        }
    }
    // Anything after the "]", such as a port, is dropped. An unclosed "[" leaves the text whole.
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close != std::string::npos) return text.substr(1, close - 1);
    }
    // Requiring one colon and a dot limits the port split to IPv4 forms, so IPv6 text with several
    // colons is never cut. A port with non-digits keeps the whole text.
    if (std::count(text.begin(), text.end(), ':') == 1 && text.find('.') != std::string::npos) {
        std::size_t colon = text.find(':');
        std::string_view port = std::string_view(text).substr(colon + 1);
        if (!port.empty() &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return text.substr(0, colon);
    }
    return text;
}

std::string client_ip_address(const HttpRequest& request) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP", "CF-Connecting-IP"}) {
        std::optional<std::string> value = request.header(name);
        if (!value || value->empty()) continue;
        // Only the part before the first comma is used, which in X-Forwarded-For is the entry
        // closest to the client.
        std::string ip = normalize_request_ip(std::string_view(*value).substr(0, value->find(',')));
        // An entry that normalises to "" falls through to the next header and finally to the peer
        // address.
        if (!ip.empty()) return utf8_cut(to_valid_utf8(ip), 80);
    }
    return utf8_cut(to_valid_utf8(normalize_request_ip(request.peer_address)), 80);
}

std::optional<Json> local_ip_geo(std::string_view ip) {
    IpClasses classes = classify_ip(ip);
    // Invalid text gets an error as well, so the row shows why no lookup happened.
    if (!classes.valid) return geo_object("未知", "", "invalid", "invalid ip");
    // Loopback is tested before the private ranges, so it keeps its own label. Labels go into
    // country, and ip_source names the class.
    if (classes.loopback) return geo_object("本机", "", "local", "");
    if (classes.is_private) return geo_object("内网", "", "private", "");
    if (classes.reserved || classes.multicast || classes.unspecified)
        return geo_object("保留地址", "", "reserved", "");
    return std::nullopt;
}

std::optional<Json> cached_ip_geo(Db& conn, std::string_view ip, std::int64_t ttl_seconds) {
    Stmt row = conn.query(
        "SELECT country, city, ip_source, error, updated_at FROM app_ip_geo_cache WHERE ip = ?",
        ip);
    if (!row.step()) return std::nullopt;
    std::optional<Instant> updated = parse_utc_iso(row.text("updated_at"));
    if (!updated) return std::nullopt;
    // A row exactly ttl_seconds old still counts. An older one gives nullopt, so the caller falls
    // back to "pending".
    if (now_utc() - *updated > std::chrono::seconds(ttl_seconds)) return std::nullopt;
    std::string source = row.text("ip_source");
    // store_ip_geo caches failed answers along with their error, so an error row is returned until
    // it goes stale. An empty stored source is shown as "cache".
    return geo_object(row.text("country"), row.text("city"), source.empty() ? "cache" : source,
                      row.text("error"));
}

Json normalize_ip_geo_payload(const Json& payload, std::string_view source) {
    auto member = [&](const char* key) {
        auto it = payload.find(key);
        return it == payload.end() ? Json() : *it;
    };
    if (!payload.is_object()) return geo_object("", "", source, "geo lookup failed");
    // A failure is an "error" member that is truthy (true, non-empty text, a non-zero number) or a
    // "status" of "fail" in any case. For example, {"status":"FAIL","message":"m"} gives
    // ip_geo_error "m".
    if (truthy(member("error")) || ascii_lower(value_text(member("status"))) == "fail") {
        std::string reason =
            normalize_space(value_text(first_nonempty(payload, {"reason", "message"})));
        return geo_object("", "", source, reason.empty() ? "geo lookup failed" : reason);
    }
    // first_nonempty is asked for the key names in this order, so country_name is preferred over
    // country.
    std::string country = normalize_space(value_text(
        first_nonempty(payload, {"country_name", "country", "countryName", "country_name_en"})));
    std::string city =
        normalize_space(value_text(first_nonempty(payload, {"city", "regionName", "region"})));
    return geo_object(country, city, source, "");
}

std::pair<Json, std::optional<std::string>> fetch_public_ip_geo(std::string_view ip) {
    // config.json is read on every call, so a settings change applies to the next lookup.
    return fetch_with_settings(ip_geo_lookup_settings(load_config()), ip);
}

// raw_json is "" after a failure. The utc_iso stamp is what cached_ip_geo measures age against.
void store_ip_geo(Db& conn, std::string_view ip, const Json& geo, std::string_view raw_json) {
    conn.execute(
        "INSERT OR REPLACE INTO app_ip_geo_cache (ip, country, city, ip_source, error, raw_json, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        ip, geo_field(geo, "country"), geo_field(geo, "city"), geo_field(geo, "ip_source"),
        geo_field(geo, "ip_geo_error"), raw_json, utc_iso());
}

void schedule_login_ip_geo_lookup(const std::string& ip) {
    // Non-public addresses return before config.json is read.
    if (ip.empty() || local_ip_geo(ip)) return;
    schedule_with_settings(ip, ip_geo_lookup_settings(load_config()));
}

void resolve_login_ip_geo_background(const std::string& ip) {
    // Declared first so it is destroyed last, after the catch blocks below.
    InflightRelease release(ip);
    try {
        // Exchange failures do not throw. They arrive as a geo object with an error and are stored
        // like answers, so the pending rows leave "pending" and show the error.
        auto [geo, raw_json] = fetch_public_ip_geo(ip);
        Db db = connect_db();
        store_ip_geo(db, ip, geo, raw_json.value_or(""));
        // Older rows of the address that are still without a location are
        // completed too, e.g. those written while a previous lookup failed.
        db.execute(
            "UPDATE app_login_log SET country = ?, city = ?, ip_source = ?, ip_geo_error = ? "
            "WHERE ip = ? AND (ip_source = 'pending' OR country IS NULL OR country = '')",
            geo_field(geo, "country"), geo_field(geo, "city"), geo_field(geo, "ip_source"),
            geo_field(geo, "ip_geo_error"), ip);
        // One commit covers the cache row and the completed log rows together.
        db.commit();
    } catch (const std::exception& error) {
        // Failures are only logged: the thread has no caller, and an exception escaping a
        // std::thread function would end the process through std::terminate.
        safe_log("ip geo lookup failed: " + error_text(error));
    } catch (...) {
        safe_log("ip geo lookup failed: unknown error");
    }
}

Json initial_ip_geo_for_log(Db& conn, std::string_view ip) {
    // This repeats the empty and label checks of initial_geo_with_settings so that non-public
    // addresses skip reading config.json.
    if (ip.empty()) return geo_object("", "", "", "");
    if (auto label = local_ip_geo(ip)) return *label;
    return initial_geo_with_settings(conn, ip, ip_geo_lookup_settings(load_config()));
}

void record_login_event(const HttpRequest& request, std::string_view username,
                        std::optional<std::int64_t> user_id, bool success,
                        std::string_view failure_reason) noexcept {
    try {
        const std::string ip = client_ip_address(request);
        const std::string user_agent =
            utf8_cut(to_valid_utf8(request.header_or_empty("User-Agent")), 500);
        const std::string now = utc_iso();
        // The settings are read once, outside the unit of work, and used both for the cache age
        // and for the scheduling below.
        const IpGeoLookupSettings settings = ip_geo_lookup_settings(load_config());
        with_unit_of_work([&](Db& db) {
            Json geo = initial_geo_with_settings(db, ip, settings);
            // The username is cut to 128 characters and the reason and user agent to 500. user_id
            // is null for an unknown name, and success is stored as 1 or 0.
            db.execute("INSERT INTO app_login_log (created_at, username, user_id, success, "
                       "failure_reason, ip, "
                       "country, city, ip_source, ip_geo_error, user_agent) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       now, utf8_cut(to_valid_utf8(username), 128),
                       user_id ? Json(*user_id) : Json(), success ? 1 : 0,
                       utf8_cut(to_valid_utf8(failure_reason), 500), ip, geo_field(geo, "country"),
                       geo_field(geo, "city"), geo_field(geo, "ip_source"),
                       geo_field(geo, "ip_geo_error"), user_agent);
        });
        // Scheduling happens only after with_unit_of_work has returned, so the row is written
        // before the thread's UPDATE looks for it. That UPDATE touches only rows still pending or
        // without a country, so a row started from the cache keeps its values.
        if (!ip.empty()) schedule_with_settings(ip, settings);
    } catch (const std::exception& error) {
        // The function is noexcept: a failure anywhere above, including a failed thread start, is
        // logged and the login continues.
        safe_log("login log record failed: " + error_text(error));
    } catch (...) {
        safe_log("login log record failed: unknown error");
    }
}

Json serialize_login_log(const Json& row) {
    auto stored = [&](const char* key) {
        auto it = row.find(key);
        return it == row.end() ? Json() : *it;
    };
    // success is stored as 1 or 0 and becomes true or false through truthy. Absent keys give null
    // for the non-text fields and "" for the text ones.
    Json success = stored("success");
    return Json{
        {"id", stored("id")},
        {"created_at", stored("created_at")},
        {"username", text_or_empty(row, "username")},
        {"user_id", stored("user_id")},
        {"display_name", text_or_empty(row, "display_name")},
        {"role", text_or_empty(row, "role")},
        {"success", truthy(success)},
        {"failure_reason", text_or_empty(row, "failure_reason")},
        {"ip", text_or_empty(row, "ip")},
        {"country", text_or_empty(row, "country")},
        {"city", text_or_empty(row, "city")},
        {"ip_source", text_or_empty(row, "ip_source")},
        {"ip_geo_error", text_or_empty(row, "ip_geo_error")},
        {"user_agent", text_or_empty(row, "user_agent")},
    };
}

Json list_app_login_logs(std::int64_t limit, std::int64_t offset) {
    // Examples: a limit of 0 becomes 100, 1000 becomes 500 and -5 becomes 1. An offset of -3
    // becomes 0.
    limit = std::clamp<std::int64_t>(limit == 0 ? 100 : limit, 1, 500);
    offset = std::max<std::int64_t>(offset, 0);
    return with_unit_of_work([&](Db& db) {
        // total counts all rows, not just this page, so clients can compute the page count. It is
        // read in the same unit of work as the page.
        Stmt count = db.query("SELECT COUNT(*) FROM app_login_log");
        count.step();
        const std::int64_t total = count.integer(0);
        Json logs = Json::array();
        // Rows with the same created_at are ordered by id descending, which keeps paging stable.
        Stmt page = db.query(
            "SELECT l.id, l.created_at, l.username, l.user_id, u.display_name, u.role, l.success, "
            "l.failure_reason, l.ip, l.country, l.city, l.ip_source, l.ip_geo_error, "
            "l.user_agent FROM app_login_log l LEFT JOIN app_user u ON u.id = l.user_id "
            "ORDER BY l.created_at DESC, l.id DESC LIMIT ? OFFSET ?",
            limit, offset);
        while (page.step())
            logs.push_back(serialize_login_log(page.row()));
        return Json{
            {"ok", true}, {"logs", logs}, {"total", total}, {"limit", limit}, {"offset", offset}};
    });
}

} // namespace velmaro
