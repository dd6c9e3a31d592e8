/*
 * Builds small real folders and files and checks the three helpers against them. The folder test
 * lists file names with the expected verdict, and each row gets a directory of its own, so that
 * entries of one row are not counted in the next. The path and temporary-file tests look at what
 * is on disk after each step.
 */
#include "utils/folder_checks.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;

TEST(LooksLikeDocumentFolder, MarkersAndTheShareOfSourceFilesDecide) {
  struct Case {
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    bool documents;
  };
  // The rows sit at the limits. Two sources of two files stay below the minimum of 3; 3 of 7 is
  // about 43 % and counts as a project, while 3 of 8 is 37.5 % and does not. "MAIN.RS" needs a
  // match that ignores case.
  const Case cases[] = {
      {{"a.py", "b.py"}, true},
      {{"a.py", "b.py", "c.py", "1.docx", "2.docx", "3.docx", "4.docx"}, false},
      {{"a.py", "b.py", "c.py", "1.docx", "2.docx", "3.docx", "4.docx", "5.docx"}, true},
      {{"notes.md", "package.json"}, false},
      {{"notes.md", "App.xcodeproj/"}, false},
      {{"MAIN.RS", "b.rs", "c.rs"}, false},
      {{".env", ".gitignore", "x.docx", "src/", "a.py", "b.py"}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testing::TempDir dir;
    for (const std::string& e : cases[i].entries) {
      if (e.ends_with('/'))
        fs::create_directories(dir.path() / e);
      else
        testing::write_file(dir.path() / e, "x");
    }
    EXPECT_EQ(looks_like_document_folder(dir.path()), cases[i].documents) << i;
  }
  testing::TempDir dir;
  EXPECT_TRUE(looks_like_document_folder(dir.path() / "missing"));
}

TEST(SameCanonicalPath, ResolvedPathsCompareAndMissingOnesNever) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  EXPECT_TRUE(same_canonical_path(dir.path() / "a", dir.path() / "." / "a"));
  EXPECT_FALSE(same_canonical_path(dir.path() / "a", dir.path() / "b"));
}

TEST(SyncedTempFile, HoldsTheBytesAndGoesUnlessPersisted) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "record.json";
  {
    auto temp = write_synced_temp_file_beside(target, "draft");
    ASSERT_TRUE(temp.has_value()) << temp.error().text();
    EXPECT_TRUE(temp->path().filename().string().starts_with(".tmp"));
    EXPECT_EQ(temp->path().filename().string().size(), 10u);
    EXPECT_EQ(testing::read_file(temp->path()), "draft");
  }
  // The scope above has ended without `persist`, so its file must be gone.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto temp = write_synced_temp_file_beside(target, "final");
  ASSERT_TRUE(temp.has_value());
  ASSERT_TRUE(temp->persist(target));
  EXPECT_EQ(testing::read_file(target), "final");
  EXPECT_FALSE(write_synced_temp_file_beside("/", "x").has_value());
}

}  // namespace
}  // namespace nuvra
