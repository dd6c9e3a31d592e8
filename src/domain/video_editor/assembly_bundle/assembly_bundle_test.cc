// The assembly bundle's entries and its replacement of an existing archive, and the source
// index's count and digest checks.
#include "domain/video_editor/assembly_bundle/assembly_bundle.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::vector<std::string> entries_of(const fs::path& archive) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!z) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
    names.emplace_back(zip_get_name(z, i, 0));
  zip_close(z);
  return names;
}

class AssemblyBundleTest : public testing::TestEnvironment {
 protected:
  fs::path folder() const { return temp_path() / "out"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AssemblyBundleTest, EntriesInOrderAndAnExistingArchiveReplaced) {
  testing::write_file(temp_path() / "render" / "final", "video bytes");
  testing::write_file(temp_path() / "render" / "cut.fcpxml", "<xml/>");
  const fs::path target = folder() / "final.zip";
  testing::write_file(target, "the old archive");
  AssemblyBundleRequest r{.path = "  " + target.string() + " ",
                          .output_file = (temp_path() / "render" / "final").string(),
                          .preview_file = (temp_path() / "render" / "missing.mp4").string(),
                          .render_xml_file = (temp_path() / "render" / "cut.fcpxml").string(),
                          .render_events_file = "  ",
                          .manifest = bj::object{{"kind", "assembly"}},
                          .project = bj::object{{"id", "p1"}},
                          .subtitles = bj::array{}};
  const auto result = write_video_assembly_bundle(r);
  ASSERT_TRUE(result) << result.error().text();
  const std::vector<std::string> expected{"manifest.json", "project.nuvra-video.json",
                                          "subtitles.json", "media/output.bin",
                                          "render/render.xml"};
  EXPECT_EQ(result->entries, expected);
  EXPECT_EQ(entries_of(target), expected);
  EXPECT_EQ(result->path, target.string());
  EXPECT_EQ(result->size_bytes, fs::file_size(target));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"final.zip"}) << "no staged or backup file";
}

TEST_F(AssemblyBundleTest, AMissingSourceLeavesTheOldArchive) {
  const fs::path target = folder() / "final.zip";
  testing::write_file(target, "the old archive");
  AssemblyBundleRequest r{.path = target.string(),
                          .output_file = (temp_path() / "nowhere.mp4").string(),
                          .manifest = bj::object{},
                          .project = bj::object{}};
  const auto result = write_video_assembly_bundle(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with(
      "open assembly source " + (temp_path() / "nowhere.mp4").string() + " failed: "));
  EXPECT_EQ(testing::read_file(target), "the old archive");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"final.zip"});
  EXPECT_EQ(write_video_assembly_bundle({.path = "  "}).error().text(),
            "Assembly bundle output path is empty.");
}

class SourceIndexTest : public testing::TestEnvironment {
 protected:
  fs::path write_index(const bj::array& first, const bj::array& second, std::int64_t count,
                       std::optional<std::string> digest = std::nullopt) {
    testing::write_file(temp_path() / "idx" / "a.json", json::write(first));
    testing::write_file(temp_path() / "idx" / "b.json", json::write(second));
    bj::array all = first;
    for (const auto& s : second) all.push_back(s);
    const fs::path manifest = temp_path() / "idx" / "manifest.json";
    testing::write_file(
        manifest, json::write(bj::object{
                      {"schemaVersion", 1},
                      {"segmentShardPaths", bj::array{"a.json", "b.json"}},
                      {"segmentCount", count},
                      {"contentDigest", digest.value_or(sha256_hex_of_bytes(json::write(all)))}}));
    return manifest;
  }
};

TEST_F(SourceIndexTest, SegmentsInShardOrderAndTheirChecks) {
  const bj::array a{bj::object{{"index", 0}, {"text", "hi"}}};
  const bj::array b{bj::object{{"index", 1}, {"text", "there"}}, bj::object{{"index", 2}}};
  auto index = read_source_intelligence_index(write_index(a, b, 3));
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->segments.size(), 3u);
  EXPECT_EQ(index->segments[1].at("text"), "there");

  EXPECT_EQ(read_source_intelligence_index(write_index(a, b, 4)).error().text(),
            "video source intelligence segment count does not match manifest");
  EXPECT_EQ(read_source_intelligence_index(write_index(a, b, 3, "00")).error().text(),
            "video source intelligence digest does not match manifest");
  testing::write_file(temp_path() / "v2.json", R"({"schemaVersion":2})");
  EXPECT_EQ(read_source_intelligence_index(temp_path() / "v2.json").error().text(),
            "unsupported video source intelligence schema 2");
  EXPECT_TRUE(read_source_intelligence_index(temp_path() / "none.json")
                  .error()
                  .text()
                  .starts_with("read " + (temp_path() / "none.json").string() + ": "));
}

}  // namespace
}  // namespace nuvra::domain::video_editor
