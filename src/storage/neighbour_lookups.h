// Small app.db lookups several features share: the tenant a scope falls back to, the oldest
// tenant, the personal agent's thread, and whether a personal agent candidate may be used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

// The given tenant id; else the "local-default" tenant's id; else none (a failed lookup too).
std::optional<std::string> local_default_tenant_fallback(
    const std::optional<std::string>& tenant_id, Connection& c);

// The id of the tenant created first; none without tenants.
Result<std::optional<std::string>> oldest_tenant_id(Connection& c);

struct PersonalAgentThread {
  std::optional<std::string> project_id;
  bool has_runs = false;
};
// None when the thread does not exist; the database's opening error as it is;
// "personal_agent_session_unavailable" when the read fails.
Result<std::optional<PersonalAgentThread>> read_personal_agent_thread(std::string_view thread_id);

struct PersonalAgentCandidate {
  std::string kind;
  boost::json::value metadata;
  std::optional<std::string> grant_id;
  std::optional<std::string> instance_id;
};
// Memory candidates and explicitly user-managed ones are usable; one with a grant only while
// that grant of its instance is "active" in app.db (no connection, no row or a failed read: not
// usable); one without a grant only when it has no instance either.
bool personal_agent_candidate_usable(const PersonalAgentCandidate& candidate,
                                     Connection* connection);

}  // namespace nuvra::storage
