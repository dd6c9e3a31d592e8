// The template catalogue: the shipped counts, order, categories and merge of the two seo-audit
// rows, the merge rules one by one, the current list over the cache store (no cache, empty,
// stale, usable, office copies) and the curated ids.
#include "commands/skills/skill_templates.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "commands/skills/skill_test_fixture.h"
#include "storage/cache_store.h"
#include "utils/time.h"

namespace nuvra::commands::skills {
namespace {

using testing::read_text;

// Points into the caller's list, so the result holds only while that list lives and is not
// changed. An unknown id gives null, which tests use as the sign that a template is absent; with a
// repeated id the first one is found.
const SkillTemplate* find_template(const std::vector<SkillTemplate>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The repo address is built from the id, so two templates made under different ids have different
// merge keys unless the test copies one address to the other. The address reads t.id because the
// parameter has already been moved from. Counts stay 0 and optional fields stay empty, which lets
// a test set only what it is about.
SkillTemplate make(std::string id, std::string name = "Name") {
  SkillTemplate t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.repo_url = "https://example.com/" + t.id;
  t.updated_at = "2026-01-01";
  return t;
}

// The record as every template document holds it: ten required keys, the rest null or [] when
// absent, read by text (where a repeated key is seen) and written back in one key order.
TEST(SkillTemplateRecordTest, ReadWriteAndRefusals) {
  // Holds the members without the braces, so each case below can add more members before closing
  // the object. The install count is the greatest value a 32-bit unsigned field holds, which makes
  // it the upper edge of the accepted range.
  const std::string required =
      R"("id":"t","name":"T","description":"d","category":"c","tags":["a","b"],"repoUrl":"r",)"
      R"("recommended":true,"installCount":4294967295,"heatScore":0,"updatedAt":"2026-01-01")";
  // The unknown key "extra" is skipped and leaves no trace in the written text below.
  auto minimal = from_json_text<SkillTemplate>("{" + required + R"(,"extra":{"x":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  const std::string written =
      R"({"id":"t","name":"T","description":"d","version":null,"category":"c","tags":["a","b"],)"
      R"("repoUrl":"r","builtinRelativePath":null,"archiveUrl":null,"mirrorArchiveUrls":[],)"
      R"("checksumSha256":null,"repoSubdir":null,"gitRef":null,"skillhubSlug":null,)"
      R"("recommended":true,"installCount":4294967295,"heatScore":0,"updatedAt":"2026-01-01"})";
  EXPECT_EQ(to_json_text(*minimal), written);
  auto again = from_json_text<SkillTemplate>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json_text(*again), written);
  EXPECT_EQ(*again, *minimal);
  // An explicit null and an absent key must read as the same record.
  auto with_null = from_json_text<SkillTemplate>("{" + required + R"(,"version":null})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null, *minimal);

  struct Case {
    std::string text;
    std::string error;
  };
  // The required members but one, in their order.
  const auto without = [](std::string_view key) {
    // Each call builds an object that lacks exactly the named key, so the expected error can only
    // be about that key.
    const std::pair<std::string_view, std::string_view> members[] = {
        {"id", R"("t")"},          {"name", R"("T")"},         {"description", R"("d")"},
        {"category", R"("c")"},    {"tags", R"(["a","b"])"},   {"repoUrl", R"("r")"},
        {"recommended", "true"},   {"installCount", "1"},      {"heatScore", "0"},
        {"updatedAt", R"("2026-01-01")"}};
    std::string text;
    for (const auto& [k, v] : members) {
      if (k == key) continue;
      // The first member kept opens the brace and later ones add a comma, so leaving out "id"
      // still gives valid JSON that starts with "name".
      text += (text.empty() ? "{\"" : ",\"") + std::string(k) + "\":" + std::string(v);
    }
    return text + "}";
  };
  // The duplicate case works because the required text already has "tags". The null description is
  // refused on sight: that document also lacks later required keys, yet the type error is the one
  // reported.
  const Case cases[] = {
      {without("recommended"), "missing field `recommended`"},
      {without("updatedAt"), "missing field `updatedAt`"},
      {without("description"), "missing field `description`"},
      {"{" + required + R"(,"tags":["c"]})", "duplicate field `tags`"},
      {R"({"id":"t","name":"T","description":null})", "invalid type: null, expected a string"},
      {"{" + required + R"(,"mirrorArchiveUrls":"m"})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<SkillTemplate>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Only the start of the message is compared, so text that follows it may vary.
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << c.text << ": " << read.error().text();
  }
  // One above the 32-bit maximum, a negative number, a fraction and a number in quotes: none is
  // clamped, rounded or converted.
  for (const char* count : {"4294967296", "-1", "1.5", "\"7\""}) {
    std::string text = "{" + required + "}";
    // The 10 is the number of digits in 4294967295, so exactly the count is swapped and the rest
    // of the document stays valid.
    text.replace(text.find("4294967295"), 10, count);
    auto read = from_json_text<SkillTemplate>(text);
    ASSERT_FALSE(read) << count;
    EXPECT_NE(read.error().text().find("expected u32"), std::string::npos) << read.error().text();
  }
}

TEST(SkillTemplateRecordTest, OverridesDocumentShapes) {
  auto empty = from_json_text<BuiltinSkillTemplateOverrides>(R"({"note":1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->templates.empty() && empty->curated_template_ids.empty());
  auto wrong = from_json_text<BuiltinSkillTemplateOverrides>("7");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with(
      "invalid type: integer `7`, expected struct BuiltinSkillTemplateOverrides"))
      << wrong.error().text();
  // The default stands in for an absent key only; a null list is still an error, unlike the null
  // of an optional text field.
  EXPECT_FALSE(from_json_text<BuiltinSkillTemplateOverrides>(R"({"curatedTemplateIds":null})"));
}

TEST(SkillTemplateCatalogueTest, ShippedOverridesDocumentIsTheCompiledOne) {
  // Compared byte for byte, so even a changed line ending in the resource file shows up until the
  // program is rebuilt with it.
  EXPECT_EQ(market_overrides_text(), read_text(NUVRA_MARKET_OVERRIDES_FILE));
  EXPECT_EQ(market_overrides().templates.size(), 22u);
  EXPECT_EQ(market_overrides().curated_template_ids.size(), 12u);
}

TEST(SkillTemplateCatalogueTest, FiftyTemplatesInMarketOrder) {
  // The sources hold 23 + 6 + 22 = 51 templates; the seo-audit pair merges into one, which leaves
  // 50. Adding or removing a shipped template changes this number and the category counts below.
  const std::vector<SkillTemplate> all = builtin_skill_templates();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0].id, "nuvra-video-shorts");
  EXPECT_EQ(all[1].id, "nuvra-markdown-publish-html");
  EXPECT_EQ(all[2].id, "xiaohongshu-skills");
  EXPECT_EQ(all[3].id, "web-capture-markdown");
  std::vector<std::string> tail;
  // The last nine have no heat and no installs, so the date alone decides between their two
  // groups: indexes 41 to 45 carry the later date and 46 to 49 the earlier one.
  for (std::size_t i = 41; i < 50; ++i) {
    EXPECT_TRUE(all[i].name.starts_with("图片设计")) << all[i].id;
    EXPECT_EQ(all[i].heat_score, 0u);
    EXPECT_EQ(all[i].install_count, 0u);
    EXPECT_FALSE(all[i].recommended);
    EXPECT_EQ(all[i].updated_at, i < 46 ? "2026-09-10" : "2026-09-09") << all[i].id;
  }
  std::map<std::string, int> categories;
  int recommended = 0;
  for (const SkillTemplate& t : all) {
    ++categories[t.category];
    recommended += t.recommended ? 1 : 0;
  }
  // Comparing the whole map also catches a new or misspelt category, not just a changed count. The
  // numbers add up to 50, one category for each template.
  EXPECT_EQ(categories, (std::map<std::string, int>{{"设计创作", 15},
                                                    {"效率办公", 9},
                                                    {"内容运营", 6},
                                                    {"研究分析", 6},
                                                    {"中文开发", 4},
                                                    {"营销增长", 2},
                                                    {"开发工具", 2},
                                                    {"跨境电商", 2},
                                                    {"视频创作", 1},
                                                    {"内容发布", 1},
                                                    {"海外运营", 1},
                                                    {"生活服务", 1}}));
  EXPECT_EQ(recommended, 40);
}

TEST(SkillTemplateCatalogueTest, TheTwoSeoAuditRowsMergeIntoOne) {
  const std::vector<SkillTemplate> all = builtin_skill_templates();
  // Counted over the list because find_template stops at the first match and would not notice a
  // second row.
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [](const auto& t) { return t.id == "seo-audit"; }), 1);
  const SkillTemplate* seo = find_template(all, "seo-audit");
  ASSERT_NE(seo, nullptr);
  EXPECT_EQ(seo->name, "SEO Audit");
  EXPECT_EQ(seo->description, "快速执行单页 SEO 体检并生成可视化 HTML 报告。");
  EXPECT_EQ(seo->heat_score, 84u);
  EXPECT_EQ(seo->install_count, 120u);
  EXPECT_EQ(seo->updated_at, "2026-04-13");
  EXPECT_EQ(seo->category, "营销增长");
  EXPECT_EQ(seo->tags, (std::vector<std::string>{"SEO", "站点诊断", "报告"}));
}

TEST(SkillTemplateCatalogueTest, OfficeTemplatesAreNamedByTheirIds) {
  const std::vector<SkillTemplate> office = office_skill_templates();
  ASSERT_EQ(office.size(), 6u);
  // The index relies on table order: this list has not been through the merge, which would sort it
  // by heat.
  const SkillTemplate& pdf = office[4];
  EXPECT_EQ(pdf.id, "nuvra-pdf");
  // The name repeats the id; the readable title is carried by the first tag instead.
  EXPECT_EQ(pdf.name, "nuvra-pdf");
  EXPECT_EQ(pdf.tags.front(), "PDF 文档处理");
  EXPECT_EQ(pdf.category, "效率办公");
  EXPECT_EQ(pdf.builtin_relative_path, "skills/nuvra-pdf");
  EXPECT_EQ(pdf.repo_url, kMakerSiteUrl);
  EXPECT_EQ(pdf.updated_at, "2026-12-04");
  // Every key is written, absent values as null.
  const std::string text = to_json_text(pdf);
  EXPECT_NE(text.find("\"version\":null"), std::string::npos);
  EXPECT_NE(text.find("\"mirrorArchiveUrls\":[]"), std::string::npos);
}

TEST(SkillTemplateCatalogueTest, AnOverridesDocumentThatDoesNotParseLeavesTwentyNine) {
  // The text ends inside the array, so the parse fails and both lists come back empty. What
  // remains is 23 constant + 6 office = 29, with no two of them sharing a merge key.
  const BuiltinSkillTemplateOverrides broken = parse_market_overrides("{\"templates\": [");
  EXPECT_TRUE(broken.templates.empty());
  EXPECT_EQ(builtin_skill_templates(broken).size(), 29u);
}

TEST(SkillTemplateMergeTest, KeysTrimAndFallBackInOrder) {
  // Each step takes away the source that won the step before, so the key falls from built-in path
  // to slug, then to repo address and at last to the id.
  SkillTemplate t = make("x");
  t.builtin_relative_path = "  skills/x ";
  EXPECT_EQ(template_merge_key(t), "builtin#skills/x");
  // Trimming comes before the emptiness test, so a path of spaces counts as no path and the slug
  // is used.
  t.builtin_relative_path = "   ";
  t.skillhub_slug = " team/x";
  EXPECT_EQ(template_merge_key(t), "skillhub#team/x");
  t.skillhub_slug.reset();
  // Without a subfolder the closing # stays, so the key has the same shape as one with a
  // subfolder.
  EXPECT_EQ(template_merge_key(t), "repo#https://example.com/x#");
  t.repo_subdir = " sub ";
  EXPECT_EQ(template_merge_key(t), "repo#https://example.com/x#sub");
  // A blank repo address rules out the repo key even though a subfolder is still set.
  t.repo_url = " ";
  EXPECT_EQ(template_merge_key(t), "id#x");
}

TEST(SkillTemplateMergeTest, RulesOfALaterTemplateWithTheSameKey) {
  // The first template supplies the id and the slot in the result; the values are picked so that
  // each field shows which side won.
  SkillTemplate kept = make("a", "old-name");
  kept.description = "一个技能模板";
  kept.category = "A";
  kept.tags = {"t1"};
  // The greater count is kept for each field on its own: installs 5 and 7 give 7 from the later
  // template, heat 9 and 3 give 9 from the first.
  kept.install_count = 5;
  kept.heat_score = 9;
  kept.mirror_archive_urls = {"m1"};
  SkillTemplate later = make("b", "New Name");
  // Sharing the address gives both the same repo key; without this line their ids would keep them
  // apart and two templates would come back.
  later.repo_url = kept.repo_url;
  later.description = "Better";
  later.version = "2.0";
  later.category = "B";
  // Tags and mirror addresses are joined without repeats, in order of first appearance: t1 with
  // t1, t2 gives t1, t2.
  later.tags = {"t1", "t2"};
  later.install_count = 7;
  later.heat_score = 3;
  later.updated_at = "2026-02-01";
  later.recommended = true;
  later.git_ref = "dev";
  later.mirror_archive_urls = {"m1", "m2"};
  later.checksum_sha256 = "abc";
  const std::vector<SkillTemplate> merged = merge_skill_templates({kept, later});
  ASSERT_EQ(merged.size(), 1u);
  const SkillTemplate& m = merged[0];
  EXPECT_EQ(m.id, "a");
  // The hyphenated first name gives way to the later one, while the unhyphenated name in the
  // second half of this test does not.
  EXPECT_EQ(m.name, "New Name");
  EXPECT_EQ(m.description, "Better");
  EXPECT_EQ(m.version, "2.0");
  EXPECT_EQ(m.category, "B");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(m.install_count, 7u);
  EXPECT_EQ(m.heat_score, 9u);
  EXPECT_EQ(m.updated_at, "2026-02-01");
  EXPECT_TRUE(m.recommended);
  EXPECT_EQ(m.git_ref, "dev");
  EXPECT_EQ(m.mirror_archive_urls, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(m.checksum_sha256, "abc");

  // A name without a hyphen stays; a blank description replaces nothing.
  SkillTemplate plain = make("c", "Plain");
  plain.description = "技能模板 x";
  SkillTemplate blank = make("d", "Other");
  blank.repo_url = plain.repo_url;
  blank.description = "  ";
  const std::vector<SkillTemplate> kept_plain = merge_skill_templates({plain, blank});
  ASSERT_EQ(kept_plain.size(), 1u);
  EXPECT_EQ(kept_plain[0].name, "Plain");
  EXPECT_EQ(kept_plain[0].description, "技能模板 x");
}

// Six templates give five keys. The first two share id and repo address but differ in kind of key,
// the next two differ in subfolder, and the last two fall together because a blank subfolder
// equals none.
TEST(SkillTemplateMergeTest, KeysDecideWhatStaysApart) {
  SkillTemplate builtin = make("same");
  builtin.builtin_relative_path = "skills/same";
  SkillTemplate hub = make("same");
  hub.skillhub_slug = "team/same";
  SkillTemplate sub_a = make("r1");
  sub_a.repo_subdir = "a";
  SkillTemplate sub_b = make("r2");
  sub_b.repo_url = sub_a.repo_url;
  sub_b.repo_subdir = "b";
  SkillTemplate none = make("r3");
  SkillTemplate blank = make("r4");
  blank.repo_url = none.repo_url;
  blank.repo_subdir = "  ";
  EXPECT_EQ(merge_skill_templates({builtin, hub, sub_a, sub_b, none, blank}).size(), 5u);
}

// Each template wins by one criterion: e by heat 6 over 5, d by one install, c by its later date,
// and b before a because "a-name" sorts before "b-name". The input is in exactly the reverse
// order, so a merge that did not sort would fail.
TEST(SkillTemplateMergeTest, OrderIsHeatInstallsDateThenName) {
  SkillTemplate a = make("a", "b-name");
  a.heat_score = 5;
  SkillTemplate b = make("b", "a-name");
  b.heat_score = 5;
  SkillTemplate c = make("c", "z");
  c.heat_score = 5;
  c.updated_at = "2026-05-01";
  SkillTemplate d = make("d", "y");
  d.heat_score = 5;
  d.install_count = 1;
  SkillTemplate e = make("e", "x");
  e.heat_score = 6;
  std::vector<std::string> ids;
  for (const SkillTemplate& t : merge_skill_templates({a, b, c, d, e})) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
}

class SkillTemplateCacheTest : public testing::SkillStoreTest {
 protected:
  // Stores a list under the namespace, key and scope of the market cache. A further call in the
  // same test takes the place of the list before it. The assertions leave only this helper on
  // failure, so the test body still runs on.
  void commit_cache(const std::vector<SkillTemplate>& templates) {
    SkillTemplateCache cache{"2026-06-01T00:00:00+00:00", templates};
    auto store = storage::open_cache_store();
    ASSERT_TRUE(store) << store.error().text();
    auto scope = storage::local_cache_scope();
    ASSERT_TRUE(scope);
    // The qualified call is needed: inside its own initializer the plain name now already means
    // this variable.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch()).count();
    ASSERT_TRUE((*store)->commit(
        {std::string(kSkillsMarketNamespace), std::string(kSkillsMarketCacheKey), *scope},
        to_json_text(cache), {}, now));
  }
  // The staleness check concerns this repository only, so the address has to be exactly this one;
  // templates from make() never trigger it.
  static SkillTemplate openclaw(std::string id, std::string subdir) {
    SkillTemplate t = make(std::move(id));
    t.repo_url = std::string(kOpenClawSkillsRepoUrl);
    t.repo_subdir = std::move(subdir);
    return t;
  }
};

TEST_F(SkillTemplateCacheTest, WithoutAUsableCacheTheCatalogue) {
  EXPECT_EQ(load_skill_templates(), builtin_skill_templates());
  // A stored but empty list counts as no cache, so the market never shows up empty.
  commit_cache({});
  EXPECT_EQ(load_skill_templates().size(), 50u);
}

TEST_F(SkillTemplateCacheTest, AnOutdatedOpenClawListIsIgnored) {
  // Three segments, the least that passes as current. Finding "deep" while the catalogue's own
  // "xiaohongshu-skills" is absent proves that the list came from the cache.
  commit_cache({openclaw("deep", "skills/acme/deep")});
  std::vector<SkillTemplate> current = load_skill_templates();
  EXPECT_NE(find_template(current, "deep"), nullptr);
  EXPECT_EQ(find_template(current, "xiaohongshu-skills"), nullptr);
  // Two segments, the same two with outer slashes that add none, and a single one. One such
  // template discards the whole cached list, not just itself.
  for (const char* stale : {"skills/deep", "/skills/deep/", "deep"}) {
    commit_cache({openclaw("deep", stale)});
    EXPECT_EQ(load_skill_templates(), builtin_skill_templates()) << stale;
  }
  SkillTemplate no_subdir = openclaw("deep", "");
  // The helper always sets a subfolder, so it is cleared here: a template without any subfolder is
  // not judged by depth and the cache stays usable.
  no_subdir.repo_subdir.reset();
  commit_cache({no_subdir});
  EXPECT_NE(find_template(load_skill_templates(), "deep"), nullptr);
}

TEST_F(SkillTemplateCacheTest, AUsableCacheWithTheShippedTemplatesMergedIn) {
  commit_cache({make("from-market")});
  const std::vector<SkillTemplate> current = load_skill_templates();
  // The market's template, the six office templates and the 22 overrides templates.
  EXPECT_EQ(current.size(), 1u + 6u + 22u);
  EXPECT_NE(find_template(current, "from-market"), nullptr);
  EXPECT_NE(find_template(current, "nuvra-word"), nullptr);
  EXPECT_EQ(find_template(current, "deep-research"), nullptr);
}

TEST_F(SkillTemplateCacheTest, CachedCopiesOfOfficeTemplatesGiveWayToTheShippedOnes) {
  // The cached "docx" row is replaced by the shipped "nuvra-word", which ends up with the cached
  // counts of 900 installs and heat 3.
  SkillTemplate docx = make("docx");
  docx.repo_url = std::string(kMakerSiteUrl);
  docx.builtin_relative_path = "skills/docx";
  docx.install_count = 900;
  docx.heat_score = 3;
  SkillTemplate pdf = make("nuvra-pdf");
  pdf.repo_url = std::string(kMakerSiteUrl);
  // This path gives a merge key other than the shipped template's, so the merge by key alone would
  // leave two "nuvra-pdf" rows. The matching id keeps the shipped one out, and the cached row
  // keeps its path.
  pdf.builtin_relative_path = "skills/elsewhere";
  std::vector<SkillTemplate> list = {docx, pdf};
  merge_office_templates_into_cache(list);
  EXPECT_EQ(find_template(list, "docx"), nullptr);
  const SkillTemplate* word = find_template(list, "nuvra-word");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(word->install_count, 900u);
  EXPECT_EQ(word->heat_score, 3u);
  EXPECT_EQ(
      std::count_if(list.begin(), list.end(), [](const auto& t) { return t.id == "nuvra-pdf"; }),
      1);
  EXPECT_EQ(find_template(list, "nuvra-pdf")->builtin_relative_path, "skills/elsewhere");
  // The cached pdf row plus the five other office templates, nuvra-word among them.
  EXPECT_EQ(list.size(), 1u + 5u);
  std::vector<SkillTemplate> empty;
  // An empty list gains no office templates, so it can still be told from a usable one.
  merge_office_templates_into_cache(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(CuratedTemplateIdsTest, FortyThreeWithTheShippedData) {
  const std::vector<std::string> ids = curated_template_ids();
  // Stops the test on a wrong size, since the fixed indexes and iterator ranges below would
  // otherwise run past the end.
  ASSERT_EQ(ids.size(), 43u);
  EXPECT_EQ(ids[0], "newmedia-operations");
  EXPECT_EQ(ids[8], "douyin-hot-trend-110");
  EXPECT_EQ(ids[16], "news-market-119");
  EXPECT_EQ(ids[22], "nuvra-xlsx");
  EXPECT_EQ(ids[23], "a-share-real-time-data");
  EXPECT_EQ(ids[24], "multi-search-engine");
  EXPECT_EQ(ids[25], "nuvra-video-shorts");
  EXPECT_EQ(ids[33], "nuvra-game");
  // The last 43 - 34 = 9 ids, checked as five in order, two in either order, then two in order.
  const std::vector<std::string> images(ids.begin() + 34, ids.end());
  EXPECT_EQ(std::vector<std::string>(images.begin(), images.begin() + 5),
            (std::vector<std::string>{"nuvra-illustration", "nuvra-packaging-concept",
                                      "nuvra-ad-key-visual", "nuvra-website-hero",
                                      "nuvra-character-sheet"}));
  std::vector<std::string> pair(images.begin() + 5, images.begin() + 7);
  // Sorted before comparing, so the test does not fix which of these two comes first.
  std::sort(pair.begin(), pair.end());
  EXPECT_EQ(pair, (std::vector<std::string>{"nuvra-image-design", "nuvra-product-scene"}));
  EXPECT_EQ(images[7], "nuvra-brand-poster");
  EXPECT_EQ(images[8], "nuvra-social-cover");
}

}  // namespace
}  // namespace nuvra::commands::skills
