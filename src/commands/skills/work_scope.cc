// The work scope record.
#include "commands/skills/work_scope.h"

#include <boost/json.hpp>

namespace nuvra::commands::skills {

namespace bj = boost::json;

namespace {

// Order and duplicates are kept, and an empty list becomes [] rather than null.
bj::array text_array(const std::vector<std::string>& values) {
  bj::array out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// An absent value becomes null, so its key still appears in the record.
bj::value optional_text(const std::optional<std::string>& value) {
  return value ? bj::value(*value) : bj::value(nullptr);
}

}  // namespace

// Boost.JSON objects keep insertion order, so the key order of the record is simply the order
// written here. A new key has to go in at its sorted place.
bj::value build_work_scope_record(const SurfaceSkillGovernance& g) {
  bj::array omissions;
  for (const SkillRefOmission& o : g.omissions) {
    omissions.emplace_back(bj::object{{"field", "context.skillRefs"},
                                      {"reasonCode", o.reason_code},
                                      {"revisionRef", o.revision_ref}});
  }
  // This entry is added on every call, after the skill omissions, so the list is never empty. It
  // has no revisionRef, which readers must allow for.
  omissions.emplace_back(
      bj::object{{"field", "actor.accountRef"}, {"reasonCode", "work_scope_identity_unresolved"}});
  // Keys follow the iteration order of the source map. A skill with no refs still gets its key,
  // with an empty array.
  bj::object by_skill;
  for (const auto& [skill, refs] : g.required_capability_refs_by_skill) {
    by_skill[skill] = text_array(refs);
  }
  // The nulls, the empty arrays, the redaction flags and the status are constants, not derived
  // from the governance. Code that starts to put raw content or an identity into this record has
  // to change the matching flags too.
  return bj::object{
      {"actor",
       bj::object{{"accountRef", nullptr}, {"deviceRef", nullptr}, {"memberRole", nullptr}}},
      {"authority", bj::object{{"capabilityRefs", text_array(g.required_capability_refs)},
                               {"connectionGrantRefs", bj::array()},
                               {"policyFloorRef", nullptr},
                               {"requiredCapabilityRefsBySkill", std::move(by_skill)}}},
      {"context", bj::object{{"contextRefs", bj::array()},
                             {"memoryRefs", bj::array()},
                             {"skillRefs", text_array(g.selected_revision_refs)}}},
      {"identitySource", "unknown"},
      {"omissions", std::move(omissions)},
      {"redaction", bj::object{{"rawConnectorPayloadIncluded", false},
                               {"rawContentIncluded", false},
                               {"rawIdentityIncluded", false},
                               {"rawSecretIncluded", false}}},
      {"schemaVersion", 1},
      {"selectedSkillIds", text_array(g.selected_skill_ids)},
      {"shadowedRevisionRefs", text_array(g.shadowed_revision_refs)},
      {"source", g.surface},
      {"status", "partial"},
      {"work", bj::object{{"companyRoleId", optional_text(g.company_role_id)},
                          {"localProjectId", optional_text(g.project_id)},
                          {"organizationId", optional_text(g.organization_id)}}},
  };
}

}  // namespace nuvra::commands::skills
