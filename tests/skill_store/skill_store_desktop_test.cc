// The skill store through head-less nuvra_desktop's outside test channel, with the real git:
// discovery, the stale-revision refusal, a batch install, the listing, registry.json with its
// revision references recomputed here, one skill into its cluster folder, a local install,
// read-only refusals, a folder added by hand reconciled, a fake skillhub install published, and
// a revision published to a project, promoted to its organisation and withdrawn; the desktop
// and a second process publishing and promoting at once.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_records.h"
#include "commands/skills/skill_test_fixture.h"
#include "platform/process.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/processes.h"
#include "utils/hash.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A skillhub that installs "<slug>" by writing the skill folder into the skills store.
constexpr std::string_view kFakeSkillhub = R"sh(#!/bin/sh
case "$1" in
  -V) echo "skillhub 2.0.1" ;;
  install)
    name=$(basename "$2")
    dir="$NUVRA_DATA_DIR/components/skills/$name"
    mkdir -p "$dir"
    printf -- '---\nname: %s\ndescription: From the hub\n---\n' "$name" > "$dir/SKILL.md"
    echo "installed $2" ;;
  *) exit 1 ;;
esac
)sh";

// Both kinds of reference recomputed in these tests end in this value: a draft hashes the text of
// SKILL.md, a decision the joined text below. 24 hex characters are the first 12 bytes of the
// SHA-256.
std::string hex24(std::string_view text) { return sha256_hex_of_bytes(text).substr(0, 24); }

// The reference of a decision: the NUL-joined id, status name, base and three scope ids.
std::string decision_ref(const std::string& id, std::string_view status, const std::string& base) {
  // For id "deck" and base "skill_revision:deck:ab…" the hashed text is "deck", NUL, status, NUL,
  // base, then three more NULs. The empty scope ids still add their separators, so the text holds
  // five NULs; dropping the empty parts would give another hash.
  std::string text = id;
  for (std::string_view part : {status, std::string_view(base), std::string_view(),
                                std::string_view(), std::string_view()}) {
    // Appended as a character because a C-string literal "\0" would add nothing: its length is
    // taken up to the first NUL.
    text.push_back('\0');
    text += part;
  }
  return "skill_revision:" + id + ":" + hex24(text);
}

// The tests call start_desktop themselves, so a test can lay out repositories, skill folders and
// the fake skillhub before the program runs.
class SkillStoreDesktopTest : public nuvra::testing::DesktopChannelTest {
 protected:
  SkillStoreDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Runs in repo_, so a test has to set that path and create the folder before its first call.
  std::string git(std::vector<std::string> args) { return testing::test_git(args, repo_); }
  // Call it only after changing a file, since git makes no commit when nothing is staged. The
  // returned text is compared as it stands with resolvedRevision and sent back in requests, so it
  // must be the bare hash without a line end.
  std::string commit() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
    return git({"rev-parse", "HEAD"});
  }
  // Has to stay the same folder that kFakeSkillhub writes to under NUVRA_DATA_DIR, or the hub
  // install would land where the checks do not look.
  fs::path skills_dir() const { return data_dir() / "components" / "skills"; }

  fs::path repo_;
};

// On a fresh data directory the first listing already shows the built-in skills, synced once
// before it, without a refresh; the second listing shows the same.
TEST_F(SkillStoreDesktopTest, BuiltInSkillsAreListedFromTheFirstListing) {
  start_desktop();
  // Tells built-in skills by the marker file on disk, not by a field of the listing, and sorts the
  // ids so that two listings compare equal whatever their order.
  const auto builtin_ids = [&](const bj::value& listed) {
    std::vector<std::string> ids;
    for (const bj::value& e : listed.as_array()) {
      const std::string id(e.at("id").as_string());
      if (fs::exists(skills_dir() / id / ".nuvra-bundled-skill")) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const bj::value first = ok("get_skills", bj::object{});
  ASSERT_TRUE(first.is_array());
  // Together with the next check this says two things: the fresh store lists six skills, and each
  // of them carries the marker. The number has to follow when a built-in skill is added or
  // removed.
  EXPECT_EQ(first.as_array().size(), 6u) << bj::serialize(first);
  EXPECT_EQ(builtin_ids(first).size(), first.as_array().size()) << bj::serialize(first);
  // The second listing goes through the other listing command, so this also holds get_skills and
  // get_all_skills to the same set.
  EXPECT_EQ(builtin_ids(ok("get_all_skills", bj::object{})), builtin_ids(first));
}

// One long run over a single store, where later steps count on earlier ones: the final list of six
// ids is the sum of the batch, the single install, the local install, the hub install and the
// folder added by hand. A step added or moved here changes the counts further down.
TEST_F(SkillStoreDesktopTest, InstallsListsGovernsAndReconciles) {
  using testing::write_skill;
  // The folder name is part of the test: "pack" comes back below as the cluster folder of the
  // single install.
  repo_ = temp_path() / "pack";
  fs::create_directories(repo_);
  // Naming the branch keeps the repository the same whatever default branch the machine's git is
  // set to.
  git({"init", "-q", "-b", "main"});
  write_skill(repo_ / "skills" / "deck", "Deck", "Builds decks");
  write_skill(repo_ / "skills" / "notes", "Notes", "Keeps notes");
  write_skill(repo_ / "skills" / "sheet", "Sheet", "Fills sheets");
  // Lies outside skills/, so the four candidates below show that discovery looks through the whole
  // repository. It is also expected first, as "docs/example" sorts before "skills/…".
  write_skill(repo_ / "docs" / "example", "Example");
  const std::string first = commit();
  // Put in place before the start. The status check further down expects the version text this
  // script prints for -V, which proves that this script is the one found.
  testing::write_script(temp_path() / "home" / ".local" / "bin" / "skillhub", kFakeSkillhub);
  start_desktop();
  const std::string url = "file://" + repo_.string();

  bj::value discovery = ok("discover_skills_from_git", bj::object{{"repoUrl", url}});
  EXPECT_EQ(discovery.at("resolvedRevision").as_string(), first);
  ASSERT_EQ(discovery.at("candidates").as_array().size(), 4u);
  EXPECT_EQ(discovery.at("candidates").at(0).at("repoSubdir").as_string(), "docs/example");

  // A new commit on the branch makes the revision from the discovery stale. Only deck changes, yet
  // the request that also picks the unchanged notes is refused as a whole.
  write_skill(repo_ / "skills" / "deck", "Deck", "Builds better decks");
  const std::string second = commit();
  bj::object request{
      {"repoUrl", url},
      {"resolvedRevision", first},
      {"selections", bj::array{bj::object{{"repoSubdir", "skills/deck"}, {"skillId", "deck"}},
                               bj::object{{"repoSubdir", "skills/notes"}, {"skillId", "notes"}}}}};
  EXPECT_EQ(refused("install_skills_from_git", bj::object{{"request", request}}),
            "扫描结果已过期，请重新扫描后安装");
  // Nothing but the revision changes between the refused and the accepted request, so the revision
  // alone decides. The description "Builds better decks" then shows that the files come from the
  // second commit.
  request["resolvedRevision"] = second;
  bj::value batch = ok("install_skills_from_git", bj::object{{"request", request}});
  ASSERT_EQ(batch.at("skills").as_array().size(), 2u);
  EXPECT_EQ(batch.at("skills").at(0).at("description").as_string(), "Builds better decks");

  // The first listing also brings in the program's built-in skills; the installed ones follow
  // the name order among them.
  bj::value listed = ok("get_all_skills", bj::object{});
  // Copies the entries without the marker in the order they were listed, so finding deck at index
  // 0 also checks that it comes before notes.
  bj::array installed;
  for (const bj::value& e : listed.as_array()) {
    if (!fs::exists(skills_dir() / std::string(e.at("id").as_string()) / ".nuvra-bundled-skill")) {
      installed.push_back(e);
    }
  }
  ASSERT_EQ(installed.size(), 2u) << bj::serialize(listed);
  EXPECT_EQ(installed.at(0).at("id").as_string(), "deck");
  EXPECT_EQ(installed.at(0).at("usedByRoleCount").as_int64(), 0);

  // registry.json: pretty, and every reference recomputed from SKILL.md and the decision.
  const std::string text = testing::read_text(skills_dir() / "registry.json");
  // Those 16 characters are the brace, the line feed, two spaces, the quoted key, the colon with
  // its space, and the digit. Compact JSON would already differ at the second character.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"version\": 1");
  auto registry = from_json_text<SkillsRegistry>(text);
  ASSERT_TRUE(registry) << registry.error().text();
  for (const char* id : {"deck", "notes"}) {
    // The draft's reference depends on the bytes of the installed SKILL.md, so a change of even
    // one line end in that file gives a different reference.
    const std::string draft = std::string("skill_revision:") + id + ":" +
                              hex24(testing::read_text(skills_dir() / id / "SKILL.md"));
    std::vector<std::string> refs;
    // Collected in file order, so the comparison below demands exactly two revisions for each
    // skill, the draft before the published one. The published one takes the draft's reference as
    // its base, which ties the two together.
    for (const auto& r : registry->governance_revisions) {
      if (r.skill_id == id) refs.push_back(r.revision_ref);
    }
    EXPECT_EQ(refs,
              (std::vector<std::string>{draft, decision_ref(id, "LegacyLocalPublished", draft)}))
        << id;
  }

  // Without a skillId the single install goes to pack/sheet, one level deeper than the batch
  // skills, whose SKILL.md was read above directly under the skills folder. The listing further
  // down still shows it under the plain id "sheet".
  bj::value sheet =
      ok("install_skill_from_git",
         bj::object{{"repoUrl", url}, {"repoSubdir", "skills/sheet"}, {"skillId", nullptr}});
  EXPECT_EQ(sheet.at("path").as_string(), (skills_dir() / "pack" / "sheet").string());

  testing::write_skill(temp_path() / "mine", "Mine");
  bj::value local =
      ok("install_skill_from_local", bj::object{{"localPath", (temp_path() / "mine").string()}});
  EXPECT_EQ(local.at("source").as_string(), "local");

  // The mode is switched through a file while the desktop is running, so the refusals below hold
  // only if the program reads that file after its start and does not keep an earlier value.
  testing::write_text(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The path is a mere placeholder: the expected answer speaks of the mode and not of the folder,
  // so the mode is tested first.
  EXPECT_EQ(refused("install_skill_from_local", bj::object{{"localPath", "/x"}}),
            "当前处于只读模式，已阻止写操作: skills.install_from_local");
  EXPECT_EQ(refused("install_skill_via_skillhub_slug", bj::object{{"slug", "team/hub-skill"}}),
            "当前处于只读模式，已阻止写操作: skills.install_via_skillhub_slug");
  // Discovery installs nothing and has to keep working in read-only mode. The mode is then
  // switched back, because the installs that follow need to write.
  ok("discover_skills_from_git", bj::object{{"repoUrl", url}});
  testing::write_text(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":false})");

  // Written straight into the store with no install command, so the registry can learn of it only
  // when a later command compares the folder with its entries.
  testing::write_skill(skills_dir() / "by-hand", "By Hand");
  bj::value status = ok("get_skillhub_status", bj::object{});
  EXPECT_EQ(status.at("command").as_string(), "skillhub");
  EXPECT_EQ(status.at("version").as_string(), "skillhub 2.0.1");
  // The script echoes its argument unchanged, so the answer shows that the spaces around the slug
  // were removed before the program ran it, and that the line end of the output was removed after.
  // The script's basename turns "team/hub-skill" into the folder "hub-skill".
  EXPECT_EQ(
      ok("install_skill_via_skillhub_slug", bj::object{{"slug", " team/hub-skill "}}).as_string(),
      "installed team/hub-skill");

  listed = ok("get_skills", bj::object{});
  std::vector<std::string> ids;
  // The program's own built-in skills, installed beside it and synced at start, are left out.
  for (const bj::value& e : listed.as_array()) {
    const std::string id(e.at("id").as_string());
    if (!fs::exists(skills_dir() / id / ".nuvra-bundled-skill")) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"by-hand", "deck", "hub-skill", "mine", "notes", "sheet"}));
  // Read again only after the listing, when the folder added by hand and the hub install must both
  // have entries.
  registry = from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"));
  ASSERT_TRUE(registry);
  EXPECT_EQ(find_entry(*registry, "by-hand")->source, "local");
  for (const char* id : {"by-hand", "hub-skill"}) {
    bool published = false;
    for (const auto& r : registry->governance_revisions) {
      // One matching revision is enough. The folder added by hand is expected to carry the same
      // skillhub risk summary as the hub install, although its entry names "local" as the source.
      published |= r.skill_id == id && r.status == SkillRevisionStatus::kLegacyLocalPublished &&
                   r.risk_summary == "Installed by the user (skillhub)";
    }
    EXPECT_TRUE(published) << id;
  }
  EXPECT_TRUE(fs::exists(skills_dir() / "sync-status.json"));
}

// A published revision withdrawn through the channel twice: the first answer is the new
// revoked revision, the second the same record, and the registry gains it once; a draft and an
// unknown reference are refused with the registry unchanged.
TEST_F(SkillStoreDesktopTest, RevokesAPublishedRevisionOnce) {
  testing::write_skill(temp_path() / "mine", "Mine");
  start_desktop();
  ok("install_skill_from_local", bj::object{{"localPath", (temp_path() / "mine").string()}});
  auto registry =
      from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"));
  ASSERT_TRUE(registry) << registry.error().text();
  // Both pointers lead into the vector inside registry and stay valid only as long as that object
  // is not replaced.
  const SkillGovernanceRevision* draft = nullptr;
  const SkillGovernanceRevision* published = nullptr;
  for (const auto& r : registry->governance_revisions) {
    if (r.skill_id != "mine") continue;
    if (r.status == SkillRevisionStatus::kDraft) draft = &r;
    if (r.status == SkillRevisionStatus::kLegacyLocalPublished) published = &r;
  }
  ASSERT_TRUE(draft && published);
  const std::string draft_ref = draft->revision_ref;
  // Copied because registry is assigned anew further down, which would leave the pointer dangling.
  // From here on published points to the copy; of the draft only the reference is kept, and its
  // pointer is not used again.
  const SkillGovernanceRevision publication = *published;
  published = &publication;
  const std::size_t count = registry->governance_revisions.size();

  // The skill id has spaces and a capital, and the reason has spaces around it. The answer must
  // show "mine" and "leaks a token", so the input is normalised before it is looked up and stored.
  const bj::object input{{"skillId", " Mine "},
                         {"revisionRef", published->revision_ref},
                         {"reviewerRef", "reviewer@team"},
                         {"reasonSummary", "  leaks a token  "}};
  const bj::value first = ok("revoke_skill_revision", bj::object{{"input", input}});
  std::vector<std::string> keys;
  for (const auto& member : first.as_object()) keys.emplace_back(member.key());
  // boost::json keeps the members of an object in insertion order, so this checks the order of the
  // keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"skillId", "logicalName", "revisionRef",
                                            "contentDigest", "reviewedContentDigest", "status",
                                            "projectId", "companyRoleId", "organizationId",
                                            "requiredCapabilityRefs", "sourceRevisionRef",
                                            "supersedesRevisionRef", "reviewerRef", "reviewedAt",
                                            "riskSummary", "recordedAt"}));
  // The same recipe as decision_ref, with the withdrawn revision as the base. The hash takes the
  // status name "Revoked", while the JSON answer spells it "revoked".
  std::string text = "mine";
  for (std::string_view part : {std::string_view("Revoked"),
                                std::string_view(published->revision_ref), std::string_view(),
                                std::string_view(), std::string_view()}) {
    text.push_back('\0');
    text += part;
  }
  const bj::object& o = first.as_object();
  EXPECT_EQ(o.at("revisionRef").as_string(), "skill_revision:mine:" + hex24(text));
  EXPECT_EQ(o.at("skillId"), "mine");
  EXPECT_EQ(o.at("status"), "revoked");
  // A revocation names the withdrawn revision both as its source and as what it supersedes, and
  // keeps its content digest, since the content itself does not change.
  EXPECT_EQ(o.at("supersedesRevisionRef").as_string(), published->revision_ref);
  EXPECT_EQ(o.at("sourceRevisionRef").as_string(), published->revision_ref);
  EXPECT_EQ(o.at("contentDigest").as_string(), published->content_digest);
  EXPECT_EQ(o.at("reviewerRef"), "reviewer@team");
  EXPECT_EQ(o.at("riskSummary"), "leaks a token");
  EXPECT_TRUE(o.at("projectId").is_null() && o.at("organizationId").is_null());

  bj::object again_input = input;
  // Another reviewer must not produce another record: the answer equals the first one whole,
  // including its reviewer and times, so it is the stored revision that comes back.
  again_input["reviewerRef"] = "someone-else";
  EXPECT_EQ(ok("revoke_skill_revision", bj::object{{"input", again_input}}), first);
  registry = from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"));
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->governance_revisions.size(), count + 1);
  // The new revision stands last in the registry, and its stored form turns into the very JSON
  // that the channel returned.
  EXPECT_EQ(to_json_value(registry->governance_revisions.back()), first);

  // Three different reasons to refuse: a revision that exists but is a draft, a reference of the
  // right form that is not in the registry, and one whose space already breaks the form.
  const struct {
    std::string ref, error;
  } refusals[] = {{draft_ref, "skill_revision_not_revocable"},
                  {"skill_revision:mine:none", "skill_revision_not_found"},
                  {"has space", "skill_revision_ref_invalid"}};
  for (const auto& c : refusals) {
    EXPECT_EQ(refused("revoke_skill_revision",
                      bj::object{{"input", bj::object{{"skillId", "mine"},
                                                      {"revisionRef", c.ref},
                                                      {"reviewerRef", "reviewer"}}}}),
              c.error)
        << c.ref;
  }
  EXPECT_EQ(from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"))
                ->governance_revisions.size(),
            count + 1);
}

// A reviewed revision published to a project, promoted to the project's organisation and
// withdrawn, all through the channel: each answer is the revision with its keys in order, the
// scope refusals come before anything is written, the audit lines follow, and read-only mode
// refuses all three with the registry and the audit log untouched.
TEST_F(SkillStoreDesktopTest, PublishesPromotesAndRevokesRevisions) {
  testing::write_skill(temp_path() / "mine", "Mine");
  start_desktop();
  ok("install_skill_from_local", bj::object{{"localPath", (temp_path() / "mine").string()}});
  auto input = [](bj::object in) { return bj::object{{"input", std::move(in)}}; };
  const std::string company(
      ok("opc_company_create", input({{"name", "Acme"}})).at("id").as_string());
  const std::string project(
      ok("opc_project_create", input({{"companyId", company}, {"name", "Live"}}))
          .at("id")
          .as_string());
  const std::string archived(
      ok("opc_project_create", input({{"companyId", company}, {"name", "Old"}}))
          .at("id")
          .as_string());
  {
    // Changes the database directly while the desktop has it in use. With the busy timeout SQLite
    // waits up to ten seconds for a lock instead of failing at once, and the block limits the
    // connection's life to this one change.
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
    ASSERT_TRUE(db->exec("UPDATE projects SET archived_at = '2026-01-01T00:00:00Z' WHERE id = '" +
                         archived + "'"));
  }
  // Has to come before the publication, whose source is the reviewed revision; the last test in
  // this file checks that link.
  ok("review_skill_revision", input({{"skillId", "mine"}, {"reviewerRef", "alice"}}));

  // The three answers share this one list. A field without a value is still present as null, which
  // is why the checks below can read organizationId from a project publication.
  const std::vector<std::string> revision_keys = {
      "skillId",        "logicalName",           "revisionRef",  "contentDigest",
      "reviewedContentDigest", "status",         "projectId",    "companyRoleId",
      "organizationId", "requiredCapabilityRefs", "sourceRevisionRef", "supersedesRevisionRef",
      "reviewerRef",    "reviewedAt",            "riskSummary",  "recordedAt"};
  auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& member : v.as_object()) keys.emplace_back(member.key());
    return keys;
  };

  // The spaces around the project id must be gone in the answer, and a null companyRoleId is
  // accepted like one left out.
  const bj::value published = ok(
      "publish_skill_revision",
      input({{"skillId", "mine"}, {"projectId", " " + project + " "}, {"companyRoleId", nullptr}}));
  EXPECT_EQ(keys_of(published), revision_keys);
  EXPECT_EQ(published.at("status"), "project_or_role_published");
  EXPECT_EQ(published.at("projectId").as_string(), project);
  EXPECT_TRUE(published.at("organizationId").is_null());

  const fs::path registry_path = skills_dir() / "registry.json";
  const fs::path audit_path = data_dir() / "observability" / "logs" / "manager-audit.log";
  // Both files are kept as whole texts, so the later comparison notices any rewrite or added audit
  // line, not just a changed count.
  const std::string registry_before = testing::read_text(registry_path);
  const std::string audit_before = testing::read_text(audit_path);
  struct Refusal {
    std::string project, organization, error;
  };
  // The form is checked before the lookup: "p 1" names no project either, yet the answer is
  // invalid and not unavailable. Spaces around an id are trimmed, spaces inside refuse it, and
  // three spaces trim to nothing. An archived project answers like an unknown one. Mismatch is
  // left for a usable project whose company is another.
  const Refusal refusals[] = {
      {"p 1", company, "skill_scope_invalid"},
      {"p#1", company, "skill_scope_invalid"},
      {std::string(181, 'p'), company, "skill_scope_invalid"},
      {project, "o 1", "skill_scope_invalid"},
      {"   ", company, "skill_scope_invalid"},
      {archived, company, "skill_scope_unavailable"},
      {"no-such-project", company, "skill_scope_unavailable"},
      {project, "other-company", "skill_scope_mismatch"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused("promote_organization_skill_revision",
                      input({{"skillId", "mine"},
                             {"projectId", r.project},
                             {"organizationId", r.organization}})),
              r.error)
        << r.project << " " << r.organization;
  }
  // A company id that differs only in letter case is another organisation.
  std::string upper = company;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without lower-case letters, such as "123", is its own upper-case form and would be the
  // right organisation, so the refusal can be expected only when the two differ.
  if (upper != company) {
    EXPECT_EQ(refused("promote_organization_skill_revision",
                      input({{"skillId", "mine"}, {"projectId", project}, {"organizationId", upper}})),
              "skill_scope_mismatch");
  }
  EXPECT_EQ(testing::read_text(registry_path), registry_before);
  EXPECT_EQ(testing::read_text(audit_path), audit_before);

  const bj::value promoted = ok("promote_organization_skill_revision",
                                input({{"skillId", "mine"},
                                       {"projectId", "  " + project},
                                       {"organizationId", company + "  "}}));
  EXPECT_EQ(keys_of(promoted), revision_keys);
  EXPECT_EQ(promoted.at("status"), "organization_promoted");
  // Promotion moves the scope from project to organisation: the new revision names only the
  // company, and the project can be reached through its source, the publication.
  EXPECT_EQ(promoted.at("organizationId").as_string(), company);
  EXPECT_TRUE(promoted.at("projectId").is_null());
  EXPECT_EQ(promoted.at("sourceRevisionRef"), published.at("revisionRef"));

  // No reason given: accepted, and the promoted revision superseded none.
  const bj::value revoked =
      ok("revoke_skill_revision", input({{"skillId", " Mine "},
                                         {"revisionRef", promoted.at("revisionRef")},
                                         {"reviewerRef", "bob"}}));
  EXPECT_EQ(keys_of(revoked), revision_keys);
  EXPECT_EQ(revoked.at("status"), "revoked");
  EXPECT_EQ(revoked.at("supersedesRevisionRef"), promoted.at("revisionRef"));
  EXPECT_TRUE(revoked.at("riskSummary").is_null());

  std::vector<std::string> lines;
  {
    const std::string log = testing::read_text(audit_path);
    std::size_t start = 0;
    // Cuts the log at each line feed; text after the last one would not count as a line.
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(log.substr(start, end - start));
    }
  }
  // Must stop the test, because the index below subtracts 3 from an unsigned size and would wrap
  // round with fewer lines.
  ASSERT_GE(lines.size(), 3u);
  // The expected texts start at the bracket that closes the preceding field, so whatever stands
  // before it in the line is not compared. In the last one, supersedes tells what the withdrawn
  // promotion had itself replaced, hence "none", although the revocation's own
  // supersedesRevisionRef is set.
  const std::string expected[] = {
      "] [skills.publish_revision] skill_id=mine, revision_ref=" +
          std::string(published.at("revisionRef").as_string()),
      "] [skills.promote_organization_revision] skill_id=mine, revision_ref=" +
          std::string(promoted.at("revisionRef").as_string()) + ", organization_id=" + company,
      "] [skills.revoke_revision] skill_id=mine, revision_ref=" +
          std::string(revoked.at("revisionRef").as_string()) + ", supersedes=none",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Takes the last three lines in order: with 7 lines in the log these are the indexes 4, 5 and
    // 6. Lines from earlier commands may stand before them.
    const std::string& line = lines[lines.size() - 3 + i];
    EXPECT_TRUE(line.ends_with(expected[i])) << line;
  }

  testing::write_text(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  const std::string registry_after = testing::read_text(registry_path);
  const std::string audit_after = testing::read_text(audit_path);
  // The promotion uses the malformed project "p 1" on purpose: the read-only answer shows that the
  // mode is tested before the scope. The last two entries leave out a required field and get the
  // argument error even in this mode.
  const struct {
    std::string command;
    bj::object in;
    std::string error;
  } read_only[] = {
      {"publish_skill_revision",
       {{"skillId", "mine"}, {"projectId", project}},
       "当前处于只读模式，已阻止写操作: skills.publish_revision"},
      {"promote_organization_skill_revision",
       {{"skillId", "mine"}, {"projectId", "p 1"}, {"organizationId", company}},
       "当前处于只读模式，已阻止写操作: skills.promote_organization_revision"},
      {"revoke_skill_revision",
       {{"skillId", "mine"}, {"revisionRef", published.at("revisionRef")}, {"reviewerRef", "bob"}},
       "当前处于只读模式，已阻止写操作: skills.revoke_revision"},
      // Binding comes before the read-only test.
      {"revoke_skill_revision",
       {{"skillId", "mine"}, {"revisionRef", published.at("revisionRef")}},
       "invalid args `input` for command `revoke_skill_revision`: missing field `reviewerRef`"},
      {"promote_organization_skill_revision",
       {{"skillId", "mine"}, {"projectId", project}},
       "invalid args `input` for command `promote_organization_skill_revision`: missing field "
       "`organizationId`"},
  };
  for (const auto& c : read_only) {
    EXPECT_EQ(refused(c.command, input(c.in)), c.error) << c.command;
  }
  // Leaving out the whole input object gives a different text from leaving out a field inside it.
  EXPECT_EQ(refused("publish_skill_revision", bj::object{}),
            "invalid args `input` for command `publish_skill_revision`: command "
            "publish_skill_revision missing required key input");
  EXPECT_EQ(testing::read_text(registry_path), registry_after);
  EXPECT_EQ(testing::read_text(audit_path), audit_after);
}

// Eight skills, g0 to g7, are installed and reviewed one after another. Then the desktop governs
// g0 to g3 while the other process governs g4 to g7, both writing the same registry.json. If one
// side saved over the other's change, a publication or promotion would be missing at the end.
TEST_F(SkillStoreDesktopTest, DesktopAndASecondProcessGoverningAtOnceLoseNothing) {
  constexpr int kPerSide = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < 2 * kPerSide; ++i) {
    ids.push_back("g" + std::to_string(i));
    testing::write_skill(temp_path() / "src" / ids.back(), ids.back());
  }
  // Opens one channel for each thread, so the requests really overlap instead of queueing on one
  // connection.
  start_desktop(kPerSide);
  // A fatal failure inside a helper returns only from that helper, so the test has to ask for it
  // here before it uses the channels.
  ASSERT_FALSE(HasFatalFailure());
  auto input = [](bj::object in) { return bj::object{{"input", std::move(in)}}; };
  for (const std::string& id : ids) {
    ok("install_skill_from_local", bj::object{{"localPath", (temp_path() / "src" / id).string()}});
  }
  const std::string company(
      ok("opc_company_create", input({{"name", "Acme"}})).at("id").as_string());
  const std::string project(
      ok("opc_project_create", input({{"companyId", company}, {"name", "Live"}}))
          .at("id")
          .as_string());
  std::map<std::string, std::string> reviewed;
  for (const std::string& id : ids) {
    const bj::value r =
        ok("review_skill_revision", input({{"skillId", id}, {"reviewerRef", "alice"}}));
    reviewed[id] = std::string(r.at("revisionRef").as_string());
  }

  // The second half goes to another process; the first to the desktop, one connection each.
  const fs::path go = temp_path() / "go";
  // The probe takes its arguments by position: the mode, project, company, the path of the start
  // file, and then the skill ids, here g4 to g7.
  std::vector<std::string> args = {"govern", project, company, go.string()};
  args.insert(args.end(), ids.begin() + kPerSide, ids.end());
  const pid_t probe =
      nuvra::testing::spawn_program_logged(NUVRA_SKILL_STORE_PROBE, args,
                                           (temp_path() / "probe.log").string());
  ASSERT_GT(probe, 0);
  // Shared by the threads, so it is atomic: each request gets an id of its own.
  std::atomic<int> next_id{1000};
  // Both vectors get their full size before the threads start, and each thread writes only its own
  // index, so no lock is needed.
  std::vector<std::string> failures(kPerSide);
  std::vector<std::pair<std::string, std::string>> answered(kPerSide);  // published, promoted
  std::vector<std::thread> threads;
  for (int i = 0; i < kPerSide; ++i) {
    // i is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string& id = ids[static_cast<std::size_t>(i)];
      // Returns the new revision's reference, or notes the failure and returns nothing. The notes
      // are checked after the join, because an ASSERT in here would leave only the lambda and not
      // the test.
      auto send = [&](std::string_view command, bj::object in) -> std::optional<std::string> {
        auto answer = channel(i).call(next_id++, "main", command, input(std::move(in)));
        if (!answer || !answer->as_object().at("ok").as_bool()) {
          failures[static_cast<std::size_t>(i)] =
              std::string(command) + ": " + (answer ? bj::serialize(*answer) : "no answer");
          return std::nullopt;
        }
        return std::string(answer->at("value").at("revisionRef").as_string());
      };
      auto published = send("publish_skill_revision", {{"skillId", id}, {"projectId", project}});
      if (!published) return;
      auto promoted = send("promote_organization_skill_revision",
                           {{"skillId", id}, {"projectId", project}, {"organizationId", company}});
      if (promoted) answered[static_cast<std::size_t>(i)] = {*published, *promoted};
    });
  }
  // Creating the file is the start signal. It comes after the last thread is made, so that both
  // sides set off together.
  testing::write_text(go, "");
  // Join before the next ASSERT: a return with a joinable thread left in the vector would end the
  // whole test program.
  for (auto& t : threads) t.join();
  ASSERT_EQ(nuvra::testing::wait_exit_code(probe), 0)
      << testing::read_text(temp_path() / "probe.log");
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  // One whole registry: every skill, one publication and one promotion each, chained to the
  // reviewed revision, no reference twice and no temporary file left behind.
  auto registry =
      from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"));
  ASSERT_TRUE(registry) << registry.error().text();
  // The count is exact: the registry must hold the eight skills installed here and no built-in
  // one.
  EXPECT_EQ(registry->skills.size(), ids.size());
  std::set<std::string> refs;
  for (const auto& r : registry->governance_revisions) {
    EXPECT_TRUE(refs.insert(r.revision_ref).second) << r.revision_ref;
  }
  for (int i = 0; i < 2 * kPerSide; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    SCOPED_TRACE(id);
    std::vector<const SkillGovernanceRevision*> published, promoted;
    for (const auto& r : registry->governance_revisions) {
      if (r.skill_id != id) continue;
      if (r.status == SkillRevisionStatus::kProjectOrRolePublished) published.push_back(&r);
      if (r.status == SkillRevisionStatus::kOrganizationPromoted) promoted.push_back(&r);
    }
    // A change lost between the two processes would give 0 here, one applied twice would give 2.
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(published[0]->project_id, project);
    EXPECT_EQ(published[0]->source_revision_ref, reviewed[id]);
    EXPECT_EQ(promoted[0]->organization_id, company);
    EXPECT_EQ(promoted[0]->source_revision_ref, published[0]->revision_ref);
    // Only the first half was answered over the channel. The other process's work is judged by its
    // exit code and by the registry.
    if (i < kPerSide) {
      EXPECT_EQ(answered[static_cast<std::size_t>(i)],
                std::make_pair(published[0]->revision_ref, promoted[0]->revision_ref));
    }
  }
  for (const auto& entry : fs::directory_iterator(skills_dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // Both sides then withdraw every promotion at once: each is revoked once, and every answer
  // is that one revocation.
  std::vector<std::string> pairs;
  // The same data in two forms: "g0=skill_revision:g0:…" as an argument for the other process, and
  // a map from skill id to reference for the threads and the checks.
  std::map<std::string, std::string> promoted_of;
  for (const auto& r : registry->governance_revisions) {
    if (r.status != SkillRevisionStatus::kOrganizationPromoted) continue;
    pairs.push_back(r.skill_id + "=" + r.revision_ref);
    promoted_of[r.skill_id] = r.revision_ref;
  }
  ASSERT_EQ(pairs.size(), ids.size());
  const std::size_t before = registry->governance_revisions.size();
  // A new file name is needed, as the first start file still exists and would hold nobody back.
  const fs::path go_revoke = temp_path() / "go-revoke";
  std::vector<std::string> revoke_args = {"revoke", "bob", go_revoke.string()};
  revoke_args.insert(revoke_args.end(), pairs.begin(), pairs.end());
  const pid_t revoker =
      nuvra::testing::spawn_program_logged(NUVRA_SKILL_STORE_PROBE, revoke_args,
                                           (temp_path() / "revoke.log").string());
  ASSERT_GT(revoker, 0);
  std::vector<std::vector<bj::value>> revocations(kPerSide);
  // Allowed only because the threads have been joined; clearing a vector with a joinable thread
  // would end the program.
  threads.clear();
  for (int i = 0; i < kPerSide; ++i) {
    threads.emplace_back([&, i] {
      while (!fs::exists(go_revoke)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Thread 1 takes g1 and g5, thread 2 takes g2 and g6, so the desktop covers all eight
      // promotions. The other process was given the same eight, which makes both sides compete for
      // each one.
      for (std::size_t k = static_cast<std::size_t>(i); k < ids.size(); k += kPerSide) {
        auto answer = channel(i).call(next_id++, "main", "revoke_skill_revision",
                                      input({{"skillId", ids[k]},
                                             {"revisionRef", promoted_of[ids[k]]},
                                             {"reviewerRef", "carol"}}));
        // A missing answer is stored as null, which the is_object check after the join then
        // reports.
        revocations[static_cast<std::size_t>(i)].push_back(answer ? *answer : bj::value());
      }
    });
  }
  testing::write_text(go_revoke, "");
  for (auto& t : threads) t.join();
  ASSERT_EQ(nuvra::testing::wait_exit_code(revoker), 0)
      << testing::read_text(temp_path() / "revoke.log");
  auto after = from_json_text<SkillsRegistry>(testing::read_text(skills_dir() / "registry.json"));
  ASSERT_TRUE(after) << after.error().text();
  // Sixteen requests may add only eight revisions, one for each skill.
  EXPECT_EQ(after->governance_revisions.size(), before + ids.size());
  std::map<std::string, bj::value> revoked_of;
  for (const auto& r : after->governance_revisions) {
    if (r.status != SkillRevisionStatus::kRevoked) continue;
    // A second revocation of the same skill would make emplace return false.
    EXPECT_TRUE(revoked_of.emplace(r.skill_id, to_json_value(r)).second) << r.skill_id;
    EXPECT_EQ(r.supersedes_revision_ref, promoted_of[r.skill_id]);
  }
  EXPECT_EQ(revoked_of.size(), ids.size());
  for (const auto& side : revocations) {
    for (const bj::value& answer : side) {
      ASSERT_TRUE(answer.is_object() && answer.at("ok").as_bool()) << answer;
      const bj::value& v = answer.at("value");
      // Whichever side came first, the later one must be given the record already stored, so an
      // answer to "carol" may well name "bob" as its reviewer.
      EXPECT_EQ(v, revoked_of[std::string(v.at("skillId").as_string())]);
    }
  }

  // Each change has its audit line, written after its save.
  const std::string log =
      testing::read_text(data_dir() / "observability" / "logs" / "manager-audit.log");
  // Goes through the registry as read before the revocations, so only publications and promotions
  // are looked up here. The line feed at the end of the searched text makes sure the line stops
  // right after the last value and was not run together with a line from the other process.
  for (const auto& r : registry->governance_revisions) {
    if (r.status == SkillRevisionStatus::kProjectOrRolePublished) {
      EXPECT_NE(log.find("[skills.publish_revision] skill_id=" + r.skill_id +
                         ", revision_ref=" + r.revision_ref + "\n"),
                std::string::npos)
          << r.revision_ref;
    }
    if (r.status == SkillRevisionStatus::kOrganizationPromoted) {
      EXPECT_NE(log.find("[skills.promote_organization_revision] skill_id=" + r.skill_id +
                         ", revision_ref=" + r.revision_ref + ", organization_id=" + company +
                         "\n"),
                std::string::npos)
          << r.revision_ref;
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::skills
