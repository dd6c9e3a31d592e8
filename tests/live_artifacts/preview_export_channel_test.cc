// The preview package of a live artifact through head-less nuvra_desktop's outside test
// channel: the five files of a bare artifact, the optional ones in their place, a missing
// required file, a link out of the folder, re-export over an earlier package and bad ids.
// A failed export leaves the package an earlier export wrote as it was.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class PreviewExportChannelTest : public testing::DesktopChannelTest {
 protected:
  PreviewExportChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  fs::path create(const std::string& id) {
    const bj::value record =
        ok("live_artifact_create",
           bj::object{{"input", bj::object{{"artifactId", id},
                                           {"kind", "live_dashboard"},
                                           {"title", "Board " + id},
                                           {"documentFormat", "html_template_v1"},
                                           {"templateHtml", "<h1>{{data.headline}}</h1>"},
                                           {"dataJson", bj::object{{"headline", "Q1"}}}}}});
    return fs::path(std::string(record.at("manifestPath").as_string())).parent_path();
  }
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  static std::vector<std::string> files_of(const bj::value& answer) {
    std::vector<std::string> out;
    for (const auto& f : answer.at("files").as_array()) out.emplace_back(f.as_string());
    return out;
  }
  static std::vector<std::string> names_of(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : entries) out.push_back(name);
    return out;
  }
};

const std::vector<std::string> kFive = {"manifest.json", "template.html", "data.json",
                                        "provenance.json", "preview.html"};

TEST_F(PreviewExportChannelTest, FilesInTableOrderOptionalOnesWhenPresentAndReExport) {
  start_desktop();
  const fs::path folder = create("board");
  fs::remove(folder / "refresh-state.json");  // a new artifact has one; this one is bare

  const bj::value bare = ok("live_artifact_export_preview", input({{"artifactId", " board "}}));
  EXPECT_EQ(bare.at("artifactId"), "board");
  EXPECT_EQ(files_of(bare), kFive);
  const fs::path package = folder / "exports" / "board-preview.zip";
  EXPECT_EQ(fs::path(std::string(bare.at("exportPath").as_string())), package);
  const std::string created(bare.at("createdAt").as_string());
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  EXPECT_EQ(created[10], 'T') << created;
  const auto entries = domain::live_artifacts::read_zip_entries(package);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.at("template.html"), testing::read_file(folder / "template.html"));
  EXPECT_EQ(entries.at("preview.html"), testing::read_file(folder / "preview.html"));

  // The optional files and both folders, in their order; the exports folder itself is not
  // packed, and the second export replaces the first at the default place.
  testing::write_file(folder / "outline.md", "# Outline\n");
  testing::write_file(folder / "refreshes.jsonl", "{\"n\":1}\n");
  testing::write_file(folder / "refresh-state.json", "{}");
  testing::write_file(folder / "renders" / "b.png", "render");
  testing::write_file(folder / "original" / "z" / "a.txt", "original");
  testing::write_file(folder / "original" / "b.txt", "b");
  const bj::value full = ok("live_artifact_export_preview",
                            input({{"artifactId", "board"}, {"outputPath", "   "}}));
  std::vector<std::string> expected = kFive;
  for (const char* name : {"outline.md", "refresh-state.json", "refreshes.jsonl", "original/b.txt",
                           "original/z/a.txt", "renders/b.png"}) {
    expected.emplace_back(name);
  }
  EXPECT_EQ(files_of(full), expected);
  EXPECT_EQ(fs::path(std::string(full.at("exportPath").as_string())), package);
  const auto again = domain::live_artifacts::read_zip_entries(package);
  EXPECT_EQ(again.size(), expected.size());
  EXPECT_EQ(again.at("original/z/a.txt"), "original");

  // A chosen destination; missing folders on its way are made.
  const fs::path chosen = temp_path() / "out" / "deep" / "board.zip";
  const bj::value elsewhere = ok("live_artifact_export_preview",
                                 input({{"artifactId", "board"}, {"outputPath", chosen.string()}}));
  EXPECT_EQ(elsewhere.at("exportPath").as_string(), chosen.string());
  EXPECT_EQ(names_of(domain::live_artifacts::read_zip_entries(chosen)).size(), expected.size());
}

TEST_F(PreviewExportChannelTest, FailuresNameThePathAndLeaveTheEarlierPackage) {
  start_desktop();
  const fs::path folder = create("board");
  const fs::path package = folder / "exports" / "board-preview.zip";
  ok("live_artifact_export_preview", input({{"artifactId", "board"}}));
  const std::string before = testing::read_file(package);
  ASSERT_FALSE(before.empty());
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder / "exports")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };

  // A link that leaves the artifact folder is refused although its name is inside.
  const fs::path secret = temp_path() / "secret.txt";
  testing::write_file(secret, "not for the package");
  fs::create_symlink(secret, folder / "outline.md");
  EXPECT_EQ(refused("live_artifact_export_preview", input({{"artifactId", "board"}})),
            "live artifact export entry escapes artifact directory: " +
                (folder / "outline.md").string());
  EXPECT_EQ(testing::read_file(package), before);
  // A link that stays inside the folder is packed with what it points at.
  fs::remove(folder / "outline.md");
  const fs::path inner = folder / "inner.md";
  testing::write_file(inner, "inside");
  fs::create_symlink(inner, folder / "outline.md");
  ok("live_artifact_export_preview", input({{"artifactId", "board"}}));
  EXPECT_EQ(domain::live_artifacts::read_zip_entries(package).at("outline.md"), "inside");
  fs::remove(folder / "outline.md");
  const std::string good = testing::read_file(package);

  // A missing required file names its full path; what was packed before it is thrown away.
  fs::remove(folder / "preview.html");
  EXPECT_EQ(refused("live_artifact_export_preview", input({{"artifactId", "board"}})),
            "live artifact preview package is missing required file: " +
                (folder / "preview.html").string());
  EXPECT_EQ(testing::read_file(package), good);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"board-preview.zip"});
}

TEST_F(PreviewExportChannelTest, IdsAndArgumentsAreCheckedBeforeAnythingIsRead) {
  start_desktop();
  create("board");
  struct Case {
    bj::value id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bj::value(std::string(129, 'a')), "artifactId is too long"},
      {bj::value("a/b"), "artifactId contains unsupported path characters"},
      {bj::value(".."), "artifactId contains unsupported path characters"},
      {bj::value("   "), "artifactId cannot be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("live_artifact_export_preview", input({{"artifactId", c.id}})), c.error)
        << c.id;
  }
  EXPECT_TRUE(ok("live_artifact_export_preview", input({{"artifactId", "nobody"}})).is_null());
  // Positional form: both elements, the output null.
  EXPECT_EQ(ok("live_artifact_export_preview", bj::object{{"input", bj::array{"board", nullptr}}})
                .at("files")
                .as_array()
                .size(),
            6u);  // the five and the refresh state
  const std::string wrong =
      refused("live_artifact_export_preview", input({{"artifactId", 5}}));
  EXPECT_TRUE(wrong.starts_with("invalid args `input` for command `live_artifact_export_preview`: "
                                "invalid type: integer `5`, expected a string"))
      << wrong;
  EXPECT_EQ(refused("live_artifact_export_preview", bj::object{{"input", bj::array{"board"}}}),
            "invalid args `input` for command `live_artifact_export_preview`: invalid length 1, "
            "expected struct LiveArtifactExportPreviewInput with 2 elements");
  EXPECT_TRUE(refused("live_artifact_export_preview", bj::object{})
                  .starts_with("invalid args `input` for command `live_artifact_export_preview`"));
}

}  // namespace
}  // namespace nuvra
