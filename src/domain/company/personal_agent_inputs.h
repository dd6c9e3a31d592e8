// The inputs that create personal agents (an assistant group, a resident assistant) and that
// describe a personal delegation. Each refuses keys it does not know; the services that act
// on them check the values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/connectors/records/connection_records.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct AssistantGroupCreateInput {
  std::string name;
  std::string project_id;
  std::vector<std::string> member_role_ids;
  std::string host_role_id;
  std::optional<std::string> color;
  friend bool operator==(const AssistantGroupCreateInput&,
                         const AssistantGroupCreateInput&) = default;
};
NUVRA_RECORD(AssistantGroupCreateInput, "AssistantGroupCreateInput", field("name", &T::name),
             field("projectId", &T::project_id), field("memberRoleIds", &T::member_role_ids),
             field("hostRoleId", &T::host_role_id), field("color", &T::color),
             deny_unknown_fields())

// In the array form only `sites` may be left off the end.
struct ResidentRoleCreateInput {
  std::string name;
  std::string mission;
  std::optional<std::string> color;
  std::optional<std::string> cadence;
  std::optional<std::string> timezone;
  std::optional<std::vector<std::string>> sites;
  friend bool operator==(const ResidentRoleCreateInput&, const ResidentRoleCreateInput&) = default;
};
NUVRA_RECORD(ResidentRoleCreateInput, "ResidentRoleCreateInput", field("name", &T::name),
             field("mission", &T::mission), field("color", &T::color),
             field("cadence", &T::cadence), field("timezone", &T::timezone),
             field("sites", &T::sites).defaulted(), deny_unknown_fields())

// Written into a runtime snapshot without `locale` when there is none; in the array form only
// `locale` may be left off the end.
struct PersonalDelegationInput {
  std::string project_id;
  std::string role_id;
  std::string account_email;
  std::vector<std::string> thread_ids;
  std::string daily_time;
  std::string timezone;
  std::string preference;
  connectors::records::PersonalDelegationConnection gmail;
  connectors::records::PersonalDelegationConnection model;
  std::optional<std::string> locale;
  friend bool operator==(const PersonalDelegationInput&, const PersonalDelegationInput&) = default;
};
NUVRA_RECORD(PersonalDelegationInput, "PersonalDelegationInput", field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("accountEmail", &T::account_email),
             field("threadIds", &T::thread_ids), field("dailyTime", &T::daily_time),
             field("timezone", &T::timezone), field("preference", &T::preference),
             field("gmail", &T::gmail), field("model", &T::model),
             field("locale", &T::locale).defaulted().omit_if_none(), deny_unknown_fields())

}  // namespace nuvra::domain::company
