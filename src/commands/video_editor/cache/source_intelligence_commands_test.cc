// A stored source intelligence index read back through the governed cache check: the exact
// answer text, and the places the manifest may not come from.
#include "commands/video_editor/cache/source_intelligence_commands.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/video_editor/cache/ingest_cache.h"
#include "testing/test_environment.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor::cache {
namespace {

namespace fs = std::filesystem;
using domain::video_records::source_intelligence_content_digest;
using domain::video_records::VideoSourceIntelligenceIndexV1;
using domain::video_records::VideoSourceSegmentEvidence;

// Stores small hand-made indexes on disk and reads them back through
// read_governed_source_intelligence_index. store() writes the shard and manifest with plain
// streams, so a valid index can be placed inside or outside the cache root and only its location
// varies. The tests pin the exact JSON answer, then the error for each kind of refused path, and
// last the error when the cache root itself is gone.
class GovernedSourceIndexTest : public nuvra::testing::TestEnvironment {
 protected:
  // An index of `segments` in one shard under `folder`; answers the manifest's path.
  static fs::path store(const fs::path& folder,
                        const std::vector<VideoSourceSegmentEvidence>& segments) {
    // This also creates `folder`, which the manifest below needs; a stream opened in a missing
    // folder would write nothing and report nothing.
    fs::create_directories(folder / "segments");
    VideoSourceIntelligenceIndexV1 index;
    index.status = "evidence_ready";
    index.index_id = "source-index-0123456789abcdef";
    index.manifest_path = (folder / "manifest.v1.json").string();
    if (!segments.empty()) {
      const fs::path shard = folder / "segments" / "0000.json";
      std::ofstream(shard) << to_json_text(segments, json::Style::kPretty);
      index.segment_shard_paths.push_back(shard.string());
    } else {
      index.diagnostics = {"source intelligence produced no valid source segments"};
    }
    // The count and the digest come from the same list that went into the shard. The reader
    // compares the count with what it loads, so a fixed number here would break the valid cases.
    index.segment_count = segments.size();
    index.content_digest = source_intelligence_content_digest(segments);
    index.asset_id = "asset-1";
    index.generated_at = "2025-03-04T05:06:07.123+00:00";
    std::ofstream(index.manifest_path) << to_json_text(index, json::Style::kPretty);
    return index.manifest_path;
  }
  static std::vector<VideoSourceSegmentEvidence> two_segments() {
    // Fields left alone keep their defaults, so the answer shows how unset values are written: the
    // shot boundary fields as null, while empty visual tags are left out.
    VideoSourceSegmentEvidence a;
    a.segment_id = "s1";
    a.source_out_frame = 30;
    a.end_seconds = 1;
    // Copied after the frame and second ranges are set, so both segments span frames 0 to 30 and
    // differ only in id, boundary index and tags.
    VideoSourceSegmentEvidence b = a;
    b.segment_id = "s2";
    b.shot_boundary_index = 2;
    b.visual_tags = {"stable-frame"};
    return {a, b};
  }
  // Three levels below the root. The escape case in the refusal test relies on this depth: three
  // ".." steps reach the root and the fourth leaves it.
  static fs::path cache_folder() { return ingest_root() / "project" / "key" / "source-intelligence"; }
};

TEST_F(GovernedSourceIndexTest, AnswersTheIndexKeysThenTheSegments) {
  const fs::path manifest = store(cache_folder(), two_segments());
  auto read = read_governed_source_intelligence_index(manifest.string());
  ASSERT_TRUE(read) << read.error().text();
  const std::string shard = (cache_folder() / "segments" / "0000.json").string();
  // Comparing the whole text pins the key order as well as the values. `segments` follows the
  // index's own keys in the same object, and the unset artifact and run ids do not appear.
  EXPECT_EQ(to_json_text(*read),
            R"({"schemaVersion":1,"status":"evidence_ready","indexId":"source-index-0123456789abcdef","manifestPath":")" +
                manifest.string() + R"(","segmentShardPaths":[")" + shard +
                R"("],"segmentCount":2,"contentDigest":")" +
                source_intelligence_content_digest(two_segments()) +
                R"(","assetId":"asset-1","generatedAt":"2025-03-04T05:06:07.123+00:00","segments":[)"
                R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,"endSeconds":1.0,"shotBoundaryIndex":null,"shotBoundaryConfidence":null},)"
                R"({"segmentId":"s2","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,"endSeconds":1.0,"shotBoundaryIndex":2,"shotBoundaryConfidence":null,"visualTags":["stable-frame"]}]})");

  // No segments: neither the shard list nor `segments` is written.
  const fs::path empty = store(ingest_root() / "project" / "other" / "source-intelligence", {});
  auto none = read_governed_source_intelligence_index(empty.string());
  ASSERT_TRUE(none) << none.error().text();
  const std::string text = to_json_text(*none);
  EXPECT_EQ(text.find("segmentShardPaths"), std::string::npos) << text;
  // The quotes are part of the search because the diagnostic text itself contains the word
  // segments.
  EXPECT_EQ(text.find(R"("segments")"), std::string::npos) << text;
  // Matching the end of the text shows that diagnostics come before generatedAt and that nothing
  // follows it.
  EXPECT_TRUE(text.ends_with(
      R"("diagnostics":["source intelligence produced no valid source segments"],"generatedAt":"2025-03-04T05:06:07.123+00:00"})"))
      << text;
}

TEST_F(GovernedSourceIndexTest, ManifestsOutsideTheCacheAreRefused) {
  const std::string outside_text = "source intelligence manifest must be inside the governed ingest cache";
  store(cache_folder(), two_segments());
  // A complete, readable index, so its refusal can only be due to where it lies.
  const fs::path outside = store(temp_path() / "elsewhere", two_segments());
  // This target has to exist: otherwise resolving the ".." path would fail first, with the
  // "unavailable" error in place of the "inside" one.
  store(ingest_root().parent_path() / "escaped", two_segments());
  // A sibling of the root whose name starts with the root's name.
  const fs::path sibling =
      store(ingest_root().parent_path() / "derivatives-copy" / "si", two_segments());
  // A link inside the root that leads out of it.
  fs::create_directory_symlink(temp_path() / "elsewhere", ingest_root() / "link");
  struct Case {
    std::string path;
    std::string error;
  };
  // The link and the ".." path look as if they lie inside the root until they are resolved. The
  // root itself is refused too, since the manifest must lie below it. The last two paths cannot be
  // resolved at all, so they report the system's reason and never reach the location check.
  const std::vector<Case> cases = {
      {outside.string(), outside_text},
      {sibling.string(), outside_text},
      {(ingest_root() / "link" / "manifest.v1.json").string(), outside_text},
      {(cache_folder() / ".." / ".." / ".." / ".." / "escaped" / "manifest.v1.json").string(),
       outside_text},
      {ingest_root().string(), outside_text},
      {(cache_folder() / "missing.json").string(),
       "source intelligence manifest is unavailable: No such file or directory"},
      {"", "source intelligence manifest is unavailable: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto read = read_governed_source_intelligence_index(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text(), c.error) << c.path;
  }
  // The stored index's own checks still apply inside the cache.
  std::ofstream(cache_folder() / "segments" / "0000.json") << "[]";
  // The manifest still says two segments while its only shard now holds an empty array, so the
  // load fails on the count.
  auto counted = read_governed_source_intelligence_index((cache_folder() / "manifest.v1.json").string());
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(), "video source intelligence segment count does not match manifest");
}

TEST_F(GovernedSourceIndexTest, NoCacheRootIsReportedAsSuch) {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing; the read below shows whether the
  // root is gone.
  fs::remove_all(ingest_root(), ec);
  // The manifest is outside as well, yet the missing root is what gets reported, because the root
  // is resolved before the manifest.
  const fs::path outside = store(temp_path() / "elsewhere", two_segments());
  auto read = read_governed_source_intelligence_index(outside.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "source intelligence cache is unavailable: No such file or directory");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::cache
