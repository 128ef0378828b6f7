// A throwaway SMTP server for tests (aiosmtpd, run by /usr/bin/python3 from
// smtp_server.py): its own temporary directory, a self-signed certificate for
// localhost / 127.0.0.1, and three loopback listeners -- STARTTLS required,
// implicit TLS, and plain without STARTTLS -- that accept one user and record
// every delivered message.
#pragma once

#include "throwaway_server.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmaro::testing {

struct DeliveredMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string content; // the message bytes as the server received them
};

class SmtpServer {
  public:
    static constexpr const char* USER = "desk@velmaro.com";
    static constexpr const char* PASSWORD = "smtp-s3cret";
    // RCPT TO this address is answered with 550.
    static constexpr const char* REFUSED_RECIPIENT = "refused@example.com";

    // Empty when the server can run here; otherwise why not (for GTEST_SKIP).
    static std::string unavailable_reason();

    // Starts the server and waits until every listener is up; throws on failure.
    SmtpServer();
    // Stops the server and removes its directory.
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int starttls_port() const { return starttls_port_; }
    int tls_port() const { return tls_port_; }
    int plain_port() const { return plain_port_; }
    // The certificate a client must trust (through SSL_CERT_FILE).
    std::filesystem::path cert_path() const { return dir_ / "cert.pem"; }

    // Messages delivered since the previous call, in arrival order; each is
    // complete by the time the client has its answer to DATA.
    std::vector<DeliveredMail> take_delivered();

  private:
    void stop() noexcept;

    std::filesystem::path dir_;
    int starttls_port_ = 0;
    int tls_port_ = 0;
    int plain_port_ = 0;
    pid_t pid_ = -1;
    int taken_ = 0;
};

} // namespace velmaro::testing
