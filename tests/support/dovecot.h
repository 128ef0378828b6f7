// A throwaway dovecot IMAP server for tests: its own temporary directory, a
// self-signed certificate for localhost / 127.0.0.1, one user with a Maildir,
// a plain listener and an implicit-TLS listener on free loopback ports.
// Needs root (dovecot switches to the mail user) and /usr/sbin/dovecot.
#pragma once

#include "throwaway_server.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace velmaro::testing {

class DovecotServer {
  public:
    static constexpr const char* USER = "desk";
    static constexpr const char* PASSWORD = "s3cret";

    // Empty when the server can run here; otherwise why not (for GTEST_SKIP).
    static std::string unavailable_reason();

    // Starts the server and waits until both ports accept; throws on failure.
    DovecotServer();
    // Stops the server and removes its directory.
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int plain_port() const { return plain_port_; }
    int tls_port() const { return tls_port_; }
    // The certificate a client must trust (through SSL_CERT_FILE).
    std::filesystem::path cert_path() const { return dir_ / "cert.pem"; }

    // Puts a mail into the user's Maildir with the given INTERNALDATE and
    // returns its file path. `folder` is "" for the inbox, else the folder's
    // name on disk, which Maildir++ keeps in modified UTF-7 (垃圾邮件 is
    // "&V4NXPpCuTvY-").
    std::filesystem::path add_mail(const std::string& folder, const std::string& bytes, std::time_t internal_date);

  private:
    void stop() noexcept;

    std::filesystem::path dir_;
    int plain_port_ = 0;
    int tls_port_ = 0;
    pid_t pid_ = -1;
    int counter_ = 0;
};

} // namespace velmaro::testing
