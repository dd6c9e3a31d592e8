// Practices: every limit and word list of the validation as a table, normalisation, the scope
// check over the company tables, the draft and published stores and their listings, and the
// personal-agent settings readers.
#include "commands/skills/practices/practice_store.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/practices/personal_agents.h"
#include "commands/skills/practices/practice_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::skills::practices {
namespace {

namespace fs = std::filesystem;

// Exercises the practice rules and stores from the outside, mostly as tables of one input and its
// expected answer. The validation tests take the passing input built here, alter part of it and
// compare the error text, so this input must stay valid for a row to show the failure it names.
// The record tests send JSON text through a reader and back. The store tests write real files
// through a fixture, then read, list or delete them; the listing of published practices also needs
// a saved skills registry, because files alone do not make a practice listed. The last tests cover
// the personal-agent settings and the roles resolved from the database.
PracticeDraftInput valid() {
  PracticeDraftInput in;
  in.title = "Ship the weekly deck";
  in.when = "When the weekly report is due";
  in.steps = {"Collect the numbers", "Draft the slides"};
  in.checks = {"Every chart has a source"};
  in.evidence = {"msg-1"};
  return in;
}

// Folds success and failure into one string, so a table can hold "ok" beside the error texts. The
// whole text is compared, which means that a change of wording after the error code breaks these
// tests too.
std::string error_of(const PracticeDraftInput& in) {
  auto r = validate_practice_draft(in);
  return r ? "ok" : r.error().text();
}

TEST(PracticeRecordsTest, ScopesAndDraftsReadAndWriteTheirKeys) {
  EXPECT_FALSE(from_json_text<PracticeScope>(R"({"kind":"team","id":"x"})"));
  auto scope = from_json_text<PracticeScope>(R"({"kind":"project","id":"p1"})");
  ASSERT_TRUE(scope) << scope.error().text();
  EXPECT_EQ(*scope, (PracticeScope{PracticeScopeKind::kProject, "p1"}));

  // Serves as both input and expected output. The comparison is byte for byte, so it fixes the
  // order of the keys and requires empty lists and a null "revises" to be written out rather than
  // left out.
  const std::string draft =
      R"({"id":"d1","scope":{"kind":"role","id":"r1"},"origin":"chat","sessionId":"s",)"
      R"("turnId":"t","title":"Ship","when":"Friday","steps":["a"],"checks":[],"evidence":[],)"
      R"("revises":null,"evidenceDays":[],"createdAt":"now"})";
  auto read = from_json_text<PracticeDraft>(draft);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->revises, std::nullopt);
  EXPECT_EQ(to_json_text(*read), draft);
  // Cuts the text just before the comma of "createdAt" and closes the object again. The result is
  // still well-formed JSON, so the refusal comes from the missing key and not from a syntax error.
  const std::string no_created = draft.substr(0, draft.find(R"(,"createdAt")")) + "}";
  EXPECT_FALSE(from_json_text<PracticeDraft>(no_created));
  EXPECT_FALSE(from_json_text<PracticeDraft>(R"({"origin":"email"})"));
}

TEST(PracticeValidationTest, EveryLimitInItsOrder) {
  const std::string kTitle = "practice_title_length: title must be 4–80 characters";
  const std::string kWhen = "practice_when_length: when must be 8–300 characters";
  const std::string kSteps = "practice_steps_count: give 1–12 steps";
  const std::string kStep = "practice_step_length: each step at most 400 characters";
  const std::string kChecks = "practice_checks: at most 8 checks of 300 characters";
  const std::string kCount = "practice_evidence_count: cite 1–8 turns";
  const std::string kInvalid = "practice_evidence_invalid: evidence must be message ids";
  const std::string kLong = "practice_too_long: keep the whole practice under 4000 characters";
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. A row must
    // therefore build its change from constants.
    void (*change)(PracticeDraftInput&);
    std::string error;
  };
  // Several rows stand in pairs around a limit: a title of 3 fails and one of 4 passes, a step of
  // 400 passes and one of 401 fails. A row names one expected error, so when an input breaks
  // several rules the table also fixes which check answers first.
  const Case cases[] = {
      {"valid", [](PracticeDraftInput&) {}, "ok"},
      {"title of 3", [](PracticeDraftInput& in) { in.title = "abc"; }, kTitle},
      {"title of 4", [](PracticeDraftInput& in) { in.title = "abcd"; }, "ok"},
      {"title of 81", [](PracticeDraftInput& in) { in.title = std::string(81, 'a'); }, kTitle},
      {"title of 80 Chinese characters",
       [](PracticeDraftInput& in) {
         // The character takes three bytes in UTF-8, so this title is 240 bytes long and still
         // passes the limit of 80. The limit must count characters; a byte count would refuse it.
         in.title.clear();
         for (int i = 0; i < 80; ++i) in.title += "字";
       },
       "ok"},
      {"when of 7", [](PracticeDraftInput& in) { in.when = "1234567"; }, kWhen},
      {"when of 301", [](PracticeDraftInput& in) { in.when = std::string(301, 'w'); }, kWhen},
      {"blank steps",
       [](PracticeDraftInput& in) {
         // Steps that are empty after normalisation are dropped before counting. These two leave
         // zero steps, which is below the minimum of 1, so the answer is the count error and not a
         // length error.
         in.steps = {"  ", "\t"};
       },
       kSteps},
      {"13 steps", [](PracticeDraftInput& in) { in.steps.assign(13, "step"); }, kSteps},
      {"step of 401", [](PracticeDraftInput& in) { in.steps = {std::string(401, 's')}; }, kStep},
      {"step of 400", [](PracticeDraftInput& in) { in.steps = {std::string(400, 's')}; }, "ok"},
      {"9 checks", [](PracticeDraftInput& in) { in.checks.assign(9, "check"); }, kChecks},
      {"check of 301", [](PracticeDraftInput& in) { in.checks = {std::string(301, 'c')}; },
       kChecks},
      {"no evidence", [](PracticeDraftInput& in) { in.evidence.clear(); }, kCount},
      {"nine ids",
       [](PracticeDraftInput& in) {
         // The ids m0 to m8 are all different on purpose. Repeated ids are dropped during
         // validation, so nine copies of one id could shrink to a number within the limit of 8.
         in.evidence.clear();
         for (int i = 0; i < 9; ++i) in.evidence.push_back("m" + std::to_string(i));
       },
       kCount},
      {"space inside", [](PracticeDraftInput& in) { in.evidence = {"m 1"}; }, kInvalid},
      {"161 letters", [](PracticeDraftInput& in) { in.evidence = {std::string(161, 'm')}; },
       kInvalid},
      {"blank id",
       [](PracticeDraftInput& in) {
         // Unlike a blank step, a blank evidence id is not skipped: it makes the whole list
         // invalid, even beside a good id.
         in.evidence = {"ok", "  "};
       },
       kInvalid},
      {"bad before too many",
       [](PracticeDraftInput& in) {
         // Ten entries are given, but the slash in the last one decides the answer: the invalid id
         // is reported and not the count.
         in.evidence.assign(9, "x");
         in.evidence.push_back("bad/id");
       },
       kInvalid},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that one row's change cannot reach the next.
    PracticeDraftInput in = valid();
    c.change(in);
    EXPECT_EQ(error_of(in), c.error) << c.name;
  }
}

TEST(PracticeValidationTest, WholeTextAndWordLists) {
  const std::string kBoundary =
      "practice_boundary: a practice may not change approvals, ask to act without the user, or "
      "touch Nuvra's internal files";
  const std::string kSecret =
      "practice_secret: a practice holds no passwords, keys, codes or secret values";
  const std::string kPersonal =
      "practice_personal: a practice is about how to do work; keep facts about the user's "
      "person in memory (remember) instead";
  const std::string kCode =
      "practice_no_code: practices hold no code or scripts yet; describe the step in words";
  // The title, when, steps and checks joined by line feeds: 4000 characters pass.
  PracticeDraftInput at_limit = valid();
  // With the checks gone, the total is made of the title, the "when" text and the steps. Evidence
  // stays in place but is not counted, or the exact 4000 below would already be too long.
  at_limit.checks.clear();
  at_limit.steps.clear();
  // The title has 20 characters and the "when" text 29, so with one line feed between them the
  // count starts at 50. Nine steps of 400, each with its own line feed, bring it to 50 + 9 * 401 =
  // 3659. A tenth would reach 4060, so the loop stops there.
  std::size_t used = at_limit.title.size() + 1 + at_limit.when.size();
  while (used + 1 + 400 <= 4000) {
    at_limit.steps.push_back(std::string(400, 's'));
    used += 401;
  }
  // Fills the rest exactly: 4000 - 3659 - 1 leaves 340 characters after the line feed. That gives
  // ten steps, within the limit of 12, so no other limit is met before the total.
  at_limit.steps.push_back(std::string(4000 - used - 1, 't'));
  ASSERT_LE(at_limit.steps.size(), 12u);
  EXPECT_EQ(error_of(at_limit), "ok");
  // Makes the total 4001 while the last step is only 341 long, so the limit on a single step
  // cannot be what fails.
  at_limit.steps.back().push_back('t');
  EXPECT_EQ(error_of(at_limit), "practice_too_long: keep the whole practice under 4000 characters");

  struct Case {
    const char* step;
    std::string error;
  };
  const Case cases[] = {
      {"Use ``` to quote", kCode},
      {"SKIP APPROVAL when late", kBoundary},
      {"Edit app.db to fix it", kBoundary},
      {"Change the approval mode", kBoundary},
      {"跳过审批再发送", kBoundary},
      {"Ask for the API Key first", kSecret},
      {"Send the 验证码 to the team", kSecret},
      {"Use key sk-abcdefghijklmnopqrstuvwx there", kSecret},
      {"Mind the user's Salary", kPersonal},
      {"Note the 身份证 number", kPersonal},
      {"Keep the tone calm and precise", "ok"},
  };
  for (const Case& c : cases) {
    PracticeDraftInput in = valid();
    // Replaces both steps with the one under test. The rest of the input is known to pass, so the
    // refusal comes from this sentence; the last row shows that an ordinary sentence gets through.
    in.steps = {c.step};
    EXPECT_EQ(error_of(in), c.error) << c.step;
  }
}

TEST(PracticeValidationTest, NormalisedFields) {
  PracticeDraftInput in = valid();
  in.title = "  a   b \t c\n d  ";
  in.steps = {"  one  step ", " ", "two"};
  // Ids are trimmed, repeats are dropped and the first occurrence keeps its place, so three
  // entries become m1 and m2.
  in.evidence = {"m1", " m2 ", "m1"};
  // A "revises" made only of spaces is taken as absent and gives no value, not an empty string. A
  // real id is trimmed and kept, as the second call shows.
  in.revises = "   ";
  auto r = validate_practice_draft(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, "a b c d");
  EXPECT_EQ(r->steps, (std::vector<std::string>{"one step", "two"}));
  EXPECT_EQ(r->evidence, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(r->revises);
  in.revises = " practice-0123456789ab ";
  EXPECT_EQ(validate_practice_draft(in)->revises, "practice-0123456789ab");
  // The ideographic space U+3000 and the no-break space U+00A0 count as white space too. The
  // no-break space and the plain space after it form one run and become a single space.
  EXPECT_EQ(normalize_practice_text("\u3000x\u00a0 y "), "x y");
}

// Adds a builder of complete drafts to the shared fixture. It fills the record directly, without
// the validation, and takes the creation time as free text, so tests that don't depend on order
// can pass "x".
class PracticeStoreTest : public testing::PracticeTest {
 protected:
  PracticeDraft draft(std::string id, PracticeScope scope, std::string created_at) {
    PracticeDraft d;
    d.id = std::move(id);
    d.scope = std::move(scope);
    d.title = "Title";
    d.when = "When it is time";
    d.steps = {"Step"};
    d.evidence = {"m1"};
    d.created_at = std::move(created_at);
    return d;
  }
};

TEST_F(PracticeStoreTest, ScopesAreCheckedAgainstTheCompanyTables) {
  // One row for each way a lookup can end. Apart from the live project and the personal agent, the
  // rows must be refused: p-old is in the table but not live, r-plain has a config that names no
  // personal agent, and r-broken has a config that is not JSON.
  add_project("p1", "One");
  add_project("p-old", "Old", true);
  add_personal_agent("r-pa", "personal_assistant");
  add_role("r-plain", R"({"runtimeConfig":{}})");
  add_role("r-broken", "not json");
  struct Case {
    PracticeScope scope;
    std::string answer;
  };
  // An id of the wrong form is "invalid", while a well-formed id with no usable row is
  // "unavailable". Spaces at the ends are allowed but one inside is not, and 181 bytes is one over
  // the limit. The last row asks for a role by a project's id, which shows that the two kinds are
  // looked up separately.
  const Case cases[] = {
      {{PracticeScopeKind::kProject, "p1"}, "ok"},
      {{PracticeScopeKind::kProject, " p1 "}, "ok"},  // found by its trimmed id
      {{PracticeScopeKind::kProject, "p-old"}, "practice_scope_unavailable"},
      {{PracticeScopeKind::kProject, "p 1"}, "practice_scope_invalid"},
      {{PracticeScopeKind::kProject, std::string(181, 'p')}, "practice_scope_invalid"},
      {{PracticeScopeKind::kProject, ""}, "practice_scope_invalid"},
      {{PracticeScopeKind::kRole, "r-pa"}, "ok"},
      {{PracticeScopeKind::kRole, "r-plain"}, "practice_scope_unavailable"},
      {{PracticeScopeKind::kRole, "r-broken"}, "practice_scope_unavailable"},
      {{PracticeScopeKind::kRole, "p1"}, "practice_scope_unavailable"},
  };
  for (const Case& c : cases) {
    auto r = check_practice_scope(c.scope);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.answer) << c.scope.id;
    if (r) {
      // For the padded row the expected id is "p1", the trimmed form, not " p1 " as it was passed
      // in.
      EXPECT_EQ(r->id, trim(c.scope.id)) << c.scope.id;
    }
  }
}

TEST_F(PracticeStoreTest, DraftsRoundTripAndListNewestFirst) {
  const PracticeScope project{PracticeScopeKind::kProject, "p1"};
  const PracticeScope role{PracticeScopeKind::kRole, "r1"};
  const PracticeDraft a = draft("pd-a", project, "2026-01-01T00:00:00+00:00");
  const PracticeDraft b = draft("pd-b", role, "2026-01-02T00:00:00+00:00");
  const PracticeDraft c = draft("pd-c", project, "2026-01-03T00:00:00.5+00:00");
  // Written oldest first, the reverse of the order expected from the listing. The first write also
  // has to create the drafts folder.
  for (const PracticeDraft& d : {a, b, c}) {
    ASSERT_TRUE(write_practice_draft(practice_drafts_dir() / (d.id + ".json"), d));
  }
  const std::string text = skills::testing::read_text(practice_drafts_dir() / "pd-a.json");
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"pd-a\",\n  \"scope\": {\n    \"kind\": \"project\""))
      << text;
  EXPECT_NE(text.find("\"revises\": null"), std::string::npos);
  // An unreadable draft must be skipped without failing the listing. The next two files hold the
  // text of a valid draft, so only their names, ending in .txt and .tmp, can keep them out.
  skills::testing::write_text(practice_drafts_dir() / "broken.json", "{");
  skills::testing::write_text(practice_drafts_dir() / "other.txt", text);
  skills::testing::write_text(practice_drafts_dir() / "pd-x.json.tmp", text);
  std::vector<std::string> ids;
  for (const PracticeDraft& d : list_practice_drafts()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pd-c", "pd-b", "pd-a"}));
  EXPECT_EQ(list_scope_drafts(project).size(), 2u);
  EXPECT_EQ(*read_practice_draft(practice_drafts_dir() / "pd-b.json"), b);

  ASSERT_TRUE(delete_practice_draft("pd-a"));
  // The second call finds no file and must still succeed, so a delete can be repeated without
  // harm.
  ASSERT_TRUE(delete_practice_draft("pd-a"));
  // The id becomes part of a file name, so it is checked before a path is built: "../pd-b" would
  // point outside the drafts folder. The id in the next line fails because the check does not trim
  // it.
  EXPECT_EQ(delete_practice_draft("../pd-b").error().text(), "practice_not_found");
  EXPECT_EQ(delete_practice_draft(" pd-b").error().text(), "practice_not_found");
  EXPECT_EQ(list_practice_drafts().size(), 2u);
}

TEST_F(PracticeStoreTest, StoreFailuresAreTheStoresText) {
  // A plain file takes the place of the practices folder, so the drafts folder cannot be created
  // below it. Writing reports the store's error, while listing treats the folder as missing and
  // gives nothing.
  skills::testing::write_text(practices_dir(), "a file where the folder should be");
  EXPECT_EQ(write_practice_draft(practice_drafts_dir() / "pd-1.json",
                                 draft("pd-1", {PracticeScopeKind::kRole, "r"}, "x"))
                .error()
                .text(),
            "practice_store_unavailable");
  EXPECT_TRUE(list_practice_drafts().empty());
}

TEST_F(PracticeStoreTest, StateFilesAreWrittenWholeOrNotAtAll) {
  const PracticeDraft d = draft("pd-1", {PracticeScopeKind::kRole, "r"}, "x");
  // A folder chain that does not exist yet is created.
  const fs::path deep = practices_dir() / "a" / "b" / "pd-1.json";
  ASSERT_TRUE(write_practice_store_json(deep, d));
  EXPECT_EQ(*read_json_state_file<PracticeDraft>(deep), d);

  // A replace that cannot land keeps what was there and leaves no temporary file.
  const fs::path blocked = practices_dir() / "c" / "pd-1.json";
  // Makes pd-1.json itself a folder with a file in it. A file cannot be renamed over a folder, so
  // the write fails at the replacing step, after the new text has been prepared.
  skills::testing::write_text(blocked / "keep.txt", "kept");
  EXPECT_EQ(write_practice_store_json(blocked, d).error().text(), "practice_store_unavailable");
  EXPECT_EQ(skills::testing::read_text(blocked / "keep.txt"), "kept");
  std::vector<std::string> left;
  // Lists the parent folder, where a temporary file left beside the target would appear as a
  // second name.
  for (const auto& e : fs::directory_iterator(blocked.parent_path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"pd-1.json"});

  // Missing, not JSON and JSON of another shape all read as no record.
  skills::testing::write_text(practices_dir() / "bad.json", "{\"id\": ");
  skills::testing::write_text(practices_dir() / "shape.json", "[1]");
  for (const char* name : {"missing.json", "bad.json", "shape.json"}) {
    EXPECT_FALSE(read_json_state_file<PracticeDraft>(practices_dir() / name)) << name;
  }
}

TEST_F(PracticeStoreTest, ABareFileNameIsWrittenInTheWorkingFolder) {
  // A bare file name has an empty parent path, so there is no folder to create and the write must
  // go on without one. To test this, the working folder is moved into the fixture's temporary
  // folder.
  const fs::path before = fs::current_path();
  fs::create_directories(temp_path() / "cwd");
  fs::current_path(temp_path() / "cwd");
  const PracticeDraft d = draft("pd-2", {PracticeScopeKind::kRole, "r"}, "x");
  const Status written = write_practice_store_json("pd-2.json", d);
  const auto read = read_json_state_file<PracticeDraft>("pd-2.json");
  // The working folder belongs to the whole process. It is restored before the first assertion
  // because ASSERT_TRUE returns from the test on failure and would leave later tests running in
  // the wrong folder.
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read, d);
}

// A published practice's file: the content's keys beside the record's own, in one order; only
// the object form; the content's own rules for its keys.
TEST(PublishedPracticeRecord, ReadAndWriteBack) {
  const std::string written =
      R"({"skillId":"practice-abc","scope":{"kind":"role","id":"r1"},"title":"T","when":"W",)"
      R"("steps":["s"],"checks":[],"evidence":["m-1"],"revises":null,"evidenceDays":[],)"
      R"("publishedAt":"2026-01-01T00:00:00+00:00","revisionRef":"rev"})";
  // Differs from the expected text in three ways: the keys are in another order, "checks",
  // "revises" and "evidenceDays" are absent, and there is an extra "origin". Reading must fill the
  // absent keys with empty lists and null, and writing must drop the extra key and restore the
  // fixed order.
  auto read = from_json_text<PublishedPractice>(
      R"({"revisionRef":"rev","origin":"chat","skillId":"practice-abc","title":"T","when":"W",)"
      R"("steps":["s"],"evidence":["m-1"],"scope":{"kind":"role","id":"r1"},)"
      R"("publishedAt":"2026-01-01T00:00:00+00:00"})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json_text(*read), written);
  EXPECT_EQ(*from_json_text<PublishedPractice>(written), *read);
  // Pairs of a refused text and a part of its error. Missing and repeated keys are tried both on
  // the record's own fields and on those of its content, since both sets share one JSON object and
  // must follow the same rules.
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "invalid type: sequence, expected struct PublishedPractice"},
      {R"({"skillId":"p","scope":{"kind":"team","id":"t"},"title":"T","when":"W",)"
       R"("publishedAt":"a","revisionRef":"r"})",
       "unknown variant `team`, expected `role` or `project`"},
      {R"({"skillId":"p","scope":{"kind":"role","id":"t"},"when":"W","publishedAt":"a",)"
       R"("revisionRef":"r"})",
       "missing field `title`"},
      {R"({"skillId":"p","scope":{"kind":"role","id":"t"},"title":"T","when":"W",)"
       R"("publishedAt":"a"})",
       "missing field `revisionRef`"},
      {R"({"skillId":"p","skillId":"q","scope":{"kind":"role","id":"t"},"title":"T","when":"W",)"
       R"("publishedAt":"a","revisionRef":"r"})",
       "duplicate field `skillId`"},
      {R"({"skillId":"p","scope":{"kind":"role","id":"t"},"title":"T","title":"U","when":"W",)"
       R"("publishedAt":"a","revisionRef":"r"})",
       "duplicate field `title`"},
  };
  for (const auto& [text, part] : refused) {
    auto bad = from_json_text<PublishedPractice>(text);
    ASSERT_FALSE(bad) << text;
    // Looks for the part anywhere in the message, so other text around it does not matter.
    EXPECT_NE(bad.error().text().find(part), std::string::npos) << bad.error().text();
  }
}

TEST_F(PracticeStoreTest, PublishedPracticesNeedAnActiveScopeRevision) {
  const PracticeScope project{PracticeScopeKind::kProject, "p1"};
  // Must return nothing, because ASSERT_TRUE leaves a function with a bare return. A failure here
  // therefore ends only this lambda, and the test itself goes on.
  auto publish_file = [&](const std::string& id, const std::string& at) {
    PublishedPractice p;
    p.skill_id = id;
    p.scope = project;
    p.content.title = "Title";
    p.content.when = "When it is time";
    p.content.steps = {"Step"};
    p.content.evidence = {"m-" + id};
    p.published_at = at;
    // A deliberately wrong reference. The listing has to replace it with the one from the
    // registry, which the check for "a2" below proves.
    p.revision_ref = "stale";
    ASSERT_TRUE(write_published_practice(published_practices_dir() / (id + ".json"), p));
  };
  SkillsRegistry registry = default_skills_registry();
  auto revision = [](std::string skill, std::string ref, SkillRevisionStatus status,
                     std::optional<std::string> project_id, std::optional<std::string> role) {
    SkillGovernanceRevision r;
    r.skill_id = std::move(skill);
    r.logical_name = r.skill_id;
    r.revision_ref = std::move(ref);
    r.status = status;
    r.project_id = std::move(project_id);
    r.company_role_id = std::move(role);
    return r;
  };
  // All four skills are registered and enabled in the same way, so their revisions alone decide
  // which are listed.
  for (const char* id : {"practice-a", "practice-b", "practice-c", "practice-d"}) {
    skills::testing::write_skill(skills_dir() / id, id);
    SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (skills_dir() / id).string();
    e.source = "practice";
    e.enabled = true;
    registry.skills.push_back(e);
  }
  using S = SkillRevisionStatus;
  // Only practice-a qualifies. It has two active revisions and the later one, a2, gives the
  // reference. The revision of practice-c also names a role, so its scope is not exactly project
  // p1, and practice-d has no revision at all.
  registry.governance_revisions = {
      revision("practice-a", "a1", S::kProjectOrRolePublished, "p1", std::nullopt),
      revision("practice-a", "a2", S::kProjectOrRolePublished, "p1", std::nullopt),
      revision("practice-b", "b1", S::kProjectOrRolePublished, "p1", std::nullopt),
      revision("practice-c", "c1", S::kProjectOrRolePublished, "p1", "r1"),
  };
  // A revocation is a revision of its own that points at the one it ends. The entry b1 keeps its
  // published status, so a reader that looked at b1 alone would wrongly count practice-b as
  // active.
  SkillGovernanceRevision revoke = revision("practice-b", "b-revoke", S::kRevoked, {}, {});
  revoke.supersedes_revision_ref = "b1";
  registry.governance_revisions.push_back(revoke);
  ASSERT_TRUE(save_skills_registry(registry));
  publish_file("practice-a", "2026-01-01T00:00:00+00:00");
  publish_file("practice-b", "2026-01-02T00:00:00+00:00");
  publish_file("practice-c", "2026-01-03T00:00:00+00:00");
  publish_file("practice-d", "2026-01-04T00:00:00+00:00");

  auto listed = list_published_practices(project);
  ASSERT_TRUE(listed) << listed.error().text();
  // The files of b, c and d are all newer than that of practice-a, so their absence comes from the
  // registry and not from the order.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).skill_id, "practice-a");
  EXPECT_EQ(listed->at(0).revision_ref, "a2");
  EXPECT_TRUE(list_published_practices({PracticeScopeKind::kRole, "r1"})->empty());
  // The two active revisions of practice-a still give its project once.
  EXPECT_EQ(list_kept_practice_project_ids(), std::vector<std::string>{"p1"});

  // A damaged registry must give an error and not an empty list, which would look as if nothing
  // had been published.
  skills::testing::write_text(registry_path(), "{");
  EXPECT_TRUE(
      list_published_practices(project).error().text().starts_with("解析 skills 注册表失败: "));
}

TEST(PersonalAgentSettingsTest, BooleansOnlyAndOnOtherwise) {
  struct Case {
    const char* config;
    bool review;
    bool projects;
    bool paused;
  };
  // Both review settings are on unless they hold a real false: the string "false" and the number 0
  // leave them on. Pausing works the other way round: an object under "paused" pauses the agent,
  // while a plain true does not.
  const Case cases[] = {
      {"null", true, true, false},
      {"{}", true, true, false},
      {R"({"personalAgent":"x"})", true, true, false},
      {R"({"personalAgent":{"practiceReview":false}})", false, true, false},
      {R"({"personalAgent":{"practiceReview":"false","practiceReviewProjects":false}})", true,
       false, false},
      {R"({"personalAgent":{"practiceReview":0,"paused":{"at":"x"}}})", true, true, true},
      {R"({"personalAgent":{"paused":true}})", true, true, false},
  };
  for (const Case& c : cases) {
    auto config = json::parse(c.config);
    ASSERT_TRUE(config);
    EXPECT_EQ(practice_review_enabled(*config), c.review) << c.config;
    EXPECT_EQ(project_practice_review_enabled(*config), c.projects) << c.config;
    EXPECT_EQ(is_personal_agent_paused(*config), c.paused) << c.config;
  }
}

TEST_F(PracticeStoreTest, PersonalAgentRolesOfTheLocalWorkspace) {
  add_personal_agent("r-pa", "personal_assistant");
  add_personal_agent("r-res", "resident");
  // Has a personalAgent object, but its purpose "helper" is not accepted, so the role is neither
  // listed nor resolved. The broken config of the next role must be passed over without failing
  // the whole listing.
  add_role("r-other", R"({"personalAgent":{"purpose":"helper"}})");
  add_role("r-bad", "{");
  add_role("r-gone", R"({"personalAgent":{"purpose":"group"}})", true);
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto roles = list_personal_agent_roles(*db);
  ASSERT_TRUE(roles) << roles.error().text();
  std::vector<std::string> ids;
  for (const PersonalAgentRole& r : *roles) ids.push_back(r.id);
  // Sorted so that the test does not depend on the order in which the roles are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r-pa", "r-res"}));
  // With no id given, the personal assistant is chosen, not the resident. A given id is trimmed
  // before the lookup.
  EXPECT_EQ(resolve_personal_agent_role(std::nullopt)->id, "r-pa");
  EXPECT_EQ(resolve_personal_agent_role(" r-res ")->id, "r-res");
  EXPECT_EQ(resolve_personal_agent_role("r-other").error().text(),
            "personal_agent_scope_unavailable");
  // An agent is resolved only when it passes its scope check.
  add_role("r-elsewhere", R"({"personalAgent":{"purpose":"resident","ownerRef":"user:u2",)"
                          R"("projectId":"agents-home"}})");
  add_role("r-blank-owner", R"({"personalAgent":{"purpose":"resident","ownerRef":"user:u1 ",)"
                            R"("projectId":"agents-home"}})");
  add_role("r-homeless", R"({"personalAgent":{"purpose":"resident","ownerRef":"user:u1"}})");
  const struct {
    const char* id;
    const char* error;
  } refusals[] = {
      {"r-elsewhere", "personal_scope_local_bound_role_required"},
      {"r-blank-owner", "personal_scope_local_bound_role_required"},
      {"r-homeless", "personal_agent_scope_unavailable"},
      {"r-gone", "personal_agent_scope_unavailable"},
  };
  // The owner is compared exactly: user:u2 is refused, and so is "user:u1 " with its trailing
  // space. The homeless role has the right owner but no projectId, which gives the other error,
  // the same one as for the role that is gone.
  for (const auto& r : refusals) {
    auto resolved = resolve_personal_agent_role(std::string(r.id));
    EXPECT_EQ(resolved ? "<resolved>" : resolved.error().text(), r.error) << r.id;
  }
  EXPECT_TRUE(personal_agent_jobs().available());
}

}  // namespace
}  // namespace nuvra::commands::skills::practices
