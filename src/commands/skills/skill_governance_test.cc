// Tests of skill governance: reference forms, the limits of references, capability lists and
// summaries, review, publish, promote and revoke with their refusals, the user publication
// after an install, and the commands with their audit lines and scope checks.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/visibility_scope.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/local_tenant.h"
#include "storage/manager_audit_log.h"
#include "utils/hash.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::write_skill;

// Gives each test one local skill, deck, both on disk and in the registry, so that it can be
// reviewed, published or revoked at once. The helpers add further skills, companies and reads of
// the audit log.
class GovernanceTest : public testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    install("deck", "local");
  }
  // The folder is written before the entry that points to it. ASSERT_TRUE returns only from this
  // helper, so a failed upsert marks the test as failed but does not stop its body.
  void install(const std::string& id, const std::string& source) {
    write_skill(skills_dir() / id, id);
    SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (skills_dir() / id).string();
    e.source = source;
    e.enabled = true;
    e.has_skill_md = true;
    e.installed_at = e.updated_at = "2025-01-01T00:00:00+00:00";
    ASSERT_TRUE(upsert_registry_skill(e));
  }
  struct Ids {
    std::string company, project, role;
  };
  // A company of the local tenant with one project and one role.
  Ids company(const std::string& slug, bool archived_project = false) {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    auto tenant = domain::company::ensure_local_tenant(*db);
    EXPECT_TRUE(tenant) << tenant.error().text();
    const std::string user = tenant->owner_user_id;
    auto c = domain::company::create_company(
        *db, {tenant->tenant_id, slug, slug, "", "active", user, user});
    EXPECT_TRUE(c) << c.error().text();
    domain::company::NewProject np;
    np.tenant_id = tenant->tenant_id;
    np.company_id = c->id;
    np.workspace_mode = "managed";
    np.slug = slug + "-p";
    np.name = slug + " project";
    np.status = "active";
    np.created_by = np.updated_by = user;
    auto p = domain::company::create_project(*db, np);
    EXPECT_TRUE(p) << p.error().text();
    domain::company::NewCompanyRole nr;
    nr.tenant_id = tenant->tenant_id;
    nr.company_id = c->id;
    nr.slug = slug + "-r";
    nr.title = slug + " role";
    nr.headcount_mode = "single";
    nr.status = "active";
    nr.created_by = nr.updated_by = user;
    auto r = domain::company::create_company_role(*db, nr);
    EXPECT_TRUE(r) << r.error().text();
    // The project is created active and archived afterwards, which leaves its id usable in a
    // request while the project itself is closed.
    if (archived_project) {
      EXPECT_TRUE(domain::company::archive_project(*db, p->id, user));
    }
    return {c->id, p->id, r->id};
  }
  ReviewSkillRevisionInput review_input() { return {"deck", "alice", "low risk", {"cap:a"}}; }
  // Lines come newest first and at most 20 are read, so indexes count back from the last audited
  // command, and comparing sizes tells something only while fewer than 20 lines exist.
  std::vector<std::string> audit() { return storage::read_recent_manager_audit_lines(20); }
};

TEST_F(GovernanceTest, ReferenceForm) {
  std::string text("deck");
  // The last two parts are the absent role and organization. They still add their separators,
  // giving 22 bytes here: 4 for deck, then 9, 5, 2, 1 and 1. So a project p and a role p hash
  // differently.
  for (std::string_view part : {"Reviewed", "base", "p", "", ""}) {
    // push_back adds a real NUL byte; appending the literal "\0" would add nothing, as it reads as
    // an empty C string.
    text.push_back('\0');
    text += part;
  }
  EXPECT_EQ(skill_revision_ref("deck", SkillRevisionStatus::kReviewed, "base", "p", std::nullopt,
                               std::nullopt),
            "skill_revision:deck:" + sha256_hex_of_bytes(text).substr(0, 24));
}

TEST_F(GovernanceTest, ReferenceAndSummaryLimits) {
  EXPECT_TRUE(validate_governance_ref(std::string(180, 'a'), "c"));
  EXPECT_EQ(validate_governance_ref(std::string(181, 'a'), "c").error().text(), "c");
  EXPECT_EQ(validate_governance_ref("a b", "c").error().text(), "c");
  EXPECT_EQ(validate_governance_ref("é", "c").error().text(), "c");
  EXPECT_EQ(*validate_governance_ref("  user@x:y/z_1.2-3  ", "c"), "user@x:y/z_1.2-3");
  EXPECT_TRUE(validate_risk_summary(std::string(500, 'x')));
  EXPECT_FALSE(validate_risk_summary(std::string(501, 'x')));
  EXPECT_FALSE(validate_risk_summary(std::string("a\tb")));
  // The bytes C2 85 encode U+0085, a control character above the ASCII range, which a check for
  // bytes under 0x20 alone would let through. The literal is split because a hex escape takes
  // every hex digit that follows, and b is one.
  EXPECT_FALSE(
      validate_risk_summary(std::string("a\xc2\x85"
                                        "b")));
  // The dereference opens the Result, and what is compared is the optional inside it: a blank
  // summary succeeds and yields none.
  EXPECT_EQ(*validate_risk_summary(std::string("   ")), std::nullopt);
}

// The reference covers id, status, base and scopes but not reviewer, summary or capabilities. The
// review by bob therefore gives the reference that alice's already has, and the earlier record
// comes back with its details unchanged.
TEST_F(GovernanceTest, ReviewTwiceAppendsOnceAndAuditsBoth) {
  auto first = review_skill_revision(review_input());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, SkillRevisionStatus::kReviewed);
  EXPECT_EQ(first->required_capability_refs, std::vector<std::string>{"cap:a"});
  auto second = review_skill_revision({"deck", "bob", std::nullopt, {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // One draft for the installed content plus one reviewed revision; the second review adds none.
  EXPECT_EQ(load().governance_revisions.size(), 2u);
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("[skills.review_revision] skill_id=deck, revision_ref=" + first->revision_ref),
      std::string::npos)
      << lines[0];
}

TEST_F(GovernanceTest, ReviewRefusals) {
  std::vector<std::string> caps(64, "cap");
  EXPECT_TRUE(review_skill_revision({"deck", "alice", std::nullopt, caps}));
  // The 65th entry repeats the others, yet the list is refused: the limit counts entries as given,
  // not distinct references.
  caps.push_back("cap");
  EXPECT_EQ(review_skill_revision({"deck", "alice", std::nullopt, caps}).error().text(),
            "skill_capability_refs_invalid");
  EXPECT_EQ(review_skill_revision({"deck", "a b", std::nullopt, {}}).error().text(),
            "skill_reviewer_ref_invalid");
  EXPECT_EQ(review_skill_revision({"…", "alice", std::nullopt, {}}).error().text(),
            "skill_id_invalid");
  EXPECT_EQ(review_skill_revision({"nope", "alice", std::nullopt, {}}).error().text(),
            "skill_not_found");
  // A builtin skill offers no draft to act on, so both the review and the confirmed import refuse
  // it.
  install("core", "builtin");
  EXPECT_EQ(review_skill_revision({"core", "alice", std::nullopt, {}}).error().text(),
            "skill_revision_not_draft");
  EXPECT_EQ(publish_confirmed_skill_import("core", "plan-1").error().text(),
            "skill_revision_not_draft");
}

// The steps share one registry and build on each other: publishing needs the review, while
// promotion and revocation need the publication. Reordering them changes which refusal is met.
TEST_F(GovernanceTest, PublishRevokeAndPromote) {
  const Ids one = company("one");
  const Ids two = company("two");
  EXPECT_EQ(publish_skill_revision({"deck", std::nullopt, std::nullopt}).error().text(),
            "skill_scope_required");
  EXPECT_EQ(publish_skill_revision({"deck", one.project, std::nullopt}).error().text(),
            "skill_revision_unreviewed");
  ASSERT_TRUE(review_skill_revision(review_input()));
  EXPECT_EQ(publish_skill_revision({"deck", one.project, two.role}).error().text(),
            "skill_scope_mismatch");
  auto published = publish_skill_revision({"deck", " " + one.project + " ", std::nullopt});
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(published->project_id, one.project);
  EXPECT_EQ(published->required_capability_refs, std::vector<std::string>{"cap:a"});

  EXPECT_EQ(promote_organization_skill_revision({"deck", one.project, two.company}).error().text(),
            "skill_scope_mismatch");
  EXPECT_EQ(promote_organization_skill_revision({"deck", "p 1", one.company}).error().text(),
            "skill_scope_invalid");
  auto promoted = promote_organization_skill_revision({"deck", one.project, one.company});
  ASSERT_TRUE(promoted) << promoted.error().text();
  EXPECT_EQ(promoted->organization_id, one.company);
  // The promoted revision is scoped to the organization alone and drops the project, which is
  // reached through its source revision when needed.
  EXPECT_EQ(promoted->project_id, std::nullopt);

  auto revoked = revoke_skill_revision({"deck", published->revision_ref, "alice", std::nullopt});
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->supersedes_revision_ref, published->revision_ref);
  // A second revocation yields the first record, so neither bob nor the new summary enters the
  // history.
  auto again = revoke_skill_revision({"deck", published->revision_ref, "bob", std::string("x")});
  EXPECT_EQ(*again, *revoked);
  // The revoked reference covers the project, so publishing the same content there again meets it.
  // The role publication below has another scope, thus another reference, and goes through.
  EXPECT_EQ(publish_skill_revision({"deck", one.project, std::nullopt}).error().text(),
            "skill_revision_revoked");
  EXPECT_TRUE(publish_skill_revision({"deck", std::nullopt, one.role}));
  EXPECT_EQ(promote_organization_skill_revision({"deck", one.project, one.company}).error().text(),
            "skill_revision_not_published");
  // Counting back, the first line is the role publication and the second the repeated revocation.
  // The two refused calls after that revocation left no line, or the index would be off.
  const auto lines = audit();
  // The published revision superseded none, and the line ends there.
  std::string_view line = lines[1];
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The revocation record itself supersedes the published revision, while this audit field reports
  // what the published revision had superseded.
  EXPECT_TRUE(line.ends_with("[skills.revoke_revision] skill_id=deck, revision_ref=" +
                             revoked->revision_ref + ", supersedes=none"))
      << lines[1];
}

TEST_F(GovernanceTest, RevokeRefusals) {
  SkillsRegistry registry = load();
  // This normalises a local copy that is not saved. The draft's reference depends only on id,
  // status, base and scopes, so the command arrives at the same one when it normalises its own
  // copy.
  normalize_skill_governance(registry, false);
  const std::string draft = registry.governance_revisions.back().revision_ref;
  EXPECT_EQ(revoke_skill_revision({"deck", draft, "alice", std::nullopt}).error().text(),
            "skill_revision_not_revocable");
  EXPECT_EQ(revoke_skill_revision({"deck", "skill_revision:deck:none", "alice", std::nullopt})
                .error()
                .text(),
            "skill_revision_not_found");
  EXPECT_EQ(revoke_skill_revision({"deck", "bad ref", "alice", std::nullopt}).error().text(),
            "skill_revision_ref_invalid");
}

// Revisions placed in the registry by hand, each revoked with one input: the checks run in
// their order (reference, reviewer, summary, lookup, scope, status) and a refusal adds nothing.
TEST_F(GovernanceTest, RevokeChecksInOrder) {
  const Ids one = company("one");
  SkillsRegistry registry = load();
  // The rows below start as copies of this draft, so they keep its skill id and differ from it
  // only in reference, status, project and source.
  const SkillGovernanceRevision draft = registry.governance_revisions.back();
  auto add = [&](std::string ref, SkillRevisionStatus status, std::optional<std::string> project,
                 std::optional<std::string> source) {
    SkillGovernanceRevision r = draft;
    r.revision_ref = std::move(ref);
    r.status = status;
    r.project_id = std::move(project);
    r.source_revision_ref = std::move(source);
    registry.governance_revisions.push_back(std::move(r));
  };
  using S = SkillRevisionStatus;
  add("r-plain", S::kProjectOrRolePublished, std::nullopt, std::nullopt);
  add("r-project", S::kProjectOrRolePublished, one.project, std::nullopt);
  // A promoted revision has no project of its own, so the revocation follows its source to find
  // one. The rows cover each break in that chain: no source, a source that is not there, a source
  // without a project, and finally r-org, whose chain is whole.
  add("r-org-nosource", S::kOrganizationPromoted, std::nullopt, std::nullopt);
  add("r-org-lost", S::kOrganizationPromoted, std::nullopt, std::string("r-missing"));
  add("r-org-noproject", S::kOrganizationPromoted, std::nullopt, std::string("r-plain"));
  add("r-org", S::kOrganizationPromoted, std::nullopt, std::string("r-project"));
  add("r-reviewed", S::kReviewed, std::nullopt, std::nullopt);
  add("r-archived", S::kArchived, std::nullopt, std::nullopt);
  add("r-revoked", S::kRevoked, std::nullopt, std::nullopt);
  add("r-builtin", S::kBuiltInReviewed, std::nullopt, std::nullopt);
  ASSERT_TRUE(save_skills_registry(registry));
  const std::size_t count = load().governance_revisions.size();

  struct Case {
    std::string skill, ref, reviewer;
    std::optional<std::string> summary;
    std::string error;  // empty: revoked
  };
  // Rows with two faults pin the order, as the error named is that of the earlier check: an
  // overlong reference beats a bad reviewer, and a bad reviewer beats an unknown reference. The
  // skill other shows that a reference must belong to the skill named.
  const std::vector<Case> refusals = {
      {"deck", std::string(181, 'r'), "bad reviewer", std::nullopt, "skill_revision_ref_invalid"},
      {"deck", "r plain", "alice", std::nullopt, "skill_revision_ref_invalid"},
      {"deck", "r-none", "bad reviewer", std::nullopt, "skill_reviewer_ref_invalid"},
      {"deck", "r-none", "alice", std::string("a\tb"), "skill_risk_summary_invalid"},
      {"deck", "r-none", "alice", std::nullopt, "skill_revision_not_found"},
      {"other", "r-plain", "alice", std::nullopt, "skill_revision_not_found"},
      {"deck", "r-org-nosource", "bad reviewer", std::nullopt, "skill_reviewer_ref_invalid"},
      {"deck", "r-org-nosource", "alice", std::nullopt, "skill_scope_unavailable"},
      {"deck", "r-org-lost", "alice", std::nullopt, "skill_scope_unavailable"},
      {"deck", "r-org-noproject", "alice", std::nullopt, "skill_scope_unavailable"},
      {"deck", "r-reviewed", "bad reviewer", std::nullopt, "skill_reviewer_ref_invalid"},
      {"deck", "r-reviewed", "alice", std::string("a\tb"), "skill_risk_summary_invalid"},
      {"deck", "r-plain", "alice", std::string("line\nbreak"), "skill_risk_summary_invalid"},
      {"deck", "r-reviewed", "alice", std::nullopt, "skill_revision_not_revocable"},
      {"deck", "r-archived", "alice", std::nullopt, "skill_revision_not_revocable"},
      {"deck", "r-revoked", "alice", std::nullopt, "skill_revision_not_revocable"},
      {"deck", draft.revision_ref, "alice", std::nullopt, "skill_revision_not_revocable"},
  };
  for (const Case& c : refusals) {
    auto result = revoke_skill_revision({c.skill, c.ref, c.reviewer, c.summary});
    ASSERT_FALSE(result) << c.ref;
    EXPECT_EQ(result.error().text(), c.error) << c.ref;
  }
  EXPECT_EQ(load().governance_revisions.size(), count);
  EXPECT_TRUE(audit().empty());

  // A project publication without a project needs no membership, even where none resolves;
  // the skill id and reference are normalised and trimmed, a blank summary is none.
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // In team mode this workspace's membership does not resolve, which makes the project check
    // fail while the project row itself stays as it was.
    ASSERT_TRUE(db->exec("UPDATE tenants SET mode = 'team'"));
  }
  auto plain = revoke_skill_revision({"--Deck--", "  r-plain  ", "alice", std::string("   ")});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->skill_id, "deck");
  EXPECT_EQ(plain->supersedes_revision_ref, "r-plain");
  EXPECT_EQ(plain->source_revision_ref, "r-plain");
  EXPECT_EQ(plain->risk_summary, std::nullopt);
  EXPECT_EQ(plain->status, S::kRevoked);
  // The revoked reference is the base of the new one, which is why revoking the same revision
  // again gives the same reference.
  EXPECT_EQ(plain->revision_ref, skill_revision_ref("deck", S::kRevoked, "r-plain", std::nullopt,
                                                    std::nullopt, std::nullopt));
  // A built-in reviewed revision can be revoked too, and with no project to check it succeeds even
  // in team mode.
  EXPECT_TRUE(revoke_skill_revision({"deck", "r-builtin", "alice", std::nullopt}));
  // The promoted revision's organisation membership comes from the project it was promoted
  // from, which no longer resolves.
  EXPECT_EQ(revoke_skill_revision({"deck", "r-org", "alice", std::nullopt}).error().text(),
            "work_scope_membership_unresolved:connect_or_sync_membership");
  EXPECT_EQ(revoke_skill_revision({"deck", "r-project", "alice", std::nullopt}).error().text(),
            "work_scope_membership_unresolved:connect_or_sync_membership");
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE tenants SET mode = 'local_single_user'"));
  }
  // With single-user mode back, the chain from r-org through r-project to the project passes, so
  // only the mode had blocked this revision.
  auto org = revoke_skill_revision({"deck", "r-org", "alice", std::string("withdrawn")});
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_EQ(org->risk_summary, "withdrawn");
  // Three were added, for r-plain, r-builtin and r-org. The two membership refusals added none.
  EXPECT_EQ(load().governance_revisions.size(), count + 3);
}

// The summary is read only under "reasonSummary"; a "riskSummary" key is passed over like any
// other key the input does not declare.
TEST_F(GovernanceTest, RevokeInputSummaryKey) {
  const struct {
    std::string_view text;
    std::optional<std::string> summary;
  } cases[] = {
      {R"({"skillId":"a","revisionRef":"r","reviewerRef":"u","reasonSummary":"why"})", "why"},
      {R"({"skillId":"a","revisionRef":"r","reviewerRef":"u","riskSummary":"why"})", std::nullopt},
      {R"({"skillId":"a","revisionRef":"r","reviewerRef":"u","reasonSummary":null})", std::nullopt},
      {R"({"skillId":"a","revisionRef":"r","reviewerRef":"u","reasonSummary":"x","riskSummary":"y"})",
       "x"},
  };
  // The last case carries both keys and must keep x, so the undeclared key neither replaces the
  // summary nor makes the input invalid.
  for (const auto& c : cases) {
    auto input = from_json_text<RevokeSkillRevisionInput>(c.text);
    ASSERT_TRUE(input) << c.text << ": " << input.error().text();
    EXPECT_EQ(input->reason_summary, c.summary) << c.text;
  }
  auto twice = from_json_text<RevokeSkillRevisionInput>(
      R"({"skillId":"a","revisionRef":"r","reviewerRef":"u","reasonSummary":"x","reasonSummary":"y"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `reasonSummary`"), std::string::npos);
}

// A revision published to a project is withdrawn only while that project is open to this
// workspace; the refusal changes nothing.
TEST_F(GovernanceTest, RevokingAProjectRevisionChecksWorkspaceAccess) {
  const Ids one = company("one");
  ASSERT_TRUE(review_skill_revision(review_input()));
  auto published = publish_skill_revision({"deck", one.project, std::nullopt});
  ASSERT_TRUE(published) << published.error().text();
  const std::size_t count = load().governance_revisions.size();
  const std::size_t audited = audit().size();
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE tenants SET mode = 'team'"));
  }
  EXPECT_EQ(revoke_skill_revision({"deck", published->revision_ref, "alice", std::nullopt})
                .error()
                .text(),
            "work_scope_membership_unresolved:connect_or_sync_membership");
  EXPECT_EQ(load().governance_revisions.size(), count);
  EXPECT_EQ(audit().size(), audited);
}

TEST_F(GovernanceTest, ChangedContentNeedsAnotherReview) {
  const Ids one = company("one");
  ASSERT_TRUE(review_skill_revision(review_input()));
  // Rewriting the folder changes the digest of the content, and the review counts for the old
  // digest alone. The registry entry is left as it was, so the change is noticed from the folder.
  write_skill(skills_dir() / "deck", "deck", "Edited");
  EXPECT_EQ(publish_skill_revision({"deck", one.project, std::nullopt}).error().text(),
            "skill_revision_unreviewed");
}

TEST_F(GovernanceTest, UserPublicationAfterInstall) {
  publish_user_installed_skill("deck", "git");
  SkillsRegistry registry = load();
  const SkillGovernanceRevision& last = registry.governance_revisions.back();
  EXPECT_EQ(last.status, SkillRevisionStatus::kLegacyLocalPublished);
  EXPECT_EQ(last.reviewer_ref, "user");
  EXPECT_EQ(last.risk_summary, "Installed by the user (git)");
  // Deck is the one skill here, so the front revision is its draft, and the publication records
  // which draft it came from, with no review between them.
  EXPECT_EQ(last.source_revision_ref, registry.governance_revisions.front().revision_ref);
  const std::size_t count = registry.governance_revisions.size();
  publish_user_installed_skill("deck", "git");
  EXPECT_EQ(load().governance_revisions.size(), count);
  // A repeated confirmation of unchanged content returns the publication already made.
  install("imp", "local");
  EXPECT_TRUE(publish_confirmed_skill_import("imp", "plan-1"));
  const std::size_t after = load().governance_revisions.size();
  EXPECT_TRUE(publish_confirmed_skill_import("imp", "plan-1"));
  EXPECT_EQ(load().governance_revisions.size(), after);
}

TEST_F(GovernanceTest, ReadOnlyRefusesEveryDecision) {
  set_read_only(true);
  EXPECT_EQ(review_skill_revision(review_input()).error().text(),
            "当前处于只读模式，已阻止写操作: skills.review_revision");
  // Reference x matches no revision, yet the answer is the read-only refusal, so the guard runs
  // before the lookup.
  EXPECT_EQ(revoke_skill_revision({"deck", "x", "y", std::nullopt}).error().text(),
            "当前处于只读模式，已阻止写操作: skills.revoke_revision");
  EXPECT_TRUE(audit().empty());
}

TEST_F(GovernanceTest, VisibilityScope) {
  const Ids one = company("one");
  const Ids two = company("two");
  const Ids gone = company("gone", true);
  using S = SkillVisibilityScope;
  using O = std::optional<std::string>;
  auto resolve = [](S s) { return resolve_skill_visibility_scope(s); };
  // An empty scope is valid here and stays empty, although publishing demands a project or a role.
  EXPECT_EQ(*resolve(S{}), S{});
  // An organization given alone is trimmed but not looked up: the test creates no company with the
  // id org.
  EXPECT_EQ(*resolve(S{std::nullopt, std::nullopt, O(" org ")}),
            (S{std::nullopt, std::nullopt, O("org")}));
  EXPECT_EQ(resolve(S{O(std::string(181, 'p')), std::nullopt, std::nullopt}).error().text(),
            "skill_scope_invalid");
  // A blank id is refused rather than taken for none, unlike a blank summary.
  EXPECT_EQ(resolve(S{O(" "), std::nullopt, std::nullopt}).error().text(), "skill_scope_invalid");
  EXPECT_EQ(resolve(S{O("p\xc3\xa9"), std::nullopt, std::nullopt}).error().text(),
            "skill_scope_invalid");
  EXPECT_EQ(resolve(S{gone.project, std::nullopt, std::nullopt}).error().text(),
            "skill_scope_unavailable");
  EXPECT_EQ(resolve(S{one.project, two.role, one.company}).error().text(), "skill_scope_mismatch");
  // The company is filled in from the project, so the caller gets the owning organization though
  // it gave only one id.
  EXPECT_EQ(*resolve(S{one.project, std::nullopt, std::nullopt}),
            (S{one.project, std::nullopt, one.company}));
  EXPECT_EQ(resolve(S{std::nullopt, one.role, two.company}).error().text(), "skill_scope_mismatch");
  EXPECT_TRUE(resolve(S{one.project, one.role, one.company}));
}

}  // namespace
}  // namespace nuvra::commands::skills
