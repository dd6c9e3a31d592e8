/*
 * Checks package reading and writing against real files in a temporary folder. One fixture is
 * built with libzip directly, so the reader is tested on an archive that the writer under test did
 * not make. The tests cover a round trip, the error code for each form, and the survival of an
 * existing file when a later write fails.
 */
#include <zip.h>

#include <fstream>

#include <gtest/gtest.h>

#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "testing/test_environment.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

using nuvra::testing::TempDir;

// An archive as another program writes it: with directory entries and stored parts.
void write_fixture(const std::filesystem::path& path) {
  // The helper returns void because the ASSERT macros need it. A failed ASSERT leaves only this
  // function, and the calling test carries on.
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  // libzip reads these buffers when zip_close runs, so the strings must still be alive then.
  static const std::string types = "<Types/>";
  // The bytes outside ASCII show that part contents come back unchanged.
  static const std::string sheet = "<worksheet>\xE4\xB8\xAD</worksheet>";
  ASSERT_GE(zip_dir_add(archive, "xl", 0), 0);
  ASSERT_GE(zip_file_add(archive, "[Content_Types].xml",
                         zip_source_buffer(archive, types.data(), types.size(), 0), 0),
            0);
  ASSERT_GE(zip_dir_add(archive, "xl/worksheets", 0), 0);
  ASSERT_GE(zip_file_add(archive, "xl/worksheets/sheet1.xml",
                         zip_source_buffer(archive, sheet.data(), sheet.size(), 0), 0),
            0);
  ASSERT_EQ(zip_close(archive), 0);
}

TEST(PackageArchive, ReadsFilesInOrderWithoutDirectoriesAndWritesThemBack) {
  TempDir dir;
  const auto source = dir.path() / "book.xlsx";
  write_fixture(source);
  const auto parts = read_package_entries(source, PackageErrorForm::edit);
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const PackagePartList want = {{"[Content_Types].xml", "<Types/>"},
                                {"xl/worksheets/sheet1.xml", "<worksheet>\xE4\xB8\xAD</worksheet>"}};
  // The comparison covers order as well as content, and the two directory entries must be missing.
  EXPECT_EQ(*parts, want);

  auto changed = *parts;
  // 100000 bytes exceed the reader's 65536-byte buffer, so reading this part back takes more than
  // one pass of its loop.
  set_package_entry(changed, "xl/calcChain.xml", std::string(100000, 'c'));
  const auto output = dir.path() / "out.xlsx";
  ASSERT_TRUE(write_package_entries(changed, output, PackageErrorForm::edit).has_value());
  // Reading with the other form is fine here, since the form affects only error codes.
  EXPECT_EQ(read_package_entries(output, PackageErrorForm::chart).value(), changed);
  // No temporary file stays beside the output.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // The two entries are book.xlsx and out.xlsx.
  EXPECT_EQ(entries, 2u);
}

TEST(PackageArchive, FailuresCarryTheFormsCode) {
  TempDir dir;
  const auto not_zip = dir.path() / "plain.xlsx";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is read.
  std::ofstream(not_zip) << "not a zip archive";
  struct Case {
    std::filesystem::path path;
    PackageErrorForm form;
    std::string_view code;
  };
  // A missing file fails at open, while a plain text file opens and is then rejected by libzip.
  // Each is tried with both forms to check the two code prefixes.
  const Case cases[] = {
      {dir.path() / "missing.xlsx", PackageErrorForm::edit, "spreadsheet_edit_source_open_failed"},
      {dir.path() / "missing.xlsx", PackageErrorForm::chart,
       "spreadsheet_chart_source_open_failed"},
      {not_zip, PackageErrorForm::edit, "spreadsheet_edit_source_invalid"},
      {not_zip, PackageErrorForm::chart, "spreadsheet_chart_source_invalid"},
  };
  for (const auto& c : cases) {
    const auto got = read_package_entries(c.path, c.form);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_FALSE(got.error().message.empty());
  }
  // The archive itself builds without trouble in memory. The missing folder matters only at the
  // last step, which gives the output_write_failed code.
  const auto unwritable = write_package_entries({{"a.xml", "<a/>"}},
                                                dir.path() / "no-folder" / "out.xlsx",
                                                PackageErrorForm::chart);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().code, "spreadsheet_chart_output_write_failed");
}

TEST(PackageArchive, AFailedWriteLeavesTheEarlierFileWhole) {
  TempDir dir;
  const auto output = dir.path() / "out.xlsx";
  ASSERT_TRUE(write_package_entries({{"a.xml", "<a/>"}}, output, PackageErrorForm::edit));
  // Two entries of one name cannot both be added: the write fails before the file is touched.
  const auto twice = write_package_entries({{"b.xml", "1"}, {"b.xml", "2"}}, output,
                                           PackageErrorForm::edit);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, "spreadsheet_edit_package_write_failed");
  // The first write's single part must still be readable, which shows that the failed call did not
  // replace or truncate the file.
  EXPECT_EQ(read_package_entries(output, PackageErrorForm::edit).value(),
            (PackagePartList{{"a.xml", "<a/>"}}));
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
