// Creation and additive migration of the whole schema, and the repair done at
// every start.
#pragma once

#include <functional>
#include <string_view>

namespace velmaro {

class Db;

// Message stored on synchronisation runs that a previous process left running.
inline constexpr std::string_view INTERRUPTED_SYNC_MESSAGE = "服务重启前的同步未正常结束";

// Creates missing tables, columns and indexes, calls `bootstrap_admin` (which
// creates the first administrator when there is no user) at its place in the
// order, marks running sync_log rows as interrupted, and commits -- all on one
// connection. Idempotent; never drops, renames, retypes or rewrites anything.
// The caller supplies the administrator step so that this library needs no
// knowledge of users and passwords.
void init_db_with(const std::function<void(Db&)>& bootstrap_admin);

} // namespace velmaro
