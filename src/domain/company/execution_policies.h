// Execution policies of company roles and the agent assignments that run under them
// (`execution_policies` and `agent_assignments` of app.db): rows, reads, filtered lists,
// creates, status and content changes. Starting runs and audit events belong to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// One policy row as stored. The equality operator compares every field, timestamps and JSON
// members included, so two reads of a row differ once an update has changed its updated_at.
struct ExecutionPolicy {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::string company_role_id;
  std::string policy_name;
  // The JSON members hold parsed values of whatever kind the column text has. An array such as [1]
  // stays an array, so a reader must check the kind before using one as an object.
  boost::json::value context_policy_json;
  boost::json::value tool_policy_json;
  boost::json::value delegation_policy_json;
  boost::json::value execution_profile_json;
  std::string status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const ExecutionPolicy&, const ExecutionPolicy&) = default;
};
// The order of the fields here is the order of the keys in the written JSON. On reading,
// archivedAt may be left out, but a JSON member such as toolPolicyJson must be there even though
// null is accepted for it. A new field also changes the count of 15 that the reader's length
// message reports.
NUVRA_RECORD(ExecutionPolicy, "ExecutionPolicy", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("companyId", &T::company_id),
             field("companyRoleId", &T::company_role_id), field("policyName", &T::policy_name),
             field("contextPolicyJson", &T::context_policy_json),
             field("toolPolicyJson", &T::tool_policy_json),
             field("delegationPolicyJson", &T::delegation_policy_json),
             field("executionProfileJson", &T::execution_profile_json), field("status", &T::status),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct AgentAssignment {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> project_id;
  std::string company_role_id;
  // None while the assignment has no policy. A value must name an existing policy row, since a
  // create with an unknown id fails on the foreign key.
  std::optional<std::string> policy_id;
  std::string assignment_kind;
  std::string target_ref;
  std::string target_name;
  boost::json::value config_json;
  std::string status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const AgentAssignment&, const AgentAssignment&) = default;
};
// Key order follows this list as well. Optional members that are empty are written as null rather
// than left out, so a reader of the JSON sees the same set of keys for every assignment.
NUVRA_RECORD(AgentAssignment, "AgentAssignment", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("companyRoleId", &T::company_role_id),
             field("policyId", &T::policy_id), field("assignmentKind", &T::assignment_kind),
             field("targetRef", &T::target_ref), field("targetName", &T::target_name),
             field("configJson", &T::config_json), field("status", &T::status),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct CreateExecutionPolicyInput {
  // The input has no id or times; the caller takes those from the record that the create returns.
  std::string tenant_id;
  std::string company_id;
  std::string company_role_id;
  std::string policy_name;
  std::string status;
  std::string created_by;
  std::string updated_by;
  // The default is an empty object because a default boost::json::value is null. A caller that
  // leaves out a policy part therefore stores {} for it.
  boost::json::value context_policy = boost::json::object();
  boost::json::value tool_policy = boost::json::object();
  boost::json::value delegation_policy = boost::json::object();
  boost::json::value execution_profile = boost::json::object();
};

// This replaces the whole content and does not merge it. A JSON member left at its default
// overwrites the stored one with {}, so a caller changing only the name must pass the current four
// values again. Role and status are not part of the input and stay as they are.
struct ExecutionPolicyContentInput {
  std::string id;
  std::string policy_name;
  std::string updated_by;
  boost::json::value context_policy = boost::json::object();
  boost::json::value tool_policy = boost::json::object();
  boost::json::value delegation_policy = boost::json::object();
  boost::json::value execution_profile = boost::json::object();
};

struct CreateAgentAssignmentInput {
  std::string tenant_id;
  std::string company_id;
  std::string company_role_id;
  std::string assignment_kind;
  std::string target_ref;
  std::string target_name;
  std::string status;
  std::string created_by;
  std::string updated_by;
  // These optional members stand after the required ones, and designated initializers must follow
  // declaration order, so moving them breaks callers that name .policy_id after .updated_by.
  std::optional<std::string> project_id;
  std::optional<std::string> policy_id;
  boost::json::value config = boost::json::object();
};

// An absent policy id detaches the assignment from its policy.
struct AgentAssignmentContentInput {
  std::string id;
  std::string assignment_kind;
  std::string target_ref;
  std::string target_name;
  std::string updated_by;
  std::optional<std::string> policy_id;
  // Left at its default, this replaces the stored configuration with {}.
  boost::json::value config = boost::json::object();
};

// The tenant is not part of the query but a separate argument of the list call, so a query read
// from JSON cannot choose it.
struct ExecutionPolicyListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> status;
  // Unsigned 32 bits bounds what JSON may give: 1.5 and 4294967296 are both refused by the reader,
  // while 0 is read and then counts as 1.
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ExecutionPolicyListQuery, "ExecutionPolicyListQuery",
             field("companyId", &T::company_id), field("companyRoleId", &T::company_role_id),
             field("status", &T::status), field("limit", &T::limit))

struct AgentAssignmentListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> policy_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(AgentAssignmentListQuery, "AgentAssignmentListQuery",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("companyRoleId", &T::company_role_id), field("policyId", &T::policy_id),
             field("status", &T::status), field("limit", &T::limit))

Status register_execution_policy_migrations();

// "SELECT *" rows by column name; a JSON column that does not parse reads as {}.
Result<ExecutionPolicy> read_execution_policy_row(const storage::Statement& row);
Result<AgentAssignment> read_agent_assignment_row(const storage::Statement& row);

// An unknown id is an error, "Query returned no rows" behind the policy prefix, and not an empty
// result.
Result<ExecutionPolicy> get_execution_policy(storage::Connection& c, std::string_view id);
// The tenant's rows without an archive time, blank filters ignored, newest first, at most the
// limit (50 when none, at least 1).
Result<std::vector<ExecutionPolicy>> list_execution_policies(storage::Connection& c,
                                                             std::string_view tenant_id,
                                                             const ExecutionPolicyListQuery& query);
// The role must exist, otherwise the insert fails on its foreign key. The returned record has
// equal created_at and updated_at.
Result<ExecutionPolicy> create_execution_policy(storage::Connection& c,
                                                const CreateExecutionPolicyInput& input);
// Any status word, "archived" included, leaves archived_at as it is.
Result<ExecutionPolicy> update_execution_policy_status(storage::Connection& c, std::string_view id,
                                                       std::string_view status,
                                                       std::string_view updated_by);
// Moves updated_at and leaves created_at, role and status alone.
Result<ExecutionPolicy> update_execution_policy_content(storage::Connection& c,
                                                        const ExecutionPolicyContentInput& input);

Result<AgentAssignment> get_agent_assignment(storage::Connection& c, std::string_view id);
Result<std::vector<AgentAssignment>> list_agent_assignments(storage::Connection& c,
                                                            std::string_view tenant_id,
                                                            const AgentAssignmentListQuery& query);
// A role or policy id that names no row fails the create, and no assignment is left behind.
Result<AgentAssignment> create_agent_assignment(storage::Connection& c,
                                                const CreateAgentAssignmentInput& input);
// As with policies, the status "archived" sets no archive time, so the row stays in the lists and
// can be found by that status.
Result<AgentAssignment> update_agent_assignment_status(storage::Connection& c, std::string_view id,
                                                       std::string_view status,
                                                       std::string_view updated_by);
Result<AgentAssignment> update_agent_assignment_content(storage::Connection& c,
                                                        const AgentAssignmentContentInput& input);

// The same lists for the local tenant, on a connection of their own.
Result<std::vector<ExecutionPolicy>> list_execution_policies_for_local_tenant(
    const std::optional<ExecutionPolicyListQuery>& query);
Result<std::vector<AgentAssignment>> list_agent_assignments_for_local_tenant(
    const std::optional<AgentAssignmentListQuery>& query);

}  // namespace nuvra::domain::company
