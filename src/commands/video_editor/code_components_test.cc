// Committed code component sources: accepted paths, the claiming component, the limits, links
// on the way and files already on disk.
#include "commands/video_editor/code_components.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the source file checks against a temporary workspace whose in-memory document declares one
// component, "intro". The fixture derives the folder name, the entry path and the declared digest
// from the same entry text, so the unchanged entry is accepted. Tests build inputs with file() and
// pass them through prepare(), then vary one thing at a time to reach a given error. Disk contents
// matter only in the last test, which creates files and a link under dir_.
class ComponentSourcesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the lines below build on temp_path().
    TestEnvironment::SetUp();
    workspace_.project_id = "p";
    workspace_.workspace_root = (temp_path() / "ws").string();
    // This is where the project "vp" of the workspace is expected to live; the first test compares
    // the returned target with it.
    dir_ = temp_path() / "ws" / "Video" / "vp";
    entry_ = "export default () => 1;\n";
    // The bare hex digits serve as the folder name; the "sha256:" prefix is added where a declared
    // digest is needed.
    digest_ = sha256_hex_of_bytes(entry_);
    entry_path_ = "components/intro/" + digest_ + "/index.mjs";
    document_ =
        bj::object{{"components", bj::array{bj::object{{"id", "intro"},
                                                       {"sourcePath", entry_path_},
                                                       {"sourceDigest", "sha256:" + digest_}}}}};
  }
  VideoProjectComponentFileInput file(std::string path, std::string content) const {
    // The hash is taken before content is moved from, and it makes the declared digest match. A
    // test that wants a mismatch overwrites the field afterwards.
    const std::string sha = "sha256:" + sha256_hex_of_bytes(content);
    return {std::move(path), std::move(content), sha};
  }
  Result<std::vector<std::pair<fs::path, std::string>>> prepare(
      const std::vector<VideoProjectComponentFileInput>& files) {
    return prepare_component_source_files(workspace_, "vp", document_, files);
  }
  domain::video_editor::project_store::ProjectWorkspace workspace_;
  fs::path dir_;
  std::string entry_, digest_, entry_path_;
  bj::value document_;
};

// The sibling's content "x" does not hash to the folder's digest, yet it passes because its path
// is not the component's sourcePath. It also sits one folder deeper than the entry.
TEST_F(ComponentSourcesTest, EntryAndSiblingFilesAreListed) {
  auto got = prepare(
      {file(entry_path_, entry_), file("components/intro/" + digest_ + "/lib/util.js", "x")});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].first, dir_ / entry_path_);
  EXPECT_EQ((*got)[1].second, "x");
  EXPECT_FALSE(fs::exists(dir_ / entry_path_));  // nothing written here
  EXPECT_TRUE(prepare({})->empty());
}

// Each row is built to pass the checks that come before the one it names, as several refusals
// share a code. The five files are empty, for instance, so only their number can refuse them.
TEST_F(ComponentSourcesTest, RefusalsNameTheirCode) {
  const std::string folder = "components/intro/" + digest_ + "/";
  std::string upper = digest_;
  // The row needs at least one letter among the digits, or the upper-case folder would equal the
  // accepted one.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto declared = file(folder + "a.js", "a");
  // Path and size stay acceptable, which leaves the comparison of declared and computed digest to
  // refuse the file.
  declared.sha256 = "sha256:" + std::string(64, '0');
  struct Case {
    const char* name;
    std::vector<VideoProjectComponentFileInput> files;
    const char* error;
  };
  // Three such files make 60,000 bytes and fit under 65,536; the fourth finds 5,536 bytes left and
  // is refused.
  const std::string big(20'000, 'x');
  const Case cases[] = {
      {"upper-case digest folder",
       {file("components/intro/" + upper + "/index.mjs", entry_)},
       "video_rvml_component_source_path_invalid"},
      {"jsx", {file(folder + "a.jsx", "a")}, "video_rvml_component_source_path_invalid"},
      {"dot dot", {file(folder + "../x.js", "a")}, "video_rvml_component_source_path_invalid"},
      {"three components",
       {file("components/intro/a.js", "a")},
       "video_rvml_component_source_path_invalid"},
      {"the same path twice",
       {file(folder + "a.js", "a"), file(folder + "a.js", "a")},
       "video_rvml_component_source_path_invalid"},
      {"five files",
       {file(folder + "1.js", ""), file(folder + "2.js", ""), file(folder + "3.js", ""),
        file(folder + "4.js", ""), file(folder + "5.js", "")},
       "video_rvml_component_source_files_invalid"},
      {"80,000 bytes",
       {file(folder + "1.js", big), file(folder + "2.js", big), file(folder + "3.js", big),
        file(folder + "4.js", big)},
       "video_rvml_component_source_files_invalid"},
      {"declared digest wrong", {declared}, "video_rvml_component_source_digest_mismatch"},
      {"no component claims it",
       {file("components/outro/" + digest_ + "/a.js", "a")},
       "video_rvml_component_source_digest_mismatch"},
      {"entry of other content",
       {file(entry_path_, "changed")},
       "video_rvml_component_source_digest_mismatch"},
  };
  for (const auto& c : cases) {
    auto got = prepare(c.files);
    // The assertion ends the test on an unexpected success, since error() may only be read from a
    // failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

TEST_F(ComponentSourcesTest, FilesOnDiskAndLinksOnTheWay) {
  const fs::path target = dir_ / entry_path_;
  fs::create_directories(target.parent_path());
  // The unnamed stream is destroyed at the end of the statement, so the bytes are on disk before
  // prepare reads them.
  std::ofstream(target) << entry_;
  EXPECT_TRUE(prepare({file(entry_path_, entry_)}));
  const std::string other = "components/intro/" + digest_ + "/lib.js";
  std::ofstream(dir_ / other) << "old";
  // The path and digest of "new" are in order, so the differing bytes "old" on disk are what
  // refuses it.
  EXPECT_EQ(prepare({file(other, "new")}).error().text(), "video_rvml_component_source_conflict");

  // A component folder that is a link leads out of the project.
  fs::remove_all(dir_ / "components");
  // The link's destination is left empty, so no conflicting file behind it can cause the refusal.
  fs::create_directories(temp_path() / "elsewhere");
  fs::create_directories(dir_ / "components");
  fs::create_directory_symlink(temp_path() / "elsewhere", dir_ / "components" / "intro");
  // The same input was accepted above, and the link at "intro" is what now changes the answer. The
  // walk finds it although the entry below it does not exist.
  EXPECT_EQ(prepare({file(entry_path_, entry_)}).error().text(),
            "video_rvml_component_source_path_invalid");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
