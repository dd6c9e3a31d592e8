// The built-in template catalogue: packs in id order and templates in id order, each built
// once from its best locale with the next as fallback, the index's skips and failures, and the
// query's filters; the company rules of locale order, file collection and agency documents.
#include "domain/company/builtin_template_catalog.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/role_templates.h"
#include "platform/override.h"
#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Makes the parent folders first, so a test can name any depth at once. Binary mode keeps the
// bytes exact, and the temporary stream closes at the end of the statement, so the file is
// complete before the next line reads it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Leaves out the line of an empty description or category instead of writing a blank value.
// md("Zed") gives a front matter with only "name: Zed", followed by a Mission section.
std::string md(std::string_view name, std::string_view description = "",
               std::string_view category = "") {
  std::string s = "---\nname: " + std::string(name) + "\n";
  if (!description.empty()) s += "description: " + std::string(description) + "\n";
  if (!category.empty()) s += "category: " + std::string(category) + "\n";
  return s + "---\n## Mission\nHelp.\n";
}

// Sources given by the test; records built from the primary file's front matter, naming the
// fallback's locale so the choice shows.
class FakeServices : public TemplateCatalogServices {
 public:
  // Set directly by each test. The override below returns a copy, so the listing can move its
  // sources away and the same fake can be listed again.
  std::vector<TemplateSource> sources;
  Result<std::vector<TemplateSource>> list_template_sources() const override { return sources; }
  // Only the sources and the record are faked. Locale order, file collection, document
  // classification and parsing are inherited, so the listing tests still run the real rules.
  Result<bj::object> build_template_record(std::string_view pack, std::string_view id,
                                           const TemplateSource& primary,
                                           const TemplateSource* fallback) const override {
    // Fails for a file that parsed well during indexing, which is the case where one template is
    // left out and the listing goes on.
    if (id.ends_with("broken")) return fail("cannot build");
    std::ifstream in(primary.root / (std::string(id) + (id.ends_with(".markdown") ? "" : ".md")));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    NUVRA_TRY_LET(auto draft, parse_role_template_markdown(text, std::nullopt));
    // The id shows pack and template as "agency-agents:team/lead", and sourceRef shows the choice
    // of locales as "zh-CN|en", or "en|-" when there is no fallback.
    bj::object r{{"id", std::string(pack) + ":" + std::string(id)},
                 {"slug", id},
                 {"title", draft.name},
                 {"summary", draft.description},
                 {"category", draft.category ? bj::value(*draft.category) : bj::value(nullptr)},
                 {"sourceKind", "builtin_template"},
                 {"sourceRef", primary.locale + "|" + (fallback ? fallback->locale : "-")},
                 {"sourceVersion", primary.label},
                 {"status", "active"},
                 {"updatedAt", "2026-01-01T00:00:00Z"},
                 {"missionMd", "Help."},
                 {"qualityWarnings", bj::array{}},
                 {"warningCount", 0}};
    return r;
  }
};

// A failed result gives an empty list, the same as an empty catalogue, so tests assert success
// before they compare ids.
std::vector<std::string> ids(const Result<std::vector<OpcTemplateSummary>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& s : *r) out.push_back(s.id);
  return out;
}

class TemplateCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name, so tests of this fixture do not see each other's files. SetUp
    // removes what an earlier run left there.
    root_ = fs::path(::testing::TempDir()) /
            ("catalog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
  }
  // The root is root_/pack/locale, so files must be written under exactly that path to belong to
  // the source. The default locale is "en" for all of them.
  TemplateSource source(std::string pack, std::string locale, std::string label = "1.0.0") {
    return {pack, locale, "en", label, root_ / pack / locale};
  }
  fs::path root_;
};

TEST_F(TemplateCatalogTest, FiltersAndLimits) {
  FakeServices services;
  // No sources at all is an error, not an empty catalogue.
  EXPECT_EQ(list_builtin_template_catalog(services, std::nullopt, "en").error().text(),
            "未找到内置模板目录");
  // A second pack, listed after the first by its id.
  write(root_ / "zeta" / "en" / "z.md", md("Zed"));
  // The next two files differ only in extension and must both be listed. Their categories differ
  // only in case, which separates the exact category filter from the search.
  write(root_ / "agency-agents" / "en" / "team" / "lead.md", md("Team LEAD", "Leads", "Engineering"));
  write(root_ / "agency-agents" / "en" / "team" / "lead.markdown", md("Second Lead", "", "engineering"));
  write(root_ / "agency-agents" / "en" / "ops" / "runner.md", md("Runner", "Runs ops", "Ops"));
  // Parses, so it enters the index, but the fake refuses to build it; its id must be absent from
  // the result.
  write(root_ / "agency-agents" / "en" / "ops" / "broken.md", md("Broken"));
  // Shares the id "team/lead" with the English file, while only.md exists in Chinese alone.
  // Together with runner.md they cover a template held by both locales and by either one.
  write(root_ / "agency-agents" / "zh-CN" / "team" / "lead.md", md("团队负责人", "带团队", "Engineering"));
  write(root_ / "agency-agents" / "zh-CN" / "only.md", md("Only Chinese"));
  // Repository documents of a checkout, a front matter without a name, Mac leftovers.
  write(root_ / "agency-agents" / "en" / "README.md", "# not a template");
  // Has no front matter, so it would not parse as a template; the examples folder keeps it from
  // being read.
  write(root_ / "agency-agents" / "en" / "examples" / "x.md", "# example");
  write(root_ / "agency-agents" / "en" / "nameless.md", "---\ndescription: d\n---\n");
  write(root_ / "agency-agents" / "en" / "._lead.md", "junk");
  write(root_ / "agency-agents" / "en" / "__MACOSX" / "a.md", "junk");
  write(root_ / "agency-agents" / "en" / "notes.txt", "not markdown");
  // Given out of order on purpose: zeta comes before agency-agents, and English before Chinese.
  // The expected lists below hold only if packs are sorted by id and sources by locale.
  services.sources = {source("zeta", "en"), source("agency-agents", "en", "bundled-en"),
                      source("agency-agents", "zh-CN")};

  // The underscore form must match the source written "zh-CN".
  auto all = list_builtin_template_catalog(services, std::nullopt, "zh_CN");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(all),
            (std::vector<std::string>{"agency-agents:only", "agency-agents:ops/runner",
                                      "agency-agents:team/lead",
                                      "agency-agents:team/lead.markdown", "zeta:z"}));
  // Held by both locales: built once, from Chinese, English the fallback.
  EXPECT_EQ((*all)[2].title, "团队负责人");
  EXPECT_EQ((*all)[2].source_ref, "zh-CN|en");
  // Only English holds the runner, so it becomes the primary source although Chinese was asked
  // for, and there is no fallback.
  EXPECT_EQ((*all)[1].source_ref, "en|-");
  auto english = list_builtin_template_catalog(services, std::nullopt, "en-US");
  ASSERT_TRUE(english);
  // "en-US" equals no source exactly; English wins through the shared primary tag "en".
  EXPECT_EQ((*english)[2].title, "Team LEAD");

  // The cases run with Chinese preferred, so team/lead carries its Chinese title and summary. That
  // is why "lead" finds only the ".markdown" file, titled "Second Lead", and why the category
  // "Engineering" finds only the Chinese one. The pair of source kind and limit shows that the
  // limit applies after the filters.
  const struct {
    OpcTemplateListQuery query;
    std::vector<std::string> ids;
  } cases[] = {
      {{.search = "  lEaD "}, {"agency-agents:team/lead.markdown"}},
      {{.search = "   "}, ids(all)},
      {{.search = "ops"}, {"agency-agents:ops/runner"}},
      {{.search = "团队"}, {"agency-agents:team/lead"}},
      {{.category = " Engineering "}, {"agency-agents:team/lead"}},
      {{.category = "engineering"}, {"agency-agents:team/lead.markdown"}},
      {{.search = "zed"}, {"zeta:z"}},
      {{.source_kind = "builtin_template", .limit = 2},
       {"agency-agents:only", "agency-agents:ops/runner"}},
      {{.source_kind = "role_template"}, {}},
      {{.limit = 0}, {}},
      {{.limit = 99}, ids(all)},
  };
  for (const auto& c : cases) {
    auto got = list_builtin_template_catalog(services, c.query, "zh-CN");
    ASSERT_TRUE(got) << got.error().text();
    // The query is printed as JSON on failure, which tells which case broke.
    EXPECT_EQ(ids(got), c.ids) << to_json_text(c.query);
  }
  // Fixes the JSON the interface receives: keys in the order of the record's declaration, and a
  // missing category written as null instead of left out. The fake's missionMd does not appear, as
  // it is no field of the summary.
  EXPECT_EQ(to_json_text((*all)[0]),
            R"({"id":"agency-agents:only","slug":"only","title":"Only Chinese","summary":"",)"
            R"("category":null,"sourceKind":"builtin_template","sourceRef":"zh-CN|-",)"
            R"("sourceVersion":"1.0.0","status":"active","updatedAt":"2026-01-01T00:00:00Z",)"
            R"("qualityWarnings":[],"warningCount":0})");
}

TEST_F(TemplateCatalogTest, IndexFailuresEndTheListing) {
  FakeServices services;
  const fs::path pack = root_ / "pack" / "en";
  services.sources = {source("pack", "en")};
  // A file without a frontmatter name is not a template: passed over, not a failure.
  write(pack / "a.md", "# no front matter");
  // A valid neighbour, which shows that the listing goes on past the file that is no template.
  write(pack / "b.md", "---\nname: B\n---\n## Mission\nHelp.\n");
  auto r = list_builtin_template_catalog(services, std::nullopt, "en");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  // Position 1 is right after the opening brace, so id must be the first key.
  EXPECT_EQ(to_json_text((*r)[0]).find("\"id\":\"pack:b\""), 1u) << to_json_text((*r)[0]);
  fs::remove(pack / "b.md");
  // Overwrites the file that was passed over before. The byte 0xFF never occurs in UTF-8, so now
  // reading fails, and a read error ends the listing where a missing name did not.
  write(pack / "a.md", "\xff\xfe bad");
  r = list_builtin_template_catalog(services, std::nullopt, "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "读取内置模板失败(" + (pack / "a.md").generic_string() +
                                  "): stream did not contain valid UTF-8");
  // With the folder gone, the failure comes from opening the directory, before any file is looked
  // at.
  fs::remove_all(pack);
  r = list_builtin_template_catalog(services, std::nullopt, "en");
  ASSERT_FALSE(r);
  // A prefix test: the rest of the message is the system's own text and differs between hosts.
  EXPECT_EQ(r.error().text().rfind("读取目录失败(" + pack.generic_string() + "): ", 0), 0u);

  // A directory link is not followed.
  write(root_ / "outside" / "x.md", md("Outside"));
  fs::create_directories(pack);
  fs::create_directory_symlink(root_ / "outside", pack / "linked");
  // Called directly, as the index alone shows the result. Had the link been followed, the index
  // would hold "linked/x".
  auto index = index_template_source(services, pack);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_TRUE(index->empty());

  // Services put in place of the program's own are the ones the listing asks.
  platform::ScopedOverride<const TemplateCatalogServices> installed(services);
  // Removes the link itself and not the folder it points to, leaving a clean pack for the last
  // case.
  fs::remove_all(pack);
  write(pack / "x.md", md("X"));
  auto overridden = list_builtin_template_catalog(template_catalog_services(), std::nullopt, "en");
  ASSERT_TRUE(overridden) << overridden.error().text();
  // The form "pack:x" is the fake's own, so it proves that the listing went through the installed
  // services.
  EXPECT_EQ(ids(overridden), (std::vector<std::string>{"pack:x"}));
}

// The program's own services: the packs of the resource folder, each template built from its
// best locale with the next as fallback.
class ShippedTemplateCatalog : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // Must come first, as the lines below use the temporary folder and the environment that the
    // base fixture provides.
    TestEnvironment::SetUp();
    resources_ = temp_path() / "res";
    env_.set("NUVRA_RESOURCE_DIR", resources_.string());
    // The working folder is searched for packs too: a checkout's own must not join in.
    previous_cwd_ = fs::current_path();
    fs::current_path(temp_path());
  }
  // The working folder belongs to the whole process, so it has to be put back for the tests that
  // follow.
  void TearDown() override { fs::current_path(previous_cwd_); }
  // The pack id is "crew" for every call and only folder and locale vary, so two calls make two
  // locales of one pack, not two packs.
  void pack(std::string_view folder, std::string_view locale) {
    write(resources_ / "opc-templates" / folder / "manifest.json",
          R"({"schemaVersion":1,"packId":"crew","locale":")" + std::string(locale) +
              R"(","version":"1.0.0","title":"Crew","defaultLocale":"en",)"
              R"("templateRoot":"templates","templateFormat":"markdown"})");
  }
  fs::path resources_;
  fs::path previous_cwd_;
};

TEST_F(ShippedTemplateCatalog, EveryTemplateOfThePacksIsListed) {
  const TemplateCatalogServices& services = template_catalog_services();
  // Runs before any manifest is written, so the real services find no source.
  auto none = list_builtin_template_catalog(services, std::nullopt, "en");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未找到内置模板目录");

  pack("crew-en", "en");
  pack("crew-zh", "zh-CN");
  const fs::path en = resources_ / "opc-templates" / "crew-en" / "templates";
  const fs::path zh = resources_ / "opc-templates" / "crew-zh" / "templates";
  write(en / "team" / "lead.md", md("Team Lead", "Leads the team", "engineering") +
                                     "## Rules\nBe kind.\n## Workflow\nPlan.\n");
  // Has neither description nor category, so those must come from the English file if the fallback
  // works.
  write(zh / "team" / "lead.md", "---\nname: 团队负责人\n---\n## Mission\n带团队。\n");
  // No name in its front matter: no template, passed over.
  write(en / "ops" / "nameless.md", "---\ndescription: d\n---\n");
  write(en / "ops" / "runner.md", "---\nname: Runner\n---\n");

  auto chinese = list_builtin_template_catalog(services, std::nullopt, "zh-CN");
  ASSERT_TRUE(chinese) << chinese.error().text();
  // Here the id is built by the real services: the pack name, then the template path with its
  // slash spelled "__slash__". "ops" sorts before "team", which makes the lead the second entry.
  ASSERT_EQ(ids(chinese), (std::vector<std::string>{"builtin__crew__pack__ops__slash__runner",
                                                    "builtin__crew__pack__team__slash__lead"}));
  const OpcTemplateSummary& lead = (*chinese)[1];
  EXPECT_EQ(lead.title, "团队负责人");
  // What the Chinese file lacks comes from the English one.
  EXPECT_EQ(lead.summary, "Leads the team");
  EXPECT_EQ(lead.category, "engineering");
  EXPECT_EQ(lead.slug, "team-lead");
  EXPECT_EQ(lead.source_kind, "builtin_template");
  EXPECT_EQ(lead.source_ref, "crew/team/lead");
  // The version is the label of the primary source, so it tells which locale the template was
  // built from.
  EXPECT_EQ(lead.source_version, "bundled-zh-CN");
  EXPECT_EQ(lead.status, "active");
  EXPECT_FALSE(lead.updated_at.empty());
  auto english = list_builtin_template_catalog(services, std::nullopt, "en");
  ASSERT_TRUE(english) << english.error().text();
  // The same template with the preference turned round: now the English file is primary and gives
  // the title.
  EXPECT_EQ((*english)[1].title, "Team Lead");
  EXPECT_EQ((*english)[1].source_version, "bundled-en");

  // A front matter that names the template raises no quality warning.
  EXPECT_TRUE(lead.quality_warnings.empty());
  EXPECT_EQ(lead.warning_count, 0u);
  // The title is "Runner", so the capitals of the query must be folded.
  auto searched =
      list_builtin_template_catalog(services, OpcTemplateListQuery{.search = "RUNNER"}, "en");
  ASSERT_TRUE(searched) << searched.error().text();
  EXPECT_EQ(ids(searched), (std::vector<std::string>{"builtin__crew__pack__ops__slash__runner"}));
}

TEST(TemplateCatalogRules, LocaleOrderAndAgencyDocuments) {
  // The plain class without an override or files: these rules depend on their arguments alone.
  const TemplateCatalogServices rules;
  auto src = [](std::string locale, std::string fallback, std::string label) {
    return TemplateSource{"p", locale, fallback, label, {}};
  };
  // Joins the locales as they were written, each followed by a space, so one string shows the
  // whole order and that the original spelling survives sorting.
  auto order = [&](std::vector<TemplateSource> s, std::string want) {
    std::string out;
    for (const auto& x : rules.order_template_sources(std::move(s), want)) out += x.locale + " ";
    return out;
  };
  const std::vector<TemplateSource> s = {src("fr", "de", "1"), src("en", "de", "1"),
                                         src("de", "de", "bundled-de"), src("zh-TW", "de", "1"),
                                         src("de_AT", "de", "1"), src("zh_CN", "de", "1")};
  // With its encoding suffix the wanted locale equals neither Chinese source, so both rank 1 by
  // the tag "zh" and sort by name, zh-cn before zh-tw. Then come the default "de", its relative
  // "de_AT", English, and last French.
  EXPECT_EQ(order(s, "zh_CN.UTF-8"), "zh_CN zh-TW de de_AT en fr ");
  // Without the suffix the match is exact, so zh_CN ranks 0 and zh-TW 1; the order comes out the
  // same by another path.
  EXPECT_EQ(order(s, "ZH-cn"), "zh_CN zh-TW de de_AT en fr ");
  EXPECT_EQ(order(s, ""), "de de_AT en fr zh_CN zh-TW ");
  // Equal ranks: an installed source before a bundled one, then by locale.
  EXPECT_EQ(order({src("en", "en", "bundled-en"), src("en_GB", "en", "2")}, "fr"), "en en_GB ");
  EXPECT_EQ(order({src("en", "x", "bundled-en"), src("en", "x", "2")}, "fr").size(), 6u);

  // Each path is paired with the reason for skipping it, or none when the file may be a template.
  // The paths need not exist for the expected reasons, and README.md outside an agency-agents
  // folder gets none.
  const struct {
    const char* path;
    std::optional<std::string> reason;
  } docs[] = {
      {"/x/agency-agents/README.md", "repository docs"},
      // Only README.md itself at the end of the path is a repository document.
      {"/x/agency-agents/team/readme.MD", std::nullopt},
      {"/x/agency-agents/team/Readme.md", std::nullopt},
      {"/x/agency-agents-zh/CONTRIBUTING.md", "repository docs"},
      {"/x/agency-agents/.github/issue.md", "repository metadata"},
      {"/x/agency-agents/integrations/a.md", "integration docs"},
      {"/x/agency-agents/examples/a.md", "examples"},
      {"/x/agency-agents/scripts/a.md", "script docs"},
      {"/x/agency-agents/strategy/QUICKSTART.md", "repository docs"},
      {"/x/agency-agents/strategy/missing.md", "strategy docs without template frontmatter"},
      {"/x/agency-agents/team/lead.md", std::nullopt},
      {"/x/other/README.md", std::nullopt},
  };
  for (const auto& d : docs) {
    EXPECT_EQ(rules.classify_agency_document("agency_agents", d.path), d.reason) << d.path;
  }
  // The same path that is skipped for an agency kind is kept for another kind.
  EXPECT_EQ(rules.classify_agency_document("markdown", "/x/agency-agents/README.md"),
            std::nullopt);
  // Both the kind and the message count: the same text is not ignorable for "markdown", and a
  // wholly missing front matter is not ignorable even for an agency kind.
  EXPECT_TRUE(rules.is_ignorable_template_error("agency_repo", "模板 frontmatter 缺少 name"));
  EXPECT_FALSE(rules.is_ignorable_template_error("markdown", "模板 frontmatter 缺少 name"));
  EXPECT_FALSE(rules.is_ignorable_template_error("agency_agents", "模板缺少 frontmatter"));
}

TEST(TemplateCatalogRules, QualityWarningsFromTheRecord) {
  // Starts with a stale warning and a count of 1, so the checks below fail if old values are kept
  // or added to.
  OpcTemplateSummary s;
  s.quality_warnings = {"stale"};
  s.warning_count = 1;
  // The mission holds only a space, and rules and workflow are absent; all three count as missing
  // when the front matter has no name.
  auto bare = apply_template_quality_warnings(s, bj::object{{"rawFrontmatterJson", "{}"},
                                                            {"missionMd", " "}});
  EXPECT_EQ(bare.quality_warnings,
            (std::vector<std::string>{"missing_mission", "missing_rules", "missing_workflow"}));
  EXPECT_EQ(bare.warning_count, 3u);
  // No section is given here either, yet a name in the front matter is enough to leave the list
  // empty and bring the count down to 0.
  auto named = apply_template_quality_warnings(
      s, bj::object{{"rawFrontmatterJson", R"({"name":"x"})"}});
  EXPECT_TRUE(named.quality_warnings.empty());
  EXPECT_EQ(named.warning_count, 0u);
}

}  // namespace
}  // namespace nuvra::domain::company
