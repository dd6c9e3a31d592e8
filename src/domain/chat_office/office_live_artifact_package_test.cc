// The Office live artifact package built from real .docx and .xlsx bytes (the built-in
// writers): its files and documents, the swap over an earlier package, the refusals that
// leave nothing behind, and the outline counts, stems and card of the previews.
#include "domain/chat_office/office_live_artifact_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "domain/chat_office/office_packages.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OfficePackageTest : public nuvra::testing::TestEnvironment {
 protected:
  OfficeDeckRenderInput request(const fs::path& dir) {
    OfficeDeckRenderInput r;
    r.artifact_id = "art-1";
    r.workspace_id = "local";
    r.package_dir = dir.string();
    r.source_path = "/somewhere/Q3 plan.docx";
    return r;
  }
  std::size_t siblings(const fs::path& parent) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path().filename().string().starts_with(".")) ++n;
    }
    return n;
  }
};

TEST_F(OfficePackageTest, DocumentPackageHoldsEveryFileAndReplacesAnEarlierOneWhole) {
  auto docx = write_docx_package("Plan", {{"Goals", {"Ship", "Learn"}}});
  ASSERT_TRUE(docx) << docx.error().text();
  const fs::path dir = temp_path() / "artifacts" / "art-1";
  auto built = build_office_live_artifact_package(*docx, "Q3 plan.DOCX", request(dir));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->document_format, "office_document_v1");
  EXPECT_EQ(built->preview_kind, "word");
  EXPECT_EQ(built->render_status, "ready");
  EXPECT_EQ(built->original_path, (dir / "original" / "Q3 plan.docx").string());
  for (std::string_view f :
       {"manifest.json", "data.json", "preview.html", "template.html", "provenance.json",
        "refreshes.jsonl", "refresh-state.json", "outline.md"}) {
    EXPECT_TRUE(fs::exists(dir / std::string(f))) << f;
  }
  EXPECT_EQ(read(dir / "original" / "Q3 plan.docx"), *docx);
  EXPECT_EQ(read(dir / "preview.html"), read(dir / "template.html"));
  EXPECT_EQ(fs::file_size(dir / "refreshes.jsonl"), 0u);
  const std::string manifest_text = read(dir / "manifest.json");
  EXPECT_LT(manifest_text.find("\"actions\""), manifest_text.find("\"archivedAt\""));
  EXPECT_LT(manifest_text.find("\"archivedAt\""), manifest_text.find("\"artifact\""));
  EXPECT_FALSE(manifest_text.ends_with("\n"));
  const bj::value manifest = *json::parse(manifest_text);
  EXPECT_EQ(manifest.at("title"), "Q3 plan");
  EXPECT_EQ(manifest.at("document").at("originalPath"), "original/Q3 plan.docx");
  EXPECT_EQ(manifest.at("provenance").at("sourcePath"), "/somewhere/Q3 plan.docx");
  EXPECT_EQ(manifest.at("actions").as_array().size(), 5u);
  EXPECT_GT(manifest.at("summary").at("blockCount").as_uint64(), 0u);
  const bj::value data = *json::parse(read(dir / "data.json"));
  ASSERT_TRUE(data.at("word").is_object());
  EXPECT_EQ(data.at("word").at("truncated"), false);
  // Blocks carry their type, a text only when they have one and cells only when not empty.
  bool ship = false;
  for (const bj::value& block : data.at("word").at("blocks").as_array()) {
    const bj::object& b = block.as_object();
    EXPECT_TRUE(b.at("type").is_string());
    for (const auto& member : b) {
      EXPECT_TRUE(member.key() == "type" || member.key() == "text" || member.key() == "cells")
          << member.key();
    }
    if (const bj::value* cells = b.if_contains("cells")) {
      EXPECT_FALSE(cells->as_array().empty());
    }
    if (const bj::value* text = b.if_contains("text")) ship = ship || *text == "\u2022 Ship";
  }
  EXPECT_TRUE(ship) << json::write(data.at("word"));
  EXPECT_TRUE(data.at("workbook").is_null());

  // A second build replaces the package and leaves no staging or backup folder.
  std::ofstream(dir / "stale.txt") << "old";
  auto again = build_office_live_artifact_package(*docx, "Q3 plan.docx", request(dir));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(fs::exists(dir / "stale.txt"));
  EXPECT_EQ(siblings(dir.parent_path()), 0u);
}

TEST_F(OfficePackageTest, WorkbookPackageAndRefusalsThatLeaveNothingBehind) {
  auto xlsx = write_xlsx_package("Book", {{"Sales", {"a", "b"}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const fs::path dir = temp_path() / "pk" / "book";
  OfficeDeckRenderInput r = request(dir);
  r.title = "  Budget  ";
  auto built = build_office_live_artifact_package(*xlsx, "book.xlsx", r);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->document_format, "office_workbook_v1");
  EXPECT_EQ(built->summary_json.at("sheetCount").as_uint64(), 1u);
  EXPECT_TRUE(fs::exists(dir / "original" / "Budget.xlsx"));
  EXPECT_TRUE(json::parse(read(dir / "data.json"))->at("workbook").is_object());

  const fs::path other = temp_path() / "pk" / "refused";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a.doc", *xlsx, "Only .docx and .xlsx sources are supported"},
      {".xlsm", *xlsx, "Only .docx and .xlsx sources are supported"},
      // The extractor reads a .docx as a document: a workbook's bytes do not read as one.
      {"mismatch.docx", *xlsx, "Failed to read word/document.xml"},
  };
  for (const Case& c : cases) {
    auto refused = build_office_live_artifact_package(c.bytes, c.name, request(other));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().text().starts_with(c.error_start)) << refused.error().text();
  }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(siblings(other.parent_path()), 0u);
  OfficeDeckRenderInput blank = request(other);
  blank.workspace_id = " ";
  EXPECT_EQ(build_office_live_artifact_package(*xlsx, "b.xlsx", blank).error().text(),
            "workspaceId is required");
  OfficeDeckRenderInput root = request("/");
  EXPECT_EQ(build_office_live_artifact_package(*xlsx, "b.xlsx", root).error().text(),
            "packageDir must have a parent directory: /");
}

TEST_F(OfficePackageTest, StagedFilesMoveWithTheNameTheCopyWasGiven) {
  auto xlsx = write_xlsx_package("Book", {{"Sales", {"a", "b"}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const fs::path staging = temp_path() / "staging";
  // A copy already standing in the folder pushes the new one to the next free name.
  fs::create_directories(staging / "original");
  { std::ofstream(staging / "original" / "Q3 plan.xlsx") << "x"; }
  auto written =
      write_office_artifact_package_files(*xlsx, "  Q3 plan.xlsx", request(staging), staging);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->original_path, (staging / "original" / "Q3 plan-2.xlsx").string());
  EXPECT_EQ(read(staging / "original" / "Q3 plan-2.xlsx"), *xlsx);
  const auto manifest = json::parse(read(staging / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->at("title"), "Q3 plan");
  EXPECT_EQ(manifest->at("document").at("originalPath"), "original/Q3 plan-2.xlsx");
  EXPECT_EQ(json::parse(read(staging / "provenance.json"))->at("source").at("originalName"),
            "Q3 plan.xlsx");

  const fs::path final_dir = temp_path() / "final";
  const OfficeLiveArtifactRenderResult moved = relocate_office_package_paths(*written, final_dir);
  EXPECT_EQ(moved.package_dir, final_dir.string());
  EXPECT_EQ(moved.manifest_path, (final_dir / "manifest.json").string());
  EXPECT_EQ(moved.preview_path, (final_dir / "preview.html").string());
  EXPECT_EQ(moved.outline_path, (final_dir / "outline.md").string());
  EXPECT_EQ(moved.original_path, (final_dir / "original" / "Q3 plan-2.xlsx").string());
  EXPECT_EQ(moved.summary_json, written->summary_json);
  EXPECT_EQ(moved.document_format, "office_workbook_v1");
}

// Four passes, the ampersand first, so the entities made later are not escaped again; an
// entity already in the text is escaped like any other ampersand, and the apostrophe stays.
TEST(OfficePreview, PreviewTextsAreEscapedInFourPasses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},
      {"it's", "it's"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(html_escape_text(text), escaped) << text;
}

TEST(OfficePreview, OutlineCountsStemsAndTheCard) {
  const bj::value words =
      summarize_office_outline("One\n\nTwo\r\n\n  Three  \n", "word", "original/a.docx");
  EXPECT_EQ(words.at("blockCount"), 3);
  EXPECT_EQ(words.at("truncated"), false);
  const std::string table = "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n";
  const bj::value sheets = summarize_office_outline(
      "## One\n" + table + "\n  ## Two\n" + table + "##Three\n... (truncated)", "sheet", "o");
  EXPECT_EQ(sheets.at("sheetCount"), 2);
  EXPECT_EQ(sheets.at("rowCount"), 10);
  EXPECT_EQ(sheets.at("truncatedRows"), false);
  EXPECT_EQ(summarize_office_outline("x 内容已截断", "sheet", "o").at("truncatedRows"), true);
  EXPECT_EQ(summarize_office_outline("", "sheet", "o").at("sheetCount"), 1);
  EXPECT_EQ(office_summary_metric_value(sheets), 2u);
  EXPECT_FALSE(office_summary_metric_value(bj::object{{"blockCount", -1}}));

  struct Case {
    std::string title, expected;
  };
  for (const Case& c :
       {Case{"a/b:c", "a b c"}, Case{"...", "document"}, Case{"CON", "CON-1"},
        Case{"  x\t\ty  ", "x y"}, Case{std::string(78, 'x') + " .bbb", std::string(78, 'x')},
        // Listed placeholders and ids give way to the fallback.
        Case{"Untitled Document", "document"}, Case{std::string(78, 'a') + " .bbb", "document"},
        Case{"海边的黄风筝", "海边的黄风筝"}}) {
    EXPECT_EQ(sanitize_original_file_stem(c.title, "document"), c.expected) << c.title;
  }
  const fs::path folder = ::testing::TempDir();
  EXPECT_EQ(unique_original_file_name(folder / "nothing-here", "s", "docx"), "s.docx");

  const std::string card = render_structured_preview_html("A<b> & 'c'", "Office Document",
                                                          "Document blocks", 7, "f.docx");
  EXPECT_NE(card.find("<title>A&lt;b&gt; &amp; 'c'</title>"), std::string::npos);
  EXPECT_NE(card.find("Document blocks: <strong>7</strong>"), std::string::npos);
  EXPECT_NE(card.find("  <main data-nuvra-live-artifact>"), std::string::npos);
  EXPECT_EQ(std::count(card.begin(), card.end(), '\n'), 26);
  EXPECT_FALSE(card.ends_with("\n"));
}

}  // namespace
}  // namespace nuvra::domain::chat_office
