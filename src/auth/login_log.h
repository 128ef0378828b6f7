// The login log: one row per login attempt with the client's address, user
// agent and rough location, the client address as seen behind proxies, and
// the IP-geolocation lookups (labels, cache, background lookups) that fill in
// the location without making a login wait.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velmaro {

class Db;
struct HttpRequest;

inline constexpr std::string_view DEFAULT_IP_GEO_API_URL = "https://ipapi.co/{ip}/json/";
inline constexpr std::int64_t DEFAULT_IP_GEO_CACHE_TTL_SECONDS = 2592000;
inline constexpr double IP_GEO_LOOKUP_TIMEOUT_SECONDS = 2.5;
// Upper bound of concurrent lookup threads. Client addresses come from
// forwarding headers that anyone can set, so without a bound a flood of login
// attempts with made-up addresses would start a thread each.
inline constexpr std::size_t IP_GEO_LOOKUP_MAX_INFLIGHT = 32;

// Addresses whose lookup thread is running, at most one thread per address.
// The lock is held only while the set is tested or changed.
extern std::mutex IP_GEO_LOOKUP_LOCK;
extern std::set<std::string> IP_GEO_LOOKUP_INFLIGHT;

struct IpGeoLookupSettings {
    bool enabled = true;
    std::string api_url{DEFAULT_IP_GEO_API_URL};
    std::int64_t cache_ttl_seconds = DEFAULT_IP_GEO_CACHE_TTL_SECONDS;
};

// ip_geo_lookup_enabled, ip_geo_api_url (a template where "{ip}" stands for
// the address) and ip_geo_cache_ttl_seconds (clamped to 3600..31536000), each
// overridable by its RIVARAZ_ environment variable.
IpGeoLookupSettings ip_geo_lookup_settings(const Json& config);

// One address as a proxy header or the peer gives it: blanks normalised,
// quotes stripped, "[v6]:port" and "v4:port" reduced to the address. The
// result is not validated.
std::string normalize_request_ip(std::string_view value);

// The client's address: the first of X-Forwarded-For (its first entry),
// X-Real-IP and CF-Connecting-IP that normalises to something, else the peer
// address; at most 80 characters, "" when nothing is known. These headers are
// taken as given, so the result is only fit for logging.
std::string client_ip_address(const HttpRequest& request);

// The geo object {country, city, ip_source, ip_geo_error} of an address that
// is never looked up (invalid, loopback, private, reserved, multicast,
// unspecified), or nullopt for a public address.
std::optional<Json> local_ip_geo(std::string_view ip);

// The cached geo object of the address when the cache row is at most
// `ttl_seconds` old; nullopt when missing, stale or its time is unreadable.
std::optional<Json> cached_ip_geo(Db& conn, std::string_view ip, std::int64_t ttl_seconds);

// The geo object of one service answer, read with the member names of the
// common public services; a failure answer gives an empty country and city
// and the service's reason in ip_geo_error.
Json normalize_ip_geo_payload(const Json& payload, std::string_view source);

// One lookup at the configured service (2.5 s time-out): the geo object and
// the answer's JSON text (at most 2000 characters; nullopt after a failure).
// Never throws for the exchange itself: network, HTTP and parse failures come
// back as a geo object whose ip_geo_error is the error text. A missing
// config.json does throw.
std::pair<Json, std::optional<std::string>> fetch_public_ip_geo(std::string_view ip);

// Inserts or replaces the cache row of the address, stamped now.
void store_ip_geo(Db& conn, std::string_view ip, const Json& geo, std::string_view raw_json);

// Starts a background lookup of a public address unless lookups are off, one
// is already running for it, or too many are running. Returns at once.
void schedule_login_ip_geo_lookup(const std::string& ip);

// The body of a lookup thread: fetches, caches the answer and completes the
// address's log rows that still lack a location; always leaves the in-flight
// set, and only logs its failures.
void resolve_login_ip_geo_background(const std::string& ip);

// The geo object a new log row starts with: empty fields for no address, the
// label for a non-public one, a fresh cached answer, else "pending".
Json initial_ip_geo_for_log(Db& conn, std::string_view ip);

// Writes one log row for a login attempt and schedules the lookup of its
// address. Never throws: a failure is only logged, the login goes on.
void record_login_event(const HttpRequest& request, std::string_view username,
                        std::optional<std::int64_t> user_id, bool success,
                        std::string_view failure_reason = "") noexcept;

// The JSON form of a log row joined with its user's display_name and role.
Json serialize_login_log(const Json& row);

// One page of the log, newest first: {"ok", "logs", "total", "limit",
// "offset"}; limit 0 means 100, limits are clamped to 1..500, offsets to >= 0.
Json list_app_login_logs(std::int64_t limit = 100, std::int64_t offset = 0);

} // namespace velmaro
