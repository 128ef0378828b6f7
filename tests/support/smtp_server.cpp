/*
 * Runs the aiosmtpd script under python3 as a child process with a fresh certificate, one user's
 * credentials, three distinct loopback ports and a recipient to refuse. The constructor forks and
 * execs the script, then waits for a "ready" file that the script creates in the mail directory.
 * The script records each delivery as a numbered pair of .json envelope and .eml content files.
 * take_delivered reads these pairs in order, and the taken_ cursor keeps a mail from being
 * returned twice.
 */
#include "smtp_server.h"

#include "throwaway_server.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmaro::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

// The script lives beside this file in the source tree; CMake compiles with
// absolute source paths.
fs::path script_path() { return fs::path(__FILE__).parent_path() / "smtp_server.py"; }

// Each free port is released before it is returned, so a later call may repeat one already chosen;
// it draws again until the port is not in taken.
int distinct_free_port(std::initializer_list<int> taken) {
    for (;;) {
        int port = free_loopback_port();
        if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
    }
}

} // namespace

// The first failing check is reported; the python3 and aiosmtpd checks come first, since the
// server cannot run without them.
std::string SmtpServer::unavailable_reason() {
    if (::access(PYTHON, X_OK) != 0) return std::string(PYTHON) + " is not installed";
    const std::string probe = std::string(PYTHON) + " -c 'import aiosmtpd' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return std::string(PYTHON) + " cannot import aiosmtpd (python3-aiosmtpd)";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return "openssl command is missing";
    if (!fs::exists(script_path())) return script_path().string() + " is missing";
    return {};
}

SmtpServer::SmtpServer() {
    std::string templ = (fs::temp_directory_path() / "velmaro-smtp-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    try {
        // This is the script's outdir, where the ready marker and the numbered mail files appear.
        fs::create_directories(dir_ / "mail");
        write_self_signed_certificate(dir_);
        starttls_port_ = free_loopback_port();
        tls_port_ = distinct_free_port({starttls_port_});
        plain_port_ = distinct_free_port({starttls_port_, tls_port_});

        // argv below points into these strings, so args must outlive execv; it does, because the
        // child execs within this scope.
        const std::vector<std::string> args = {PYTHON,
                                               script_path().string(),
                                               "--outdir",
                                               (dir_ / "mail").string(),
                                               "--cert",
                                               (dir_ / "cert.pem").string(),
                                               "--key",
                                               (dir_ / "key.pem").string(),
                                               "--user",
                                               USER,
                                               "--password",
                                               PASSWORD,
                                               "--starttls-port",
                                               std::to_string(starttls_port_),
                                               "--tls-port",
                                               std::to_string(tls_port_),
                                               "--plain-port",
                                               std::to_string(plain_port_),
                                               "--refuse",
                                               REFUSED_RECIPIENT};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        // execv needs a null-terminated argument array.
        argv.push_back(nullptr);
        const std::string log_path = (dir_ / "server.log").string();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // In the child, stdout and stderr go to server.log; _exit(127) is reached only when
            // execv fails.
            int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execv(PYTHON, argv.data());
            ::_exit(127);
        }
        // Readiness here is the marker file created by the script, not a probe of the ports.
        wait_for_start(pid_, [&] { return fs::exists(dir_ / "mail" / "ready"); }, "SMTP server", log_path);
    } catch (...) {
        // A throwing constructor never runs the destructor, so the child and the directory are
        // removed here before rethrowing.
        stop();
        throw;
    }
}

SmtpServer::~SmtpServer() { stop(); }

void SmtpServer::stop() noexcept { stop_child_and_remove(pid_, dir_); }

// Files are numbered from 1. With taken_ at 2 the next check is mail/3.json, and the scan stops at
// the first number without an envelope.
std::vector<DeliveredMail> SmtpServer::take_delivered() {
    std::vector<DeliveredMail> mails;
    for (;;) {
        const fs::path base = dir_ / "mail" / std::to_string(taken_ + 1);
        // The envelope file is renamed into place after the message file.
        fs::path meta_path = base;
        meta_path += ".json";
        // Because the envelope is renamed in after the message, a present .json means the .eml is
        // complete.
        if (!fs::exists(meta_path)) break;
        fs::path content_path = base;
        content_path += ".eml";
        // A malformed envelope makes parse throw; mail_from falls back to "", while at throws if
        // rcpt_tos is missing.
        const auto meta = nlohmann::json::parse(read_file(meta_path));
        DeliveredMail mail;
        mail.mail_from = meta.value("mail_from", "");
        for (const auto& rcpt : meta.at("rcpt_tos")) mail.rcpt_tos.push_back(rcpt.get<std::string>());
        mail.content = read_file(content_path);
        mails.push_back(std::move(mail));
        // The cursor advances only after the mail is fully read, so a throw leaves that mail to be
        // read again on the next call.
        ++taken_;
    }
    return mails;
}

} // namespace velmaro::testing
