// Skill drafts made into skill folders and marked adopted, and the draft edits' audit details.
#include "domain/company/template_drafts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_folders.h"
#include "domain/company/company_test_fixture.h"
#include "testing/files.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the draft functions against a real test database and the real skill folder, with rows
// inserted by plain SQL. The helpers add a template and a draft; the tests then compare the
// written files, the returned row and the audit row with exact texts. CompanyStoreTest supplies
// the database helpers and the tenant that owns the rows.
class SkillDraftFolderTest : public CompanyStoreTest {
 protected:
  // category_sql goes into the statement as it stands, so the caller writes either NULL or a
  // literal with its own quotes, such as 'sales'.
  void add_template(std::string_view id, std::string_view slug, std::string_view category_sql) {
    exec(fmt::format(
        "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, "
        "summary, category, status, created_by, updated_by, created_at, updated_at) VALUES "
        "('{0}', '{1}', 'custom', '{0}', '{2}', 'T', 'Sum', {3}, 'active', '{4}', '{4}', 'x', "
        "'x')",
        id, tenant_.tenant_id, slug, category_sql, tenant_.owner_user_id));
  }
  // The row always holds "Row title" and "Row summary", so a fallback to the row shows up clearly
  // in the files. The content is placed between single quotes and must not contain one itself.
  std::string add_draft(std::string_view template_id, std::string_view kind,
                        std::string_view content) {
    // Static, so ids stay different across all tests of one process.
    static int n = 0;
    const std::string id = fmt::format("draft-{}", ++n);
    exec(fmt::format(
        "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, summary, status, "
        "content_json, created_by, updated_by, created_at, updated_at) VALUES ('{}', '{}', "
        "'{}', '{}', 'Row title', 'Row summary', 'draft', '{}', '{}', '{}', 'x', 'x')",
        id, tenant_.tenant_id, template_id, kind, content, tenant_.owner_user_id,
        tenant_.owner_user_id));
    return id;
  }
};

TEST_F(SkillDraftFolderTest, WritesTheSkillAndReadmeFromTheDraftContent) {
  // One draft content and template category with the exact text expected in both files.
  struct Case {
    const char* name;
    const char* category_sql;
    const char* content;
    const char* skill_md;
    const char* readme;
  };
  // The cases follow each value to its source. In the first, the markdown loses its outer blanks
  // and line breaks, leaving "# Body". In the second, a blank title and the number 7 as
  // description both give way to the row. In the third, an empty description leaves the README
  // with its heading, an empty line and one more line break.
  const Case cases[] = {
      {"quotes and backslashes are escaped only in SKILL.md", "'sales'",
       R"({"title":"Say \"hi\"","description":"a\\b","contentMarkdown":"  \n# Body\n\n"})",
       "---\nname: \"Say \\\"hi\\\"\"\ndescription: \"a\\\\b\"\ncategory: \"sales\"\ntags:\n"
       "  - opc\n  - opc-template\n  - scout\n---\n\n# Body",
       "# Say \"hi\"\n\na\\b\n"},
      {"no category, blank title and no strings fall back to the row", "NULL",
       R"({"title":"   ","description":7})",
       "---\nname: \"Row title\"\ndescription: \"Row summary\"\ncategory: \"opc\"\ntags:\n"
       "  - opc\n  - opc-template\n  - scout\n---\n\n",
       "# Row title\n\nRow summary\n"},
      {"an empty description is used as it is", "NULL",
       R"({"title":" Spaced ","description":"","contentMarkdown":"x"})",
       "---\nname: \" Spaced \"\ndescription: \"\"\ncategory: \"opc\"\ntags:\n"
       "  - opc\n  - opc-template\n  - scout\n---\n\nx",
       "#  Spaced \n\n\n"},
      {"content that is no object", "NULL", "[1]",
       "---\nname: \"Row title\"\ndescription: \"Row summary\"\ncategory: \"opc\"\ntags:\n"
       "  - opc\n  - opc-template\n  - scout\n---\n\n",
       "# Row title\n\nRow summary\n"},
  };
  // Every case rewrites the one folder of the template.
  add_template("tpl", "scout", "NULL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The category is read from the template at each call, so changing the one template row is
    // enough.
    exec(fmt::format("UPDATE role_templates SET category = {} WHERE id = 'tpl'", c.category_sql));
    // Each case has a new draft but the same folder, so the exact comparison also shows that
    // nothing of the case before is left.
    const std::string draft = add_draft("tpl", "skill", c.content);
    auto prepared = prepare_skill_draft_folder(draft);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->skill_name, "opc-scout");
    EXPECT_EQ(prepared->folder, generated_skills_dir() / "opc-scout");
    EXPECT_EQ(testing::read_file(prepared->folder / "SKILL.md"), c.skill_md);
    EXPECT_EQ(testing::read_file(prepared->folder / "README.md"), c.readme);
  }
}

TEST_F(SkillDraftFolderTest, OnlySkillDraftsAreTakenAndNothingIsWrittenForOthers) {
  add_template("tpl", "scout", "NULL");
  for (const char* kind : {"role", "workflow"}) {
    auto refused = prepare_skill_draft_folder(add_draft("tpl", kind, "{}"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "只有 skill draft 可以采纳为 execution skill");
  }
  // Relies on no earlier step having made the folder: the kind is refused before any directory is
  // created.
  EXPECT_FALSE(fs::exists(generated_skills_dir()));
  EXPECT_TRUE(prepare_skill_draft_folder("none").error().text().starts_with(
      "Failed to read draft details: "));
}

TEST_F(SkillDraftFolderTest, AdoptionMarksTheDraftExportedAndAuditsTheSkill) {
  add_template("tpl", "scout", "NULL");
  const std::string draft = add_draft("tpl", "skill", "{}");
  // No folder was prepared first; marking works on the draft row alone.
  auto adopted = mark_skill_draft_adopted(draft, "opc-scout");
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->status, "exported");
  EXPECT_EQ(adopted->updated_by, tenant_.owner_user_id);
  // The highest rowid is the event just recorded. The details are compared as text, so the order
  // of the keys counts too.
  EXPECT_EQ(scalar("SELECT event_type || '|' || scope_kind || '|' || scope_id || '|' || "
                   "details_json FROM audit_events ORDER BY rowid DESC LIMIT 1"),
            "skill_draft.adopted|opc_draft|" + draft + "|" +
                bj::serialize(bj::object{{"draftId", draft}, {"skillId", "opc-scout"}}));
  // An unknown draft fails with the message of a failed read, although the call is a write.
  EXPECT_TRUE(mark_skill_draft_adopted("none", "x")
                  .error()
                  .text()
                  .starts_with("Failed to read draft details: "));
}

TEST_F(SkillDraftFolderTest, ContentEditsAuditTheStoredTitle) {
  add_template("tpl", "scout", "NULL");
  const std::string draft = add_draft("tpl", "skill", "{}");
  ASSERT_TRUE(update_draft_content(draft, "New", "S", bj::object{}));
  // The new title replaces "Row title" in the event, and the exact match shows that the summary
  // and content are left out.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = 'opc_draft.updated'"),
            bj::serialize(bj::object{{"draftId", draft}, {"title", "New"}}));
}

}  // namespace
}  // namespace nuvra::domain::company
