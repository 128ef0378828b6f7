// Plumbing shared by the throwaway servers that tests start as child
// processes (dovecot, aiosmtpd): loopback ports, a self-signed certificate,
// waiting for the start and stopping.
#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace velmaro::testing {

// A loopback TCP port that nothing listens on at the moment of the call.
int free_loopback_port();

// Writes key.pem and cert.pem (self-signed, CN localhost, valid for
// DNS:localhost and IP:127.0.0.1) into `dir` with the openssl command; throws
// when openssl fails.
void write_self_signed_certificate(const std::filesystem::path& dir);

// Waits until `ready` holds. Throws, naming `what` and `log_hint`, when the
// child `pid` exits first (pid is then -1) or after `limit` -- a generous
// bound that only ends a broken start, never a test's outcome.
void wait_for_start(pid_t& pid, const std::function<bool()>& ready, const std::string& what,
                    const std::string& log_hint, std::chrono::seconds limit = std::chrono::seconds(30));

// SIGTERM to the child and wait for it (pid becomes -1), then remove its
// directory (dir becomes empty). Either may already be unset.
void stop_child_and_remove(pid_t& pid, std::filesystem::path& dir) noexcept;

} // namespace velmaro::testing
