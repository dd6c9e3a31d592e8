// Practices from proposal to skill: the SKILL.md and PRACTICES.md texts byte for byte in both
// languages, publishing and revising under one skill id, archiving, the proposal limits, and
// proposals and publications that run at the same time.
#include "commands/skills/practices/publish/practice_publish.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/practice_test_fixture.h"
#include "commands/skills/practices/publish/practice_commands.h"
#include "commands/skills/skills_registry.h"
#include "domain/company/company_folders.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "utils/time.h"

namespace nuvra::commands::skills::practices::publish {
namespace {

namespace fs = std::filesystem;
using skills::testing::read_text;
using skills::testing::write_text;

// Two steps, so that the numbering shows. The evidence "m1" is needed to fill the struct but
// appears in no rendered text.
PracticeFields fields(std::string title, std::vector<std::string> checks = {}) {
  return PracticeFields{std::move(title), "when a report goes out", {"open each link", "fix"},
                        std::move(checks), {"m1"}, std::nullopt};
}

// The raw string gives the title quotes and a backslash. Both are escaped in the description line,
// while the heading below the marker shows them as typed.
TEST(PracticeSkillMdTest, EnglishWithChecksEscapesTheDescription) {
  const std::string md = render_practice_skill_md(
      "practice-0123456789ab", fields(R"(Say "done" \ check)", {"links open"}),
      PracticeLanguage::kEnglish);
  EXPECT_EQ(md,
            "---\n"
            "name: practice-0123456789ab\n"
            "description: \"Say \\\"done\\\" \\\\ check — when a report goes out\"\n"
            "category: practice\n"
            "---\n"
            "<!-- nuvra:practice v1 -->\n"
            "# Say \"done\" \\ check\n"
            "\n"
            "**When to use**: when a report goes out\n"
            "\n"
            "## How to do it\n"
            "1. open each link\n"
            "2. fix\n"
            "\n"
            "## Check before delivering\n"
            "- links open\n"
            "\n"
            "The user confirmed this way of working; follow it, and when it conflicts with what "
            "the user asks now, do what they ask.\n");
}

// The steps are followed directly by the closing note. The user's own words stay in their
// language; only the fixed wording is Chinese.
TEST(PracticeSkillMdTest, ChineseWithoutChecksHasNoChecksHeading) {
  const std::string md =
      render_practice_skill_md("practice-0123456789ab", fields("检查链接"), PracticeLanguage::kChinese);
  EXPECT_EQ(md,
            "---\nname: practice-0123456789ab\ndescription: \"检查链接 — when a report goes out\"\n"
            "category: practice\n---\n<!-- nuvra:practice v1 -->\n# 检查链接\n\n"
            "**什么时候用**: when a report goes out\n\n## 做法\n1. open each link\n2. fix\n\n"
            "这是用户确认过的做法，按它做；和用户这次说的冲突时，以用户为准。\n");
}

TEST(PracticeSkillMdTest, PracticesMdListsBodiesOrSaysThereAreNone) {
  // An empty list ends with the sentence itself and no newline, unlike a list with practices.
  EXPECT_EQ(render_practices_md("Helper", {}, PracticeLanguage::kEnglish),
            "<!-- nuvra:practice v1 -->\n# Helper — Practices\n\nNo practices yet.");
  EXPECT_EQ(render_practices_md("助手", {}, PracticeLanguage::kChinese),
            "<!-- nuvra:practice v1 -->\n# 助手 — 做法\n\n还没有做法。");
  // Only the id, title, when and steps are set, as the body needs no more. Scope, time and
  // revision reference have no part in the text.
  PublishedPractice p;
  p.skill_id = "practice-0123456789ab";
  p.content.title = "Check links";
  p.content.when = "when a report goes out";
  p.content.steps = {"open each link"};
  // The same practice twice shows the join: front matter and marker are cut from each body, one
  // blank line stands between them and the text ends in one newline.
  EXPECT_EQ(render_practices_md("Helper", {p, p}, PracticeLanguage::kEnglish),
            "<!-- nuvra:practice v1 -->\n# Helper — Practices\n\n"
            "# Check links\n\n**When to use**: when a report goes out\n\n## How to do it\n"
            "1. open each link\n\nThe user confirmed this way of working; follow it, and when it "
            "conflicts with what the user asks now, do what they ask.\n\n"
            "# Check links\n\n**When to use**: when a report goes out\n\n## How to do it\n"
            "1. open each link\n\nThe user confirmed this way of working; follow it, and when it "
            "conflicts with what the user asks now, do what they ask.\n");
}

TEST(PracticeSkillIdTest, SeededByScopeTitleAndTime) {
  const PracticeScope scope{PracticeScopeKind::kProject, "p1"};
  const std::string a = new_practice_skill_id(scope, "Check links", "2026-03-10T12:00:00+00:00");
  // 9 characters of "practice-" and 12 hex digits.
  EXPECT_EQ(a.size(), 21u);
  EXPECT_TRUE(a.starts_with("practice-"));
  EXPECT_EQ(a, new_practice_skill_id(scope, "Check links", "2026-03-10T12:00:00+00:00"));
  // One second later is enough for a new id.
  EXPECT_NE(a, new_practice_skill_id(scope, "Check links", "2026-03-10T12:00:01+00:00"));
  // The scope id is "p1" again and only the kind differs, so the scope key must include the kind.
  EXPECT_NE(a, new_practice_skill_id({PracticeScopeKind::kRole, "p1"}, "Check links",
                                     "2026-03-10T12:00:00+00:00"));
}

// Runs proposals and confirmations against two projects and one thread with known turns. Time
// stands still unless a test steps the clock, which makes draft order and evidence days
// predictable.
class PracticeFlowTest : public practices::testing::PracticeTest {
 protected:
  void SetUp() override {
    PracticeTest::SetUp();
    // Evidence days are calendar days, and the texts expected below are English, so neither may
    // depend on the machine's time zone or locale.
    env_.set("TZ", "UTC");
    env_.set("NUVRA_LOCALE", "en_US.UTF-8");
    clock_.set(*parse_rfc3339("2026-03-10T12:00:00Z"));
    add_project("p1", "Live");
    add_project("p2", "Other");
    add_thread("th1", "p1");
    // Two failed tool turns on different days: the evidence of a review proposal.
    const char* failed =
        R"([{"toolName":"web_fetch","state":"output-error","errorText":"connection_refused"}])";
    // m1 is on 1 March, m2 and m3 are both on 3 March: m1 with m2 spans two days, m2 with m3 only
    // one. u1 is the user's message in the same thread and must not pass as evidence.
    add_message("m1", "th1", "assistant", "2026-03-01T12:00:00Z", failed);
    add_message("m2", "th1", "assistant", "2026-03-03T12:00:00Z", failed);
    add_message("m3", "th1", "assistant", "2026-03-03T13:00:00Z", failed);
    add_message("u1", "th1", "user", "2026-03-03T13:30:00Z", R"([{"type":"text","text":"hi"}])");
  }

  // The session is the same for each request, so the turn and the scope are what tell requests
  // apart when drafts are counted per turn. It is static, so a lambda without captures can call it
  // too.
  static PracticeProposeRequest request(std::string turn, std::vector<std::string> evidence,
                                        PracticeOrigin origin = PracticeOrigin::kChat,
                                        std::string scope_id = "p1") {
    PracticeProposeRequest r;
    r.scope = {PracticeScopeKind::kProject, std::move(scope_id)};
    r.origin = origin;
    r.session_id = "s1";
    r.turn_id = std::move(turn);
    r.draft = PracticeDraftInput{"Check links", "when a report goes out", {"open each link"},
                                 {},            std::move(evidence),      std::nullopt};
    return r;
  }

  // Steps the clock so each draft is newer than the one before.
  PracticeDraft propose(const PracticeProposeRequest& r) {
    clock_.advance(std::chrono::seconds(1));
    auto draft = propose_practice(r);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty draft returned.
    EXPECT_TRUE(draft) << (draft ? "" : draft.error().text());
    return draft ? *draft : PracticeDraft{};
  }

  // Declared before installed_, which refers to it: members are destroyed in reverse order, so the
  // clock outlives its installation.
  ManualClock clock_;
  ScopedClockForTesting installed_{clock_};
  const PracticeScope p1_{PracticeScopeKind::kProject, "p1"};
};

// Follows one practice through its life: proposed, confirmed with an edit, refused as unchanged,
// revised under the same skill id, then archived.
TEST_F(PracticeFlowTest, ConfirmedWithAnEditRevisedAndArchived) {
  // Evidence ids are trimmed and repeats dropped, the first place kept: " m1 ", "m2", "m1" becomes
  // m1, m2.
  const PracticeDraft draft = propose(request("t1", {" m1 ", "m2", "m1"}));
  EXPECT_TRUE(draft.id.starts_with("pd-"));
  EXPECT_EQ(draft.evidence, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(draft.evidence_days, (std::vector<std::string>{"2026-03-01", "2026-03-03"}));

  // The edit's evidence is not taken: the draft's stays.
  PracticeDraftInput edit{"Check every link", "when a report goes out", {"open each link"},
                          {"none broken"},    {"m3"},                   std::nullopt};
  auto published = confirm_practice(draft.id, edit);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(published->content.title, "Check every link");
  EXPECT_EQ(published->content.evidence, draft.evidence);
  // A confirmed draft is used up, so its file is gone.
  EXPECT_FALSE(fs::exists(practice_drafts_dir() / (draft.id + ".json")));
  const fs::path skill_md = skills_dir() / published->skill_id / "SKILL.md";
  EXPECT_EQ(read_text(skill_md),
            render_practice_skill_md(published->skill_id,
                                     PracticeFields{"Check every link", "when a report goes out",
                                                    {"open each link"}, {"none broken"},
                                                    draft.evidence, std::nullopt},
                                     PracticeLanguage::kEnglish));
  // Loaded again from disk, so this checks what publishing saved.
  auto registry = load_skills_registry();
  ASSERT_TRUE(registry);
  const SkillEntry* entry = find_entry(*registry, published->skill_id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->source, "practice");
  EXPECT_EQ(entry->tags, std::vector<std::string>{"practice"});
  auto listed = list_practices(p1_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->published.size(), 1u);
  EXPECT_EQ(listed->published[0], *published);
  EXPECT_TRUE(listed->drafts.empty());

  // The same text again is no revision; the draft stays for the user to change.
  PracticeProposeRequest again = request("t2", {"m1"});
  // Takes over the published wording; the evidence is now m3, which does not make the revision a
  // change. The spaces around the id in `revises` must be tolerated.
  again.draft = edit;
  again.draft.revises = " " + published->skill_id + " ";
  const PracticeDraft same = propose(again);
  // Without an edit the draft is confirmed as proposed.
  EXPECT_EQ(confirm_practice(same.id, std::nullopt).error().text(),
            "practice_unchanged: the revision says the same as the practice it revises");
  EXPECT_TRUE(fs::exists(practice_drafts_dir() / (same.id + ".json")));

  edit.steps = {"open each link", "fix the broken ones"};
  // The draft left by the refusal is confirmed now. The edit has no `revises`, yet the skill id
  // below is the old one: what is revised comes from the draft.
  auto revised = confirm_practice(same.id, edit);
  ASSERT_TRUE(revised) << revised.error().text();
  EXPECT_EQ(revised->skill_id, published->skill_id);
  EXPECT_NE(revised->revision_ref, published->revision_ref);
  listed = list_practices(p1_);
  // Still one practice: the revision takes the place of the first publication and carries its own
  // reference.
  ASSERT_TRUE(listed && listed->published.size() == 1u);
  EXPECT_EQ(listed->published[0].revision_ref, revised->revision_ref);
  EXPECT_NE(read_text(skill_md).find("2. fix the broken ones"), std::string::npos);

  // Another scope has nothing to archive; this one has, once.
  EXPECT_EQ(archive_practice({PracticeScopeKind::kProject, "p2"}, published->skill_id), false);
  EXPECT_EQ(archive_practice(p1_, fmt::format("  {}", published->skill_id)), true);
  // The first archive revoked the active revisions, so the second finds none and answers false,
  // which is not an error.
  EXPECT_EQ(archive_practice(p1_, published->skill_id), false);
  listed = list_practices(p1_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->published.empty());
  // Archiving ends the publication in the scope but leaves the skill's file.
  EXPECT_TRUE(fs::exists(skill_md));
}

TEST_F(PracticeFlowTest, ProposalLimits) {
  struct Case {
    const char* what;
    PracticeProposeRequest request;
    const char* error;
  };
  // Each request breaks one rule and expects the exact error text. The m1 case shows that a real
  // assistant turn still does not count when it belongs to another project's thread.
  const Case cases[] = {
      {"not a turn of the scope", request("t", {"u1"}),
       "practice_evidence_unknown: u1: is not a turn of this conversation's assistant or project"},
      {"a turn of another project", request("t", {"m1"}, PracticeOrigin::kChat, "p2"),
       "practice_evidence_unknown: m1: is not a turn of this conversation's assistant or project"},
      {"review on one day", request("t", {"m2", "m3"}, PracticeOrigin::kReview),
       "practice_evidence_too_thin: cite episodes from practice_episodes that happened on at "
       "least two different days"},
      {"revises nothing here",
       [] {
         // This request has valid evidence, so `revises` is the only thing left to refuse.
         PracticeProposeRequest r = request("t", {"m1"});
         r.draft.revises = "practice-0123456789ab";
         return r;
       }(),
       "practice_revises_unknown: revises must name one of this scope's practices"},
  };
  for (const Case& c : cases) {
    auto refused = propose_practice(c.request);
    // Has to stop the test here, because the next line reads the error of the result.
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), c.error) << c.what;
  }
  // No refused proposal leaves a draft behind.
  EXPECT_TRUE(list_scope_drafts(p1_).empty());

  // m2 and m1 lie on two days, enough for a review. With the next two this makes three drafts in
  // turn "t", so the fourth is refused. The earlier refusals used the same turn and did not count
  // towards the three.
  propose(request("t", {"m2", "m1"}, PracticeOrigin::kReview));
  propose(request("t", {"m1"}));
  propose(request("t", {"m1"}));
  EXPECT_EQ(propose_practice(request("t", {"m1"})).error().text(),
            "practice_turn_limit: at most 3 drafts per turn");
  // The turn is counted per scope.
  add_thread("th2", "p2");
  // A turn with no parts is enough evidence for a chat proposal; the two-day rule was tested with
  // review requests.
  add_message("m9", "th2", "assistant", "2026-03-01T12:00:00Z", "[]");
  propose(request("t", {"m9"}, PracticeOrigin::kChat, "p2"));
}

// A turn of its own for each draft keeps the limit of three per turn out of the way, so the
// scope's limit of ten is what acts.
TEST_F(PracticeFlowTest, TheTenthDraftPushesOutTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(propose(request(fmt::format("t{}", i), {"m1"})).id);
  const PracticeDraft newest = propose(request("t10", {"m1"}));
  const std::vector<PracticeDraft> drafts = list_scope_drafts(p1_);
  ASSERT_EQ(drafts.size(), 10u);
  EXPECT_EQ(drafts.front().id, newest.id);
  // ids[0] was the oldest and has been pushed out, so the list, newest first, now ends with
  // ids[1]. The file of the removed draft is gone as well.
  EXPECT_EQ(drafts.back().id, ids[1]);
  EXPECT_FALSE(fs::exists(practice_drafts_dir() / (ids[0] + ".json")));
}

// Two proposals at once into a scope that holds ten drafts: without the scope lock both see
// ten, both prune one and the scope ends with eleven.
TEST_F(PracticeFlowTest, ConcurrentProposalsKeepTenDrafts) {
  for (int i = 0; i < 10; ++i) propose(request(fmt::format("t{}", i), {"m1"}));
  // Stepped once, before the threads start. They call propose_practice directly, because the
  // fixture's propose would move the shared clock from several threads.
  clock_.advance(std::chrono::seconds(1));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value since the loop changes it while the threads run; the rest is shared
    // by reference and outlives them because of the join below.
    threads.emplace_back([&, i] {
      auto made = propose_practice(request(fmt::format("c{}", i), {"m1"}));
      EXPECT_TRUE(made) << made.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  // Fourteen proposals went in, so four must have been pruned, one for each late arrival.
  EXPECT_EQ(list_scope_drafts(p1_).size(), 10u);
}

// Two publications at once: each keeps its registry entry and its scope revision.
TEST_F(PracticeFlowTest, ConcurrentPublicationsBothReachTheRegistry) {
  std::vector<std::string> ids;
  // Proposed one after another, so that only the confirmations run side by side.
  for (int i = 0; i < 4; ++i) ids.push_back(propose(request(fmt::format("t{}", i), {"m1"})).id);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      // The titles must differ. Scope and clock time are the same for all four, so equal titles
      // would give equal skill ids. The empty evidence does no harm, as the draft's is kept.
      PracticeDraftInput edit{fmt::format("Check links {}", i), "when a report goes out",
                              {"open each link"}, {}, {}, std::nullopt};
      auto done = confirm_practice(ids[i], edit);
      EXPECT_TRUE(done) << done.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  auto listed = list_practices(p1_);
  ASSERT_TRUE(listed);
  // A lost registry update would show here as fewer than four practices.
  EXPECT_EQ(listed->published.size(), ids.size());
  EXPECT_TRUE(listed->drafts.empty());
}

// Adds a real personal-agent role with its folder and one assistant turn, so that publishing for a
// role also writes a PRACTICES.md the tests can read.
class RolePracticesMdTest : public PracticeFlowTest {
 protected:
  void SetUp() override {
    PracticeFlowTest::SetUp();
    // The assistant's role template ships in the resources, whatever folder the test runs in.
    env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
    // Needs the resource folder set above, since the role is created from a template found there.
    auto assistant = domain::personal_agents::ensure_default_personal_assistant();
    ASSERT_TRUE(assistant) << assistant.error().text();
    role_ = assistant->role;
    auto paths = domain::company::role_file_paths(assistant->project.workspace_root, role_.slug);
    ASSERT_TRUE(paths);
    fs::create_directories(paths->role_dir);
    // Built the same way as in write_practices_md, beside the role's MEMORY.md.
    practices_md_ = paths->memory_md.parent_path() / "PRACTICES.md";
    // A role's conversations are the threads named after it.
    const std::string thread = fmt::format("personal-agent:{}:c:1", role_.id);
    add_thread(thread, assistant->project.id);
    add_message("rm1", thread, "assistant", "2026-03-01T12:00:00Z", "[]");
  }

  Result<PublishedPractice> publish(std::string title) {
    // A later time for each practice gives the list a definite newest-first order.
    clock_.advance(std::chrono::seconds(1));
    PracticeProposeRequest r = request("t", {"rm1"});
    r.scope = {PracticeScopeKind::kRole, role_.id};
    r.draft.title = std::move(title);
    auto draft = propose_practice(r);
    // Hands the proposal's error on, so a test sees why publishing stopped.
    if (!draft) return fail(draft.error());
    return confirm_practice(draft->id, std::nullopt);
  }

  domain::company::CompanyRole role_;
  fs::path practices_md_;
};

// Covers the three occasions for a rewrite: a publication, a direct call after the language
// changed, and an archive.
TEST_F(RolePracticesMdTest, RewrittenInTheCurrentLanguageAndEmptiedOnArchive) {
  auto first = publish("Check links");
  ASSERT_TRUE(first) << first.error().text();
  auto second = publish("Name files");
  ASSERT_TRUE(second) << second.error().text();
  const PracticeScope scope{PracticeScopeKind::kRole, role_.id};
  auto listed = list_published_practices(scope);
  ASSERT_TRUE(listed && listed->size() == 2u);
  // Publishing alone must have brought the file up to date; write_practices_md has not been called
  // by the test so far.
  EXPECT_EQ(read_text(practices_md_),
            render_practices_md(role_.title, *listed, PracticeLanguage::kEnglish));
  // The practice published last comes first.
  EXPECT_EQ((*listed)[0].skill_id, second->skill_id);

  // In Chinese the next rewrite renders every practice in Chinese; each SKILL.md keeps the
  // language it was published in.
  const std::string english_skill = read_text(skills_dir() / first->skill_id / "SKILL.md");
  env_.set("NUVRA_LOCALE", "zh_CN.UTF-8");
  ASSERT_EQ(current_practice_language(), PracticeLanguage::kChinese);
  // Nothing was published since `listed` was read, so the same list serves for the Chinese text
  // and only the wording differs.
  write_practices_md(role_.id);
  EXPECT_EQ(read_text(practices_md_),
            render_practices_md(role_.title, *listed, PracticeLanguage::kChinese));
  EXPECT_EQ(read_text(skills_dir() / first->skill_id / "SKILL.md"), english_skill);

  ASSERT_EQ(archive_practice(scope, first->skill_id), true);
  ASSERT_EQ(archive_practice(scope, second->skill_id), true);
  // The last archive leaves the heading and the sentence for an empty list, in Chinese because the
  // locale is still set, and with no final newline.
  EXPECT_EQ(read_text(practices_md_), "<!-- nuvra:practice v1 -->\n# " + role_.title +
                                          " — 做法\n\n还没有做法。");
}

TEST_F(RolePracticesMdTest, AHandWrittenFileIsNeverTouched) {
  // Three files without the exact marker in front: an empty one, plain notes, and a marker that
  // differs only in its version, v0 for v1. Each counts as the user's.
  for (const char* own : {"", "my own notes\n", "<!-- nuvra:practice v0 -->\n# mine"}) {
    write_text(practices_md_, own);
    // The lengths 0, 13 and 33 give each round its own title.
    auto published = publish(fmt::format("Check links {}", std::string(own).size()));
    // Leaving the user's file alone must not make the publication fail.
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(read_text(practices_md_), own);
  }
}

}  // namespace
}  // namespace nuvra::commands::skills::practices::publish
