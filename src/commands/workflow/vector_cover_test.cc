/*
 * Checks the cover from its text layout up to a full run. The layout and template tests compare
 * returned text and need no setup. The fixture opens a migrated database and supplies a brief that
 * passes all checks on a fixed date; its tests change that brief or the date, call the run, and
 * look at the result, the files and the media_jobs table. Dates are passed in as text, so the
 * results do not depend on the day the tests run.
 */
#include "commands/workflow/vector_cover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// Binary mode keeps the PNG bytes unchanged on platforms that translate line ends.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folds success and refusal into one text, so a single comparison covers both and a surprise
// refusal shows its message.
std::string text_of(const std::expected<std::string, std::string>& r) {
  return r ? *r : "ERR " + r.error();
}

TEST(VectorCoverLayout, BreaksByUnitsAndMovesWholeWords) {
  // 8 Chinese characters cost 16 units: one line; 9 need two; 25 need 4 of at most 3.
  EXPECT_EQ(text_of(layout_svg_text_lines("一二三四五六七八", 290, 106, 88, "#12283D", 16, 3)),
            R"(<text x="84" y="290" font-size="88" fill="#12283D">一二三四五六七八</text>)");
  // The second baseline is the first plus one step: 290 + 106 = 396.
  EXPECT_EQ(text_of(layout_svg_text_lines("一二三四五六七八九", 290, 106, 88, "#12283D", 16, 3)),
            "<text x=\"84\" y=\"290\" font-size=\"88\" fill=\"#12283D\">一二三四五六七八</text>\n"
            "<text x=\"84\" y=\"396\" font-size=\"88\" fill=\"#12283D\">九</text>");
  // 25 characters cost 50 units, and three lines of 16 hold only 48.
  std::string twenty_five;
  for (int i = 0; i < 25; ++i) twenty_five += "字";
  EXPECT_EQ(text_of(layout_svg_text_lines(twenty_five, 290, 106, 88, "#12283D", 16, 3)),
            "ERR vector cover text exceeds 3 lines");
  // 17 letters without a break exceed the 16 units, and there is no earlier place to split.
  EXPECT_EQ(text_of(layout_svg_text_lines("abcdefghijklmnopq", 0, 1, 1, "f", 16, 3)),
            "ERR vector cover contains a word too wide for one line");
  // "OpenAI" does not fit after "新模型 " and moves whole to the next line.
  EXPECT_EQ(text_of(layout_svg_text_lines("新模型发布 OpenAI", 0, 10, 1, "f", 16, 3)),
            "<text x=\"84\" y=\"0\" font-size=\"1\" fill=\"f\">新模型发布</text>\n"
            "<text x=\"84\" y=\"10\" font-size=\"1\" fill=\"f\">OpenAI</text>");
  // Covers all five escaped characters; the wide budget keeps them on one line.
  EXPECT_EQ(text_of(layout_svg_text_lines("a&b<c>\"d'", 0, 0, 1, "f", 90, 1)),
            R"(<text x="84" y="0" font-size="1" fill="f">a&amp;b&lt;c&gt;&quot;d&apos;</text>)");
  // Blank text is a success without lines, not a refusal.
  EXPECT_EQ(text_of(layout_svg_text_lines("   ", 0, 0, 1, "f", 90, 1)), "");
}

TEST(VectorCoverTemplate, HasTenLinesAndKeepsPlaceholderTextAsText) {
  // The title costs 15 units and stays on one line. That matters for the count below, since a
  // wrapped title would add a newline.
  auto svg = render_vector_cover_svg("{{SOURCE_LINE}}", "总结", "OpenAI", "2026-12-20");
  ASSERT_TRUE(svg) << svg.error();
  // A newline ends each of the ten template rows; one-line texts add none of their own.
  EXPECT_EQ(std::count(svg->begin(), svg->end(), '\n'), 10);
  EXPECT_TRUE(svg->starts_with(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="1080" height="1440" viewBox="0 0 1080 1440">)"));
  EXPECT_NE(svg->find(">{{SOURCE_LINE}}</text>"), std::string::npos);
  EXPECT_NE(svg->find(">OpenAI · 2026-12-20</text>"), std::string::npos);
  // 80 letters, 4 units of separator and 10 of date make 94, over the 90 of the source line, so a
  // second line would be needed.
  auto long_source = render_vector_cover_svg("t", "s", std::string(80, 'n'), "2026-12-20");
  ASSERT_FALSE(long_source);
  EXPECT_EQ(long_source.error(), "vector cover text exceeds 1 lines");
}

// Holds what a run needs besides the brief: an open database, and a node and a run with fixed ids.
class VectorCoverRun : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The migration registry is shared by the whole process, so it is emptied before registering
    // and again in TearDown; entries of one test must not reach the next.
    storage::reset_app_migrations_for_testing();
    // Registration has to come before the database is opened, so that the media_jobs table can be
    // created from the migrations.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    node_.id = "cover";
    run_.id = "run-7";
    run_.workflow_id = "wf";
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
  // A brief that passes. Its address differs from the second hit by a slash, a query and a
  // fragment, so a match needs the normalising; the first hit is a different page and must be
  // passed over. The title holds characters that need escaping.
  json::object brief() {
    return json::object{
        {"title", "新模型 & <发布>"},
        {"summary", "一个关于新模型发布的简短总结。"},
        {"sourceName", "OpenAI"},
        {"sourceUrl", "https://openai.com/news/x/?utm=1#top"},
        {"publishedAt", "2026-12-20"},
        {"searchHits", json::array{json::object{{"url", "https://example.com/a"}},
                                   json::object{{"url", "https://openai.com/news/x"},
                                                {"publishedAt", "2026-12-20T09:00:00"}}}}};
  }
  // The default date is exactly seven days after the brief's, the last one accepted, so one day
  // more is enough to fail.
  std::expected<VectorCoverResult, std::string> run(const json::value& input,
                                                    std::string today = "2026-12-27") {
    return run_vector_cover_capability(db_, node_, run_, input, work_root() / "workspace", today);
  }
  storage::Connection db_;
  domain::workflow::WorkflowNode node_;
  domain::workflow::WorkflowRun run_;
};

TEST_F(VectorCoverRun, RendersBothFilesAndAReadyJobRowLast) {
  auto result = run(brief());
  ASSERT_TRUE(result) << result.error();
  const auto& out = result->output.as_object();
  // The output repeats the address from the brief, not the normalised one used to find the hit.
  EXPECT_EQ(out.at("sourceUrl"), "https://openai.com/news/x/?utm=1#top");  // as given
  const fs::path png(std::string(out.at("artifactPath").as_string()));
  const fs::path svg(std::string(out.at("svgSourcePath").as_string()));
  EXPECT_EQ(png.parent_path(), work_root() / "workspace" / ".nuvra" / "artifacts" / "media");
  const std::string bytes = read_all(png);
  // Decoding the file shows that it is a complete image, and gives the pixels for the checks
  // below.
  auto image = page_playtest::decode_checked_image(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "bad");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 1080u);
  EXPECT_EQ(image->height, 1440u);
  // The page colour fills the corner; the top band is the accent colour.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Pixels lie row by row with four bytes each; the fourth is left out of the comparison.
    const auto* p = &image->pixels[(y * image->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(1000, 1400), (std::array<int, 3>{0xF7, 0xF8, 0xF4}));
  // Row 10 lies inside the top band, which covers rows 0 to 31.
  EXPECT_EQ(pixel(500, 10), (std::array<int, 3>{0x15, 0x7A, 0x71}));
  // The title's glyphs are drawn in the dark title colour below its first baseline's top.
  std::size_t dark = 0;
  // At size 88 with baseline 290 the first title line fills roughly these rows. The title colour
  // has red 0x12 and the page 0xF7, so a red below 0x40 marks a glyph; a cover drawn without
  // glyphs would count none.
  for (std::uint32_t y = 210; y < 300; ++y)
    for (std::uint32_t x = 84; x < 1000; ++x) dark += pixel(x, y)[0] < 0x40;
  EXPECT_GT(dark, 1000u);
  const std::string svg_text = read_all(svg);
  // The escaped form in the file shows that the title went in as text. At 15 units it also keeps
  // to one line, which the newline count needs.
  EXPECT_NE(svg_text.find("新模型 &amp; &lt;发布&gt;"), std::string::npos);
  EXPECT_EQ(std::count(svg_text.begin(), svg_text.end(), '\n'), 10);

  ASSERT_EQ(result->artifacts.size(), 2u);
  const std::string name(out.at("artifactId").as_string());
  // The SVG is the second artifact, and its id is derived from the PNG's.
  EXPECT_EQ(result->artifacts[1].at("id").as_string(), name + "-svg");
  // The id is read from the table because the output does not name the job; the full record is
  // then loaded by it.
  auto count = db_.prepare("SELECT id FROM media_jobs");
  ASSERT_TRUE(count);
  ASSERT_EQ(*count->step(), storage::StepResult::kRow);
  auto job = domain::workflow_capabilities::get_media_job(db_, count->column_text(0));
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, "ready");
  EXPECT_EQ((*job)->artifact_id, name);
  EXPECT_EQ((*job)->metadata.at("svgSourcePath"), out.at("svgSourcePath"));
  EXPECT_EQ((*job)->preview.at("absolutePath"), out.at("artifactPath"));
  // The fixture's run has no project, and the row must carry that over as absent.
  EXPECT_FALSE((*job)->project_id);
}

// Each case takes a fresh valid brief and spoils one thing or moves the date, so the message shows
// which check refused it. The cases follow the order of the checks in the run, with the layout
// refusal last.
TEST_F(VectorCoverRun, RefusesInOrderAndLeavesNoJobRow) {
  // The name is printed on failure, and the error must match the whole message.
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string today;
    std::string error;
  };
  const std::vector<Case> cases{
      {"NoTitle", [](auto& b) { b.erase("title"); }, "2026-12-27", "vector cover requires title"},
      {"BlankSource", [](auto& b) { b["sourceName"] = " "; }, "2026-12-27",
       "vector cover requires sourceName"},
      {"Http", [](auto& b) { b["sourceUrl"] = "http://openai.com/news/x"; }, "2026-12-27",
       "sourceUrl must use HTTPS"},
      {"NotUrl", [](auto& b) { b["sourceUrl"] = "openai news"; }, "2026-12-27",
       "sourceUrl must be a valid HTTPS URL"},
      {"BadDate", [](auto& b) { b["publishedAt"] = "20.12.2026"; }, "2026-12-27",
       "publishedAt must be YYYY-MM-DD"},
      {"EightDays", [](auto&) {}, "2026-12-28",
       "AI news source must have a date within the past 7 days"},
      {"Tomorrow", [](auto&) {}, "2026-12-19",
       "AI news source must have a date within the past 7 days"},
      {"NoHits", [](auto& b) { b.erase("searchHits"); }, "2026-12-27",
       "vector cover requires web.search hits for source verification"},
      {"EmptyHits", [](auto& b) { b["searchHits"] = json::array{}; }, "2026-12-27",
       "sourceUrl was not found in this run's web.search results"},
      {"OtherDate",
       [](auto& b) {
         // The address matches but the day is one off, so the hit is found and then refused.
         b["searchHits"] = json::array{
             json::object{{"url", "https://openai.com/news/x"}, {"publishedAt", "2026-12-19"}}};
       },
       "2026-12-27", "publishedAt disagrees with the selected web.search result"},
      {"UnreadableDate",
       [](auto& b) {
         // A date that cannot be read must not pass as a missing one.
         b["searchHits"] = json::array{
             json::object{{"url", "https://openai.com/news/x"}, {"publishedAt", "last week"}}};
       },
       "2026-12-27", "publishedAt disagrees with the selected web.search result"},
      {"TooLong", [](auto& b) { b["title"] = std::string(60, 'x') + " y"; }, "2026-12-27",
       "vector cover contains a word too wide for one line"},
  };
  for (const auto& c : cases) {
    auto b = brief();
    c.change(b);
    auto result = run(b, c.today);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // All cases ran on the same database, so one count at the end covers them together.
  auto rows = db_.prepare("SELECT COUNT(*) FROM media_jobs");
  ASSERT_TRUE(rows);
  ASSERT_EQ(*rows->step(), storage::StepResult::kRow);
  EXPECT_EQ(rows->column_int64(0), 0);
}

// Covers both ends of the accepted range and the forms of hit date that the default brief does not
// use.
TEST_F(VectorCoverRun, AcceptsTodayTheSeventhDayAndAHitWithoutDate) {
  auto b = brief();
  b["searchHits"] = json::array{json::object{{"url", "https://openai.com/news/x"}}};
  // Published today gives a difference of 0 days.
  EXPECT_TRUE(run(b, "2026-12-20"));
  // The other end, 7 days; the hit still has no date, so its address alone is enough.
  EXPECT_TRUE(run(b, "2026-12-27"));
  // Eight in the morning at +08:00 is midnight UTC of the same day, the first moment that still
  // gives 2026-12-20.
  b["searchHits"] = json::array{json::object{{"url", "https://openai.com/news/x"},
                                             {"publishedAt", "2026-12-20T08:00:00+08:00"}}};
  // With an offset the date is taken in local time; the test's zone is UTC here.
  auto offset = run(b);
  EXPECT_TRUE(offset) << offset.error();
}

}  // namespace
}  // namespace nuvra::commands::workflow
