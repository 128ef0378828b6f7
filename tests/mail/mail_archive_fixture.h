// A temporary installation with a migrated database for tests of the mail
// archive and everything built on it: one stored mail row per insert_mail()
// and readers for the mail_message and mail_index rows.
#pragma once

#include "core/db.h"
#include "core/json.h"
#include "core/schema.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <string>

namespace velmaro::testing {

class MailArchiveTest : public TempBaseDir {
  protected:
    void SetUp() override {
        TempBaseDir::SetUp();
        write_config("{}");
        init_db_with([](Db&) {});
    }

    // A stored mail from broker@example.com with a plain text body; extra_sql
    // runs in the same unit of work to vary it.
    static void insert_mail(const std::string& message_id, const std::string& extra_sql = "") {
        with_unit_of_work([&](Db& db) {
            db.execute("INSERT INTO mail_message (message_id, account_email, uid, mailbox, email_date_utc, "
                       "from_addr, subject, body_text, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       message_id, "desk@velmaro.com", "42", "INBOX", "2026-12-14T08:00:00+00:00",
                       "Broker <broker@example.com>", "Open tonnage", "MV SEA STAR open Qingdao", "now");
            if (!extra_sql.empty()) db.exec(extra_sql);
        });
    }

    static Json mail_row(const std::string& message_id) {
        Db db = connect_db();
        Stmt stmt = db.query("SELECT * FROM mail_message WHERE message_id = ?", message_id);
        return stmt.step() ? stmt.row() : Json();
    }

    static Json index_row(const std::string& message_id) {
        Db db = connect_db();
        Stmt stmt = db.query("SELECT * FROM mail_index WHERE message_id = ?", message_id);
        return stmt.step() ? stmt.row() : Json();
    }
};

} // namespace velmaro::testing
