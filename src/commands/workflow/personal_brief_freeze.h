// The personal brief preference a workflow run uses from start to end: the first freeze stores
// it as an event of the run's execution ledger, every later one returns that stored copy. The
// personal agents and the context memory store come in through `PersonalAgentServices`: the
// company roles' scope and sessions, the context memory store and the brief's files; tests
// replace single members.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::commands::workflow {

inline constexpr std::string_view kPreferenceFrozenEvent =
    "workflow.personal_brief.preference_frozen";
inline constexpr std::string_view kPreferenceUnavailable = "personal_brief_preference_unavailable";

// Read strictly: a key besides these six is refused, so metadata that carries anything else is
// no preference. Written with all six, an unset memory record id as null.
struct PersonalAgentPreference {
  std::uint32_t schema_version = 1;
  std::string project_id;
  std::string role_id;
  std::string preference;
  std::string preference_version;
  std::optional<std::string> memory_record_id;
  friend bool operator==(const PersonalAgentPreference&, const PersonalAgentPreference&) = default;
};
NUVRA_RECORD(PersonalAgentPreference, "PersonalAgentPreference",
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("preference", &T::preference),
             field("preferenceVersion", &T::preference_version),
             field("memoryRecordId", &T::memory_record_id), deny_unknown_fields())

struct FreezePreferenceRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::string preference;
  std::string preference_version;
};

struct ContextMemoryRecord {
  std::string id;
  std::string text;
};

class PersonalAgentServices {
 public:
  virtual ~PersonalAgentServices() = default;
  virtual Status check_personal_agent_role_scope(storage::Connection& c,
                                                 const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& role_id,
                                                 bool personal_agent_required) const;
  virtual Result<std::optional<PersonalAgentPreference>> load_personal_agent_preference(
      storage::Connection& c, const std::optional<std::string>& project_id,
      const std::optional<std::string>& role_id) const;
  // The context memory record id a role's preference is kept under.
  virtual std::string preference_memory_id(const std::optional<std::string>& project_id,
                                           const std::optional<std::string>& role_id) const;
  virtual Result<std::vector<ContextMemoryRecord>> read_context_memory_store() const;
  // The role's current personal-agent session id, which belongs to the project.
  virtual Result<std::string> get_personal_agent_session(std::string_view project_id,
                                                         std::string_view role_id) const;
  // {coverage, observedAt, messageCount, itemCount} of the brief behind the manifest.
  virtual Result<boost::json::object> read_personal_brief_projection_summary(
      const std::filesystem::path& manifest_path) const;
};
const PersonalAgentServices& personal_agent_services();

// "personal-brief-preference-" + the lower-case hex SHA-256 of the compact JSON text
// [project id, role id]: the one memory record of a role's brief preference in a project.
std::string personal_brief_preference_id(std::string_view project_id, std::string_view role_id);

// Schema 1, the same project and role, "standard" or "concise", a version, and a memory record
// id only when it is the role's own; else "personal_agent_preference_unavailable".
Status check_frozen_preference(const PersonalAgentServices& services,
                               const PersonalAgentPreference& preference,
                               const std::optional<std::string>& project_id,
                               const std::optional<std::string>& role_id);

Result<std::optional<std::string>> find_frozen_preference_payload(storage::Connection& c,
                                                                  std::string_view run_id);

// One IMMEDIATE transaction; any failure is kPreferenceUnavailable and stores nothing.
Result<PersonalAgentPreference> freeze_personal_brief_preference(
    storage::Connection& c, std::string_view run_id, const FreezePreferenceRequest& request,
    const PersonalAgentServices& services = personal_agent_services());

Result<std::optional<ContextMemoryRecord>> get_context_memory_record(
    const PersonalAgentServices& services, std::string_view id);

}  // namespace nuvra::commands::workflow
