// Template pack sources and built-in role templates: the current version per locale, installed
// packs hiding built-in ones, locale order, and the merge of a primary and a fallback file.
#include "domain/company/builtin_templates.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/role_template_service.h"
#include "domain/company/template_drafts.h"
#include "domain/company/template_packs.h"
#include "testing/files.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Checks how template packs are found, versioned and ordered by locale, and how their templates
// become records, tenant copies, roles and drafts. The fixture lays out bundled packs under a
// temporary resource folder and installed ones under the install root, then lets the listing
// discover both. It also controls the environment variables and the working folder, because these
// are process-wide and would otherwise influence the results. Tests of pure functions, such as
// manifest parsing and locale comparison, do without the fixture.
class TemplatePackTest : public CompanyStoreTest {
 protected:
  // The base set-up comes first, and the tear-down runs in the opposite order.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    resources_ = temp_path() / "res";
    ::setenv("NUVRA_RESOURCE_DIR", resources_.c_str(), 1);
    ::setenv("LC_ALL", "", 1);
    // The working folder is one of the places built-in packs are found: a checkout's own
    // resources must not join the packs a test lays out.
    previous_cwd_ = fs::current_path();
    // The previous folder has to be remembered before this change, or the tear-down could not
    // return to it.
    fs::current_path(temp_path());
  }
  void TearDown() override {
    // The process leaves the temporary folder before the base tear-down runs, so it no longer
    // stands in it by then.
    fs::current_path(previous_cwd_);
    ::unsetenv("NUVRA_RESOURCE_DIR");
    ::unsetenv("LC_ALL");
    CompanyStoreTest::TearDown();
  }
  // Creates the missing parent folders first, so tests can name deep paths directly.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, text);
  }
  // Only composes the path as root, pack, locale, version; the caller creates the folder.
  fs::path installed(std::string_view pack, std::string_view locale, std::string_view version) {
    return template_pack_install_root() / pack / locale / version;
  }
  // The folder name and the pack id are separate arguments because the id is read from the
  // manifest. The values are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. No version is written, which is why the expected labels have the form
  // "bundled-en".
  void builtin_pack(std::string_view dir, std::string_view pack, std::string_view locale) {
    write(resources_ / "opc-templates" / dir / "manifest.json",
          std::string(R"({"packId":")") + std::string(pack) + R"(","locale":")" +
              std::string(locale) + R"(","defaultLocale":"en","templateRoot":"templates"})");
    // The folder named by templateRoot is created even when a test adds no template to it.
    fs::create_directories(resources_ / "opc-templates" / dir / "templates");
  }
  fs::path resources_;
  fs::path previous_cwd_;
};

// Two installed versions and one bundled pack share the id "p" and the locale "en", so they must
// collapse into a single source. With "q" that makes two.
TEST_F(TemplatePackTest, CurrentVersionPerLocaleAndInstalledPacksWin) {
  fs::create_directories(installed("p", "en", "1.0.0") / "templates");
  fs::create_directories(installed("p", "en", "1.2.0") / "templates");
  builtin_pack("p-en", "p", "en");
  builtin_pack("q-zh", "q", "zh_CN");
  auto sources = list_template_pack_sources();
  ASSERT_TRUE(sources) << sources.error().text();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].pack_id, "p");
  EXPECT_EQ((*sources)[0].version_label, "1.2.0");  // installed hides the built-in one
  EXPECT_EQ((*sources)[1].version_label, "bundled-zh_CN");
  // The version "x" is just a way to reach the locale folder through its parent; no folder of that
  // name is created. The file pins 1.0.0 although 1.2.0 is higher.
  write(installed("p", "en", "x").parent_path() / "current.json", R"({"version":"1.0.0"})");
  EXPECT_EQ(list_template_pack_sources()->at(0).version_label, "1.0.0");
  // A pinned version that is not installed is passed over, and the highest installed one is used
  // again.
  write(installed("p", "en", "x").parent_path() / "current.json", R"({"version":"9.9.9"})");
  EXPECT_EQ(list_template_pack_sources()->at(0).version_label, "1.2.0");
}

TEST_F(TemplatePackTest, AnInstalledManifestThatIsNoObjectFailsTheListing) {
  const fs::path version = installed("p", "en", "1.0.0");
  fs::create_directories(version / "templates");
  // The second value of a pair is the wording expected in the error for that kind of JSON value.
  for (const auto& [text, found] :
       {std::pair{"[1]", "sequence"}, std::pair{"\"x\"", "string \"x\""},
        std::pair{"7", "integer `7`"}}) {
    write(version / "manifest.json", text);
    auto sources = list_template_pack_sources();
    // One bad manifest fails the whole listing; the pack is not left out silently.
    ASSERT_FALSE(sources) << text;
    EXPECT_EQ(sources.error().text(),
              "解析模板包 manifest 失败(" + (version / "manifest.json").string() +
                  "): invalid type: " + found + ", expected struct OpcTemplatePackManifest");
  }
  // The same folder lists again once its manifest is an object, even one with a single key.
  write(version / "manifest.json", R"({"version":"1.0.0"})");
  auto sources = list_template_pack_sources();
  ASSERT_TRUE(sources) << sources.error().text();
  EXPECT_EQ(sources->at(0).version_label, "1.0.0");
}

TEST(TemplatePackManifestRecord, ReadsAndWritesEveryKey) {
  // The text leaves out summary, templateCount and readmePath and adds an unknown key "x", so it
  // covers both missing and surplus keys.
  const std::string minimal =
      R"({"schemaVersion":2,"packId":"p","locale":"en","version":"1.0.0","title":"T",)"
      R"("defaultLocale":"en","templateRoot":".","templateFormat":"markdown-directory","x":[1]})";
  auto manifest = from_json_text<OpcTemplatePackManifest>(minimal);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->schema_version, 2u);
  // The absent optional keys are written as null, in a fixed key order, and the unknown "x" is not
  // carried over.
  EXPECT_EQ(to_json_text(*manifest, json::Style::kPretty),
            "{\n  \"schemaVersion\": 2,\n  \"packId\": \"p\",\n  \"locale\": \"en\",\n  "
            "\"version\": \"1.0.0\",\n  \"title\": \"T\",\n  \"summary\": null,\n  "
            "\"defaultLocale\": \"en\",\n  \"templateRoot\": \".\",\n  \"templateFormat\": "
            "\"markdown-directory\",\n  \"templateCount\": null,\n  \"readmePath\": null\n}");
  // A manifest may also be an array with its eleven values in field order. The closing bracket is
  // left off so that a case below can append a twelfth value.
  const std::string positional =
      R"([1,"p","en","1.0.0","T",null,"en",".","markdown-directory",0,null)";
  auto from_array = from_json_text<OpcTemplatePackManifest>(positional + "]");
  ASSERT_TRUE(from_array) << from_array.error().text();
  // A count of zero is kept as zero and stays distinct from null.
  EXPECT_EQ(from_array->template_count, 0u);
  // The columns belong to the contract. In the templateCount cases the value starts at column 18,
  // so "-1" ends at 19 and the ten digits of 4294967296, one above the u32 maximum, end at 27. A
  // null packId fails at its own value, before the repeated key is reached, whereas a null summary
  // is valid and counts as seen, so its repetition is the error.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"([1,"p","en","1.0.0","T",null,"en",".","markdown-directory",null])",
       "invalid length 10, expected struct OpcTemplatePackManifest with 11 elements at line 1 "
       "column 64"},
      {positional + ",null]", "trailing characters at line 1 column 67"},
      {R"({"templateCount":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"templateCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"templateCount":3.0})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 20"},
      {R"({"packId":null,"packId":"p"})",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"summary":null,"summary":"s"})", "duplicate field `summary` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto read = from_json_text<OpcTemplatePackManifest>(c.text);
    // The placeholder text makes an unexpected success show up as a plain mismatch, without asking
    // a successful result for its error.
    EXPECT_EQ(read ? "<read>" : read.error().text(), c.error) << c.text;
  }
}

// Parent segments are refused with either slash, and a drive prefix counts as absolute.
TEST(TemplateRoot, RefusesEscapesAndFallsBackToTheVersionFolder) {
  testing::TempDir temp;
  EXPECT_EQ(resolve_template_root(temp.path(), "../x").error().text(),
            "templateRoot 不允许包含 .. : ../x");
  EXPECT_EQ(resolve_template_root(temp.path(), "..\\x").error().text(),
            "templateRoot 不允许包含 .. : ..\\x");
  EXPECT_EQ(resolve_template_root(temp.path(), "C:/t").error().text(),
            "templateRoot 不允许绝对路径: C:/t");
  // Only the fixed part of the message is compared, not the path that goes with it.
  EXPECT_NE(resolve_template_root(temp.path(), "templates")
                .error()
                .text()
                .find("模板包 templateRoot 目录不存在: "),
            std::string::npos);
  // The same call that failed just above now succeeds, because the version folder itself holds a
  // markdown file.
  testing::write_file(temp.path() / "a.md", "x");
  EXPECT_EQ(resolve_template_root(temp.path(), "templates").value(), temp.path());
  // A blank root also resolves to the version folder.
  EXPECT_EQ(resolve_template_root(temp.path(), " ").value(), temp.path());
}

TEST(LocaleOrder, ScoresThenInstalledBeforeBundled) {
  std::vector<TemplatePackSource> sources = {
      {"p", "fr", "fr", "bundled-fr", {}},
      {"p", "en", "en", "bundled-en", {}},
      {"p", "zh-CN", "en", "bundled-zh-CN", {}},
      {"p", "zh-TW", "en", "1.0", {}},
  };
  // An underscore and an encoding suffix do not prevent a match on the language; the differing
  // region still costs it the best rank. Lower scores are better.
  EXPECT_EQ(locale_match_score(std::string("zh_CN.UTF-8"), "zh-TW", "en"), 1);
  EXPECT_EQ(locale_match_score(std::string(""), "de", "en"), 5);
  auto ordered = order_sources_by_locale(sources, std::string("zh_CN"));
  // The bundled zh-CN source precedes the installed zh-TW one: the locale match is weighed before
  // the origin.
  EXPECT_EQ(ordered[0].locale, "zh-CN");
  EXPECT_EQ(ordered[1].locale, "zh-TW");
  EXPECT_EQ(ordered[2].locale, "en");  // its own default before a foreign one
  EXPECT_EQ(ordered[3].locale, "fr");
}

// Without a requested locale LC_ALL decides even when empty, and LANG only when it is unset.
TEST_F(TemplatePackTest, TheEnvironmentNamesTheLocaleWhenNoneIsRequested) {
  const char* previous_lang = std::getenv("LANG");
  // The value is copied at once, since the pointer from getenv may no longer be valid after a
  // setenv.
  const std::optional<std::string> saved_lang =
      previous_lang ? std::optional<std::string>(previous_lang) : std::nullopt;
  // The default locale "ja" equals none of the three locales, so no source gains from being its
  // own default.
  const std::vector<TemplatePackSource> sources = {
      {"p", "de", "ja", "1.0", {}},
      {"p", "zh-TW", "ja", "1.0", {}},
      {"p", "en-US", "ja", "1.0", {}},
  };
  const auto order = [&](const std::optional<std::string>& requested) {
    std::vector<std::string> locales;
    for (const TemplatePackSource& s : order_sources_by_locale(sources, requested)) {
      locales.push_back(s.locale);
    }
    return locales;
  };
  const std::vector<std::string> chinese_first = {"zh-TW", "en-US", "de"};
  const std::vector<std::string> english_first = {"en-US", "de", "zh-TW"};
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("LC_ALL", "", 1);
  // The empty LC_ALL hides the Chinese LANG, so the order is the one without a Chinese preference.
  EXPECT_EQ(order(std::nullopt), english_first);
  ::unsetenv("LC_ALL");
  // A request of blanks counts as no request, and with LC_ALL unset LANG decides.
  EXPECT_EQ(order(std::string("  ")), chinese_first);
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  // LC_ALL and LANG now disagree, and LC_ALL wins.
  EXPECT_EQ(order(std::nullopt), chinese_first);
  // A real request outranks both variables.
  EXPECT_EQ(order(std::string("de_DE")), (std::vector<std::string>{"de", "en-US", "zh-TW"}));
  // The fixture's tear-down does not touch LANG, so it is put back here, or unset if it was unset
  // before.
  if (saved_lang) {
    ::setenv("LANG", saved_lang->c_str(), 1);
  } else {
    ::unsetenv("LANG");
  }
}

TEST_F(TemplatePackTest, BuiltinTemplatesMergeLocalesAndCopyToTheTenant) {
  builtin_pack("agency-en", "agency-agents", "en");
  builtin_pack("agency-zh", "agency-agents", "zh-CN");
  const fs::path en = resources_ / "opc-templates" / "agency-en" / "templates";
  const fs::path zh = resources_ / "opc-templates" / "agency-zh" / "templates";
  // The English file has an emoji and rules that the Chinese one lacks, while the Chinese
  // description is blank. Each gap exercises a different fallback in the merge.
  write(en / "engineering" / "writer.md",
        "---\nname: Writer\ndescription: writes well\nemoji: ✍\n---\n## Mission\nen mission\n"
        "## Rules\nen rules\n");
  write(zh / "engineering" / "writer.md",
        "---\nname: 写手\ndescription:  \n---\n## 角色使命\n中文使命\n");
  write(en / "only-en.md", "---\nname: Only\n---\n## Workflow\nflow\n");

  const std::string id = builtin_template_id("agency-agents", "engineering/writer");
  EXPECT_EQ(id, "builtin__agency-agents__pack__engineering__slash__writer");
  auto zh_record = get_builtin_role_template(id, std::string("zh-CN"));
  ASSERT_TRUE(zh_record) << zh_record.error().text();
  EXPECT_EQ(zh_record->title, "写手");
  EXPECT_EQ(zh_record->summary, "writes well");  // blank primary description falls back
  EXPECT_EQ(zh_record->mission_md, "中文使命");
  // The Chinese file has no rules section, so this one comes from the English file although the
  // mission does not.
  EXPECT_EQ(zh_record->rules_md, "en rules");
  EXPECT_EQ(zh_record->icon, "✍");
  // Neither file names a category, so it comes from the first folder of the path.
  EXPECT_EQ(zh_record->category, "engineering");
  EXPECT_EQ(zh_record->source_version, "bundled-zh-CN");
  EXPECT_EQ(zh_record->slug, "engineering-writer");

  // An id without the pack marker belongs to the default pack. Just the English source holds this
  // file, so it becomes the primary despite the Chinese request.
  auto only = get_builtin_role_template("builtin__only-en", std::string("zh-CN"));
  ASSERT_TRUE(only) << only.error().text();
  EXPECT_EQ(only->source_version, "bundled-en");
  // The path decodes to "../a" and is refused before the pack is looked up, hence this message and
  // not the one about an unknown pack.
  EXPECT_EQ(get_builtin_role_template("builtin__x__pack__..__slash__a", {}).error().text(),
            "不是内置模板 ID: builtin__x__pack__..__slash__a");
  EXPECT_EQ(get_builtin_role_template("builtin__none__pack__a", {}).error().text(),
            "未找到内置模板包: none");
  EXPECT_EQ(get_builtin_role_template("builtin__missing", {}).error().text(),
            "未找到内置模板: agency-agents/missing");

  auto first = copy_builtin_role_template(id, std::string("en"));
  ASSERT_TRUE(first) << first.error().text();
  // Copying the same template again must return the existing row; the count below proves that no
  // second one is added.
  auto second = copy_builtin_role_template(id, std::string("en"));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->at("id"), second->at("id"));
  EXPECT_EQ(second->at("sourceKind"), "builtin_copy");
  EXPECT_EQ(second->at("sourceRef"), bj::value(id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_templates"), "1");

  // A role created from a built-in id uses its local copy.
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company);
  // The leading blank in the id must be ignored for the template to be recognised.
  auto made = create_company_role_in_center(
      {.company_id = company->id, .role_template_id = " " + id, .title = "Writer"});
  ASSERT_TRUE(made) << made.error().text();
  // The role stores the id of the tenant's copy, not the built-in id it was given.
  EXPECT_EQ(made->role_template_id,
            std::optional<std::string>(std::string(first->at("id").as_string())));
  EXPECT_EQ(made->mission_md, "en mission");
}

// A draft saved from a built-in template names the tenant's copy, which is made before the
// draft is generated.
TEST_F(TemplatePackTest, DraftsOfABuiltinTemplateNameItsLocalCopy) {
  builtin_pack("agency-en", "agency-agents", "en");
  write(resources_ / "opc-templates" / "agency-en" / "templates" / "writer.md",
        "---\nname: Writer\ndescription: writes well\nvibe:  bold \n---\n## Mission\nm\n");
  const std::string id = builtin_template_id("agency-agents", "writer");
  // Both passes share one database, so the workflow pass finds the copy that the skill pass made.
  for (const bool skill : {true, false}) {
    SCOPED_TRACE(skill ? "skill" : "workflow");
    // Clearing the log leaves just the events of the current pass for the comparison below.
    exec("DELETE FROM audit_events");
    auto saved = skill ? save_skill_draft(" " + id + " ") : save_workflow_draft(id);
    ASSERT_TRUE(saved) << saved.error().text();
    // The copy is found through its source_ref, which holds the built-in id.
    const std::string copy =
        scalar("SELECT id FROM role_templates WHERE source_ref = '" + id + "'");
    EXPECT_EQ(saved->template_id, copy);
    EXPECT_NE(copy, id);
    const std::string kind = skill ? "skill" : "workflow";
    // Ordering by rowid gives the order of insertion, so this also proves that the copy comes
    // before the draft. The copied event is expected in both passes, even when the row already
    // exists.
    EXPECT_EQ(
        scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM "
               "audit_events ORDER BY rowid)"),
        "role_template.copied_from_builtin," + kind + "_draft.created," + kind + "_draft.saved");
    if (skill) {
      // The vibe appears without its surrounding blanks, and the mission is not part of this text.
      EXPECT_EQ(saved->content_json.at("contentMarkdown"),
                "# Writer\n\n## Description\nwrites well\n\n## Vibe\nbold");
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_templates"), "1");
}

TEST(TemplateLocaleOrder, MatchRankThenOwnSourcesThenLocale) {
  // The third argument is the source's default locale, not a second choice of locale.
  auto source = [](std::string locale, std::string label, std::string fallback = "en") {
    return TemplatePackSource{"pack", std::move(locale), std::move(fallback), std::move(label), {}};
  };
  const std::optional<std::string> zh = std::string("zh-CN");
  // A better locale match beats an installed version; at equal rank, installed comes before
  // bundled. "bundledx" counts as bundled and "Bundled" does not, so the label is tested by a
  // case-sensitive prefix. With no preference and equal origin, "fr" sorts after "de" by text.
  const struct {
    TemplatePackSource a, b;
    std::optional<std::string> preferred;
    std::strong_ordering order;
  } cases[] = {
      {source("zh-CN", "bundled-zh-CN"), source("en", "1.2.0"), zh, std::strong_ordering::less},
      {source("zh-TW", "bundled"), source("en", "1.2.0"), zh, std::strong_ordering::less},
      {source("en", "bundled-en"), source("en", "1.2.0"), zh, std::strong_ordering::greater},
      {source("en", "bundledx"), source("en", "Bundled"), zh, std::strong_ordering::greater},
      {source("fr", "1.0"), source("de", "1.0"), std::nullopt, std::strong_ordering::greater},
      // Both are their own default locale: the locale text decides.
      {source("en", "1.0"), source("ja", "1.0", "ja"), std::nullopt, std::strong_ordering::less},
      {source("en", "1.0"), source("en", "1.0"), std::nullopt, std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    // The trace names the compared pair, which the boolean check alone would not show.
    SCOPED_TRACE(c.a.locale + "/" + c.a.version_label + " vs " + c.b.locale + "/" +
                 c.b.version_label);
    EXPECT_TRUE(template_locale_order(c.a, c.b, c.preferred) == c.order);
  }
}

}  // namespace
}  // namespace nuvra::domain::company
