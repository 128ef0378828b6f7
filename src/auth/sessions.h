// Cookie sessions: the JSON form of a user, the session cookie, the current
// user of a request, login and logout. Only the SHA-256 of a session token is
// stored; the token itself exists in the cookie alone.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro {

class Db;
struct HttpRequest;

// The user of every request while login is switched off.
Json system_user();

// The JSON form of an app_user row (id, username, role, display_name, email,
// active, created_at, updated_at, last_login_at); never the password hash.
// A null row gives null.
Json serialize_user(const Json& row);

// The value of the session cookie, or "" when the Cookie header is absent,
// malformed or has no such cookie. The first cookie of that name counts.
std::string cookie_token(const HttpRequest& request);

// True when X-Forwarded-Proto's first entry is "https" or the server listens
// on port 443.
bool is_secure_request(const HttpRequest& request);

// Set-Cookie values that set the session cookie and that delete it; both
// HttpOnly, SameSite=Lax, Path=/, and Secure on secure requests.
std::string session_cookie_header(std::string_view token, std::int64_t max_age,
                                  const HttpRequest& request);
std::string clear_session_cookie_header(const HttpRequest& request);

// Deletes every session whose expiry is now or earlier; the caller commits.
void cleanup_expired_sessions(Db& conn);

// The logged-in user of the request (the system user while login is off), or
// nullopt. A malformed cookie or unknown token is not an error. Using a
// session does not extend it.
std::optional<Json> current_request_user(const HttpRequest& request);

// What a successful login gives the front end. A template only so that this
// header needs nothing but the forward declaration of Json: the struct becomes
// complete where a caller uses it, after including the JSON library.
template <class UserJson = Json> struct BasicLoginResult {
    UserJson user;        // the user's JSON form
    std::string token;    // only for the Set-Cookie header; never log it
    std::int64_t max_age; // seconds until the session expires, at least 60
};
using LoginResult = BasicLoginResult<>;

// Checks `username` and `password` of the payload and opens a session. Every
// attempt is written to the login log. Throws AuthError "请输入用户名和密码"
// when either is empty and "用户名或密码不正确" for an unknown or inactive user
// or a wrong password, without telling these apart.
LoginResult login_user(const Json& payload, const HttpRequest& request);

// Deletes the request's session, if it carries a token; an unknown token is
// not an error.
void logout_user(const HttpRequest& request);

} // namespace velmaro
