// Visible copies in the project folder: which artifacts get them, the base name, the numbered
// names, copies the user changed, the index; and the export folder walk.
#include "domain/live_artifacts/visible_files.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/live_artifacts/live_artifact_test_fixture.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Lays out artifact folders under a temporary directory, runs the sync or the export walk on them,
// and compares the files and index left behind. The helpers build one minimal artifact that
// qualifies for copies but has no page yet, so a test adds the sources it needs and then syncs.
// Passes build on each other inside a test: the index written by one sync decides what the next
// may replace or remove, so the order of writes and syncs matters. The lookup test writes its
// index by hand instead, to list entries whose targets are missing or are folders.
class VisibleFilesTest : public LiveArtifactTest {
 protected:
  // An artifact directory <project>/.nuvra/live/<id> with a manifest and nothing else.
  LiveArtifactRecord artifact_in(const fs::path& project, std::string title = "Report") {
    const fs::path dir = project / ".nuvra" / "live" / "la1";
    // This format does not shut the artifact out; the "tool interface" case below overwrites the
    // file with one that does.
    write_file(dir / "manifest.json", R"({"document":{"format":"html_template_v1"}})");
    LiveArtifactRecord r;
    r.artifact_id = "la1";
    r.kind = "live_document";
    r.status = "active";
    r.title = std::move(title);
    r.manifest_path = (dir / "manifest.json").string();
    return r;
  }
  // Dereferences manifest_path unchecked, so the record must carry one, as those from artifact_in
  // do.
  fs::path dir_of(const LiveArtifactRecord& r) { return fs::path(*r.manifest_path).parent_path(); }
  // Keeps the index order. A missing index reads as no copies, so an empty result alone does not
  // prove that the index file is gone.
  std::vector<std::string> sources(const LiveArtifactRecord& r) {
    std::vector<std::string> out;
    for (const auto& f : read_live_artifact_visible_files(dir_of(r))) out.push_back(f.source);
    return out;
  }
};

TEST_F(VisibleFilesTest, BaseNames) {
  // Only the last extension goes: "report.md.html" keeps ".md". Titles with nothing readable fall
  // back to the id "la1". The last row feeds in 83 characters and expects 79, so neither the limit
  // of 80 nor the extension may leave a space or dot at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"Quarterly report.PPTX", "Quarterly report"},
      {"  a   b\tc  ", "a b c"},
      {"x:y/z", "x-y-z"},
      {".pdf", "pdf"},
      {"....", "la1"},
      {"*?*", "la1"},
      {"report.md.html", "report.md"},
      {"Übersicht", "Übersicht"},
      {std::string(200, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " ..b", std::string(79, 'a')},
  };
  for (const auto& [title, base] : cases)
    EXPECT_EQ(visible_file_base_name(title, "la1"), base) << title;
}

TEST_F(VisibleFilesTest, OnlyProjectLiveFoldersAndTheirShape) {
  // The folder names are compared case-sensitively, and a bare "a" has no parents to match.
  EXPECT_TRUE(is_project_live_artifact_dir("/p/.nuvra/live/a"));
  EXPECT_FALSE(is_project_live_artifact_dir("/p/.Nuvra/live/a"));
  EXPECT_FALSE(is_project_live_artifact_dir("/p/nuvra/live/a"));
  EXPECT_FALSE(is_project_live_artifact_dir("a"));

  // Elsewhere nothing is read or removed, not even an old index.
  const fs::path dir = temp_path() / "data" / "artifacts" / "la1";
  // With a page and an old index both in place, a stray copy and a removed index would each show
  // up.
  write_file(dir / "preview.html", "<p>x</p>");
  write_file(dir / "visible-files.json", R"({"files":[]})");
  LiveArtifactRecord r;
  r.artifact_id = "la1";
  r.title = "Report";
  r.manifest_path = (dir / "manifest.json").string();
  sync_live_artifact_visible_files(r);
  EXPECT_TRUE(fs::exists(dir / "visible-files.json"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "Report.html"));
}

TEST_F(VisibleFilesTest, CandidatesFromOriginalTheFallbackPageAndOneExportPerExtension) {
  const fs::path project = temp_path() / "proj";
  LiveArtifactRecord r = artifact_in(project, "Quarterly report.PPTX");
  const fs::path dir = dir_of(r);
  // The original takes the pptx extension, so exports/d.pptx gets no copy. Of the two PDFs a.pdf
  // comes first in name order and wins, and preview.html is passed over because an original
  // exists.
  write_file(dir / "original" / "deck.pptx", "deck");
  write_file(dir / "original" / ".hidden.pdf", "no");
  write_file(dir / "preview.html", "<p>preview</p>");
  write_file(dir / "exports" / "a.pdf", "a");
  write_file(dir / "exports" / "b.pdf", "b");
  write_file(dir / "exports" / "c.md", "c");
  write_file(dir / "exports" / "d.pptx", "d");
  sync_live_artifact_visible_files(r);
  EXPECT_EQ(sources(r),
            (std::vector<std::string>{"original/deck.pptx", "exports/a.pdf", "exports/c.md"}));
  // The copy takes its extension from the source file in lower case, not from the ".PPTX" in the
  // title.
  EXPECT_EQ(read_file(project / "Quarterly report.pptx"), "deck");
  EXPECT_EQ(read_file(project / "Quarterly report.pdf"), "a");

  // An "original" folder of only a file without extension: no copy and no fallback page.
  fs::remove_all(dir / "original");
  // The exports go as well, since they would still supply copies and hide what the README alone
  // leads to.
  fs::remove_all(dir / "exports");
  write_file(dir / "original" / "README", "x");
  sync_live_artifact_visible_files(r);
  EXPECT_TRUE(sources(r).empty());
  // A pass that ends with no copies removes the index instead of leaving an empty one.
  EXPECT_FALSE(fs::exists(dir / "visible-files.json"));
  EXPECT_FALSE(fs::exists(project / "Quarterly report.pptx")) << "the unchanged copy goes";

  // Once the folder itself is gone, preview.html, on disk since the first pass, becomes the
  // source.
  fs::remove_all(dir / "original");
  sync_live_artifact_visible_files(r);
  EXPECT_EQ(sources(r), (std::vector<std::string>{"preview.html"}));
  EXPECT_EQ(read_file(project / "Quarterly report.html"), "<p>preview</p>");
}

TEST_F(VisibleFilesTest, NumberedNamesAndCopiesTheUserChanged) {
  const fs::path project = temp_path() / "proj";
  LiveArtifactRecord r = artifact_in(project);
  write_file(dir_of(r) / "standalone.html", "<p>one</p>");
  // Written before the first sync, so no index lists it and the copy has to start at " (2)".
  write_file(project / "Report.html", "the user's own");
  sync_live_artifact_visible_files(r);
  EXPECT_EQ(read_file(project / "Report (2).html"), "<p>one</p>");

  // A repeat replaces its own unchanged copy under the same name.
  sync_live_artifact_visible_files(r);
  EXPECT_EQ(read_file(project / "Report (2).html"), "<p>one</p>");
  EXPECT_FALSE(fs::exists(project / "Report (3).html"));

  // Edited by the user: it stays, untracked, and the new copy takes the next free name.
  write_file(project / "Report (2).html", "edited by the user");
  sync_live_artifact_visible_files(r);
  EXPECT_EQ(read_file(project / "Report (2).html"), "edited by the user");
  EXPECT_EQ(read_file(project / "Report.html"), "the user's own");
  EXPECT_EQ(read_file(project / "Report (3).html"), "<p>one</p>");
  ASSERT_EQ(read_live_artifact_visible_files(dir_of(r)).size(), 1u);
  EXPECT_EQ(read_live_artifact_visible_files(dir_of(r))[0].path,
            (project / "Report (3).html").string());

  // Every name up to " (99)" taken: no copy.
  for (int n = 1; n <= 99; ++n)
    write_file(
        project / (n == 1 ? std::string("Report.html") : "Report (" + std::to_string(n) + ").html"),
        "taken");
  // The loop also overwrote the tracked "Report (3).html", 5 bytes for 10. It now counts as the
  // user's file, so it is not removed and frees no name.
  sync_live_artifact_visible_files(r);
  EXPECT_TRUE(sources(r).empty());
  EXPECT_FALSE(fs::exists(project / "Report (100).html"));
}

TEST_F(VisibleFilesTest, ArtifactsThatNeverGetCopies) {
  struct Case {
    const char* name;
    std::function<void(LiveArtifactRecord&, const fs::path&)> setup;
  };
  // Each case changes one property of an artifact that qualified before, so the lost copy can be
  // put down to that change.
  const Case cases[] = {
      {"archived", [](LiveArtifactRecord& r, const fs::path&) { r.status = "archived"; }},
      {"media board", [](LiveArtifactRecord& r, const fs::path&) { r.kind = "live_media_board"; }},
      {"extension capture",
       [](LiveArtifactRecord&, const fs::path& dir) {
         write_file(dir / "provenance.json", R"({"sourceKind":"browser_extension_capture"})");
       }},
      {"extension provider",
       [](LiveArtifactRecord&, const fs::path& dir) {
         write_file(dir / "provenance.json", R"({"providerId":"nuvra-chrome-extension"})");
       }},
      {"tool interface",
       [](LiveArtifactRecord&, const fs::path& dir) {
         write_file(dir / "manifest.json", R"({"document":{"format":"nuvra_tool_ui_v1"}})");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The id and title repeat in every case; a fresh project folder keeps one case's files from
    // affecting the next.
    const fs::path project = temp_path() / ("proj" + std::to_string(++n));
    LiveArtifactRecord r = artifact_in(project);
    write_file(dir_of(r) / "preview.html", "<p>x</p>");
    // A copy from an earlier pass goes as the artifact leaves the visible set.
    sync_live_artifact_visible_files(r);
    // Without this check the test would also pass for an artifact that never had a copy.
    ASSERT_TRUE(fs::exists(project / "Report.html")) << c.name;
    c.setup(r, dir_of(r));
    sync_live_artifact_visible_files(r);
    EXPECT_FALSE(fs::exists(project / "Report.html")) << c.name;
    EXPECT_FALSE(fs::exists(dir_of(r) / "visible-files.json")) << c.name;
  }
}

TEST_F(VisibleFilesTest, CreatedProjectArtifactShowsItsPage) {
  // No sync is called in this test: creating and archiving must update the copies themselves.
  LiveArtifactRecord r = create("shown");
  const fs::path dir = folder_of(r);
  ASSERT_TRUE(is_project_live_artifact_dir(dir)) << dir;
  const auto copies = read_live_artifact_visible_files(dir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(copies[0].path));
  // Three steps up from <project>/.nuvra/live/<id> lead through "live" and ".nuvra" to the project
  // folder.
  EXPECT_EQ(fs::path(copies[0].path).parent_path(), dir.parent_path().parent_path().parent_path());
  ASSERT_TRUE(archive_live_artifact("shown"));
  // The list was read before archiving, so the old path is still known here.
  EXPECT_FALSE(fs::exists(copies[0].path));
}

// Keeps the entries in memory. The map sorts by name, so the order of the walk can only be checked
// through the names list.
class RecordingArchive final : public ArchiveEntryWriter {
 public:
  Status write_entry(const std::string& name, std::string bytes,
                     const ArchiveEntryOptions&) override {
    entries[name] = std::move(bytes);
    return ok();
  }
  std::map<std::string, std::string> entries;
};

TEST_F(VisibleFilesTest, ExportWalkDepthFirstAndRefusals) {
  const fs::path dir = temp_path() / "art";
  write_file(dir / "original" / "a.txt", "a");
  write_file(dir / "original" / "sub" / "b.txt", "b");
  write_file(dir / "original" / "z.txt", "z");
  RecordingArchive archive;
  std::vector<std::string> names;
  ASSERT_TRUE(add_live_artifact_export_dir(archive, {}, dir, dir / "original", names));
  // "sub" sorts between "a.txt" and "z.txt", and its file appears there, so a folder is entered at
  // its place and not after its siblings.
  EXPECT_EQ(names,
            (std::vector<std::string>{"original/a.txt", "original/sub/b.txt", "original/z.txt"}));
  EXPECT_EQ(archive.entries.at("original/sub/b.txt"), "b");

  names.clear();
  // "renders" was never created; that counts as success with nothing added.
  EXPECT_TRUE(add_live_artifact_export_dir(archive, {}, dir, dir / "renders", names));
  EXPECT_TRUE(names.empty());

  write_file(temp_path() / "outside" / "x.txt", "x");
  auto escapes = add_live_artifact_export_dir(archive, {}, dir, temp_path() / "outside", names);
  ASSERT_FALSE(escapes);
  EXPECT_EQ(escapes.error().text(), "live artifact export directory escapes artifact directory: " +
                                        (temp_path() / "outside").string());

  // The link sorts after "b.txt" inside "sub", so two files are written before the walk meets it,
  // and "z.txt" is not reached.
  fs::create_directory_symlink(temp_path() / "outside", dir / "original" / "sub" / "link");
  // The walk appends to the list, so earlier names would otherwise stay in it.
  names.clear();
  auto linked = add_live_artifact_export_dir(archive, {}, dir, dir / "original", names);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "live artifact export entry must not be a symlink: " +
                                       (dir / "original" / "sub" / "link").string());
  // What was written before the error stays written.
  EXPECT_EQ(names, (std::vector<std::string>{"original/a.txt", "original/sub/b.txt"}));

  // Unlike a missing folder, an existing path that is a regular file is an error.
  write_file(dir / "plain", "p");
  auto not_dir = add_live_artifact_export_dir(archive, {}, dir, dir / "plain", names);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(),
            "live artifact export path must be a directory: " + (dir / "plain").string());
}

TEST_F(VisibleFilesTest, VisiblePathBehindAnArtifactPath) {
  const fs::path project = temp_path() / "proj";
  const fs::path dir = project / ".nuvra" / "live" / "la1";
  const fs::path page = project / "Report.html";
  const fs::path sheet = project / "Report.xlsx";
  write_file(page, "<html>");
  write_file(sheet, "x");
  fs::create_directories(project / "a-folder");
  // The sheet is listed first so that the manifest.json fallback can be told apart from a match on
  // the page. The sizes and times of 1 are not the files' real ones, and the lookup finds the
  // copies all the same.
  write_file(dir / "visible-files.json",
             R"({"files":[{"path":")" + sheet.string() + R"(","source":"data/sheet.xlsx","bytes":1,"modifiedMs":1},)"
             R"({"path":")" + page.string() + R"(","source":"standalone.html","bytes":6,"modifiedMs":1},)"
             R"({"path":")" + (project / "gone.html").string() + R"(","source":"gone.html","bytes":1,"modifiedMs":1},)"
             R"({"path":")" + (project / "a-folder").string() + R"(","source":"folder.html","bytes":1,"modifiedMs":1}]})");
  struct Case {
    fs::path asked;
    std::optional<fs::path> found;
  } cases[] = {
      {dir / "standalone.html", page},
      {dir / "preview.html", page},
      {dir / "data" / "sheet.xlsx", sheet},
      {dir / "manifest.json", sheet},  // unlisted: the first copy
      {dir, std::nullopt},
      {dir / "other.html", std::nullopt},
      {dir / "gone.html", std::nullopt},
      {dir / "folder.html", std::nullopt},
      {project / ".Nuvra" / "live" / "la1" / "standalone.html", std::nullopt},
      {project / "x" / "live" / "la1" / "standalone.html", std::nullopt},
      {project / "Report.html", std::nullopt},
  };
  // The artifact folder itself has no rest to look up, "gone.html" is listed but absent on disk,
  // and "folder.html" leads to a directory, so none gives a copy. The last three paths lie in no
  // artifact folder.
  for (const Case& c : cases) EXPECT_EQ(find_live_artifact_visible_file(c.asked), c.found) << c.asked;
  // With an empty list there is no first copy for manifest.json to fall back on.
  write_file(dir / "visible-files.json", R"({"files":[]})");
  EXPECT_EQ(find_live_artifact_visible_file(dir / "manifest.json"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
