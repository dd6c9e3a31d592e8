// Role templates: agent markdown as the import reads it, the import with its copy and audit
// event, and the newest-first listing of the tenant's unarchived templates.
#include "domain/company/role_templates.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// One text with several reading hazards: a quoted name, a list value, a value containing colons,
// an emoji, and CRLF endings around one section only. It has no rules section, which the import
// test relies on.
constexpr std::string_view kAgent =
    "---\n"
    "name: \"Growth Hacker\"\n"
    "description: Finds growth loops\n"
    "category: marketing\n"
    "emoji: 🚀\n"
    "tools:\n"
    "  - search\n"
    "html_url: https://example.invalid/agents/growth.md\n"
    "---\n"
    "# Growth Hacker\n"
    "\n"
    "## Identity & Memory\n"
    "You grow things.\n"
    "\n"
    "## Core Mission\r\n"
    "Grow.\r\n"
    "## Success Metrics\n"
    "More users.\n";

// Checks that quotes are stripped, that a URL survives its own colons, and that sections come out
// trimmed, with "Core Mission" free of its carriage returns.
TEST(RoleTemplateMarkdown, FrontMatterAndSections) {
  auto draft = parse_role_template_markdown(kAgent, std::nullopt);
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ(draft->name, "Growth Hacker");
  EXPECT_EQ(draft->description, "Finds growth loops");
  EXPECT_EQ(draft->category, std::optional<std::string>("marketing"));
  EXPECT_EQ(draft->frontmatter.at("html_url"), "https://example.invalid/agents/growth.md");
  // The text before the first second-level heading is the "Body" section.
  EXPECT_EQ(draft->sections, (std::map<std::string, std::string>{
                                 {"Body", "# Growth Hacker"},
                                 {"Core Mission", "Grow."},
                                 {"Identity & Memory", "You grow things."},
                                 {"Success Metrics", "More users."}}));
}

// The second field holds the expected error for refused texts and the parsed name for accepted
// ones. A missing name, a blank one, text without front matter and empty input all give the same
// error.
TEST(RoleTemplateMarkdown, RefusedAndAcceptedTexts) {
  const struct {
    std::string_view markdown;
    std::string_view error_or_name;
    bool refused;
  } cases[] = {
      {"---\ndescription: x\n---\nbody", "模板 frontmatter 缺少 name", true},
      {"---\nname:   \n---\n", "模板 frontmatter 缺少 name", true},
      {"# No front matter\nname: x\n", "模板 frontmatter 缺少 name", true},
      {"", "模板 frontmatter 缺少 name", true},
      // Keys are trimmed, and without a closing line every line is frontmatter.
      {"---\n  name: nested\n---\n", "nested", false},
      {"---\nname: x\nbody without a close\n", "x", false},
  };
  for (const auto& c : cases) {
    auto draft = parse_role_template_markdown(c.markdown, std::nullopt);
    // Stops at a mismatch, so the next line reads the name or the error only for the outcome the
    // case expects.
    ASSERT_EQ(!draft, c.refused) << c.markdown;
    EXPECT_EQ(draft ? draft->name : draft.error().text(), c.error_or_name) << c.markdown;
  }
}

// Each helper call opens its own scope, so successive imports and listings share state through the
// database and not through a held connection.
class RoleTemplateStoreTest : public CompanyStoreTest {
 protected:
  // `name` replaces only the draft's name; the Markdown and front matter stay as parsed. One text
  // can therefore be imported under several slugs, or under a new slug with the same reference.
  Result<ImportedRoleTemplate> import(std::string_view markdown, std::string_view ref,
                                      std::optional<std::string> name = std::nullopt) {
    NUVRA_TRY_LET(LocalCompanyScope scope, open_local_company_scope());
    NUVRA_TRY_LET(RoleTemplateDocument draft, parse_role_template_markdown(markdown, std::nullopt));
    if (name) draft.name = *name;
    return import_role_template_markdown(scope, markdown, draft, agency_agents_dir(), "plugin",
                                         ref);
  }

  // Overwrites the filter's tenant with the local one, so tests can leave it unset. It returns a
  // value, which rules out gtest's ASSERT macros; a failure is recorded by EXPECT and gives an
  // empty or partial list.
  std::vector<std::string> listed_slugs(RoleTemplateListFilter filter) {
    auto scope = open_local_company_scope();
    EXPECT_TRUE(scope) << scope.error().text();
    if (!scope) return {};
    filter.tenant_id = scope->tenant_id;
    auto list = list_role_templates(scope->connection, filter);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list)
      for (const auto& t : *list) out.push_back(t.slug);
    return out;
  }
};

// Binary mode keeps the CRLF bytes of `kAgent` as they are on platforms that translate line
// endings, so the copy can be compared exactly.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Imports the same source twice under the same name and expects one row, updated in place, with
// two audit events.
TEST_F(RoleTemplateStoreTest, ImportCreatesThenUpdatesOneTemplate) {
  auto first = import(kAgent, "codex-plugin://acme/agents/growth.md");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  const RoleTemplateSummary& t = first->template_summary;
  EXPECT_EQ(t.slug, "growth-hacker");
  EXPECT_EQ(t.title, "Growth Hacker");
  EXPECT_EQ(t.summary, "Finds growth loops");
  EXPECT_EQ(t.source_kind, "plugin");
  EXPECT_EQ(t.source_ref, "codex-plugin://acme/agents/growth.md");
  EXPECT_EQ(t.status, "active");
  EXPECT_EQ(t.category, std::optional<std::string>("marketing"));
  EXPECT_EQ(first->markdown_path, data_dir() / "agency-agents" / "growth-hacker.md");
  EXPECT_EQ(file_text(first->markdown_path), kAgent);
  // The empty place between the last two bars is `rules_md`, for which the text has no section.
  // Joining with NULL gives NULL in SQL, so this also shows that none of the five columns is NULL.
  EXPECT_EQ(scalar("SELECT identity_md || '|' || mission_md || '|' || success_metrics_md || '|' "
                   "|| rules_md || '|' || icon FROM role_templates"),
            "You grow things.|Grow.|More users.||🚀");
  EXPECT_EQ(scalar("SELECT json_extract(raw_frontmatter_json, '$.html_url') FROM role_templates"),
            "https://example.invalid/agents/growth.md");

  // Moves the time on so that the second import's `updated_at` can differ from the first, as
  // checked below.
  advance(std::chrono::seconds(5));
  const std::string changed = "---\nname: Growth Hacker\ndescription: Newer\n---\n## Rules\nNone\n";
  auto second = import(changed, "codex-plugin://acme/agents/growth.md");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->template_summary.id, t.id);
  EXPECT_EQ(second->template_summary.summary, "Newer");
  EXPECT_NE(second->template_summary.updated_at, t.updated_at);
  EXPECT_EQ(file_text(second->markdown_path), changed);
  EXPECT_EQ(scalar("SELECT count(*) FROM role_templates"), "1");
  // The inner query orders by rowid so that the events are joined in the order they were written.
  EXPECT_EQ(scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM "
                   "audit_events WHERE scope_kind = 'role_template' ORDER BY rowid)"),
            "role_template.created,role_template.created");
  // The expected keys are in alphabetical order, although the import builds the object with
  // "templateId" first. Both events carry the same details, so the order of the two rows does not
  // matter here.
  EXPECT_EQ(scalar("SELECT group_concat(details_json, '|') FROM audit_events WHERE "
                   "scope_kind = 'role_template'"),
            bj::serialize(bj::object{{"sourceRef", "codex-plugin://acme/agents/growth.md"},
                                     {"templateId", t.id}}) +
                "|" +
                bj::serialize(bj::object{{"sourceRef", "codex-plugin://acme/agents/growth.md"},
                                         {"templateId", t.id}}));
}

// The slug "growth-lead" matches no row, so the lookup falls to the source reference. The row
// keeps its id and takes the new slug.
TEST_F(RoleTemplateStoreTest, TheSameSourceUnderANewNameKeepsItsTemplate) {
  auto first = import(kAgent, "claude-plugin://acme/agents/growth.md");
  ASSERT_TRUE(first) << first.error().text();
  auto renamed = import(kAgent, "claude-plugin://acme/agents/growth.md", "Growth Lead");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_FALSE(renamed->created);
  EXPECT_EQ(renamed->template_summary.id, first->template_summary.id);
  EXPECT_EQ(renamed->template_summary.slug, "growth-lead");
  EXPECT_EQ(scalar("SELECT count(*) FROM role_templates"), "1");
}

// The store never unarchives: an archived template matched by its source is updated in place
// and stays archived, with its creation stamp.
TEST_F(RoleTemplateStoreTest, AnArchivedTemplateIsUpdatedAndStaysArchived) {
  auto first = import(kAgent, "codex-plugin://acme/agents/growth.md");
  ASSERT_TRUE(first) << first.error().text();
  // Changes both the status and the archive stamp, so the check below can tell them apart: the
  // import sets the status back to "active" but leaves `archived_at` alone.
  exec("UPDATE role_templates SET archived_at = '2026-01-01T00:00:00Z', status = 'retired'");
  const std::string created = scalar("SELECT created_at FROM role_templates");
  advance(std::chrono::seconds(5));
  auto again = import(kAgent, "codex-plugin://acme/agents/growth.md", "Growth Lead");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->template_summary.id, first->template_summary.id);
  EXPECT_EQ(scalar("SELECT slug || '|' || status || '|' || archived_at || '|' || created_at FROM "
                   "role_templates"),
            "growth-lead|active|2026-01-01T00:00:00Z|" + created);
  EXPECT_EQ(scalar("SELECT count(*) FROM role_templates"), "1");
}

// The override "---" has no characters that make a slug. The path checked is the one an empty slug
// would have produced.
TEST_F(RoleTemplateStoreTest, ANameWithoutASlugWritesNothing) {
  auto got = import(kAgent, "codex-plugin://acme/agents/x.md", "---");
  ASSERT_FALSE(got);
  EXPECT_EQ(scalar("SELECT count(*) FROM role_templates"), "0");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "agency-agents" / ".md"));
}

TEST_F(RoleTemplateStoreTest, ListingIsNewestFirstWithinItsFilter) {
  for (std::string_view name : {"Alpha", "Beta", "Gamma"}) {
    // Name and reference both differ for each import; sharing either would update an earlier row
    // instead of adding one.
    ASSERT_TRUE(import(kAgent, std::string("codex-plugin://acme/agents/") + std::string(name),
                       std::string(name)));
    // Spaces the stamps a second apart, since rows with equal `updated_at` have no defined order.
    advance(std::chrono::seconds(1));
  }
  // Written directly so that `updated_at` stays as it was and "beta" keeps its middle place.
  exec("UPDATE role_templates SET source_kind = 'local' WHERE slug = 'beta'");
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  RoleTemplateListFilter limited;
  limited.limit = 2;
  EXPECT_EQ(listed_slugs(limited), (std::vector<std::string>{"gamma", "beta"}));
  RoleTemplateListFilter plugins;
  plugins.source_kind = "plugin";
  EXPECT_EQ(listed_slugs(plugins), (std::vector<std::string>{"gamma", "alpha"}));
  RoleTemplateListFilter blanks;  // blank filters and a limit of 0
  blanks.source_kind = " ";
  blanks.category = "";
  blanks.search = "  ";
  blanks.limit = 0;
  EXPECT_EQ(listed_slugs(blanks), (std::vector<std::string>{"gamma"}));
  // The pattern becomes "%%%", so all three templates match: the wildcard is not escaped.
  RoleTemplateListFilter wildcard;
  wildcard.search = "%";
  EXPECT_EQ(listed_slugs(wildcard).size(), 3u);
  // Imported rows have the status "active", so this filter finds none. The status is separate from
  // `archived_at`, which alone hides "gamma" from the unfiltered listing below.
  RoleTemplateListFilter archived_status;
  archived_status.status = "archived";
  EXPECT_TRUE(listed_slugs(archived_status).empty());
  exec("UPDATE role_templates SET archived_at = '2025-03-08T00:00:00Z' WHERE slug = 'gamma'");
  EXPECT_EQ(listed_slugs({}), (std::vector<std::string>{"beta", "alpha"}));
}

// A blob is stored unconverted even in a TEXT column, so the row reaches the reader with the wrong
// type. The error must carry both the listing's prefix and the column's name.
TEST_F(RoleTemplateStoreTest, AnIllTypedRowFailsTheListWithItsColumn) {
  ASSERT_TRUE(import(kAgent, "codex-plugin://acme/agents/growth.md"));
  exec("UPDATE role_templates SET category = x'07'");
  auto scope = open_local_company_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  RoleTemplateListFilter filter;
  filter.tenant_id = scope->tenant_id;
  auto list = list_role_templates(scope->connection, filter);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "Failed to read template list: role template column category is not text");
}

}  // namespace
}  // namespace nuvra::domain::company
