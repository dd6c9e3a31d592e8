// Deck packages: drawn by the installed LibreOffice and Poppler, and every fallback a source or
// a missing tool leads to, each still a whole package swapped in at the folder.
#include "domain/chat_office/office_deck_package.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_packages.h"
#include "domain/chat_office/office_writer.h"
#include "domain/chat_office/ooxml_package.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Fixture for builds below the test's own temporary folder. SetUp fills the request but only forms
// the package path and creates no folder, which lets a test check that a refused request leaves
// nothing on disk. The source bytes are passed to each build separately from source_path.
class OfficeDeckPackageTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    request_.artifact_id = "deck-1";
    request_.source_path = "/somewhere/Plan.pptx";
    request_.package_dir = (temp_path() / "artifacts" / "deck-1").string();
    request_.workspace_id = "ws";
    request_.session_id = "s1";
  }
  // Makes real .pptx bytes with the project's own writer, one slide per pair of title and bullets.
  // The check is an EXPECT because ASSERT macros can only return from void functions; value_or
  // then keeps a failed build from being dereferenced.
  std::string deck(const std::vector<std::pair<std::string, std::vector<std::string>>>& slides) {
    std::vector<ChatOfficeDeckSlideInput> input;
    for (const auto& [title, bullets] : slides) input.push_back({title, bullets});
    auto bytes = build_ooxml_package_parts(input);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  // Returned by value, since the parsed tree is a temporary that ends with this statement.
  bj::object read_json(const fs::path& path) {
    return nuvra::json::parse(testing::read_file(path))->as_object();
  }
  // Lists whatever stands in the folder that holds the package, hidden names included, so a
  // staging folder left behind would show up beside "deck-1".
  std::vector<std::string> siblings() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(request_.package_dir).parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }
  OfficeDeckRenderInput request_;
};

// Runs the real tools, so the machine needs both LibreOffice and Poppler installed for the "ready"
// status expected here.
TEST_F(OfficeDeckPackageTest, TheInstalledToolsDrawEverySlideAndItsThumbnail) {
  const std::string bytes = deck({{"Plan", {"one", "two"}}, {"Budget", {"three"}}});
  auto built = build_office_deck_package(bytes, "Plan.pptx", request_,
                                         installed_deck_renderer_toolkit());
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // The manifest is printed on a mismatch because it records the quality state and warnings of the
  // build.
  EXPECT_EQ(built->render_status, "ready") << testing::read_file(fs::path(built->package_dir) / "manifest.json");
  EXPECT_EQ(built->slide_count, 2u);
  EXPECT_TRUE(built->warnings.empty());
  const fs::path package(request_.package_dir);
  EXPECT_EQ(built->package_dir, package.string());
  EXPECT_EQ(built->original_path, (package / "original" / "Plan.pptx").string());
  EXPECT_EQ(built->outline_path, (package / "outline.md").string());
  // The retained copy must equal the input byte for byte.
  EXPECT_EQ(testing::read_file(package / "original" / "Plan.pptx"), bytes);
  // The PNG signature is checked rather than mere existence, so an empty or wrongly typed file
  // fails. The hex escape ends at 89 because P is not a hex digit.
  for (const char* image : {"slides/slide-001.png", "slides/slide-002.png",
                            "thumbnails/thumb-001.png", "thumbnails/thumb-002.png"})
    EXPECT_TRUE(testing::read_file(package / image).starts_with("\x89PNG")) << image;
  EXPECT_EQ(siblings(), std::vector<std::string>{"deck-1"});

  const std::string manifest_text = testing::read_file(package / "manifest.json");
  // Compared as raw text to pin the member order and the two-space indent; the comparisons of
  // parsed objects further down ignore member order.
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"schemaVersion\": 1,\n  \"artifactId\": \"deck-1\","))
      << manifest_text.substr(0, 80);
  const bj::object manifest = read_json(package / "manifest.json");
  EXPECT_EQ(manifest.at("status"), "ready");
  // The request names no project, and the member is then left out instead of written as null.
  EXPECT_FALSE(manifest.contains("projectId"));
  EXPECT_EQ(manifest.at("quality"), (bj::object{{"previewState", "visual_ready"},
                                                {"status", "passed"},
                                                {"warnings", bj::array()}}));
  EXPECT_EQ(manifest.at("render").at("renderer"), "libreoffice-headless");
  const bj::value& first = manifest.at("deck").at("slides").at(0);
  // Slide numbers start at 1, and the text joins title and bullets with line feeds: "Plan", "one"
  // and "two" become three lines. Image paths are relative to the package folder.
  EXPECT_EQ(first, (bj::object{{"index", 1},
                               {"title", "Plan"},
                               {"imagePath", "slides/slide-001.png"},
                               {"thumbnailPath", "thumbnails/thumb-001.png"},
                               {"text", "Plan\none\ntwo"}}));
  EXPECT_EQ(read_json(package / "data.json").at("deck"), manifest.at("deck"));
  const std::string card = testing::read_file(package / "preview.html");
  EXPECT_NE(card.find("<p>Slides: <strong>2</strong></p>"), std::string::npos);
  EXPECT_EQ(testing::read_file(package / "template.html"), card);
  EXPECT_EQ(testing::read_file(package / "refreshes.jsonl"), "");
  EXPECT_EQ(read_json(package / "provenance.json").at("source").at("originalName"), "Plan.pptx");
}

// All six cases build into the same package_dir, so from the second one on each build also has to
// replace an existing package.
TEST_F(OfficeDeckPackageTest, EachFallbackStillWritesAWholePackage) {
  // Each toolkit starts from the installed one and has a single operation replaced, which leaves
  // the other three working as on the real machine.
  DeckRendererToolkit no_office = installed_deck_renderer_toolkit();
  no_office.locate_libreoffice = [] { return std::optional<fs::path>(); };
  DeckRendererToolkit no_poppler = installed_deck_renderer_toolkit();
  no_poppler.locate_pdftoppm = [] { return std::optional<fs::path>(); };
  DeckRendererToolkit broken = installed_deck_renderer_toolkit();
  broken.convert_deck_to_pdf = [](const fs::path&, const fs::path&, const fs::path&) -> Result<fs::path> {
    return fail("no PDF today");
  };
  const std::string pptx = deck({{"Plan", {"one"}}});
  // status is the render outcome and manifest_status the state of the whole package. They differ
  // on purpose: a missing tool gives "renderer_missing" with a "ready" manifest, and just the
  // unreadable archive makes both "failed".
  struct Case {
    std::string bytes;
    std::string name;
    const DeckRendererToolkit* toolkit;
    const char* status;
    const char* manifest_status;
    const char* preview_state;
    const char* warning;
    std::uint64_t slides;
  };
  // The last two cases carry valid .pptx bytes under another ending and still expect 0 slides, so
  // the name decides before the content is looked at.
  const Case cases[] = {
      {pptx, "Plan.pptx", &no_office, "renderer_missing", "ready", "renderer_missing",
       "Visual rendering skipped: LibreOffice (`soffice`) was not found. Install LibreOffice to "
       "enable slide previews.",
       1},
      {pptx, "Plan.pptx", &no_poppler, "renderer_missing", "ready", "renderer_missing",
       "Visual rendering skipped: Poppler (`pdftoppm`) was not found. Install Poppler to enable "
       "slide previews.",
       1},
      {pptx, "Plan.pptx", &broken, "text_only", "ready", "text_only",
       "Visual rendering failed: no PDF today", 1},
      {"PK-not-a-zip", "Plan.pptx", &no_office, "failed", "failed", "failed",
       "Source file is named `.pptx` but is not a valid OpenXML / zip package.", 0},
      {pptx, "Plan.key", &no_office, "unsupported_format", "ready", "unsupported_format",
       "Office format `Plan.key` is not supported by the visual renderer; deck remains text-only.",
       0},
      {pptx, "Plan.doc", &no_office, "unsupported_format", "ready", "unsupported_format",
       "Source file `Plan.doc` did not match any known Office extension; treating it as "
       "unsupported.",
       0},
  };
  for (const Case& c : cases) {
    auto built = build_office_deck_package(c.bytes, c.name, request_, *c.toolkit);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(built->render_status, c.status) << c.name;
    // Comparing the whole list also proves that no second warning was added.
    EXPECT_EQ(built->warnings, std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(built->slide_count, c.slides) << c.name;
    const fs::path package(request_.package_dir);
    const bj::object manifest = read_json(package / "manifest.json");
    EXPECT_EQ(manifest.at("status"), c.manifest_status) << c.name;
    EXPECT_EQ(manifest.at("quality").at("previewState"), c.preview_state) << c.name;
    EXPECT_FALSE(manifest.at("render").as_object().contains("renderer"));
    // The copy is expected as Plan.pptx even where the source name is Plan.key or Plan.doc; that
    // is the file name in request_.source_path.
    EXPECT_TRUE(fs::exists(package / "original" / "Plan.pptx")) << c.name;
    // This also shows that the swap replaces the folder instead of merging into it: the third case
    // writes an outline, and the fourth, with 0 slides, must find none at the same path.
    EXPECT_EQ(fs::exists(package / "outline.md"), c.slides > 0) << c.name;
    EXPECT_EQ(built->outline_path.has_value(), c.slides > 0) << c.name;
    EXPECT_EQ(siblings(), std::vector<std::string>{"deck-1"}) << c.name;
  }
}

// A package without slides extracts no text: both the extraction and the missing tool say so,
// and no outline is written.
TEST_F(OfficeDeckPackageTest, ADeckWithoutSlidesSaysItsExtractionFoundNothing) {
  DeckRendererToolkit no_office = installed_deck_renderer_toolkit();
  no_office.locate_libreoffice = [] { return std::optional<fs::path>(); };
  // A well-formed zip that holds neither a presentation nor slide parts. It can be opened, unlike
  // the "PK-not-a-zip" bytes above, so the build reaches the extraction and finds it empty.
  OoxmlPackage empty("TEST");
  ASSERT_TRUE(empty.add("docProps/app.xml", "<Properties/>"));
  auto bytes = empty.finish();
  ASSERT_TRUE(bytes.has_value());
  auto built = build_office_deck_package(*bytes, "Empty.pptx", request_, no_office);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // The order matters here: the extraction reports before the drawing step does.
  EXPECT_EQ(built->warnings,
            (std::vector<std::string>{
                "Text extraction succeeded but produced no readable slide content.",
                "Visual rendering skipped: LibreOffice (`soffice`) was not found. Install "
                "LibreOffice to enable slide previews."}));
  EXPECT_EQ(built->render_status, "renderer_missing");
  EXPECT_EQ(built->slide_count, 0u);
  EXPECT_FALSE(built->outline_path.has_value());
}

// A member of blanks counts as missing. The bytes "x" are no deck either, so the expected message
// shows that the request is checked before the source.
TEST_F(OfficeDeckPackageTest, RequiredMembersAreCheckedBeforeAnythingIsMade) {
  OfficeDeckRenderInput missing = request_;
  missing.workspace_id = " ";
  auto refused = build_office_deck_package("x", "a.pptx", missing, installed_deck_renderer_toolkit());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "workspaceId is required");
  // Even the parent "artifacts" folder must be absent, because a refused request may not touch the
  // disk.
  EXPECT_FALSE(fs::exists(fs::path(request_.package_dir).parent_path()));
}

// Case is ignored and a bare ending such as ".pptx" is enough, but the dot is required: ".pages"
// is known while "pages" is not. A PDF is unrecognised, not known but undrawable.
TEST(DeckSourceClass, EndingsDecideWhatIsDrawn) {
  const std::pair<const char*, DeckSourceClass> cases[] = {
      {"A.PPTX", DeckSourceClass::kSupported},        {".pptx", DeckSourceClass::kSupported},
      {"a.ppt", DeckSourceClass::kKnownNotRenderable}, {"a.key", DeckSourceClass::kKnownNotRenderable},
      {"a.pages", DeckSourceClass::kKnownNotRenderable}, {".pages", DeckSourceClass::kKnownNotRenderable}, {"pages", DeckSourceClass::kUnrecognised},
      {"a.numbers", DeckSourceClass::kKnownNotRenderable}, {"key", DeckSourceClass::kUnrecognised},
      {"deck.pdf", DeckSourceClass::kUnrecognised},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(classify_deck_source_name(name), expected) << name;
}

// An empty card object exercises the three defaults at once: 0 slides, status "unknown" and file
// name "deck.pptx". The title holds an ampersand and both angle brackets to show each one escaped.
TEST(DeckPreviewHtml, TheCardEscapesItsTextsAndDefaultsMissingMembers) {
  const std::string html = render_deck_preview_html("Q&A <1>", bj::object{});
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />"));
  EXPECT_NE(html.find("  <title>Q&amp;A &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("      <p>Slides: <strong>0</strong></p>\n      <p>Render status: <code>unknown</code></p>\n      <p>Source file: <code>deck.pptx</code></p>"),
            std::string::npos);
  // The card ends without a final line feed.
  EXPECT_TRUE(html.ends_with("</body>\n</html>"));
}

// The pages are given in order, and slide-2.png becomes slide-002.png. The returned names carry
// the folder name passed in, while the files stay directly in the folder.
TEST(RenderedPageNames, PagesAreRenamedToThreeDigitNumbers) {
  testing::TempDir dir;
  for (const char* name : {"slide-1.png", "slide-2.png"}) testing::write_file(dir.path() / name, "x");
  auto names = normalize_rendered_page_names({dir.path() / "slide-1.png", dir.path() / "slide-2.png"},
                                             dir.path(), "slides", "slide");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"slides/slide-001.png", "slides/slide-002.png"}));
  EXPECT_TRUE(fs::exists(dir.path() / "slide-002.png"));
  // The old name must be gone, which tells a rename from a copy.
  EXPECT_FALSE(fs::exists(dir.path() / "slide-2.png"));
}

}  // namespace
}  // namespace nuvra::domain::chat_office
