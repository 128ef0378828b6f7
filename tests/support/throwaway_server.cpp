#include "throwaway_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmaro::testing {
namespace fs = std::filesystem;

// Helpers shared by the dovecot and SMTP servers: picking a free loopback port, writing a
// self-signed certificate, waiting for a child to become ready, and stopping it and deleting its
// directory. Each server keeps its pid and directory and passes both by reference, so these
// helpers can reset them.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the socket is closed before returning, so the port is free
    // but not reserved.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void write_self_signed_certificate(const fs::path& dir) {
    const std::string D = dir.string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=localhost "
                            "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout '" +
                            D + "/key.pem' -out '" + D + "/cert.pem' >'" + D + "/openssl.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed, see " + D + "/openssl.log");
}

void wait_for_start(pid_t& pid, const std::function<bool()>& ready, const std::string& what,
                    const std::string& log_hint, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass checks readiness first, then whether the child has exited, then the deadline,
    // sleeping 50 ms between passes.
    while (!ready()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child is already reaped, so clearing pid keeps the later stop from signalling or
            // waiting on it.
            pid = -1;
            throw std::runtime_error(what + " exited at start, see " + log_hint);
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what + " did not start, see " + log_hint);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void stop_child_and_remove(pid_t& pid, fs::path& dir) noexcept {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        // waitpid is retried when a signal interrupts it, so the child is always reaped.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        // With pid and dir cleared, a repeated call does nothing.
        dir.clear();
    }
}

} // namespace velmaro::testing
