// Team template installation.
#include "domain/teams/team_template.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/company/personal_agent_inputs.h"
#include "domain/personal_agents/assistant_groups.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/residents.h"
#include "domain/teams/ledger_commands.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_lanes.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;
namespace pa = domain::personal_agents;

namespace {

std::unexpected<Error> invalid() { return fail("team_template_invalid"); }

// Only ASCII characters pass, so the byte limit is also a character limit. The ranges are spelled
// out because isalnum depends on the locale and is undefined for negative char values.
bool is_template_key(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

// Only an absent role id means a new resident. A blank one still counts as an existing member and
// is refused by validation.
bool creates_role(const TeamTemplateMemberInput& member) { return !member.role_id.has_value(); }

// Gives null when the value is not an object, or the key is absent or not a string. The result
// points into the value passed in and must not outlive it.
const bj::value* text_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? v : nullptr;
}

// The statement must use ?1 for the row's id, ?2 for the value and ?3 for the time. Numbered
// parameters let one statement use the value twice, as the goal update does for mission and
// summary.
Status run_update(storage::Connection& c, const char* sql, std::string_view id,
                  std::string_view value, std::string_view now) {
  NUVRA_TRY_LET(auto st, c.prepare(sql));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(st.bind_text(2, value));
  NUVRA_TRY(st.bind_text(3, now));
  return st.run();
}

// Filled in while the install runs, so that after a failure at any later step it names what has to
// be undone.
struct Installed {
  std::vector<std::string> residents;  // created by this install, in member order
  std::optional<std::string> team;
};

// The team first (with its ledger), then the new residents; members that existed are left.
void undo(const Installed& installed) {
  std::vector<std::string> order;
  if (installed.team) order.push_back(*installed.team);
  order.insert(order.end(), installed.residents.begin(), installed.residents.end());
  for (const std::string& id : order) {
    // A role that cannot be archived is only logged, so the remaining ones still get their turn.
    if (Status archived = pa::archive_resident_role(id); !archived) {
      log::log(log::Level::kWarn, kTemplateLogTarget, "[TeamTemplate] could not undo {}: {}", id,
               archived.error().text());
    }
  }
  // Runs whether or not the team's role could be archived above.
  if (installed.team) archive_team_ledger_with_team(*installed.team);
}

// Expects input that validate_team_template has accepted. An error returned from here leaves the
// finished steps in place; the caller undoes them from `installed`. A refused save of the lanes is
// the exception: it is reported in the answer and the team stays.
Result<bj::value> install_steps(const TeamTemplateInstallInput& input, Installed& installed) {
  // Member role ids and projects in member order.
  std::vector<std::string> role_ids;
  std::vector<std::string> project_ids;
  for (const TeamTemplateMemberInput& member : input.members) {
    if (creates_role(member)) {
      company::ResidentRoleCreateInput create;
      create.name = member.name;
      create.mission = member.mission;
      create.color = member.color;
      create.cadence = member.cadence;
      create.timezone = input.timezone;
      create.sites = member.sites;
      NUVRA_TRY_LET(bj::value created, pa::create_resident_role(create));
      const bj::value* role = text_member(created, "roleId");
      // Noted before the project id is checked, so a resident that came back without a project is
      // still undone.
      if (role) installed.residents.emplace_back(role->as_string());
      const bj::value* project = text_member(created, "projectId");
      if (!role || !project) return fail("team_template_install_failed");
      role_ids.emplace_back(role->as_string());
      project_ids.emplace_back(project->as_string());
      continue;
    }
    // The role id has a value here, because creates_role was false. The role must be a resident,
    // so a group cannot become a member. It is not added to `installed`, which keeps it out of an
    // undo.
    auto scope = pa::resolve_personal_agent_role(std::string(trim(*member.role_id)));
    if (!scope || pa::personal_agent_purpose(scope->role.config_json) != "resident") {
      return fail("team_template_member_unavailable");
    }
    role_ids.push_back(scope->role.id);
    project_ids.push_back(scope->project.id);
  }

  const std::string host_key(trim(input.host_key));
  std::optional<std::size_t> host;
  // Finds the host's position, which also indexes role_ids and project_ids, since both follow the
  // member order.
  for (std::size_t i = 0; i < input.members.size(); ++i) {
    if (input.members[i].key == host_key) host = i;
  }
  if (!host) return invalid();
  company::AssistantGroupCreateInput group;
  group.name = input.name;
  // The team lives in its host's project. With members a and b and host b, that is project_ids[1],
  // even when a belongs to another project.
  group.project_id = project_ids[*host];
  group.member_role_ids = role_ids;
  group.host_role_id = role_ids[*host];
  NUVRA_TRY_LET(bj::value opened_group, pa::create_assistant_group(group));
  const bj::value* team_role = text_member(opened_group, "roleId");
  if (!team_role) return fail("team_template_install_failed");
  const std::string team_id(team_role->as_string());
  // Set before the ledger is created, so a refused ledger also takes the new team back.
  installed.team = team_id;

  if (input.ledger) {
    NUVRA_TRY(create_team_ledger(TeamLedgerCreateInput{team_id, input.ledger_name, *input.ledger}));
  }

  {
    // The lambda gathers the storage errors of all these updates, which then leave as one install
    // error.
    auto written = [&]() -> Status {
      NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
      const std::string now = ledger_now();
      NUVRA_TRY(run_update(c,
                           "UPDATE company_roles SET config_json = json_set(config_json, "
                           "'$.personalAgent.group.templateId', ?2), updated_at = ?3 WHERE id = ?1",
                           team_id, input.template_id, now));
      // Without a goal, the team keeps the mission and summary it got when the group was created.
      if (input.goal && !is_blank(*input.goal)) {
        NUVRA_TRY(run_update(c,
                             "UPDATE company_roles SET mission_md = ?2, summary = ?2, "
                             "updated_at = ?3 WHERE id = ?1",
                             team_id, trim(*input.goal), now));
      }
      // Only residents created by this install are tied to the team; members that existed before
      // keep their config.
      for (const std::string& resident : installed.residents) {
        NUVRA_TRY(run_update(c,
                             "UPDATE company_roles SET config_json = json_set(config_json, "
                             "'$.personalAgent.teamRoleId', ?2), updated_at = ?3 WHERE id = ?1",
                             resident, team_id, now));
      }
      return ok();
    }();
    if (!written) return fail("team_template_install_failed");
  }

  std::vector<std::pair<std::string, std::string>> member_roles;
  for (std::size_t i = 0; i < input.members.size(); ++i) {
    member_roles.emplace_back(input.members[i].key, role_ids[i]);
  }
  // Stays null when the lanes were saved or there were none to save.
  bj::value lanes_error = nullptr;
  if (!input.lanes.empty()) {
    auto save = [&]() -> Result<TeamLanesSaveInput> {
      NUVRA_TRY_LET(bj::array resolved, resolve_template_lanes(input.lanes, member_roles));
      return build_team_lanes_save_input(team_id, resolved);
    }();
    // A lane that cannot be resolved or read fails the whole install, whereas a refusal by
    // save_team_lanes is only logged and passed on as "lanesError".
    if (!save) return fail(save.error());
    if (auto saved = save_team_lanes(*save); !saved) {
      log::log(log::Level::kWarn, kTemplateLogTarget,
               "[TeamTemplate] hand-over rules were not saved: {}", saved.error().text());
      lanes_error = bj::value(saved.error().text());
    }
  }

  // Opened last, after the goal, template id and lanes have been written.
  NUVRA_TRY_LET(bj::value opened, pa::open_personal_agent(team_id));
  if (!opened.is_object()) return fail("team_template_install_failed");
  // Tells the caller which role each template key became.
  opened.as_object()["members"] = template_members_json(member_roles);
  opened.as_object()["lanesError"] = std::move(lanes_error);
  return opened;
}

}  // namespace

namespace {

// An absent from_stage is written as an explicit null. The receiver may be a role id or, while
// checking, a template key.
bj::object lane_object(const TeamTemplateLaneInput& lane, std::string_view to_role_id) {
  return bj::object{{"stage", lane.stage},
                    {"fromStage", lane.from_stage ? bj::value(*lane.from_stage) : nullptr},
                    {"toRoleId", to_role_id}};
}

}  // namespace

// Puts the lanes through the same reader as the later save, before any role exists. The template
// key stands where the role id will go, so to_role_id in the result holds a member key.
Result<std::vector<TeamLaneInput>> check_template_lanes(
    const std::vector<TeamTemplateLaneInput>& lanes) {
  std::vector<TeamLaneInput> out;
  for (const TeamTemplateLaneInput& lane : lanes) {
    auto read = from_json_value<TeamLaneInput>(bj::value(lane_object(lane, lane.to_key)));
    if (!read) return invalid();
    out.push_back(std::move(*read));
  }
  return out;
}

// Swaps each key for the role it became: with the pair {"b", "role-7"}, a lane to "b" gets
// toRoleId "role-7". A key without a pair is refused.
Result<bj::array> resolve_template_lanes(
    const std::vector<TeamTemplateLaneInput>& lanes,
    const std::vector<std::pair<std::string, std::string>>& member_roles) {
  bj::array out;
  for (const TeamTemplateLaneInput& lane : lanes) {
    auto member = std::find_if(member_roles.begin(), member_roles.end(),
                               [&](const auto& m) { return m.first == lane.to_key; });
    if (member == member_roles.end()) return invalid();
    out.push_back(lane_object(lane, member->second));
  }
  return out;
}

Result<TeamLanesSaveInput> build_team_lanes_save_input(std::string_view team_role_id,
                                                       const bj::array& lanes) {
  auto read = from_json_value<TeamLanesSaveInput>(
      bj::value(bj::object{{"teamRoleId", team_role_id}, {"lanes", lanes}}));
  if (!read) return invalid();
  return std::move(*read);
}

bj::array template_members_json(
    const std::vector<std::pair<std::string, std::string>>& member_roles) {
  bj::array members;
  for (const auto& [key, role_id] : member_roles) {
    members.push_back(bj::object{{"key", key}, {"roleId", role_id}});
  }
  return members;
}

// Runs before anything is created, so a refusal here leaves nothing to undo.
Status validate_team_template(const TeamTemplateInstallInput& input) {
  if (!is_template_key(input.template_id, 60)) return invalid();
  for (const TeamTemplateMemberInput& member : input.members) {
    if (!is_template_key(member.key, 40)) return invalid();
  }
  std::vector<std::string> member_keys;
  for (const TeamTemplateMemberInput& member : input.members) member_keys.push_back(member.key);
  // The team is a group: its name, members and host follow the group's own shape.
  if (!pa::validate_group_shape(input.name, member_keys, input.host_key)) return invalid();
  if (input.goal && char_count(trim(*input.goal)) > 2000) return invalid();

  std::set<std::string> new_names;
  // Holds views into the input, which outlives the set; the names above are lower-cased copies and
  // have to be owned.
  std::set<std::string_view> existing_ids;
  for (const TeamTemplateMemberInput& member : input.members) {
    if (creates_role(member)) {
      const std::string_view member_name = trim(member.name);
      const std::string_view mission = trim(member.mission);
      if (member_name.empty() || char_count(member_name) > 40) return invalid();
      if (mission.empty() || char_count(mission) > 2000) return invalid();
      // "Ana" and "ANA" clash, but letters outside ASCII are compared as written. New names are
      // checked against each other only, not against existing members.
      if (!new_names.insert(ascii_lowercase(member_name)).second) return invalid();
      if (member.cadence && !pa::parse_resident_cadence(*member.cadence)) return invalid();
    } else {
      const std::string_view id = trim(*member.role_id);
      // Ids are compared after trimming, so "r1" and " r1" count as the same member given twice.
      if (id.empty() || !existing_ids.insert(id).second) return invalid();
    }
  }

  if (!input.ledger) {
    // Lanes move records between the stages of a ledger, so they are refused when the template has
    // none.
    if (!input.lanes.empty()) return invalid();
    return ok();
  }
  if (!validate_ledger_definition(input.ledger_name, *input.ledger)) return invalid();
  NUVRA_TRY_LET(std::vector<TeamLaneInput> lanes, check_template_lanes(input.lanes));
  // A lane must hand its records to a member; the stage rules are the lane save's, whose
  // refusal the installed team answers as its "lanesError".
  for (const TeamLaneInput& lane : lanes) {
    // Both sides are template keys here, because check_template_lanes put the key in the role id's
    // place.
    if (std::find(member_keys.begin(), member_keys.end(), lane.to_role_id) == member_keys.end()) {
      return fail("team_lane_receiver_not_member");
    }
  }
  return ok();
}

Result<bj::value> install_team_template(const TeamTemplateInstallInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.team_template"));
  NUVRA_TRY(validate_team_template(input));
  Installed installed;
  auto result = install_steps(input, installed);
  // The answer stays the error that stopped the install; trouble during the undo appears only in
  // the log.
  if (!result) undo(installed);
  return result;
}

}  // namespace nuvra::domain::teams
