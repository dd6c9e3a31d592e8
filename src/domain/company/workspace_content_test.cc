/*
 * Builds small real folders under the test's temporary path and checks how they are judged, first
 * directly through a table of contents and then through a project's workspace state.
 */
#include "domain/company/workspace_content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/test_environment.h"
#include "utils/folder_checks.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

class WorkspaceContentTest : public nuvra::testing::TestEnvironment {
 protected:
  // A name ending in "/" becomes a directory, any other a one-byte file. Contents stay between
  // calls, so each folder in a test needs its own name.
  fs::path folder(const std::string& name, const std::vector<std::string>& files) {
    const fs::path dir = temp_path() / name;
    fs::create_directories(dir);
    for (const std::string& f : files) {
      if (f.ends_with("/")) {
        fs::create_directories(dir / f);
      } else {
        std::ofstream(dir / f) << "x";
      }
    }
    return dir;
  }
};

TEST_F(WorkspaceContentTest, FolderKinds) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool files_kind;
  };
  // "mostly-docs" and "even" pin the boundary: three code files beside five documents still read
  // as documents, beside four as code. "b.RS" must count for "three-code" to reach three, so the
  // extension's case is ignored. Hidden files do not count.
  const Case cases[] = {
      {"empty", {}, true},
      {"marker", {"Makefile", "a.txt"}, false},
      {"git", {".git/"}, false},
      {"bundle", {"App.xcodeproj/", "a.txt"}, false},
      {"two-code", {"a.py", "b.RS"}, true},                       // fewer than three
      {"three-code", {"a.py", "b.RS", "c.go"}, false},
      {"mostly-docs", {"a.py", "b.rs", "c.go", "1.md", "2.md", "3.md", "4.md", "5.md"}, true},
      {"even", {"a.py", "b.rs", "c.go", "1.md", "2.md", "3.md", "4.md"}, false},
      {"hidden-and-dirs", {".a.py", ".b.py", ".c.py", "src/", "notes.txt"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_document_folder(folder(c.name, c.files)), c.files_kind) << c.name;
  }
  EXPECT_TRUE(looks_like_document_folder(temp_path() / "missing"));
}

TEST_F(WorkspaceContentTest, OnlyExternalProjectsWithARootHaveAState) {
  Project p;
  p.workspace_mode = "external";
  // The added spaces prove that the root is trimmed before the folder is opened.
  p.workspace_root = " " + folder("code", {"package.json"}).string() + " ";
  EXPECT_EQ(with_external_workspace_state(p), "code");
  p.workspace_root = folder("docs", {"a.md"}).string();
  EXPECT_EQ(with_external_workspace_state(p), "files");
  p.workspace_root = "  ";
  EXPECT_EQ(with_external_workspace_state(p), std::nullopt);
  // The folder is valid here, so the mode alone removes the state.
  p.workspace_root = folder("docs2", {"a.md"}).string();
  p.workspace_mode = "managed";
  EXPECT_EQ(with_external_workspace_state(p), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::company
