// Skill visibility: the selection's reasons, levels, groups and ties; the office filter; the
// surface projection's maps; the plugin withdrawals against a lockfile and without one; the
// work scope record.
#include "commands/skills/skill_visibility.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/work_scope.h"
#include "platform/override.h"
#include "utils/json_writer.h"

namespace nuvra::commands::skills {
namespace {

using Status_ = SkillRevisionStatus;

// Checks the visibility rules on hand-built revisions first, then through the full load with a
// registry on disk. The small builders here make revisions that pass every check their status
// requires unless a test changes a field, so each expected omission can be traced to one cause.
// Tests of the full load share a fixture that installs two skills and publishes them, and swap the
// plugin lockfile reader through a scoped override. The last tests cover the work scope record
// made from a surface record, and the prefix test for imported skills.
SkillGovernanceRevision rev(std::string skill, std::string ref, Status_ status,
                            std::optional<std::string> project = {},
                            std::optional<std::string> role = {},
                            std::optional<std::string> org = {}) {
  SkillGovernanceRevision r;
  r.skill_id = skill;
  r.logical_name = skill;
  r.revision_ref = std::move(ref);
  r.content_digest = "sha256:" + skill;
  // The reviewed digest equals the content digest, so the review check passes by default; only a
  // draft is left without one.
  if (status != Status_::kDraft) r.reviewed_content_digest = r.content_digest;
  r.status = status;
  r.project_id = std::move(project);
  r.company_role_id = std::move(role);
  r.organization_id = std::move(org);
  return r;
}

// The order is project, role, organisation, the same as the last three parameters of rev.
SkillVisibilityScope scope_of(std::optional<std::string> project, std::optional<std::string> role,
                              std::optional<std::string> org) {
  return SkillVisibilityScope{std::move(project), std::move(role), std::move(org)};
}

// Keeps the order of the omissions, so the tests check the sequence as well as the reasons.
std::vector<std::pair<std::string, std::string>> omissions_of(const SkillVisibilityResolution& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const SkillRefOmission& o : r.omissions) out.emplace_back(o.revision_ref, o.reason_code);
  return out;
}

TEST(SkillSelectionTest, NoRevisionsSelectNothing) {
  // An empty list is valid input and gives an empty result.
  const SkillVisibilityResolution r = select_governed_skill_revisions({}, {});
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_TRUE(r.selected_revision_refs.empty());
  EXPECT_TRUE(r.shadowed_revision_refs.empty());
  EXPECT_TRUE(r.omissions.empty());
}

TEST(SkillSelectionTest, ReasonsForEveryOmission) {
  SkillGovernanceRevision invalidated = rev("e", "e2", Status_::kProjectOrRolePublished, "p1");
  // The project "p1" matches the scope used below, so the differing digest is the only reason left
  // for omitting "e2".
  invalidated.reviewed_content_digest = "sha256:other";
  SkillGovernanceRevision revoker = rev("f", "f-revoke", Status_::kRevoked);
  // Names "f1", which otherwise passes: its review matches and its organisation is the one in the
  // scope.
  revoker.supersedes_revision_ref = "f1";
  const std::vector<SkillGovernanceRevision> revisions = {
      rev("a", "a1", Status_::kDraft),
      rev("b", "b1", Status_::kReviewed),
      rev("c", "c1", Status_::kArchived),
      rev("d", "d1", Status_::kProjectOrRolePublished, "p2"),
      invalidated,
      rev("f", "f1", Status_::kOrganizationPromoted, {}, {}, "o1"),
      revoker,
      rev("g", "g1", Status_::kOrganizationPromoted, {}, {}, "o2"),
      rev("h", "h1", Status_::kProjectOrRolePublished, "p1"),
  };
  const SkillVisibilityResolution r =
      select_governed_skill_revisions(revisions, scope_of("p1", {}, "o1"));
  // Only "h1" has a published status, a matching review and the scope's project, and is not
  // revoked.
  EXPECT_EQ(r.selected_revision_refs, std::vector<std::string>{"h1"});
  // In input order, so "f1" is reported before the "f-revoke" revision that revokes it, although
  // the latter comes later in the list.
  EXPECT_EQ(omissions_of(r), (std::vector<std::pair<std::string, std::string>>{
                                 {"a1", "skill_revision_unreviewed"},
                                 {"b1", "skill_revision_unreviewed"},
                                 {"c1", "skill_revision_revoked"},
                                 {"d1", "skill_scope_mismatch"},
                                 {"e2", "skill_review_invalidated"},
                                 {"f1", "skill_revision_revoked"},
                                 {"f-revoke", "skill_revision_revoked"},
                                 {"g1", "skill_scope_mismatch"}}));
}

TEST(SkillSelectionTest, LevelsGroupsAndTies) {
  SkillGovernanceRevision renamed = rev("deck-2", "x0", Status_::kBuiltInReviewed);
  // A different skill id under the same logical name puts this revision into the "deck" group.
  renamed.logical_name = "deck";
  SkillGovernanceRevision unnamed = rev("solo", "s1", Status_::kLegacyLocalPublished);
  // A name of spaces counts as blank, so the group key falls back to the skill id "solo".
  unnamed.logical_name = "  ";
  const std::vector<SkillGovernanceRevision> revisions = {
      rev("deck", "d-builtin", Status_::kBuiltInReviewed),
      rev("deck", "d-org-b", Status_::kOrganizationPromoted, {}, {}, "o1"),
      rev("deck", "d-org-a", Status_::kOrganizationPromoted, {}, {}, "o1"),
      rev("deck", "d-project", Status_::kProjectOrRolePublished, "p1"),
      renamed,
      unnamed,
      rev("notes", "n-legacy", Status_::kLegacyLocalPublished),
      rev("notes", "n-builtin", Status_::kBuiltInReviewed),
  };
  const SkillVisibilityResolution r =
      select_governed_skill_revisions(revisions, scope_of("p1", {}, "o1"));
  // Groups in key order: "deck", "notes", "solo".
  EXPECT_EQ(r.selected_revision_refs, (std::vector<std::string>{"d-project", "n-legacy", "s1"}));
  // Within "deck", the project revision at level 4 wins. The two organisation revisions at level 3
  // follow by reference, then the two at level 1, "d-builtin" before "x0". In "notes", the legacy
  // revision at level 2 shadows the built-in one at level 1.
  EXPECT_EQ(r.shadowed_revision_refs,
            (std::vector<std::string>{"d-org-a", "d-org-b", "d-builtin", "x0", "n-builtin"}));
}

TEST(SkillSelectionTest, ProjectAndRoleMatching) {
  struct Case {
    SkillGovernanceRevision revision;
    SkillVisibilityScope scope;
    bool selected;
  };
  // A field set only in the scope does not hurt: project "p1" with role "r9" still admits a
  // revision that names just "p1". A field set only on the revision excludes it, and "P1" against
  // "p1" shows that case counts.
  const Case cases[] = {
      {rev("a", "r", Status_::kProjectOrRolePublished, "p1"), scope_of({}, {}, {}), false},
      {rev("a", "r", Status_::kProjectOrRolePublished, "p1"), scope_of("p1", "r9", {}), true},
      {rev("a", "r", Status_::kProjectOrRolePublished, {}, "r1"), scope_of("p1", {}, {}), false},
      {rev("a", "r", Status_::kProjectOrRolePublished, {}, "r1"), scope_of({}, "r1", {}), true},
      {rev("a", "r", Status_::kProjectOrRolePublished, "P1"), scope_of("p1", {}, {}), false},
      {rev("a", "r", Status_::kLegacyLocalPublished), scope_of({}, {}, {}), true},
      {rev("a", "r", Status_::kLegacyLocalPublished, "p1"), scope_of("p2", {}, {}), false},
      {rev("a", "r", Status_::kOrganizationPromoted, {}, {}, "o1"), scope_of({}, {}, {}), false},
      {rev("a", "r", Status_::kBuiltInReviewed), scope_of("p3", "r3", "o3"), true},
  };
  // One revision at a time, so no other candidate can shadow it and the number selected depends on
  // the scope alone.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SkillVisibilityResolution r =
        select_governed_skill_revisions({cases[i].revision}, cases[i].scope);
    EXPECT_EQ(r.selected_revision_refs.size(), cases[i].selected ? 1u : 0u) << "case " << i;
  }
  // A legacy publication skips the review check.
  SkillGovernanceRevision legacy = rev("a", "r", Status_::kLegacyLocalPublished);
  // Without a reviewed digest, any other published status would be omitted as review invalidated.
  legacy.reviewed_content_digest.reset();
  EXPECT_EQ(select_governed_skill_revisions({legacy}, {}).selected_revision_refs.size(), 1u);
}

// The path need not exist for the tests that stay in memory, and no source URL is set; install_two
// fills in both for the tests on disk.
SkillEntry entry(std::string id, std::string source) {
  SkillEntry e;
  e.id = id;
  e.name = id;
  e.path = "/skills/" + id;
  e.source = std::move(source);
  e.enabled = true;
  return e;
}

TEST(OfficeFilterTest, LegacyRevisionsHiddenBehindTheirReplacement) {
  SkillsRegistry registry;
  // The revisions stay the same throughout; only the installed skills change, so each difference
  // in the result comes from the alias rule.
  registry.governance_revisions = {rev("docx", "d-draft", Status_::kDraft),
                                   rev("docx", "d-builtin", Status_::kBuiltInReviewed),
                                   rev("nuvra-word", "w", Status_::kBuiltInReviewed)};
  // Captures the registry by reference, so each call sees the skills assigned just before it.
  auto refs = [&] {
    std::vector<std::string> out;
    for (const auto& r : effective_governance_revisions(registry)) out.push_back(r.revision_ref);
    return out;
  };
  // No replacement installed: nothing hidden.
  registry.skills = {entry("docx", "local")};
  EXPECT_EQ(refs(), (std::vector<std::string>{"d-draft", "d-builtin", "w"}));
  // Replacement installed, legacy not installed: all of its revisions go.
  registry.skills = {entry("nuvra-word", "builtin")};
  EXPECT_EQ(refs(), std::vector<std::string>{"w"});
  // Legacy installed from elsewhere: only its built-in reviewed revisions go.
  registry.skills = {entry("nuvra-word", "builtin"), entry("docx", "local")};
  EXPECT_EQ(refs(), (std::vector<std::string>{"d-draft", "w"}));
  // Legacy is the program's own copy: everything stays.
  registry.skills = {entry("nuvra-word", "builtin"), entry("docx", "builtin")};
  EXPECT_EQ(refs(), (std::vector<std::string>{"d-draft", "d-builtin", "w"}));
}

TEST(SurfaceProjectionTest, SkillIdsCapabilitiesAndMaps) {
  SkillGovernanceRevision a = rev("beta", "b1", Status_::kLegacyLocalPublished);
  // Out of order, and sharing "cap.a" with the other revision, so sorting and removal of
  // duplicates both show in the results.
  a.required_capability_refs = {"cap.z", "cap.a"};
  SkillGovernanceRevision b = rev("alpha", "a1", Status_::kBuiltInReviewed);
  b.required_capability_refs = {"cap.a"};
  // "beta" is passed ahead of "alpha", yet the ids come out sorted. Neither revision names a
  // project or role, so the full scope admits both.
  const SurfaceSkillGovernance g =
      resolve_governed_skill_scope("chat", {a, b}, scope_of("p1", "r1", "o1"));
  EXPECT_EQ(g.surface, "chat");
  EXPECT_EQ(g.selected_skill_ids, (std::vector<std::string>{"alpha", "beta"}));
  // The shared "cap.a" appears once in the union, while each skill keeps its own list in the
  // per-skill map.
  EXPECT_EQ(g.required_capability_refs, (std::vector<std::string>{"cap.a", "cap.z"}));
  EXPECT_EQ(g.revision_ref_by_skill,
            (std::map<std::string, std::string>{{"alpha", "a1"}, {"beta", "b1"}}));
  EXPECT_EQ(g.required_capability_refs_by_skill.at("beta"),
            (std::vector<std::string>{"cap.a", "cap.z"}));
  EXPECT_EQ(g.redaction_level, "metadata_only");
  // Scope values are carried over from the request, even though neither revision names them.
  EXPECT_EQ(g.project_id, "p1");
  EXPECT_EQ(g.company_role_id, "r1");
  EXPECT_EQ(g.organization_id, "o1");
}

TEST(PluginWithdrawalTest, LockfileStatesAndPrefixes) {
  // Two states that withdraw a skill and two that do not, although "installed-disabled" and
  // "uninstalled" may look as if they should.
  const InstalledPluginSources lockfile = {{"nuvra-package://acme", "disabled"},
                                         {"codex-plugin://tools", "installed-disabled"},
                                         {"claude-plugin://gone", "uninstalled"},
                                         {"claude-plugin://frozen", "frozen-during-update"}};
  struct Case {
    std::optional<std::string> url;
    bool withdrawn;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"https://github.com/acme/skills.git", false},
      {"nuvra-package://acme/skills/report", true},
      {"nuvra-package://acme-tools/x", false},
      {"nuvra-package://acme", false},
      {"codex-plugin://tools/skills/a", false},
      {"claude-plugin://gone/a", false},
      {"claude-plugin://frozen/a", true},
      {"claude-plugin://unknown/a", false},
      {"NUVRA-PACKAGE://acme/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_withdrawn_plugin_skill(c.url, &lockfile), c.withdrawn) << c.url.value_or("none");
  }
  // The same URL is kept when a lockfile is present, since no record covers it; the null pointer
  // alone changes the answer.
  EXPECT_TRUE(is_withdrawn_plugin_skill("claude-plugin://unknown/a", nullptr));
  // A URL without a plugin scheme is never withdrawn, with or without a lockfile.
  EXPECT_FALSE(is_withdrawn_plugin_skill("https://example.com/x", nullptr));
}

// Hands back a fixed answer in place of the lockfile on disk, so a test can choose plugin states
// directly.
class FixedLockfile final : public PluginLockfileReader {
 public:
  explicit FixedLockfile(Result<InstalledPluginSources> answer) : answer_(std::move(answer)) {}
  Result<InstalledPluginSources> load_strict_plugin_lockfile_locked() const override {
    return answer_;
  }

 private:
  Result<InstalledPluginSources> answer_;
};

// Prepares a registry on disk with one plugin skill and one ordinary skill, so a withdrawal can be
// told apart from a general failure: "deck" must survive in either case.
class SurfaceGovernanceTest : public testing::SkillStoreTest {
 protected:
  // Two skills, each published by the user: one from a plugin package, one from git.
  void install_two() {
    SkillsRegistry registry = default_skills_registry();
    for (auto [id, url] :
         {std::pair<std::string, std::string>{"report", "nuvra-package://acme/skills/report"},
          {"deck", "https://github.com/acme/deck.git"}}) {
      testing::write_skill(skills_dir() / id, id);
      SkillEntry e = entry(id, "git");
      // Replaces the made-up path from entry with the folder just written.
      e.path = (skills_dir() / id).string();
      e.source_url = url;
      registry.skills.push_back(e);
    }
    ASSERT_TRUE(save_skills_registry(registry));
    // No revision is written by hand: those that come back from this load are the templates for
    // the published ones.
    registry = load();
    // A copy, because the loop appends to registry.governance_revisions and growing a vector
    // invalidates iterators into it.
    const std::vector<SkillGovernanceRevision> drafts = registry.governance_revisions;
    for (SkillGovernanceRevision r : drafts) {
      r.status = Status_::kLegacyLocalPublished;
      r.reviewed_content_digest = r.content_digest;
      r.required_capability_refs = {"cap." + r.skill_id};
      // The reference must differ from its template's, because the projection looks revisions up
      // by reference and would otherwise collect the template too.
      r.revision_ref += ":published";
      registry.governance_revisions.push_back(r);
    }
    ASSERT_TRUE(save_skills_registry(registry));
  }
};

// No reader is overridden here, so the store's own one runs; it finds no lockfile, and the load
// still succeeds.
TEST_F(SurfaceGovernanceTest, PluginSkillsWithdrawnWithoutALockfile) {
  install_two();
  auto g = load_surface_skill_governance("chat", {});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->selected_skill_ids, std::vector<std::string>{"deck"});
  EXPECT_EQ(g->revision_ref_by_skill.size(), 1u);
  EXPECT_EQ(g->selected_revision_refs.size(), 1u);
  // The per-skill entry goes along with the id and the reference, so the maps hold no trace of
  // "report".
  EXPECT_FALSE(g->required_capability_refs_by_skill.contains("report"));
  // Withdrawal only removes: the union of capabilities is untouched.
  EXPECT_EQ(g->required_capability_refs, (std::vector<std::string>{"cap.deck", "cap.report"}));
  // The same files give the same record.
  EXPECT_EQ(*load_surface_skill_governance("chat", {}), *g);
}

TEST_F(SurfaceGovernanceTest, APluginThatCanRunKeepsItsSkill) {
  install_two();
  // The source has no trailing slash; "report" lies under it because its URL continues with
  // "/skills/report".
  FixedLockfile lockfile(InstalledPluginSources{{"nuvra-package://acme", "registered-enabled"}});
  platform::ScopedOverride<PluginLockfileReader> override(lockfile);
  auto g = load_surface_skill_governance("workflow", {});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->selected_skill_ids, (std::vector<std::string>{"deck", "report"}));
  FixedLockfile disabled(InstalledPluginSources{{"nuvra-package://acme", "disabled"}});
  // Takes over from the first override while both are in scope, so the second load sees the
  // disabled state without a change to the registry.
  platform::ScopedOverride<PluginLockfileReader> second(disabled);
  EXPECT_EQ(load_surface_skill_governance("workflow", {})->selected_skill_ids,
            std::vector<std::string>{"deck"});
}

TEST_F(SurfaceGovernanceTest, ScopeErrorsComeFirst) {
  // The broken registry stays in place for all three calls, so the first two can only give scope
  // errors if the scope is resolved first.
  testing::write_text(registry_path(), "not json");
  EXPECT_EQ(load_surface_skill_governance("chat", scope_of("bad id", {}, {})).error().text(),
            "skill_scope_invalid");
  EXPECT_EQ(load_surface_skill_governance("chat", scope_of("p-missing", {}, {})).error().text(),
            "skill_scope_unavailable");
  // An empty scope gets past the scope step, and only then does the parse error show.
  EXPECT_TRUE(load_surface_skill_governance("chat", {})
                  .error()
                  .text()
                  .starts_with("解析 skills 注册表失败: "));
}

TEST(WorkScopeRecordTest, IdentityUnresolvedAndEverythingInByteOrder) {
  SurfaceSkillGovernance g;
  g.surface = "workflow";
  g.selected_revision_refs = {"r1"};
  g.selected_skill_ids = {"deck"};
  g.required_capability_refs = {"cap.a"};
  g.shadowed_revision_refs = {"r0"};
  // The values are field, reason code and revision reference, in that order.
  g.omissions = {SkillRefOmission{"context.skillRefs", "skill_scope_mismatch", "r9"}};
  g.project_id = "p1";
  g.required_capability_refs_by_skill = {{"deck", {"cap.a"}}};
  // Compared as exact text, which pins the order of the keys, the nulls for values that are not
  // set, and the place of the identity omission after those already in the record.
  EXPECT_EQ(
      json::write(build_work_scope_record(g)),
      R"({"actor":{"accountRef":null,"deviceRef":null,"memberRole":null},)"
      R"("authority":{"capabilityRefs":["cap.a"],"connectionGrantRefs":[],"policyFloorRef":null,)"
      R"("requiredCapabilityRefsBySkill":{"deck":["cap.a"]}},)"
      R"("context":{"contextRefs":[],"memoryRefs":[],"skillRefs":["r1"]},"identitySource":"unknown",)"
      R"("omissions":[{"field":"context.skillRefs","reasonCode":"skill_scope_mismatch","revisionRef":"r9"},)"
      R"({"field":"actor.accountRef","reasonCode":"work_scope_identity_unresolved"}],)"
      R"("redaction":{"rawConnectorPayloadIncluded":false,"rawContentIncluded":false,)"
      R"("rawIdentityIncluded":false,"rawSecretIncluded":false},"schemaVersion":1,)"
      R"("selectedSkillIds":["deck"],"shadowedRevisionRefs":["r0"],"source":"workflow",)"
      R"("status":"partial","work":{"companyRoleId":null,"localProjectId":"p1","organizationId":null}})");
  const boost::json::value empty = build_work_scope_record(SurfaceSkillGovernance{});
  // The identity omission is added even when the surface record has none of its own.
  EXPECT_EQ(empty.at("omissions").as_array().size(), 1u);
  EXPECT_TRUE(empty.at("work").at("organizationId").is_null());
}

TEST(PluginImportedSkillTest, TheSourceMustRunOnPastThePluginsSourceAndItsSlash) {
  const std::string source = "plugin://acme/tools";
  // Built the way the function expects it: the plugin's source with "/" added.
  const std::string prefix = source + "/";
  struct Case {
    std::optional<std::string> url;
    bool imported;
  };
  // The prefix on its own already counts as imported. The bare source without "/" is too short,
  // "toolsx" differs where the slash should be, and the upper-case scheme fails because bytes are
  // compared.
  const Case cases[] = {
      {std::nullopt, false},
      {source + "/", true},
      {source + "/skills/a", true},
      {source, false},
      {source + "x/skills/a", false},
      {"PLUGIN://acme/tools/skills/a", false},
  };
  for (const Case& c : cases) {
    SkillEntry entry;
    entry.source_url = c.url;
    EXPECT_EQ(skill_imported_from_plugin_source(entry, prefix), c.imported)
        << c.url.value_or("(none)");
  }
}


}  // namespace
}  // namespace nuvra::commands::skills
