/*
 * Resolves the authentication settings from three sources in turn: an environment variable, a
 * member of the config's auth object, then a flat top-level member. For text values and session
 * days, null and "" count as absent. For the enabled flag, however, any present member decides.
 * The overloads without arguments call load_config on every call.
 */
#include "auth/auth_settings.h"

#include "core/config.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace velmaro {

namespace {

bool present_nonempty(const Json& value) {
    // Only null and "" count as missing, so false, 0 and empty containers are present values.
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// The member of `auth` when it is a non-empty value, else the flat member.
Json nested_or_flat(const Json& config, std::string_view nested_key, std::string_view flat_key) {
    if (!config.is_object()) return nullptr;
    auto auth = config.find("auth");
    if (auth != config.end() && auth->is_object()) {
        auto it = auth->find(nested_key);
        // A nested null or empty value falls through to the flat key.
        if (it != auth->end() && present_nonempty(*it)) return *it;
    }
    auto flat = config.find(flat_key);
    if (flat != config.end() && present_nonempty(*flat)) return *flat;
    return nullptr;
}

// First non-empty of the environment variable, the nested and the flat member.
std::string first_text(const Json& config, std::string_view env_key, std::string_view nested_key,
                       std::string_view flat_key) {
    std::string env = env_text(env_key);
    if (!env.empty()) return env;
    return value_text(nested_or_flat(config, nested_key, flat_key));
}

} // namespace

bool auth_enabled(const Json& config) {
    std::string env = env_text("RIVARAZ_AUTH_ENABLED");
    // A set variable overrides the config entirely; parse_bool_setting falls back to true.
    if (!env.empty()) return parse_bool_setting(Json(env), true);
    if (config.is_object()) {
        // A member `enabled` in `auth` wins whenever present, even when null.
        auto auth = config.find("auth");
        if (auth != config.end() && auth->is_object()) {
            auto it = auth->find("enabled");
            if (it != auth->end()) return parse_bool_setting(*it, true);
        }
        auto flat = config.find("auth_enabled");
        if (flat != config.end()) return parse_bool_setting(*flat, true);
    }
    // With no setting anywhere, authentication is on.
    return true;
}

bool auth_enabled() { return auth_enabled(load_config()); }

AuthSettings auth_settings(const Json& config) {
    AuthSettings settings;
    settings.enabled = auth_enabled(config);
    Json days = Json::object();
    Json raw_days = nested_or_flat(config, "session_days", "auth_session_days");
    if (!raw_days.is_null()) days["session_days"] = raw_days;
    // The resolved value is wrapped in a one-member object so that config_int applies the
    // environment override, the AUTH_SESSION_DAYS default and the bounds 1 and 90, whichever key
    // supplied it.
    settings.session_days =
        config_int(days, "session_days", "RIVARAZ_AUTH_SESSION_DAYS", AUTH_SESSION_DAYS, 1, 90);
    std::string username =
        normalize_space(first_text(config, "RIVARAZ_ADMIN_USERNAME", "admin_username", "admin_username"));
    // A username made only of spaces normalises to empty and falls back to "admin".
    settings.admin_username = username.empty() ? "admin" : username;
    // The password is taken as given, with no normalising, so an empty one stays empty.
    settings.admin_password = first_text(config, "RIVARAZ_ADMIN_PASSWORD", "admin_password", "admin_password");
    return settings;
}

AuthSettings auth_settings() { return auth_settings(load_config()); }

} // namespace velmaro
