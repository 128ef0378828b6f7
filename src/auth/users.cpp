#include "auth/users.h"

#include "auth/auth_settings.h"
#include "auth/passwords.h"
#include "core/db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace velmaro {

namespace {

// Writes the file readable and writable by the owner only, replacing any older
// one in a single rename so that no reader sees it half written.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    const std::string tmp = path.string() + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    }
}

} // namespace

void bootstrap_admin_user(Db& conn) {
    if (conn.query("SELECT 1 FROM app_user LIMIT 1").step()) return;
    AuthSettings settings = auth_settings();
    const bool generated = settings.admin_password.empty();
    const std::string password = generated ? random_secret(18) : settings.admin_password;
    const std::string now = utc_iso();
    conn.execute("INSERT INTO app_user (username, password_hash, role, display_name, email, active, "
                 "created_at, updated_at) VALUES (?, ?, 'admin', 'Administrator', '', 1, ?, ?)",
                 settings.admin_username, hash_password(password), now, now);
    if (!generated) return;
    const auto path = initial_admin_password_path();
    write_private_file(path, "username=" + settings.admin_username + "\npassword=" + password +
                                 "\ncreated_at=" + now + "\n");
    safe_log("Initial admin password generated at " + path.string());
}

} // namespace velmaro
