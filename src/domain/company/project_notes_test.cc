// Project notes: the three accepted names, where managed and external projects keep them, and
// reading a present, a missing and a rootless note.
#include "domain/company/project_notes.h"

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::company {
namespace {
namespace fs = std::filesystem;

// Exercises the note functions with Project values built in memory, so no project has to be loaded
// by id. The tests check accepted names, then where notes are read from, then saving and listing,
// then the default texts. Within a test, later projects are copies of earlier ones with one or two
// fields changed, so the order of the steps matters. Files are checked on disk as well as through
// the returned notes.
class ProjectNotesTest : public nuvra::testing::TestEnvironment {};

TEST_F(ProjectNotesTest, OnlyTheThreeNamesAreNotes) {
  const struct {
    const char* given;
    // nullptr marks a name that must be refused; the loop then expects the error text in place of
    // a result.
    const char* result;
  } cases[] = {
      {"project.md", "project.md"},
      {"  decisions.md ", "decisions.md"},
      {"release.md", "release.md"},
      {"Project.md", nullptr},
      {"notes.md", nullptr},
      {"../project.md", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validate_project_note_file_name(c.given);
    // Folds success and failure into one string, so a wrongly accepted name shows up as a plain
    // mismatch.
    EXPECT_EQ(got ? *got : got.error().text(), c.result ? c.result : "不支持的项目笔记文件")
        << c.given;
  }
}

TEST_F(ProjectNotesTest, ManagedNotesLiveInTheWorkspaceAndExternalOnesInTheDataDirectory) {
  const fs::path root = temp_path() / "work" / "alpha";
  Project managed;
  managed.id = "p-1";
  managed.workspace_mode = "managed";
  // The padding must be trimmed off, or the path would not lead to the file written below.
  managed.workspace_root = "  " + root.string() + " ";
  // Two blank lines, then a heading: the summary has to skip the first two, drop the leading "##"
  // and keep the closing one, giving "Use SQLite ##".
  nuvra::testing::write_file(root / "Notes" / "decisions.md", "\n  \n##  Use SQLite ##\nmore\n");

  auto note = read_project_note(managed, " decisions.md");
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->id, "p-1:decisions.md");
  EXPECT_EQ(note->kind, "decisions");
  EXPECT_EQ(note->title, "Decisions");
  EXPECT_EQ(note->relative_path, "Notes/decisions.md");
  EXPECT_EQ(note->absolute_path, (root / "Notes" / "decisions.md").string());
  EXPECT_EQ(note->storage_mode, "nuvra_managed");
  EXPECT_EQ(note->summary, "Use SQLite ##");
  EXPECT_TRUE(note->exists);
  EXPECT_TRUE(note->updated_at);

  // The folder exists but this file does not, which must be a successful result with exists false,
  // not an error.
  auto missing = read_project_note(managed, "release.md");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->content, "");
  EXPECT_EQ(missing->updated_at, std::nullopt);
  EXPECT_EQ(missing->title, "Release Notes");

  Project external = managed;
  external.workspace_mode = " external ";
  // Dropping the root proves that an external project does not depend on it, and the padded mode
  // above that the mode is trimmed.
  external.workspace_root.reset();
  auto outside = read_project_note(external, "project.md");
  ASSERT_TRUE(outside) << outside.error().text();
  EXPECT_EQ(outside->absolute_path,
            (storage_plane::data_dir() / "project-notes" / "p-1" / "project.md").string());
  EXPECT_EQ(outside->relative_path, "project-notes/p-1/project.md");
  EXPECT_EQ(outside->storage_mode, "internal_projection");

  Project rootless = managed;
  rootless.workspace_root = " ";
  EXPECT_EQ(read_project_note(rootless, "project.md").error().text(),
            "项目缺少 workspaceRoot，无法保存项目笔记");
  // The name is checked before the folder.
  EXPECT_EQ(read_project_note(rootless, "x.md").error().text(), "不支持的项目笔记文件");
}

TEST_F(ProjectNotesTest, SavingAndListingTheThreeNotes) {
  Project managed;
  managed.id = "p-1";
  managed.workspace_mode = "managed";
  // Nothing creates this folder beforehand, so the save below has to make it along with Notes.
  managed.workspace_root = (temp_path() / "work" / "alpha").string();
  // The space after the name must not reach the disk; the file is read back below as
  // "decisions.md".
  auto saved = write_project_note(managed, "decisions.md ", "# Chose SQLite\nbecause");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->exists);
  EXPECT_EQ(saved->summary, "Chose SQLite");
  EXPECT_EQ(nuvra::testing::read_file(temp_path() / "work" / "alpha" / "Notes" / "decisions.md"),
            "# Chose SQLite\nbecause");
  EXPECT_EQ(write_project_note(managed, "notes.md", "x").error().text(), "不支持的项目笔记文件");
  EXPECT_FALSE(fs::exists(temp_path() / "work" / "alpha" / "Notes" / "notes.md"));

  auto listed = list_project_notes(managed);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].file_name, "project.md");
  // project.md was not saved, yet it keeps its place in the list, so a caller can rely on three
  // entries in a fixed order.
  EXPECT_FALSE((*listed)[0].exists);
  EXPECT_EQ((*listed)[1].file_name, "decisions.md");
  EXPECT_TRUE((*listed)[1].exists);
  EXPECT_EQ((*listed)[2].file_name, "release.md");

  Project rootless = managed;
  rootless.workspace_root = "  ";
  EXPECT_EQ(write_project_note(rootless, "project.md", "x").error().text(),
            "项目缺少 workspaceRoot，无法保存项目笔记");
  EXPECT_EQ(list_project_notes(rootless).error().text(),
            "项目缺少 workspaceRoot，无法保存项目笔记");

  // Copied from the rootless project: the blank root that failed above must not matter once the
  // mode is external.
  Project external = rootless;
  external.workspace_mode = " external ";
  ASSERT_TRUE(list_project_notes(external));
  // Has to come before the write below, which creates this folder; it shows that listing alone
  // does not.
  EXPECT_FALSE(fs::exists(storage_plane::data_dir() / "project-notes" / "p-1"));
  ASSERT_TRUE(write_project_note(external, "release.md", "v1"));
  EXPECT_EQ(
      nuvra::testing::read_file(storage_plane::data_dir() / "project-notes" / "p-1" / "release.md"),
      "v1");
}

// The starting texts are written only where no note is, and never over the user's own.
TEST_F(ProjectNotesTest, DefaultsFillOnlyTheMissingNotes) {
  // The sizes are in bytes and pin the starting texts, so an edit to a text needs its number
  // changed too.
  EXPECT_EQ(default_project_note_content("project.md").size(), 279u);
  EXPECT_EQ(default_project_note_content("decisions.md").size(), 134u);
  EXPECT_EQ(default_project_note_content("release.md").size(), 134u);
  EXPECT_NE(default_project_note_content("decisions.md").find("\n  - Date:\n"), std::string::npos);

  Project managed;
  managed.id = "p-1";
  managed.workspace_mode = "managed";
  managed.workspace_root = (temp_path() / "work" / "alpha").string();
  // Saved first so that one of the three files is already there when the defaults are filled in.
  ASSERT_TRUE(write_project_note(managed, "decisions.md", "mine"));
  auto defaults = ensure_default_project_notes(managed);
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->project_id, "p-1");
  // decisions.md is left out because it was not written, and the other two keep the order of the
  // notes.
  EXPECT_EQ(defaults->created, (std::vector<std::string>{"project.md", "release.md"}));
  ASSERT_EQ(defaults->notes.size(), 3u);
  EXPECT_EQ(defaults->notes[0].summary, "Project Brief");
  EXPECT_EQ(defaults->notes[1].content, "mine");
  EXPECT_EQ(defaults->notes[2].content, default_project_note_content("release.md"));
  // With the three files now present, a second call must write nothing and still succeed.
  auto again = ensure_default_project_notes(managed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created.empty());

  Project rootless = managed;
  rootless.workspace_root.reset();
  EXPECT_EQ(ensure_default_project_notes(rootless).error().text(),
            "项目缺少 workspaceRoot，无法保存项目笔记");
}

}  // namespace
}  // namespace nuvra::domain::company
