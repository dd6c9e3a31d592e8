// Spreadsheet sources on disk: separated values with their row and field bounds, packages with
// their chart count and sheet count, the size limit and the refusals.
#include "commands/workflow/spreadsheet_inspection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string zip_parts(const std::vector<std::pair<std::string, std::string>>& parts) {
  domain::chat_office::OoxmlPackage package("TEST");
  for (const auto& [name, bytes] : parts) EXPECT_TRUE(package.add(name, bytes));
  return *package.finish();
}

std::string workbook_package(std::size_t sheets, std::vector<std::string> extra = {}) {
  std::vector<std::pair<std::string, std::string>> parts;
  std::string list, rels;
  for (std::size_t i = 1; i <= sheets; ++i) {
    list += fmt::format(R"(<sheet name="T{}" r:id="r{}"/>)", i, i);
    rels += fmt::format(R"(<Relationship Id="r{}" Target="worksheets/s{}.xml"/>)", i, i);
    parts.emplace_back(fmt::format("xl/worksheets/s{}.xml", i),
                       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row>"
                       "</sheetData></worksheet>");
  }
  parts.emplace_back("xl/workbook.xml", "<workbook><sheets>" + list + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>");
  for (auto& name : extra) parts.emplace_back(std::move(name), "<c:chartSpace/>");
  return zip_parts(parts);
}

class SpreadsheetInspection : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    testing::write_file(p, bytes);
    return p;
  }
  Result<bj::value> inspect(const fs::path& p) {
    return inspect_spreadsheet_source(bj::object{{"sourcePath", p.string()}});
  }
  testing::TempDir dir_;
};

std::string lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{},\"q,{}\"\n", i, i);
  return out;
}

TEST_F(SpreadsheetInspection, SeparatedValuesBounds) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t rows;
    bool truncated;
    std::string format;
  };
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + std::to_string(i);
  const Case cases[] = {
      {"a.csv", lines(2000), 2000, false, "csv"}, {"b.csv", lines(2001), 2000, true, "csv"},
      {"c.csv", wide + "\n", 1, true, "csv"},     {"d.csv", "1,2,3\n1,2,3,4,5\n", 2, false, "csv"},
      {"data.TSV", "x\ty\n", 1, false, "tsv"},
  };
  for (const Case& c : cases) {
    auto got = inspect(write(c.name, c.bytes));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    const bj::object& o = got->as_object();
    EXPECT_EQ(o.at("rowCount").to_number<std::uint64_t>(), c.rows) << c.name;
    EXPECT_EQ(o.at("truncated").as_bool(), c.truncated) << c.name;
    EXPECT_EQ(o.at("format").as_string(), c.format) << c.name;
    EXPECT_EQ(o.at("kind").as_string(), "sheet");
    EXPECT_EQ(o.at("sheetCount").to_number<int>(), 1);
  }
  auto wide_row = inspect(dir_.path() / "c.csv");
  EXPECT_EQ(wide_row->at("workbook").at("sheets").at(0).at("rows").at(0).as_array().size(), 256u);
  auto tsv = inspect(dir_.path() / "data.TSV");
  EXPECT_EQ(tsv->at("preview").as_string(), "x\ty");
  EXPECT_EQ(tsv->at("sourceName").as_string(), "data.TSV");
  auto quoted = inspect(dir_.path() / "a.csv");
  EXPECT_TRUE(quoted->at("preview").as_string().starts_with("0\tq,0\n1\tq,1\n"));
  // The preview holds 200 rows; the workbook all of them.
  EXPECT_EQ(std::count(quoted->at("preview").as_string().begin(),
                       quoted->at("preview").as_string().end(), '\n'),
            199);
  EXPECT_EQ(quoted->at("workbook").at("sheets").at(0).at("rows").as_array().size(), 2000u);
  EXPECT_EQ(bj::serialize(quoted->at("redaction")),
            R"({"rawWorkbookBytesIncluded":false,"sourcePathIncluded":false})");

  auto open_quote = inspect(write("e.csv", "a,\"never closed\n"));
  EXPECT_TRUE(open_quote.error().text().starts_with("failed to parse csv: "))
      << open_quote.error().text();
}

TEST_F(SpreadsheetInspection, PackagesCountChartsAndSheets) {
  auto book = inspect(
      write("b.xlsx", workbook_package(6, {"xl/charts/chart1.xml", "xl/charts/chart12.xml",
                                           "xl/charts/chart.xml", "xl/charts/chartA.xml"})));
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(book->at("packageChartCount").to_number<int>(), 2);
  EXPECT_EQ(book->at("sheetCount").to_number<int>(), 4);
  EXPECT_EQ(book->at("format").as_string(), "xlsx");
  EXPECT_EQ(book->at("workbook").at("sheetNames").as_array().size(), 6u);
  EXPECT_TRUE(book->at("truncated").as_bool());  // two sheets were left out

  auto one = inspect(write("one.xlsx", workbook_package(1)));
  EXPECT_FALSE(one->at("truncated").as_bool());
  EXPECT_EQ(one->at("preview").as_string(), "## T1 | Row | A | | --- | --- | | 1 | 5 |");

  auto word = inspect(write(
      "w.docx", zip_parts({{"word/document.xml",
                            "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Hi</w:t></w:r></w:p>"
                            "</w:body></w:document>"}})));
  ASSERT_TRUE(word) << word.error().text();
  EXPECT_EQ(word->at("kind").as_string(), "word");
  EXPECT_TRUE(word->at("workbook").is_null());
  EXPECT_EQ(word->at("sheetCount").to_number<int>(), 0);
  EXPECT_EQ(word->at("format").as_string(), "xlsx");

  auto bare = inspect(write("noext", workbook_package(1)));
  EXPECT_EQ(bare.error().text(), "Unsupported Office file type: noext");
}

TEST_F(SpreadsheetInspection, RequestAndSizeRefusals) {
  const fs::path csv = write("r.csv", "1\n");
  auto fallback = inspect_spreadsheet_source(
      bj::object{{"sourcePath", "  "}, {"artifactPath", " " + csv.string() + " "}});
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->at("rowCount").to_number<int>(), 1);

  EXPECT_EQ(inspect_spreadsheet_source(bj::object{{"path", csv.string()}}).error().text(),
            "spreadsheet.inspect requires sourcePath");
  EXPECT_TRUE(inspect(dir_.path() / "missing.csv")
                  .error()
                  .text()
                  .starts_with("spreadsheet source is unavailable: "));

  // Exactly 32 MiB is read (and then fails as no archive); one byte more is refused first.
  const fs::path big = write("big.bin", "");
  fs::resize_file(big, kSpreadsheetInspectionMaxBytes);
  auto at_limit = inspect(big);
  EXPECT_NE(at_limit.error().text(),
            "spreadsheet source exceeds the 32 MB Workflow inspection limit");
  fs::resize_file(big, kSpreadsheetInspectionMaxBytes + 1);
  EXPECT_EQ(inspect(big).error().text(),
            "spreadsheet source exceeds the 32 MB Workflow inspection limit");
}

}  // namespace
}  // namespace nuvra::commands::workflow
