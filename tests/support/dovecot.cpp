/*
 * Starts a private dovecot IMAP server as a child process for tests and fills its mailbox. The
 * constructor works in a fixed order: it makes a temporary directory, writes the certificate, the
 * passwd-file and a generated config, re-owns the mail home, then forks and execs dovecot and
 * waits until both listeners accept. add_mail writes Maildir files straight to disk, with the
 * file's mtime as the INTERNALDATE. The destructor and every constructor failure share stop, which
 * kills the child and deletes the directory.
 */
#include "dovecot.h"

#include "throwaway_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmaro::testing {
namespace fs = std::filesystem;

namespace {

// Checked for execute permission by unavailable_reason and run by the constructor's child.
constexpr const char* DOVECOT = "/usr/sbin/dovecot";
// The uid dovecot's static userdb runs the mail process as (nobody).
constexpr uid_t MAIL_UID = 65534;
// These ids must equal the uid and gid hard-coded in the userdb args of the generated config, or
// the mail process cannot open the files that chown_tree and add_mail re-own.
constexpr gid_t MAIL_GID = 65534;

// Throws when the stream failed on open or on write, so a missing directory or a full disk stops
// setup instead of leaving a truncated file.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// chown -R to the mail user, so that dovecot's mail process may write indexes.
void chown_tree(const fs::path& root) {
    ::chown(root.c_str(), MAIL_UID, MAIL_GID);
    // The iterator does not follow symlinks by default, and lchown re-owns a link itself rather
    // than its target.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), MAIL_UID, MAIL_GID);
}

} // namespace

// The first failing check wins; an empty result means all three prerequisites are present, and
// openssl is needed by write_self_signed_certificate.
std::string DovecotServer::unavailable_reason() {
    if (::access(DOVECOT, X_OK) != 0) return std::string(DOVECOT) + " is not installed";
    if (::geteuid() != 0) return "dovecot needs root to switch to the mail user";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return "openssl command is missing";
    return {};
}

DovecotServer::DovecotServer() {
    std::string templ = (fs::temp_directory_path() / "velmaro-dovecot-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ then holds the path it created.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    try {
        // 0700 keeps dovecot's unprivileged auth process out.
        fs::permissions(dir_, fs::perms(0755));
        // run and state become base_dir and state_dir in the config, and home holds the per-user
        // homes that the userdb pattern home/%u points at.
        for (const char* sub : {"run", "state", "home"}) fs::create_directories(dir_ / sub);
        // All three Maildir subdirectories must exist before the mail process opens the inbox.
        fs::create_directories(dir_ / "home" / USER / "Maildir" / "new");
        fs::create_directories(dir_ / "home" / USER / "Maildir" / "cur");
        fs::create_directories(dir_ / "home" / USER / "Maildir" / "tmp");

        std::string D = dir_.string();
        write_self_signed_certificate(dir_);
        // A passwd-file line of the form user:{PLAIN}password, matching the passdb args below.
        write_text(dir_ / "passwd", std::string(USER) + ":{PLAIN}" + PASSWORD + "\n");

        plain_port_ = free_loopback_port();
        // Each probe socket is closed before returning, so two calls can hand back the same port;
        // the loop draws again until the two differ.
        do tls_port_ = free_loopback_port();
        while (tls_port_ == plain_port_);

        // Both listeners bind only to loopback on the chosen ports; "<" makes dovecot read the
        // certificate and key from those files; disable_plaintext_auth = no lets the plain
        // listener accept a login without TLS.
        std::string conf = "base_dir = " + D + "/run\n" + "state_dir = " + D + "/state\n" +
                           "instance_name = velmaro-test-dovecot\n" + "log_path = " + D + "/dovecot.log\n" +
                           "protocols = imap\n" + "listen = 127.0.0.1\n" + "ssl = yes\n" + "ssl_cert = <" + D +
                           "/cert.pem\n" + "ssl_key = <" + D + "/key.pem\n" + "disable_plaintext_auth = no\n" +
                           "auth_mechanisms = plain login\n" + "auth_failure_delay = 0\n" + "passdb {\n" +
                           "  driver = passwd-file\n" + "  args = scheme=PLAIN username_format=%u " + D +
                           "/passwd\n" + "}\n" + "userdb {\n" + "  driver = static\n" +
                           "  args = uid=65534 gid=65534 home=" + D + "/home/%u\n" + "}\n" +
                           "mail_location = maildir:~/Maildir\n" + "namespace inbox {\n" + "  inbox = yes\n" +
                           "  separator = /\n" + "}\n" + "service imap-login {\n" + "  inet_listener imap {\n" +
                           "    address = 127.0.0.1\n" + "    port = " + std::to_string(plain_port_) + "\n" +
                           "  }\n" + "  inet_listener imaps {\n" + "    address = 127.0.0.1\n" +
                           "    port = " + std::to_string(tls_port_) + "\n" + "    ssl = yes\n" + "  }\n" + "}\n" +
                           "service anvil {\n" + "  unix_listener anvil-auth-penalty {\n" + "    mode = 0\n" +
                           "  }\n" + "}\n";
        write_text(dir_ / "dovecot.conf", conf);
        // Runs after the Maildir and before dovecot starts; only home is re-owned, and the rest of
        // the directory stays with the current user.
        chown_tree(dir_ / "home");

        std::string conf_path = (dir_ / "dovecot.conf").string();
        std::string out_path = (dir_ / "stdout.log").string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // In the child, stdout and stderr go to stdout.log; if that open fails, the child keeps
        // the inherited outputs. _exit(127) is reached only when execl fails, and it skips the
        // destructors and atexit handlers copied from the parent.
        if (pid_ == 0) {
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execl(DOVECOT, DOVECOT, "-F", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready only when both the plain and the TLS port accept; the hint names both logs for the
        // error message.
        wait_for_start(pid_, [&] { return port_accepts(plain_port_) && port_accepts(tls_port_); }, "dovecot",
                       D + "/dovecot.log and " + out_path);
    } catch (...) {
        // A throwing constructor never runs the destructor, so the started child and the temporary
        // directory are cleaned up here before rethrowing.
        stop();
        throw;
    }
}

DovecotServer::~DovecotServer() { stop(); }

void DovecotServer::stop() noexcept { stop_child_and_remove(pid_, dir_); }

fs::path DovecotServer::add_mail(const std::string& folder, const std::string& bytes, std::time_t internal_date) {
    fs::path maildir = dir_ / "home" / USER / "Maildir";
    if (!folder.empty()) {
        // A Maildir++ folder is a dot-prefixed directory under Maildir, for example "Archive"
        // gives Maildir/.Archive with its own new, cur and tmp.
        maildir /= "." + folder;
        for (const char* sub : {"new", "cur", "tmp"}) {
            fs::create_directories(maildir / sub);
            ::lchown((maildir / sub).c_str(), MAIL_UID, MAIL_GID);
        }
    }
    // The counter keeps names unique when two mails share a timestamp: internal_date 100 and the
    // third call give "100.M3.velmaro".
    fs::path file = maildir / "new" / (std::to_string(internal_date) + ".M" + std::to_string(++counter_) + ".velmaro");
    write_text(file, bytes);
    // The file's mtime is the message's INTERNALDATE, which SEARCH SINCE reads.
    timespec times[2] = {{internal_date, 0}, {internal_date, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    // Only the new file and the directories above it: re-owning the whole
    // tree for every mail makes filling a big mailbox quadratic.
    const fs::path home = dir_ / "home";
    // Walks upward from the file and stops before home itself, for example the file, new,
    // .Archive, Maildir and the user's directory; has_parent_path ends the walk at the root if the
    // path never meets home.
    for (fs::path p = file; p != home && p.has_parent_path(); p = p.parent_path())
        ::lchown(p.c_str(), MAIL_UID, MAIL_GID);
    return file;
}

} // namespace velmaro::testing
