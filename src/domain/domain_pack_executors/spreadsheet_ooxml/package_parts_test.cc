/*
 * Checks the naming helpers against real files in temporary folders and the part and XML helpers
 * against small literal inputs. The literals hold only the tags and attributes that the text
 * searches look at, so they are not complete workbook parts. Expected results are compared whole,
 * which also catches unwanted changes to order or to neighbouring text.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

using nuvra::testing::TempDir;

// Creates a small file to occupy a name; the stream closes at the end of the statement.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

TEST(NextFreeNumberedPath, SkipsFilesAndFoldersAndContinuesAfterTheLastTry) {
  TempDir dir;
  touch(dir.path() / "report-2.csv");
  touch(dir.path() / "report-3.csv");
  // A folder with a matching name must block the number just as a file does.
  std::filesystem::create_directory(dir.path() / "report-4.csv");
  NumberedPathProbe probe{dir.path(), "report", ".csv", 2, 10000};
  EXPECT_EQ(next_free_numbered_path(probe), dir.path() / "report-5.csv");
  // Nothing was created at report-5.csv, so getting 6 proves that the probe continues from its own
  // counter.
  EXPECT_EQ(next_free_numbered_path(probe), dir.path() / "report-6.csv");

  // Without an extension the candidate is "report-2", which differs from the existing
  // "report-2.csv" and is free.
  NumberedPathProbe bare{dir.path(), "report", "", 2, 10000};
  EXPECT_EQ(next_free_numbered_path(bare), dir.path() / "report-2");

  // The end is exclusive: only 2 and 3 are tried, and both are taken.
  NumberedPathProbe used_up{dir.path(), "report", ".csv", 2, 4};
  EXPECT_EQ(next_free_numbered_path(used_up), std::nullopt);
}

TEST(NextFreeDrawingRelationshipId, TheClosingQuoteIsPartOfTheSearch) {
  // The text contains the id ending in 10, of which the id ending in 1 is a prefix, yet 1 must
  // still count as free.
  NumberRange range{1, 10000};
  EXPECT_EQ(next_free_drawing_relationship_id(range, "<Relationship Id=\"rIdNuvraDrawing10\"/>"),
            "rIdNuvraDrawing1");
  NumberRange empty{3, 10000};
  EXPECT_EQ(next_free_drawing_relationship_id(empty, ""), "rIdNuvraDrawing3");
  // The range covers 1 and 2 only, both present, so the search runs out.
  NumberRange taken{1, 3};
  EXPECT_EQ(next_free_drawing_relationship_id(
                taken, "Id=\"rIdNuvraDrawing1\" Id=\"rIdNuvraDrawing2\""),
            std::nullopt);
}

TEST(SetPackageEntry, ReplacesInPlaceOrAppends) {
  // The name "a" appears twice to show that only the first is replaced and the later duplicate
  // keeps its value.
  PackagePartList parts = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  set_package_entry(parts, "a", "new");
  set_package_entry(parts, "c", "added");
  EXPECT_EQ(parts, (PackagePartList{{"a", "new"}, {"b", "2"}, {"a", "3"}, {"c", "added"}}));
}

TEST(NextPartNumber, FirstGapFromOne) {
  EXPECT_EQ(next_part_number({}, "xl/charts/chart"), 1u);
  EXPECT_EQ(next_part_number({{"xl/charts/chart1.xml", ""}, {"xl/charts/chart2.xml", ""}},
                             "xl/charts/chart"),
            3u);
  // Number 1 is free although 2 is taken, so the gap is filled first.
  EXPECT_EQ(next_part_number({{"xl/charts/chart2.xml", ""}}, "xl/charts/chart"), 1u);
  // A part with another prefix does not use up the number.
  EXPECT_EQ(next_part_number({{"xl/charts/chart1.xml", ""}}, "xl/drawings/drawing"), 1u);
}

TEST(RemoveCalcChain, DropsThePartAndEveryReferenceOnlyWhenItWasThere) {
  // Two relationships point at the chain, one with a leading "./", so removal must match by part
  // of the target and go on after the first hit.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"calcChain.xml\"/>"
      "<Relationship Id=\"rId9\" Target=\"./calcChain.xml\"/></Relationships>";
  const std::string types =
      "<Types><Override PartName=\"/xl/workbook.xml\"/>"
      "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"x\"/></Types>";
  // References without the part itself: the function must return false and leave even these
  // dangling entries alone.
  PackagePartList without = {{"xl/_rels/workbook.xml.rels", rels}, {"[Content_Types].xml", types}};
  const PackagePartList before = without;
  EXPECT_FALSE(remove_calc_chain(without));
  EXPECT_EQ(without, before);

  // The chain sits between the other two parts, so the result also shows that their order survives
  // the removal.
  PackagePartList with = {{"[Content_Types].xml", types},
                          {"xl/calcChain.xml", "<calcChain/>"},
                          {"xl/_rels/workbook.xml.rels", rels}};
  EXPECT_TRUE(remove_calc_chain(with));
  EXPECT_EQ(with, (PackagePartList{
                      {"[Content_Types].xml",
                       "<Types><Override PartName=\"/xl/workbook.xml\"/></Types>"},
                      {"xl/_rels/workbook.xml.rels",
                       "<Relationships><Relationship Id=\"rId1\" "
                       "Target=\"worksheets/sheet1.xml\"/></Relationships>"}}));

  // Missing reference parts are passed over.
  PackagePartList bare = {{"xl/calcChain.xml", ""}};
  EXPECT_TRUE(remove_calc_chain(bare));
  EXPECT_TRUE(bare.empty());
}

TEST(SetFullCalcOnLoad, InsertsOrTurnsOnTheAttributeInSchemaOrder) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The cases cover a missing attribute, a zero in either quote style, a value already on, and no
  // calcPr at all. Where both pivotCaches and extLst follow, the new element goes before the
  // earlier one. The last two inputs are cut short and must come back unchanged.
  const Case cases[] = {
      {"<workbook><calcPr calcId=\"191029\"/></workbook>",
       "<workbook><calcPr fullCalcOnLoad=\"1\" calcId=\"191029\"/></workbook>"},
      {"<workbook><calcPr fullCalcOnLoad='0' calcId=\"1\"/></workbook>",
       "<workbook><calcPr fullCalcOnLoad='1' calcId=\"1\"/></workbook>"},
      {"<workbook><calcPr fullCalcOnLoad=\"0\"/></workbook>",
       "<workbook><calcPr fullCalcOnLoad=\"1\"/></workbook>"},
      {"<workbook><calcPr fullCalcOnLoad=\"true\"/></workbook>",
       "<workbook><calcPr fullCalcOnLoad=\"true\"/></workbook>"},
      {"<workbook><sheets/><extLst/></workbook>",
       "<workbook><sheets/><calcPr fullCalcOnLoad=\"1\"/><extLst/></workbook>"},
      {"<workbook><sheets/><pivotCaches/><extLst/></workbook>",
       "<workbook><sheets/><calcPr fullCalcOnLoad=\"1\"/><pivotCaches/><extLst/></workbook>"},
      {"<workbook><sheets/></workbook>",
       "<workbook><sheets/><calcPr fullCalcOnLoad=\"1\"/></workbook>"},
      {"<workbook><sheets/>", "<workbook><sheets/>"},
      {"<workbook><calcPr", "<workbook><calcPr"},
  };
  // The input is printed on failure, since the loop gives no other hint of which case broke.
  for (const auto& c : cases) EXPECT_EQ(set_full_calc_on_load(c.in), c.want) << c.in;
}

TEST(UniqueOutputPath, FreeNameThenNumberedNames) {
  TempDir dir;
  EXPECT_EQ(unique_output_path(dir.path(), "a.xlsx"), dir.path() / "a.xlsx");
  touch(dir.path() / "a.xlsx");
  // Only the first name is occupied, so numbering starts at 2.
  EXPECT_EQ(unique_output_path(dir.path(), "a.xlsx"), dir.path() / "a-2.xlsx");
  touch(dir.path() / "README");
  EXPECT_EQ(unique_output_path(dir.path(), "README"), dir.path() / "README-2");
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
