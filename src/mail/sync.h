// The mail synchronisation driver: one run fetches the new mails of every
// account and mailbox, archives and decodes each one, stores it, parses it and
// stores its records, each mail in its own transaction so that a run failing
// half-way keeps what it already stored. Runs are single-flight: a start while
// another run is going on returns at once with a "busy" result instead of
// queueing, so neither the scheduler nor a web request ever waits for a run.
// Every run leaves one row in sync_log.
#pragma once

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaro {

// The error text of a refused start.
inline constexpr std::string_view SYNC_BUSY_MESSAGE = "同步已经在运行";
inline constexpr std::int64_t DEFAULT_DAYS_BACK = 14;

// The result of one run.
struct SyncResult {
    std::string status = "running";           // "running", then "ok" or "error"; "busy" when refused
    std::string started_at;                   // utc_iso text
    std::optional<std::string> finished_at;
    std::int64_t new_messages = 0;            // mails stored for the first time
    std::int64_t parsed_cargo = 0;
    std::int64_t parsed_openvessels = 0;
    Json enrichment = nullptr;                // result of the enrichment after the run, or null
    std::int64_t skipped_messages = 0;        // UIDs the fetch skipped
    std::optional<std::string> error;         // the failure, or the fetch warnings of a good run

    // The JSON form answered to clients: exactly these keys in this order.
    Json to_json() const;
};

class MailSyncer {
  public:
    // Held exactly while a run is going on.
    std::mutex lock;

    // Runs one synchronisation and waits for it, or returns at once with
    // status "busy" when a run is already going on.
    SyncResult sync_now();

    // True while a run holds `lock` (for the status report, which must not
    // touch the mutex itself).
    bool running() const { return running_.load(); }

    // The result of the last started run; nullopt before the first.
    std::optional<SyncResult> last_result() const;

  private:
    void set_last_result(const SyncResult& result);

    std::atomic<bool> running_{false};
    // Guards last_result_ alone, so that readers never wait for a run.
    mutable std::mutex result_mutex_;
    std::optional<SyncResult> last_result_;
};

// The one synchroniser of the process.
extern MailSyncer syncer;

// The IMAP date form of the local calendar date `days_back` days before now,
// such as "07-Dec-2026".
std::string sync_since_date(std::int64_t days_back);

// The warnings text of a run: the first three joined by "; ", then, when there
// are more, "; 另有 {n} 个同步警告". Empty for no warnings.
std::string sync_warnings_text(const std::vector<std::string>& errors);

// The identity of a mail: its trimmed Message-ID, or, without one,
// "imap:{account_email}:{mailbox}:{uid}".
std::string sync_message_identity(std::string_view message_id, std::string_view account_email,
                                  std::string_view mailbox, std::string_view uid);

// One run with a loaded configuration (what sync_now does inside its lock).
// Throws on a failure of the run; the result's status stays "running".
SyncResult sync_with_config(const Json& config, const std::string& started_at);

} // namespace velmaro
