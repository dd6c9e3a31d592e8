// Role template markdown in both directions, and saving edited markdown of a local template.
#include "domain/company/role_template_markdown.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_folders.h"
#include "domain/company/company_test_fixture.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "domain/company/role_template_service.h"
#include "testing/files.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Checks template markdown in both directions, first on strings in memory and then through the
// service functions against the fixture's database. The parser and renderer cases pin exact text,
// so a change of spacing, key order or fallback shows up here. The service cases insert rows with
// raw SQL under the fixture's tenant and then call functions that open the repository themselves,
// so both sides have to reach the same database. Error texts are compared word for word, which
// makes them part of the contract.
TEST(Frontmatter, ReadsKeysValuesAndBody) {
  // Blank lines, indentation and a carriage return around the opening "---" are accepted. A value
  // starts after the first colon, so the url keeps its other colons, and a pair of single or
  // double quotes around a value is dropped. The line without a colon is skipped.
  auto [fm, body] = parse_frontmatter(
      "\n\n  ---\r\nname: \"Writer\"\nurl: http://a:b\nvibe: 'calm'\nnocolon\nname: 'Ed'\n---\n"
      "# Head\n---\nmore");
  EXPECT_EQ(fm, (Frontmatter{{"name", "Ed"}, {"url", "http://a:b"}, {"vibe", "calm"}}));
  // The first "---" after the opening one ends the block, so a later one stays in the body as
  // ordinary text.
  EXPECT_EQ(body, "# Head\n---\nmore");
  auto [none, whole] = parse_frontmatter("no block\n---\n");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(whole, "no block\n---\n");
  // A block that is never closed still counts as frontmatter: both lines are read as members and
  // nothing is left for the body.
  auto [open, empty] = parse_frontmatter("---\nname: x\nmore: y");
  EXPECT_EQ(open.size(), 2u);
  EXPECT_EQ(empty, "");
}

TEST(RoleTemplateDocument, NameRequiredSectionsSplitOnSecondLevelHeadings) {
  // Three ways to have no name: no block at all, a name that is blank once trimmed, and a block
  // with other keys. They share one error.
  for (std::string_view text : {"# no frontmatter", "---\nname:   \n---\n", "---\nx: y\n---"}) {
    EXPECT_EQ(parse_role_template_markdown(text, std::nullopt).error().text(),
              "模板 frontmatter 缺少 name");
  }
  // One text covers the splitting rules: text before the first heading, a third-level heading
  // inside a section, a heading with nothing under it, and a title used twice.
  auto doc = parse_role_template_markdown(
      "---\nname: Growth Hacker\ncategory:  marketing \n---\nintro text\n\n## CORE mission\n"
      "grow\n### detail\nmore\n## Empty\n## Rules\nr1\n## Rules\nr2\n",
      std::nullopt);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->slug, "growth-hacker");
  EXPECT_EQ(doc->category, "marketing");
  EXPECT_EQ(doc->description, "");
  EXPECT_EQ(doc->sections.at("Body"), "intro text");
  // The key keeps the title as it was typed, and "### detail" stays in the text because a section
  // starts at a second-level heading.
  EXPECT_EQ(doc->sections.at("CORE mission"), "grow\n### detail\nmore");
  EXPECT_FALSE(doc->sections.contains("Empty"));
  // The second "Rules" replaces the first; the texts are not joined.
  EXPECT_EQ(doc->sections.at("Rules"), "r2");
  // Entry 1 of the table is the mission section. It is found although the document writes "CORE
  // mission" in mixed case, so the lookup does not need the exact spelling of the key.
  EXPECT_EQ(find_role_template_section(doc->sections, template_sections()[1].accepted),
            "grow\n### detail\nmore");
  EXPECT_EQ(find_role_template_section(doc->sections, template_sections()[0].accepted),
            std::nullopt);
}

TEST(RoleTemplateSlug, FallsBackToTheFileStemThenCodePoints) {
  EXPECT_EQ(role_template_slug("Data Analyst", std::nullopt), "data-analyst");
  // A name of dashes leaves no slug, so the stem of "/t/qa-lead.md" is used.
  EXPECT_EQ(role_template_slug("---", std::filesystem::path("/t/qa-lead.md")), "qa-lead");
  // With no file either, each "!" contributes its code point in hex, 21, giving "template-21-21".
  EXPECT_EQ(role_template_slug("!!", std::nullopt), "template-21-21");
}

TEST(RenderRoleTemplate, FrontmatterInKeyOrderSectionsInTableOrder) {
  OpcRoleTemplate t;
  t.title = "Writer";
  t.summary = " writes ";
  t.icon = "✍";
  // The members are deliberately out of order. They come out as a, b, z, the null one is left out,
  // and the number and the boolean are written as plain text.
  t.raw_frontmatter_json = bj::parse(R"({"z":"last","a":1,"n":null,"b":true})");
  t.rules_md = " r ";
  t.mission_md = "m";
  // Stored frontmatter is used as it is, so the summary and icon set above do not appear. Mission
  // precedes rules although rules was assigned first, and " r " is trimmed.
  EXPECT_EQ(render_role_template_markdown(t),
            "---\na: 1\nb: true\nz: last\n---\n\n# Writer\n\n## Mission\nm\n\n## Rules\nr");
  // A frontmatter whose one member is null counts as empty, so name, description and emoji are
  // built from the record's own fields.
  t.raw_frontmatter_json = bj::parse(R"({"n":null})");
  t.rules_md = t.mission_md = "";
  // With the section columns empty, the raw sections are rendered instead: "Body" goes out without
  // a heading, "Extra" with one, and the blank section is dropped.
  t.raw_sections_json = bj::parse(R"({"Body":"intro","Extra":"x","Blank":" "})");
  EXPECT_EQ(render_role_template_markdown(t),
            "---\nname: Writer\ndescription: writes\nemoji: ✍\n---\n\n# Writer\n\nintro\n\n"
            "## Extra\nx");
  // With no section text anywhere, the trimmed summary becomes the body.
  t.raw_sections_json = bj::object();
  EXPECT_EQ(render_role_template_markdown(t),
            "---\nname: Writer\ndescription: writes\nemoji: ✍\n---\n\n# Writer\n\nwrites");
}

class RoleTemplateServiceTest : public CompanyStoreTest {
 protected:
  // Inserts a local template whose id, source reference and slug are the same text. An absent path
  // becomes SQL NULL, and the category is fixed to 'ops' so that a save can be seen to keep it.
  void add_template(std::string_view id, std::optional<std::string> path) {
    exec(fmt::format(
        "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, "
        "summary, status, category, source_markdown_path, created_by, updated_by, created_at, "
        "updated_at) VALUES ('{0}', '{1}', 'local_import', '{0}', '{0}', 'T', '', 'active', "
        "'ops', {2}, '{3}', '{3}', 'x', 'x')",
        id, tenant_.tenant_id, path ? "'" + *path + "'" : "NULL", tenant_.owner_user_id));
  }
};

TEST_F(RoleTemplateServiceTest, SavingMarkdownWritesTheFileAndMirrorsTheRow) {
  add_template("t1", std::nullopt);
  const std::string md =
      "---\nname: Editor\ndescription: edits\nemoji: 📝\ncategory: other\n---\n## Mission\nm\n"
      "## 执行规则\nrules\n";
  // The parse fails before anything touches the disk, so even the template folder has not been
  // created afterwards.
  EXPECT_EQ(update_role_template_markdown("t1", "---\nx: 1\n---\n").error().text(),
            "模板 frontmatter 缺少 name");
  EXPECT_FALSE(std::filesystem::exists(role_templates_dir()));
  auto saved = update_role_template_markdown("t1", md);
  ASSERT_TRUE(saved) << saved.error().text();
  // The row had no file, so the path comes from the slug of the name "Editor".
  const std::filesystem::path file = role_templates_dir() / "editor.md";
  EXPECT_EQ(testing::read_file(file), md);
  const bj::object& o = saved->as_object();
  EXPECT_EQ(o.at("slug"), "editor");
  EXPECT_EQ(o.at("title"), "Editor");
  EXPECT_EQ(o.at("summary"), "edits");
  EXPECT_EQ(o.at("icon"), "📝");
  EXPECT_EQ(o.at("category"), "ops");  // the stored category stays
  EXPECT_EQ(o.at("missionMd"), "m");
  // The text stood under the Chinese title, which maps to the same column as "Rules".
  EXPECT_EQ(o.at("rulesMd"), "rules");
  EXPECT_EQ(o.at("sourceMarkdownPath"), bj::value(file.string()));
  // This is the file's text and not a rendering: the renderer would have added a "# Editor"
  // heading.
  EXPECT_EQ(o.at("contentMarkdown"), bj::value(md));
  EXPECT_EQ(o.at("qualityWarnings"), bj::array());  // the frontmatter names a name
  // The service builds the details with templateId first, yet the stored text has
  // sourceMarkdownPath first, so the expected string relies on members being written in key order.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                   "'role_template.updated'"),
            fmt::format(R"({{"sourceMarkdownPath":"{}","templateId":"t1"}})", file.string()));
  auto read = get_role_template("t1");
  ASSERT_TRUE(read);
  // Boost.JSON compares objects without regard to member order, so this checks the content of the
  // two answers and not their layout.
  EXPECT_EQ(*read, *saved);
  EXPECT_EQ(get_role_template("none").error().text(),
            "Failed to read template details: Query returned no rows");
  // The prefix sends this id to the template packs, so the error names a pack instead of a
  // database row.
  EXPECT_EQ(load_role_template_detail("builtin__pack__a", std::nullopt).error().text(),
            "未找到内置模板包: agency-agents");
}

// Rows read by column name whatever the select order; JSON columns are read first.
TEST_F(RoleTemplateServiceTest, TheRowReaderTakesColumnsByNameAndForgivesBadJson) {
  add_template("t1", std::nullopt);
  exec("UPDATE role_templates SET raw_sections_json = 'not json', raw_frontmatter_json = "
       "'{\"name\":\"N\"}', tagline = 'tl' WHERE id = 't1'");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  const auto read = [&](std::string_view sql) -> Result<OpcRoleTemplate> {
    NUVRA_TRY_LET(auto s, c->prepare(sql));
    NUVRA_TRY(storage::step_to_row(s));
    return read_role_template_row(s);
  };
  // The extra leading column shifts every position by one, so a reader that went by index would
  // fill the wrong fields.
  auto row = read("SELECT updated_at, * FROM role_templates WHERE id = 't1'");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->raw_sections_json, bj::object());
  EXPECT_EQ(row->raw_frontmatter_json, bj::parse(R"({"name":"N"})"));
  EXPECT_EQ(row->tagline, "tl");
  EXPECT_EQ(row->icon, std::nullopt);
  EXPECT_EQ(row->archived_at, std::nullopt);
  // Each query lacks several columns, and the expected error names the first one the reader asks
  // for. The first query has an id but still fails on raw_frontmatter_json.
  const struct {
    const char* sql;
    const char* error;
  } missing[] = {
      {"SELECT id, title FROM role_templates", "Invalid column name: raw_frontmatter_json"},
      {"SELECT raw_frontmatter_json, raw_sections_json, tenant_id FROM role_templates",
       "Invalid column name: id"},
  };
  for (const auto& m : missing) {
    auto failed = read(m.sql);
    ASSERT_FALSE(failed) << m.sql;
    EXPECT_EQ(failed.error().text(), m.error) << m.sql;
  }
}

TEST_F(RoleTemplateServiceTest, TheListingFiltersBySearchCategoryAndSourceKind) {
  // The update dates rise from a to c, so the newest-first order is c, b, a. "growth" occurs in
  // the title of a and in the summary of b.
  exec(fmt::format(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, summary, "
      "status, category, created_by, updated_by, created_at, updated_at) VALUES "
      "('a', '{0}', 'custom', 'a', 'a', 'Growth Lead', 'grows', 'active', 'ops', '{1}', '{1}', "
      "'2025-01-01', '2025-01-01'), "
      "('b', '{0}', 'builtin_copy', 'b', 'b', 'Editor', 'edits growth copy', 'active', 'writing', "
      "'{1}', '{1}', '2025-01-02', '2025-01-02'), "
      "('c', '{0}', 'custom', 'c', 'c', '100%', 'odd', 'active', 'ops', '{1}', '{1}', "
      "'2025-01-03', '2025-01-03')",
      tenant_.tenant_id, tenant_.owner_user_id));
  auto ids = [](const OpcTemplateListQuery& q) {
    std::vector<std::string> out;
    auto listed = list_company_role_templates(q);
    EXPECT_TRUE(listed) << listed.error().text();
    // The check above does not stop the test on a failure, so an empty list stands in for a failed
    // result here.
    for (const RoleTemplateSummary& s : listed.value_or(std::vector<RoleTemplateSummary>{})) {
      out.push_back(s.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"c", "b", "a"}));
  EXPECT_EQ(ids({.search = "  growth "}), (V{"b", "a"}));
  // A search of spaces is trimmed to nothing and then filters nothing.
  EXPECT_EQ(ids({.search = "   "}), (V{"c", "b", "a"}));
  EXPECT_EQ(ids({.category = "ops"}), (V{"c", "a"}));
  EXPECT_EQ(ids({.source_kind = "builtin_copy"}), (V{"b"}));
  // The limit applies after sorting, so the one row left is the newest.
  EXPECT_EQ(ids({.limit = 1}), (V{"c"}));
}

}  // namespace
}  // namespace nuvra::domain::company
