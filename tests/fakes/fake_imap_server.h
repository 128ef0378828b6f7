// A scripted plain-text IMAP server on a loopback port, for faults a real
// server will not produce on demand: a connection that drops in the middle of
// a mailbox's downloads, or a login refused only on a later connection. It
// serves one mailbox of numbered mails and speaks just the commands of a
// fetch pass (LOGIN, SELECT, UID SEARCH, UID FETCH, CLOSE, LOGOUT).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmaro::testing {

class FakeImapServer {
  public:
    struct Script {
        std::string user = "desk";
        std::string password = "s3cret";
        std::map<int, std::string> mails;  // UID -> raw bytes, searched in UID order
        // The connection with this login number (1 = first login) is cut
        // without an answer when it asks for this UID; 0 = never.
        int drop_on_login = 0;
        int drop_at_uid = 0;
        // Logins from this number on are refused; 0 = never.
        int refuse_logins_from = 0;
    };

    explicit FakeImapServer(Script script);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    int port() const { return port_; }
    // UIDs asked for by UID FETCH, in order, over all connections.
    std::vector<int> fetch_requests() const;
    int login_count() const;

  private:
    void accept_loop();
    void serve(int fd);

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<int> fetches_;
    int logins_ = 0;
};

} // namespace velmaro::testing
