// set_personal_agent_preference: the scope check and the current preference read in one
// IMMEDIATE transaction, the memory entry written before it commits.
#include "commands/personal_agents/brief_preference.h"

#include <fmt/format.h>

#include "domain/company/personal_agent_scope.h"
#include "domain/company/workspace_access.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ids.h"

namespace nuvra::commands::personal_agents {

namespace cm = domain::context_memory;
namespace pa = domain::personal_agents;
using workflow::PersonalAgentPreference;

namespace {

constexpr std::string_view kPreferenceUnavailable = "personal_agent_preference_unavailable";

}  // namespace

// The scope check comes first, so a caller without access to the role gets that error and never
// learns whether a preference is stored.
Result<std::optional<PersonalAgentPreference>> read_personal_agent_preference(
    storage::Connection& c, std::string_view project_id, std::string_view role_id) {
  NUVRA_TRY(
      domain::company::check_personal_agent_role_scope(c, project_id, role_id, pa::kAssignment));
  return workflow::personal_agent_services().load_personal_agent_preference(
      c, std::string(project_id), std::string(role_id));
}

// For callers that hold no connection. One that is inside a transaction should pass its own
// connection to the function above, so that the read belongs to that transaction.
Result<std::optional<PersonalAgentPreference>> read_personal_agent_preference_in_db(
    std::string_view project_id, std::string_view role_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return read_personal_agent_preference(c, project_id, role_id);
}

Result<PersonalAgentPreference> set_personal_agent_preference(std::string_view project_id,
                                                              std::string_view role_id,
                                                              std::string_view preference) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.set_preference"));
  if (preference != "standard" && preference != "concise") {
    return fail("personal_agent_invalid_preference");
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // IMMEDIATE takes SQLite's write lock at the start. Two callers changing the preference at once
  // therefore run one after the other, and the second reads what the first has stored.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(std::string(kPreferenceUnavailable));
  // Changing needs the work pack permission; the read below checks the assignment permission as
  // well, so a caller must hold both.
  NUVRA_TRY(
      domain::company::check_personal_agent_role_scope(c, project_id, role_id, pa::kWorkPack));
  NUVRA_TRY_LET(std::optional<PersonalAgentPreference> current,
                read_personal_agent_preference(c, project_id, role_id));
  // Asking for "concise" when "concise" is stored keeps the old version and writes no entry. Code
  // that compares versions then sees no change.
  if (current && current->preference == preference) {
    if (!tx->commit()) return fail(std::string(kPreferenceUnavailable));
    return std::move(*current);
  }

  const workflow::PersonalAgentServices& services = workflow::personal_agent_services();
  PersonalAgentPreference next;
  next.project_id = std::string(project_id);
  next.role_id = std::string(role_id);
  next.preference = std::string(preference);
  // The random part makes each change a version of its own: going from "concise" to "standard" and
  // back doesn't bring the first version back.
  next.preference_version = "personal-brief-preference-v1:" + new_uuid_v4();
  // The id depends on project and role alone and not on the value, so later changes address the
  // same entry.
  next.memory_record_id =
      services.preference_memory_id(std::string(project_id), std::string(role_id));
  cm::NuvraContextMemoryPutInput entry;
  entry.id = next.memory_record_id;
  entry.primary_namespace = fmt::format("project:{}", project_id);
  // For project "p1" and role "r1" the entry is filed under "project:p1" and "role:r1", with the
  // project one as primary.
  entry.namespaces = {entry.primary_namespace, fmt::format("role:{}", role_id)};
  entry.record_kind = "user_preference";
  entry.title = "Personal brief length";
  entry.summary = fmt::format("Personal brief length: {}", preference);
  cm::NuvraContextMemorySourceRefs scope;
  scope.project_id = std::string(project_id);
  scope.role_id = std::string(role_id);
  entry.source_refs = std::move(scope);
  // The metadata holds the complete record with its version and id, while the summary carries only
  // the chosen word as text.
  entry.metadata = to_json_value(next);
  // A setting, not something recall should bring up.
  entry.searchable = false;
  // The store is opened by its own path and not through the connection, so the transaction serves
  // here as the lock around this write. Committing earlier would let another caller in between.
  auto written = cm::store_memory_record(
      cm::unscoped_context_memory_store(cm::context_memory_records_path()), entry, false);
  // The order of the test matters: a failed write skips the commit.
  if (!written || !tx->commit()) return fail(std::string(kPreferenceUnavailable));
  return next;
}

}  // namespace nuvra::commands::personal_agents
