// The static site of an artifact that declares one: the page checks before anything of a page
// is written, the extra index page, the markdown beside the pages and "site.zip".
#include <gtest/gtest.h>

#include <map>

#include "domain/live_artifacts/live_artifact_test_fixture.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Serves as the artifact's template and as the default page. Both then render to the same text,
// which the first page of a site must do.
constexpr std::string_view kIndexTemplate = "<h1>{{data.title}}</h1>";

class StaticSiteTest : public LiveArtifactTest {
 protected:
  // The metadata set here is what makes creation write a site; without the "static_site" value the
  // pages would be plain data.
  Result<LiveArtifactRecord> create_site(const std::string& id, bj::value data) {
    LiveArtifactCreateInput input;
    input.artifact_id = id;
    input.kind = "live_document";
    input.title = "Site";
    input.document_format = "html_template_v1";
    input.template_html = std::string(kIndexTemplate);
    input.data_json = std::move(data);
    input.metadata_json =
        bj::value(bj::object{{"deliveryContract", bj::object{{"primaryPreview", "static_site"}}}});
    return create_live_artifact(input);
  }
  static bj::object page(std::string path, std::string html = std::string(kIndexTemplate)) {
    return bj::object{{"path", std::move(path)}, {"html", std::move(html)}};
  }
  // Built from the root and not from a record, because a refused site has no record to ask.
  fs::path folder(const std::string& id) { return live_artifacts_root(std::nullopt).value() / id; }
};

TEST_F(StaticSiteTest, PagesIndexMarkdownAndArchive) {
  bj::object intro = page("intro");
  intro["path"] = "intro.html";
  intro["markdown"] = "# Intro";
  // A stem of 80 characters is the longest allowed; the refused cases below try 81.
  bj::array pages{intro, page(std::string(80, 'a') + ".html", "<p>two</p>")};
  auto made = create_site(
      "site1",
      bj::object{{"title", "Hello"}, {"pages", pages}, {"markdownFallback", "# Whole site"}});
  ASSERT_TRUE(made) << made.error().text();
  const fs::path dir = fs::path(*made->manifest_path).parent_path();
  const std::string intro_page = nuvra::testing::read_file(dir / "site" / "intro.html");
  EXPECT_TRUE(intro_page.contains("Hello"));
  // The first page has another name, so it is written a second time as the index, byte for byte.
  EXPECT_EQ(nuvra::testing::read_file(dir / "site" / "index.html"), intro_page);
  EXPECT_EQ(nuvra::testing::read_file(dir / "site" / "intro.md"), "# Intro");
  EXPECT_EQ(nuvra::testing::read_file(dir / "site.md"), "# Whole site");
  const auto entries = read_zip_entries(dir / "site.zip");
  // The four are intro.html, its index.html copy, intro.md and the long page. The markdown of the
  // whole site lies beside the archive, not in it.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.at("index.html"), intro_page);
  EXPECT_TRUE(entries.contains("intro.md"));
  EXPECT_TRUE(entries.contains(std::string(80, 'a') + ".html"));
  EXPECT_FALSE(entries.contains("site.md"));
}

TEST_F(StaticSiteTest, AFirstPageNamedIndexGetsNoCopy) {
  auto made = create_site("site2", bj::object{{"pages", bj::array{page("index.html")}}});
  ASSERT_TRUE(made) << made.error().text();
  const fs::path dir = fs::path(*made->manifest_path).parent_path();
  // The single page already is the index. A second write would add another entry of the same name.
  EXPECT_EQ(read_zip_entries(dir / "site.zip").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "site.md"));
}

TEST_F(StaticSiteTest, RefusedSites) {
  auto pages_of = [](bj::array list) { return bj::value(bj::object{{"pages", std::move(list)}}); };
  bj::array thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(page("p" + std::to_string(i) + ".html"));
  // The cases follow the order of the checks: list, path, ending, stem, HTML, then the rendered
  // text. ".html" leaves an empty stem, and capitals, slashes and further dots are refused. The
  // last page differs from the template by one trailing space, which is enough to differ from the
  // saved preview.
  const std::pair<bj::value, std::string> cases[] = {
      {bj::object{}, "static site pages are missing"},
      {bj::object{{"pages", "x"}}, "static site pages are missing"},
      {pages_of(bj::array{}), "static site requires 1 to 12 pages"},
      {bj::value(bj::object{{"pages", thirteen}}), "static site requires 1 to 12 pages"},
      {pages_of(bj::array{bj::object{{"html", "x"}}}), "static site page path is missing"},
      {pages_of(bj::array{page("index.htm")}), "static site page path must end in .html"},
      {pages_of(bj::array{page("index.HTML")}), "static site page path must end in .html"},
      {pages_of(bj::array{bj::object{{"path", nullptr}, {"html", "x"}}}),
       "static site page path is missing"},
      {pages_of(bj::array{page(".html")}), "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{page("About.html")}), "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{page("a/b.html")}), "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{page("a.b.html")}), "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{page(std::string(81, 'a') + ".html")}),
       "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{page("a.html"), page("a.html")}),
       "static site page path is unsafe or duplicated"},
      {pages_of(bj::array{bj::object{{"path", "a.html"}}}), "static site page HTML is missing"},
      {pages_of(bj::array{page("a.html", "<h1>{{data.title}}</h1> ")}),
       "static site index does not match saved preview"},
  };
  // Gives each case its own folder. After the loop it still names the last case, which the final
  // check relies on, so the index mismatch must stay last.
  int n = 0;
  for (const auto& [data, error] : cases) {
    const std::string id = "bad" + std::to_string(++n);
    auto made = create_site(id, data);
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error().text(), error) << id;
    // The other files were written first; no row is.
    EXPECT_TRUE(fs::exists(folder(id) / "refresh-state.json")) << id;
    // The row is inserted after all files, so a refused site is not listed even though its folder
    // exists.
    EXPECT_FALSE(load_live_artifact_record(id).value().has_value()) << id;
  }
  // The index check comes before the page is written.
  EXPECT_FALSE(fs::exists(folder("bad" + std::to_string(n)) / "site" / "a.html"));
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
