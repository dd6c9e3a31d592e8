/*
 * Checks the recalculation from the reader message that calls for it to the findings that refuse a
 * result. Some tests run the LibreOffice that is found on the machine, while others put a shell
 * script in its place to fix the exit code, standard error and output file. The fixture gives
 * every test its own temporary directory, in which the working folders are made, so the tests can
 * look for leftovers. The last test builds a package by hand and calls the scan alone.
 */
#include "domain/domain_pack_executors/spreadsheet_recalc/workbook_recalc.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat_office/saved_workbook.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::spreadsheet_recalc {
namespace {
namespace fs = std::filesystem;
namespace ooxml = spreadsheet_ooxml;

class WorkbookRecalcTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Each test has its own temporary folder, so "nothing left behind" is this test's alone.
    tmp_ = temp_path() / "tmp";
    fs::create_directories(tmp_);
    // fs::temp_directory_path reads TMPDIR on POSIX systems, which is how the code under test ends
    // up in this folder.
    env_.set("TMPDIR", tmp_.string());
    // Settings from the machine running the tests would otherwise reach the search for the
    // program. Tests that need these variables set them again.
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
  }

  // The sample workbook with the formula's stored result taken out, or with `sheet1` replaced.
  fs::path uncached_workbook(const std::string& formula = "B2+B3") {
    auto parts = ooxml::test_support::sample_workbook_parts(false);
    for (auto& [name, bytes] : parts)
      if (name == "xl/worksheets/sheet1.xml") {
        // 21 is the length of the searched text: 12 characters for the formula element and 9 for
        // the value element. If the sample no longer held that text, find would give npos and
        // replace would throw.
        bytes.replace(bytes.find("<f>B2+B3</f><v>10</v>"), 21, "<f>" + formula + "</f>");
      }
    // The workbook lies beside tmp_, not in it, so it does not disturb checks that tmp_ is empty.
    const fs::path path = temp_path() / "uncached.xlsx";
    EXPECT_TRUE(ooxml::write_package_entries(parts, path, ooxml::PackageErrorForm::edit));
    return path;
  }

  // A stand-in LibreOffice: a shell script that records its arguments, writes `stderr_text`,
  // copies `result` (when given) to "<outdir>/workbook.xlsx" and exits with `code`.
  fs::path fake_libreoffice(int code, const std::string& stderr_text,
                            const std::optional<fs::path>& result) {
    const fs::path script = temp_path() / "fake-soffice";
    // Arguments are recorded one per line. stderr_text goes into single quotes in the script, so
    // it must not contain a single quote itself; it is printed without an added newline, so
    // messages can be compared exactly.
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (temp_path() / "args").string() +
                       "'\nprintf '%s' '" + stderr_text + "' >&2\n";
    // $7 is the value after --outdir, counting from the profile option as $1. A change to the
    // argument order in the code under test has to be followed here.
    if (result) body += "cp '" + result->string() + "' \"$7/workbook.xlsx\"\n";
    body += "exit " + std::to_string(code) + "\n";
    testing::write_file(script, body);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Looks only at the direct children of tmp_ and only at the working folder's prefix, so other
  // temporary files do not count.
  bool working_folder_left() const {
    for (const auto& entry : fs::directory_iterator(tmp_))
      if (entry.path().filename().string().starts_with("nuvra-export-recalc-")) return true;
    return false;
  }

  fs::path tmp_;
};

TEST(MissingCachedResult, OnlyTheTwoReaderTextsAskForARecalculation) {
  EXPECT_TRUE(is_missing_cached_result_error(
      "Saved formula has no cached result; recalculate before export"));
  EXPECT_TRUE(is_missing_cached_result_error("x no valid cached result y"));
  // The capital N is the point of this case: the comparison does not ignore case.
  EXPECT_FALSE(is_missing_cached_result_error("Saved formula has No cached result"));
  EXPECT_FALSE(is_missing_cached_result_error("Missing worksheet"));
}

TEST_F(WorkbookRecalcTest, LibreOfficeComputesTheMissingResultsAndTheSourceStays) {
  const fs::path source = uncached_workbook();
  const std::string before = testing::read_file(source);
  // The reader must refuse the workbook beforehand, or a later success would say nothing about the
  // recalculation.
  ASSERT_FALSE(chat_office::read_saved_workbook_sheet(before, std::string("Sales")).has_value());

  auto bytes = recalculate_workbook_with_libreoffice(source);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto sheet = chat_office::read_saved_workbook_sheet(*bytes, std::string("Sales"));
  ASSERT_TRUE(sheet.has_value()) << sheet.error().text();
  ASSERT_EQ(sheet->rows.size(), 3u);
  // The last cell of the third row is C3, whose stored 10 was taken out and has to come back from
  // the calculation.
  EXPECT_EQ(sheet->rows[2].back(), "10");
  EXPECT_EQ(testing::read_file(source), before);
  EXPECT_FALSE(working_folder_left());
}

TEST_F(WorkbookRecalcTest, TwoRecalculationsAtOnceBothSucceed) {
  // A shared LibreOffice profile would make the second instance hand its work to the first
  // and exit without a file.
  const fs::path source = uncached_workbook();
  // A default-made std::expected already counts as a success with an empty string. The optional
  // around it tells a thread that never stored a result from one that did.
  std::optional<std::expected<std::string, std::string>> results[2];
  {
    // Each thread writes only its own slot, and both are joined when the block ends, so the reads
    // below need no lock.
    std::jthread a([&] { results[0] = recalculate_workbook_with_libreoffice(source); });
    std::jthread b([&] { results[1] = recalculate_workbook_with_libreoffice(source); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error();
    auto sheet = chat_office::read_saved_workbook_sheet(**r, std::string("Sales"));
    ASSERT_TRUE(sheet.has_value()) << sheet.error().text();
    EXPECT_EQ(sheet->rows[2].back(), "10");
  }
  EXPECT_FALSE(working_folder_left());
}

TEST_F(WorkbookRecalcTest, AFormulaThatStillFailsRefusesTheWorkbook) {
  // Division by zero still gives an error after a successful conversion, so this reaches the scan
  // of the findings and not the branch for a failed run.
  auto refused = recalculate_workbook_with_libreoffice(uncached_workbook("B2/0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Some formulas do not give a value after recalculation, so nothing was exported: "
            "sheet1!C3 #DIV/0!.");
  EXPECT_FALSE(working_folder_left());
}

TEST_F(WorkbookRecalcTest, WithoutLibreOfficeNothingIsMade) {
  // All three ways to a program are closed: a PATH folder that is not created here, a blank
  // setting and a setting that names a missing file.
  env_.set("PATH", (temp_path() / "empty").string());
  env_.set("NUVRA_LIBREOFFICE_PATH", "   ");
  env_.set("NUVRA_SOFFICE_PATH", (temp_path() / "missing-soffice").string());
  auto refused = recalculate_workbook_with_libreoffice(uncached_workbook());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The workbook has formulas without computed values, and LibreOffice (`soffice`) is "
            "not installed to compute them before export.");
  // An empty folder shows that the search for LibreOffice comes before anything is created, which
  // is stricter than a working folder that was made and removed.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(WorkbookRecalcTest, TheProgramRunsOnAPrivateCopyWithItsOwnProfile) {
  const fs::path source = uncached_workbook();
  // A blank first choice is passed over for the second.
  env_.set("NUVRA_LIBREOFFICE_PATH", " ");
  env_.set("NUVRA_SOFFICE_PATH", fake_libreoffice(0, "", source).string());
  // The stand-in hands back the source itself, which holds no error cell.
  auto bytes = recalculate_workbook_with_libreoffice(source);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, testing::read_file(source));
  std::vector<std::string> args;
  const std::string recorded = testing::read_file(temp_path() / "args");
  // Splits at newlines. Every recorded argument ends with one, so nothing is left over after the
  // last.
  for (std::size_t at = 0, end; (end = recorded.find('\n', at)) != std::string::npos; at = end + 1)
    args.push_back(recorded.substr(at, end - at));
  ASSERT_EQ(args.size(), 8u);
  ASSERT_TRUE(args[0].starts_with("-env:UserInstallation=file://" + tmp_.string() +
                                  "/nuvra-export-recalc-"))
      << args[0];
  // Taking the option's prefix off leaves the profile path, and its parent is the working folder.
  // The other paths are then checked against that folder, since its name differs on each run.
  const fs::path work = fs::path(args[0].substr(std::string("-env:UserInstallation=file://").size()))
                            .parent_path();
  // 36 is the length of a UUID in text form with its hyphens.
  EXPECT_EQ(work.filename().string().size(), std::string("nuvra-export-recalc-").size() + 36);
  EXPECT_EQ(args[0], "-env:UserInstallation=file://" + (work / "profile").string());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 6),
            (std::vector<std::string>{"--headless", "--calc", "--convert-to", "xlsx", "--outdir"}));
  EXPECT_EQ(args[6], (work / "out").string());
  EXPECT_EQ(args[7], (work / "in" / "workbook.xlsx").string());
  EXPECT_FALSE(working_folder_left());
}

TEST_F(WorkbookRecalcTest, ARunWithoutAResultGivesTheFirstPartOfStandardError) {
  const fs::path source = uncached_workbook();
  struct Case {
    int code;
    std::string err;
    bool writes;
    std::string expected;
  };
  const std::string long_err(1000, 'e');
  // The first two cases exit with zero but write no file. The third writes a usable file yet exits
  // with 3, so it must be refused as well, and its 1000 characters of standard error are cut to
  // 300.
  const Case cases[] = {
      {0, "", false, "LibreOffice could not recalculate the workbook: "},
      {0, "no output", false, "LibreOffice could not recalculate the workbook: no output"},
      {3, long_err, true,
       "LibreOffice could not recalculate the workbook: " + std::string(300, 'e')},
  };
  for (const Case& c : cases) {
    env_.set("NUVRA_LIBREOFFICE_PATH",
             fake_libreoffice(c.code, c.err, c.writes ? std::optional(source) : std::nullopt)
                 .string());
    auto refused = recalculate_workbook_with_libreoffice(source);
    ASSERT_FALSE(refused.has_value()) << c.expected;
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_FALSE(working_folder_left()) << c.expected;
  }
}

TEST(RecalculatedFormulaErrors, OnlyFormulaCellsOfTheErrorTypeAreFindings) {
  // In sheet1, A1 closes itself, B1 has an error but no formula, and C1 has a formula but no
  // error. Only the last cell is a finding; lacking both a reference and a value, it reads "?" and
  // "error". The relationship part added below holds a matching cell too, but its name is not that
  // of a worksheet.
  auto parts = ooxml::test_support::sample_workbook_parts(false);
  for (auto& [name, bytes] : parts) {
    if (name == "xl/worksheets/sheet1.xml")
      bytes = R"(<worksheet><sheetData><row r="1"><c r="A1" t="e"/><c r="B1" t="e"><v>#N/A</v></c>)"
              R"(<c r="C1"><f>1+1</f><v>2</v></c><c t="e"><f>X</f></c></row></sheetData></worksheet>)";
    if (name == "xl/worksheets/sheet2.xml")
      bytes = R"(<worksheet><sheetData><row r="7"><c r="B7" t="e"><f>1/0</f><v>#DIV/0!</v></c>)"
              R"(</row></sheetData></worksheet>)";
  }
  parts.emplace_back("xl/worksheets/_rels/sheet1.xml.rels",
                     R"(<Relationships><c r="Z9" t="e"><f>1/0</f></c></Relationships>)");
  testing::TempDir dir;
  ASSERT_TRUE(ooxml::write_package_entries(parts, dir.path() / "book.xlsx",
                                           ooxml::PackageErrorForm::edit));
  auto findings = recalculated_formula_errors(testing::read_file(dir.path() / "book.xlsx"));
  ASSERT_TRUE(findings.has_value()) << findings.error();
  EXPECT_EQ(*findings, (std::vector<std::string>{"sheet1!? error", "sheet2!B7 #DIV/0!"}));

  EXPECT_FALSE(recalculated_formula_errors("not a zip archive").has_value());
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_recalc
