#include "app/startup.h"

#include "auth/users.h"
#include "core/schema.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmaro {

void init_db() { init_db_with(bootstrap_admin_user); }

// The batch jobs are not part of this build yet. They fail loudly instead of
// pretending: the caller sees status 1 and the reason.

Json reparse_one_message_with_llm(const std::string&) {
    throw std::runtime_error("reparse-llm-one is not available yet: the LLM re-parse job has not been built");
}

Json reparse_mail_messages_with_llm(std::optional<std::int64_t>, bool, std::int64_t) {
    throw std::runtime_error("reparse-llm is not available yet: the LLM re-parse job has not been built");
}

Json enrich_database_with_quaylon() {
    throw std::runtime_error("enrich is not available yet: the Quaylon enrichment job has not been built");
}

} // namespace velmaro
