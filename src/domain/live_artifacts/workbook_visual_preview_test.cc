// Sheet pictures of a workbook package: what the drawing shows, the folder replaced whole,
// and the attach step's checks (containment, names, indexes) before anything is written.
#include "domain/live_artifacts/workbook_visual_preview.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "domain/live_artifacts/sheet_images.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Draws sheet pictures for a small workbook package, records them, and checks the files that
// result. Rendering returns a description, attaching takes that description and writes it into
// data.json and manifest.json, and the add step runs both and turns a failure into a warning. Each
// test starts from a fresh package holding these two documents, then often overwrites or removes
// files between calls, so the order of lines inside a test matters. "sheetNames" lists the sheets
// in the opposite order to "sheets", so a sheet's index and its drawing position differ and cannot
// be mixed up unnoticed.
constexpr std::string_view kData = R"({
  "schemaVersion": 1,
  "documentFormat": "office_workbook_v1",
  "workbook": {
    "sheetNames": ["Empty", "Sales"],
    "sheets": [
      {"name": "Sales", "columnLabels": ["A", "B"], "truncatedRows": false,
       "rows": [{"index": 1, "cells": ["Region", "Total"]},
                {"index": 2, "cells": ["North", "1250.50"]},
                {"index": 3, "cells": ["South", "980"]}]},
      {"name": "Empty", "columnLabels": [], "rows": [], "truncatedRows": false}
    ]
  }
})";

// The state starts as "structured_ready" so that the move to "visual_ready" can be seen. Refusal
// tests compare the file with this text byte for byte.
constexpr std::string_view kManifest =
    R"({"preview": {"kind": "sheet"}, "quality": {"previewState": "structured_ready"}})";

// A parse error is recorded without stopping the test, and null is returned, so a later at() on
// the result throws. The streamed error text is evaluated only when the expectation fails, which
// is why v.error() is not reached on success.
bj::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : bj::value();
}

// Pixels that are clearly not the white page or the light grid: drawn text.
std::size_t dark_pixels(const fs::path& png) {
  const std::string bytes = read_file(png);
  auto image = image_codec::decode_rgba(image_codec::byte_span(bytes),
                                        [](std::uint64_t, std::uint64_t) { return true; });
  // A picture that cannot be decoded counts as having no dark pixels, so the "greater than 0"
  // check on the empty sheet also catches a broken file.
  if (!image) return 0;
  std::size_t dark = 0;
  // Four bytes make one RGBA pixel. The bound on i + 3 keeps a cut-off last pixel from being read:
  // with 8 bytes, i takes 0 and 4, and 4 + 3 = 7 is still inside.
  for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
    // All three colours must be below 128, so pure blue (0, 0, 255) is not counted. Alpha is
    // ignored.
    if (image->pixels[i] < 128 && image->pixels[i + 1] < 128 && image->pixels[i + 2] < 128) ++dark;
  }
  return dark;
}

class WorkbookVisualPreviewTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base fixture is set up before temp_path() is used to place the package.
    TestEnvironment::SetUp();
    package_ = temp_path() / "pkg";
    write_file(package_ / "data.json", kData);
    write_file(package_ / "manifest.json", kManifest);
  }
  fs::path package_;
};

TEST_F(WorkbookVisualPreviewTest, SheetsAreDrawnWithTheirTextAndAttached) {
  auto description = render_workbook_sheet_images(package_);
  ASSERT_TRUE(description) << description.error().text();
  const bj::array& sheets = description->at("sheets").as_array();
  ASSERT_EQ(sheets.size(), 2u);
  // File names count positions in "sheets" from 1, while "index" counts places in "sheetNames"
  // from 0. Sales is drawn first, so it gets sheet-1.png with index 1; Empty gets sheet-2.png with
  // index 0.
  EXPECT_EQ(sheets[0].at("imagePath"), "renders/sheets/sheet-1.png");
  EXPECT_EQ(sheets[0].at("name"), "Sales");
  EXPECT_EQ(sheets[0].at("index"), 1);  // its place among the workbook's sheets
  EXPECT_EQ(sheets[1].at("index"), 0);

  const fs::path sales = package_ / "renders/sheets/sheet-1.png";
  const fs::path empty = package_ / "renders/sheets/sheet-2.png";
  const std::string bytes = read_file(sales);
  // The size is read from the PNG itself, so the description is checked against the file and not
  // against its own numbers.
  auto size =
      image_codec::read_image_size(image_codec::byte_span(bytes), image_codec::ImageFormat::kPng);
  ASSERT_TRUE(size);
  // as_uint64() throws for any other kind of number, so this also fixes the type in which width
  // and height are returned.
  EXPECT_EQ(size->width, sheets[0].at("width").as_uint64());
  EXPECT_EQ(size->height, sheets[0].at("height").as_uint64());
  // Three rows and a header row stand above the empty sheet's one note line.
  EXPECT_GT(sheets[0].at("height").as_uint64(), sheets[1].at("height").as_uint64());
  EXPECT_GT(dark_pixels(sales), dark_pixels(empty));
  EXPECT_GT(dark_pixels(empty), 0u);  // title and "(empty sheet)"

  ASSERT_TRUE(attach_workbook_visual_preview(package_, *description));
  const bj::value data = parsed(read_file(package_ / "data.json"));
  const bj::value& visual = data.at("workbook").at("visualPreview");
  // The whole object is compared, so an extra member fails the test: the width and height present
  // in the description must not reach the stored preview. Key order does not matter to this
  // comparison.
  EXPECT_EQ(visual, parsed(R"({"schemaVersion": 1, "sheetCount": 2, "sheets": [
      {"index": 1, "name": "Sales", "imagePath": "renders/sheets/sheet-1.png"},
      {"index": 0, "name": "Empty", "imagePath": "renders/sheets/sheet-2.png"}]})"));
  const bj::value manifest = parsed(read_file(package_ / "manifest.json"));
  EXPECT_EQ(manifest.at("preview").at("visualPreview"), visual);
  EXPECT_EQ(manifest.at("quality").at("previewState"), "visual_ready");
  EXPECT_FALSE(read_file(package_ / "data.json").ends_with("\n"));
}

TEST_F(WorkbookVisualPreviewTest, LongerCellsWidenTheirColumnUpToALimit) {
  const auto width_of = [](std::string cell) {
    // Only the first cell changes between calls. The second stays "x", so any difference in width
    // comes from column A.
    SheetGrid grid{"S", {"A", "B"}, {{1, {std::move(cell), "x"}}}, false};
    auto picture = draw_sheet_png(grid);
    EXPECT_TRUE(picture) << picture.error().text();
    return picture ? picture->width : 0u;
  };
  const std::uint32_t short_cell = width_of("ab");
  const std::uint32_t longer = width_of("a somewhat longer cell text");
  const std::uint32_t huge = width_of(std::string(5000, 'w'));
  EXPECT_GT(longer, short_cell);
  // Equality is allowed here because the middle text may already have reached the widest column.
  EXPECT_GE(huge, longer);
  EXPECT_LE(huge, short_cell + 280u);  // one column at most at its widest
}

TEST_F(WorkbookVisualPreviewTest, RedrawingReplacesTheFolderWhole) {
  ASSERT_TRUE(render_workbook_sheet_images(package_));
  // Stands for a leftover that no drawing produced. Together with the drop from two sheets to one
  // below, it shows that both unknown files and the old sheet-2.png disappear.
  write_file(package_ / "renders/sheets/stale.png", "old");
  write_file(package_ / "data.json", R"({"workbook": {"sheets": [{"name": "Only", "rows": []}]}})");
  auto again = render_workbook_sheet_images(package_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(nuvra::testing::names_in(package_ / "renders/sheets"),
            (std::set<std::string>{"sheet-1.png"}));
  // Nothing but "sheets" may remain, so a working folder used during the replacement must not be
  // left beside it.
  EXPECT_EQ(nuvra::testing::names_in(package_ / "renders"), (std::set<std::string>{"sheets"}));

  // A data.json that cannot be drawn leaves the pictures there are.
  write_file(package_ / "data.json", R"({"workbook": {"sheets": []}})");
  auto none = render_workbook_sheet_images(package_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the workbook has no sheets to draw");
  EXPECT_TRUE(fs::exists(package_ / "renders/sheets/sheet-1.png"));
}

TEST_F(WorkbookVisualPreviewTest, AWorkbookOfManySheetsDrawsTheFirstThirtyTwo) {
  bj::array sheets;
  // These sheets have a name and no rows or column labels, and there is no "sheetNames" either;
  // drawing has to accept all of that.
  for (int i = 0; i < 40; ++i) sheets.push_back(bj::object{{"name", fmt::format("S{}", i)}});
  write_file(package_ / "data.json",
             json::write(bj::object{{"workbook", bj::object{{"sheets", sheets}}}}));
  auto description = render_workbook_sheet_images(package_);
  ASSERT_TRUE(description) << description.error().text();
  EXPECT_EQ(description->at("sheets").as_array().size(), kSheetImageMaxSheets);
  // The description and the folder stop at the same count, so no picture is left without an entry.
  EXPECT_EQ(nuvra::testing::names_in(package_ / "renders/sheets").size(), kSheetImageMaxSheets);
}

TEST_F(WorkbookVisualPreviewTest, DescriptionsThatAreRefusedChangeNothing) {
  write_file(package_ / "sheets/one.png", "png");
  write_file(temp_path() / "outside.png", "png");
  // Error messages carry resolved paths. Without canonical() the expected text would differ
  // wherever the temporary folder is itself reached through a symlink.
  const std::string root = fs::canonical(package_).string();
  const std::string outside = fs::canonical(temp_path() / "outside.png").string();
  // The link lies inside the package but its target does not, so a check on the unresolved path
  // would let it through.
  fs::create_symlink(temp_path() / "outside.png", package_ / "sheets/link.png");
  struct Case {
    std::string description;
    std::string error;
  };
  // The last case pairs a good first sheet with a missing second one, showing that a valid entry
  // is not written ahead of a later failure.
  const Case cases[] = {
      {R"({})", "Workbook visual preview must contain a sheets array."},
      {R"({"sheets": {}})", "Workbook visual preview must contain a sheets array."},
      {R"({"sheets": []})", "Workbook visual preview must contain at least one rendered sheet."},
      {R"({"sheets": [{"imagePath": "  ", "name": "A"}]})",
       "Every workbook visual preview sheet requires imagePath."},
      {R"({"sheets": [7]})", "Every workbook visual preview sheet requires imagePath."},
      {R"({"sheets": [{"imagePath": "sheets/one.png", "name": " "}]})",
       "Every workbook visual preview sheet requires a name."},
      {R"({"sheets": [{"imagePath": "../outside.png", "name": "A"}]})",
       "Rendered worksheet image must stay inside the Office workbook package: " + outside},
      {R"({"sheets": [{"imagePath": ")" + outside + R"(", "name": "A"}]})",
       "Rendered worksheet image must stay inside the Office workbook package: " + outside},
      {R"({"sheets": [{"imagePath": "sheets/link.png", "name": "A"}]})",
       "Rendered worksheet image must stay inside the Office workbook package: " + outside},
      {R"({"sheets": [{"imagePath": "sheets/one.png", "name": "A"},
                      {"imagePath": "sheets/none.png", "name": "B"}]})",
       "Failed to resolve rendered worksheet image " + root +
           "/sheets/none.png: No such file or directory"},
  };
  for (const Case& c : cases) {
    // All cases share one package without a reset, which works because each refusal must leave
    // both files as they were.
    const Status attached = attach_workbook_visual_preview(package_, parsed(c.description));
    ASSERT_FALSE(attached) << c.description;
    EXPECT_EQ(attached.error().text(), c.error) << c.description;
    // The raw text is compared, so even rewriting the same JSON with other spacing would fail.
    EXPECT_EQ(read_file(package_ / "data.json"), kData) << c.description;
    EXPECT_EQ(read_file(package_ / "manifest.json"), kManifest) << c.description;
  }
}

TEST_F(WorkbookVisualPreviewTest, PathsAndIndexesAsStored) {
  // The content is not a real image. Attaching checks where the file is, not whether it can be
  // decoded.
  write_file(package_ / "sheets/one.png", "png");
  write_file(package_ / "two.png", "png");
  const std::string absolute = (package_ / "two.png").string();
  const bj::value description = parsed(R"({"sheets": [
      {"imagePath": " sheets/one.png ", "name": "  First  "},
      {"imagePath": ")" + absolute + R"(", "name": "Second", "index": -3},
      {"imagePath": "sheets/../two.png", "name": "Third", "index": 1.5},
      {"imagePath": "sheets/one.png", "name": "Fourth", "index": 9}]})");
  ASSERT_TRUE(attach_workbook_visual_preview(package_, description));
  const bj::value data = parsed(read_file(package_ / "data.json"));
  // Trace of the indexes: none given becomes position 0, -3 becomes position 1, 1.5 becomes
  // position 2, and 9 is kept. Names and paths lose their outer spaces, and the absolute path and
  // the one with ".." both end as "two.png".
  EXPECT_EQ(data.at("workbook").at("visualPreview").at("sheets"), parsed(R"([
      {"index": 0, "name": "First", "imagePath": "sheets/one.png"},
      {"index": 1, "name": "Second", "imagePath": "two.png"},
      {"index": 2, "name": "Third", "imagePath": "two.png"},
      {"index": 9, "name": "Fourth", "imagePath": "sheets/one.png"}])"));
  // Counts entries, not distinct pictures: four sheets here share two files.
  EXPECT_EQ(data.at("workbook").at("visualPreview").at("sheetCount"), 4);
}

TEST_F(WorkbookVisualPreviewTest, PackagesWithoutAWorkbookOrManifest) {
  write_file(package_ / "sheets/one.png", "png");
  const bj::value description =
      parsed(R"({"sheets": [{"imagePath": "sheets/one.png", "name": "A"}]})");
  // A null "workbook" must be refused just like an absent one.
  const std::string document = R"({"word": {"blocks": []}, "workbook": null})";
  write_file(package_ / "data.json", document);
  const Status refused = attach_workbook_visual_preview(package_, description);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Office workbook data.json is missing workbook projection.");
  EXPECT_EQ(read_file(package_ / "data.json"), document);
  EXPECT_EQ(read_file(package_ / "manifest.json"), kManifest);

  // A manifest that is not an object is left as it is; data.json still gets the preview.
  write_file(package_ / "data.json", kData);
  // Valid JSON of the wrong kind, which is a different case from a file that cannot be read.
  write_file(package_ / "manifest.json", "[1]");
  ASSERT_TRUE(attach_workbook_visual_preview(package_, description));
  EXPECT_EQ(read_file(package_ / "manifest.json"), "[1]");

  // A missing manifest fails after data.json was written, which keeps the preview.
  fs::remove(package_ / "manifest.json");
  const Status missing = attach_workbook_visual_preview(package_, description);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Failed to read Office workbook manifest.json: No such file or directory");
  EXPECT_TRUE(parsed(read_file(package_ / "data.json"))
                  .at("workbook")
                  .as_object()
                  .contains("visualPreview"));

  const Status no_package = attach_workbook_visual_preview(temp_path() / "none", description);
  ASSERT_FALSE(no_package);
  EXPECT_EQ(no_package.error().text(), "Failed to resolve Office workbook package " +
                                           (temp_path() / "none").string() +
                                           ": No such file or directory");
}

TEST_F(WorkbookVisualPreviewTest, FailuresBecomeOneWarningEach) {
  std::vector<std::string> warnings;
  add_workbook_visual_preview(package_, warnings);
  // front() would be undefined on an empty vector, but the message is evaluated only when the
  // expectation fails, and then there is an element.
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  // Drawing needs only data.json, so it still succeeds; the failure comes from the attach step,
  // hence the "could not be saved" wording.
  fs::remove(package_ / "manifest.json");
  add_workbook_visual_preview(package_, warnings);
  // ASSERT stops the test here, since indexing warnings[0] below needs an element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Workbook visual preview could not be saved; using structured table fallback: Failed "
            "to read Office workbook manifest.json: No such file or directory");

  // Now drawing fails first. The manifest is still missing, yet only one warning is added, because
  // attaching is not tried after a failed drawing.
  write_file(package_ / "data.json", R"({"word": {}})");
  add_workbook_visual_preview(package_, warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1],
            "Workbook visual renderer unavailable; using structured table fallback: data.json "
            "holds no workbook");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
