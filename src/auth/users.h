// Users of the web interface: the first administrator.
#pragma once

namespace velmaro {

class Db;

// When app_user is empty: creates the administrator from the auth settings
// (user name default "admin"; password from the settings, else a generated
// 24-character secret written with the name and time to
// data/initial_admin_password.txt, mode 0600). Runs on the caller's
// connection and does not commit. A missing config.json fails here.
void bootstrap_admin_user(Db& conn);

} // namespace velmaro
