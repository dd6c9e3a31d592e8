// Plugin role templates: the summary row by column name, the templates hidden by their
// plugin's lockfile state, and the newest template's source for a slug.
#include "domain/plugins/role_templates.h"

#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"
#include "storage/sqlite.h"

namespace nuvra::domain::plugins {
namespace {

// Uses one text for both id and slug, so tests can name a template once; fields not set here keep
// their defaults.
RoleTemplateSummary plugin_template(std::string id, std::string ref, std::string kind = "plugin") {
  RoleTemplateSummary s;
  s.id = s.slug = std::move(id);
  s.source_kind = std::move(kind);
  s.source_ref = std::move(ref);
  return s;
}

// Keeps the list's order, so comparing the result checks the order as well as which templates
// remain.
std::vector<std::string> ids(const std::vector<RoleTemplateSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(PluginRoleTemplates, SummaryRowsByColumnName) {
  auto db = storage::Connection::open(":memory:");
  ASSERT_TRUE(db) << db.error().text();
  // Uses EXPECT because an ASSERT returns without a value, which a lambda that returns a result
  // cannot do. The statement ends with the lambda, so the summary has to own its texts.
  auto row = [&](std::string_view sql) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    auto step = st->step();
    EXPECT_TRUE(step && *step == storage::StepResult::kRow);
    return read_role_template_summary_row(*st);
  };
  // The category comes before the id here, so reading by position would mix the fields up. The
  // tags and usage count have no column and fall back to empty and 0, and the NULL source version
  // becomes an empty optional.
  auto got = row(
      "SELECT 'c' AS category, 't1' AS id, 'writer' AS slug, 'Writer' AS title, 's' AS summary, "
      "'plugin' AS source_kind, 'codex-plugin://acme/agents/w.md' AS source_ref, 'active' AS "
      "status, '2026-01-01' AS updated_at, NULL AS source_version");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->slug, "writer");
  EXPECT_EQ(got->category, std::optional<std::string>("c"));
  EXPECT_FALSE(got->source_version);
  EXPECT_TRUE(got->tags.empty());
  EXPECT_EQ(got->usage_count, 0);
  // With only an id present, the slug is the first column reported missing; in the next check the
  // integer 1 is refused and not converted to text.
  EXPECT_EQ(row("SELECT 't1' AS id").error().text(), "role template column missing: slug");
  EXPECT_EQ(row("SELECT 1 AS id").error().text(), "role template column id is not text");
}

// Each template stands for one rule, and its id names the case. Of the eight, only "frozen" and
// "marketplace" go when states are given: "bare" lacks the slash after the plugin id, "unlisted"
// has no state, and "uninstalled" is not a hiding state.
TEST(PluginRoleTemplates, UnavailablePluginsHideTheirTemplates) {
  const std::vector<RoleTemplateSummary> list = {
      plugin_template("frozen", "codex-plugin://acme/agents/a.md"),
      plugin_template("enabled", "claude-plugin://beta/agents/b.md"),
      plugin_template("unlisted", "nuvra-package://gamma/agents/c.md"),
      plugin_template("bare", "codex-plugin://acme"),
      plugin_template("other-scheme", "https://example.com/agent.md"),
      plugin_template("builtin", "codex-plugin://acme/agents/x.md", "builtin"),
      plugin_template("gone", "claude-plugin://delta/agents/d.md"),
      plugin_template("marketplace", "nuvra-package://eps/agents/e.md"),
  };
  const PluginLifecycleStates states =
      std::map<std::string, std::string>{{"codex-plugin://acme", "frozen-during-update"},
                                         {"claude-plugin://beta", "registered-enabled"},
                                         {"claude-plugin://delta", "uninstalled"},
                                         {"nuvra-package://eps", "blocked-by-marketplace"}};
  int reads = 0;
  // Each reader holds its own copy of the states but shares the counter by reference, so the reads
  // add up over the calls.
  auto with = [&](PluginLifecycleStates s) {
    return [&reads, s] {
      ++reads;
      return s;
    };
  };
  EXPECT_EQ(
      ids(hide_unavailable_plugin_templates(list, with(states))),
      (std::vector<std::string>{"enabled", "unlisted", "bare", "other-scheme", "builtin", "gone"}));
  // No readable lockfile: every template with a plugin scheme goes.
  EXPECT_EQ(ids(hide_unavailable_plugin_templates(list, with(std::nullopt))),
            (std::vector<std::string>{"other-scheme", "builtin"}));
  // Two calls make two reads, although the list holds seven templates of kind "plugin": the states
  // are read once per list, not per template.
  EXPECT_EQ(reads, 2);
  // Without plugin templates the lockfile is not read.
  hide_unavailable_plugin_templates({plugin_template("b", "codex-plugin://acme/x", "builtin")},
                                    with(std::nullopt));
  EXPECT_EQ(reads, 2);
}

// Replaces only the listing, with two templates of the same slug in the newest-first order the
// lookup relies on, and checks the limit it is asked for.
class Templates final : public RoleTemplateStore {
 public:
  Result<std::vector<RoleTemplateSummary>> list_role_templates(std::size_t limit) const override {
    EXPECT_EQ(limit, 10000u);
    return std::vector<RoleTemplateSummary>{plugin_template("w", "codex-plugin://new/agents/w.md"),
                                            plugin_template("w", "codex-plugin://old/agents/w.md")};
  }
};

TEST(PluginRoleTemplates, TheNewestTemplateOfASlugNamesTheSource) {
  Templates store;
  EXPECT_EQ(*find_imported_agent_source("w", store),
            std::optional<std::string>("codex-plugin://new/agents/w.md"));
  // The outer dereference opens the Result, so this expects a successful lookup that found
  // nothing; it also shows that slugs are compared with case.
  EXPECT_EQ(*find_imported_agent_source("W", store), std::nullopt);
}

class LocalPluginTemplates : public company::CompanyStoreTest {};

TEST_F(LocalPluginTemplates, AnImportedAgentIsFoundByItsSlug) {
  // Shows the slug is unused at the start, so the later hit can only come from the import.
  EXPECT_EQ(*find_imported_agent_source("reviewer"), std::nullopt);
  // The front matter says "Code Reviewer" and the caller says "Reviewer". The caller's name wins
  // for both title and slug, which is why "code-reviewer" finds nothing at the end.
  auto imported = import_plugin_agent_role_template(
      "---\nname: Code Reviewer\ndescription: Reviews\n---\n## Mission\nReview.\n", "Reviewer",
      "codex-plugin://acme/agents/reviewer.md");
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_TRUE(imported->created);
  EXPECT_EQ(imported->template_summary.title, "Reviewer");
  EXPECT_EQ(imported->template_summary.source_kind, "plugin");
  EXPECT_EQ(imported->markdown_path.parent_path(), data_dir() / "agency-agents");
  EXPECT_EQ(*find_imported_agent_source("reviewer"),
            std::optional<std::string>("codex-plugin://acme/agents/reviewer.md"));
  EXPECT_EQ(*find_imported_agent_source("code-reviewer"), std::nullopt);
}

// The name "Named" is given, yet the import fails, since parsing comes before the given name is
// applied. The row count then shows that the refused import stored no template.
TEST_F(LocalPluginTemplates, AnAgentWithoutANameIsRefusedAsItsParseSays) {
  auto imported = import_plugin_agent_role_template("---\ndescription: x\n---\n", "Named",
                                                    "codex-plugin://acme/agents/x.md");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), "模板 frontmatter 缺少 name");
  EXPECT_EQ(scalar("SELECT count(*) FROM role_templates"), "0");
}

}  // namespace
}  // namespace nuvra::domain::plugins
