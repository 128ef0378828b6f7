// Users of the web interface: the first administrator, the validation rules
// of user fields, and the administration operations with the guards that keep
// at least one enabled administrator.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmaro {

class Db;

// When app_user is empty: creates the administrator from the auth settings
// (user name default "admin"; password from the settings, else a generated
// 24-character secret written with the name and time to
// data/initial_admin_password.txt, mode 0600). Runs on the caller's
// connection and does not commit. A missing config.json fails here.
void bootstrap_admin_user(Db& conn);

// "admin" when the value's trimmed, lower-cased text is "admin", else "user"
// (null included).
std::string normalize_user_role(const Json& role);

// Number of users with the role "admin" that are active.
std::int64_t active_admin_count(Db& conn);

// The name through normalize_space; ValueError unless it has 3 to 64
// characters and no whitespace.
std::string validate_username(std::string_view username);

// The password unchanged; ValueError when shorter than 8 characters.
std::string validate_password_text(std::string_view password);

// All users in their JSON form: administrators first, then active before
// inactive, then by name without regard to ASCII case.
Json list_app_users();

// The operations below change one user in one unit of work and answer
// {"ok": true, "users": list_app_users()}. Refusals are ValueErrors with the
// messages shown to administrators, and leave everything unchanged.

// Creates a user from username, password, role, display_name, email and
// active (default true). A name taken in any ASCII case is refused.
Json create_app_user(const Json& payload);

// Rewrites role, display_name, email and active of the user `id` (members left
// out reset to "user", "", "", true). Refuses to deactivate `current_user` and
// to demote or deactivate the last active administrator; a deactivated user's
// sessions end.
Json update_app_user(const Json& payload, const Json& current_user);

// Sets a new password for the user `id` and ends all of its sessions.
Json reset_app_user_password(const Json& payload);

// Deletes the user `id` with its sessions; its login-log rows stay without a
// user. Administrators and `current_user` cannot be deleted.
Json delete_app_user(const Json& payload, const Json& current_user);

} // namespace velmaro
