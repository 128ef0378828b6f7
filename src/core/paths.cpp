/*
 * Keeps one root directory, guarded by a mutex, and builds every fixed file location from it.
 * base_dir fills the root lazily from the executable's location on first use. set_base_dir
 * overwrites it, so only paths computed after that call see the new root.
 */
#include "core/paths.h"

#include <mutex>
#include <system_error>

namespace velmaro {
namespace fs = std::filesystem;

namespace {

std::mutex base_dir_lock;
fs::path& base_dir_storage() {
    static fs::path dir;
    return dir;
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // Where /proc/self/exe cannot be resolved, the working directory serves as the root instead.
    if (ec) return fs::current_path();
    return exe.parent_path();
}

} // namespace

fs::path base_dir() {
    std::lock_guard lock(base_dir_lock);
    fs::path& dir = base_dir_storage();
    if (dir.empty()) dir = executable_dir();
    return dir;
}

void set_base_dir(const fs::path& dir) {
    std::lock_guard lock(base_dir_lock);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(dir), ec);
    // On a resolution error the merely absolute path is stored.
    base_dir_storage() = ec ? fs::absolute(dir) : resolved;
}

fs::path config_path() { return base_dir() / "config.json"; }
fs::path data_dir() { return base_dir() / "data"; }
fs::path db_path() { return data_dir() / "rivaraz_facts.sqlite3"; }
fs::path log_path() { return data_dir() / "server.log"; }
fs::path template_path() { return base_dir() / "templates" / "index.html"; }
fs::path login_template_path() { return base_dir() / "templates" / "login.html"; }
fs::path private_deploy_template_path() {
    return base_dir() / "templates" / "private_deployment.html";
}
fs::path mail_archive_dir() { return data_dir() / "mail_archive"; }
fs::path initial_admin_password_path() { return data_dir() / "initial_admin_password.txt"; }

} // namespace velmaro
