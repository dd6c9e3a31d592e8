// The preview package's entries and their order, the optional files and folders, the id
// checks, and a second export replacing the first whole.
#include "domain/live_artifacts/preview_export.h"

#include <fstream>

#include "domain/live_artifacts/live_artifact_test_fixture.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace fs = std::filesystem;

// The empty subclass gives these tests a suite name of their own while they run on the shared
// LiveArtifactTest fixture.
class PreviewExportTest : public LiveArtifactTest {};

// Exports the same artifact twice to the default path, first with the five required files and then
// with optional ones added, so the second package has to take the place of the first.
TEST_F(PreviewExportTest, EntriesInTableOrderWithTheOptionalOnesWhenPresent) {
  const LiveArtifactRecord r = create("pv-1");
  const fs::path folder = folder_of(r);
  // Whatever the artifact was created with beyond the five, take it away for a bare start.
  for (std::string_view name : {"outline.md", "refresh-state.json", "refreshes.jsonl"}) {
    fs::remove(folder / std::string(name));
  }
  fs::remove_all(folder / "original");
  fs::remove_all(folder / "renders");
  // The padded id must come back trimmed, and a blank output path must count as none given, which
  // leads to the default under "exports".
  auto bare = export_live_artifact_preview({"  pv-1 ", std::string("   ")});
  ASSERT_TRUE(bare) << bare.error().text();
  ASSERT_TRUE(*bare);
  EXPECT_EQ((*bare)->artifact_id, "pv-1");
  EXPECT_EQ((*bare)->files, (std::vector<std::string>{"manifest.json", "template.html", "data.json",
                                                      "provenance.json", "preview.html"}));
  const fs::path package = folder / "exports" / "pv-1-preview.zip";
  EXPECT_EQ((*bare)->export_path, package.string());
  EXPECT_EQ(read_zip_entries(package).size(), 5u);

  std::ofstream(folder / "outline.md") << "# Outline";
  fs::create_directories(folder / "renders" / "pages");
  // The file sits one folder deeper to show that the walk descends and keeps the path relative to
  // the artifact folder in the entry name.
  std::ofstream(folder / "renders" / "pages" / "1.png") << "png";
  fs::create_directories(folder / "original");
  std::ofstream(folder / "original" / "source.docx") << "docx";
  auto full = export_live_artifact_preview({"pv-1", std::nullopt});
  ASSERT_TRUE(full && *full);
  // The outline follows the required files as in the table. "original" precedes "renders" although
  // it was created later, so the order comes from the export and not from the disk.
  EXPECT_EQ((*full)->files,
            (std::vector<std::string>{"manifest.json", "template.html", "data.json",
                                      "provenance.json", "preview.html", "outline.md",
                                      "original/source.docx", "renders/pages/1.png"}));
  const auto entries = read_zip_entries(package);
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.at("renders/pages/1.png"), "png");
}

TEST_F(PreviewExportTest, IdChecksAndAnUnknownArtifact) {
  struct Case {
    std::string id, error;
  };
  // These ids fail in validation, before a record is looked up, so no artifact has to be created
  // for them.
  for (const Case& c : {Case{"   ", "artifactId cannot be empty"},
                        Case{std::string(129, 'a'), "artifactId is too long"},
                        Case{"a/b", "artifactId contains unsupported path characters"}}) {
    auto r = export_live_artifact_preview({c.id, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A well-formed id without a record is a success holding no value, not an error.
  auto none = export_live_artifact_preview({"nobody", std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
