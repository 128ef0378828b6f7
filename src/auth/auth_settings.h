// Login settings: whether login is required, how long sessions last, and the
// credentials of the first administrator.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaro {

inline constexpr int AUTH_SESSION_DAYS = 7;
inline constexpr std::string_view AUTH_COOKIE_NAME = "rivaraz_session";

struct AuthSettings {
    bool enabled = true;
    std::int64_t session_days = AUTH_SESSION_DAYS;
    std::string admin_username = "admin";
    std::string admin_password; // empty: a password is generated
};

// Each setting from the environment, then the object `auth`, then the flat
// member, then the default.
AuthSettings auth_settings(const Json& config);
AuthSettings auth_settings(); // loads config.json
bool auth_enabled(const Json& config);
bool auth_enabled();

} // namespace velmaro
