// Fixed file layout: every file the system reads or writes lies under
// BASE_DIR, the directory that holds the executable.
#pragma once

#include <filesystem>

namespace velmaro {

// The directory of the running executable (absolute, links resolved).
std::filesystem::path base_dir();

// Points BASE_DIR elsewhere; tests use it to work in a temporary directory.
void set_base_dir(const std::filesystem::path& dir);

std::filesystem::path config_path();                  // config.json
std::filesystem::path data_dir();                     // data/
std::filesystem::path db_path();                      // data/rivaraz_facts.sqlite3
std::filesystem::path log_path();                     // data/server.log
std::filesystem::path template_path();                // templates/index.html
std::filesystem::path login_template_path();          // templates/login.html
std::filesystem::path private_deploy_template_path(); // templates/private_deployment.html
std::filesystem::path mail_archive_dir();             // data/mail_archive/
std::filesystem::path initial_admin_password_path();  // data/initial_admin_password.txt

} // namespace velmaro
