// A source intelligence index written beside its shards and checkpoint, and read back through
// the governed cache check: the exact answer text, and the places the manifest may not come
// from.
#include "commands/video_editor/cache/source_intelligence_store.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commands/video_editor/cache/ingest_cache.h"
#include "domain/video_records/ingest_records.h"
#include "testing/test_environment.h"
#include "testing/files.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor::cache {
namespace {

namespace fs = std::filesystem;
using domain::video_records::source_intelligence_content_digest;
using domain::video_records::VideoSourceIntelligenceIndexV1;
using domain::video_records::VideoSourceSegmentEvidence;

// Covers both directions of the index store. The writer tests build indexes under temp_path() and
// inspect the shards, manifest, checkpoint and diagnostics, partly by loading the result again.
// The reader tests use store(), which writes a small index by hand without the writer, so a valid
// index can be placed inside or outside the cache root. They pin the exact JSON answer and the
// error text for each refused location.
class GovernedSourceIndexTest : public nuvra::testing::TestEnvironment {
 protected:
  // An index of `segments` in one shard under `folder`; answers the manifest's path.
  static fs::path store(const fs::path& folder,
                        const std::vector<VideoSourceSegmentEvidence>& segments) {
    // Making the subfolder also makes `folder` itself, where the manifest goes; a stream cannot
    // create missing folders.
    fs::create_directories(folder / "segments");
    VideoSourceIntelligenceIndexV1 index;
    index.status = "evidence_ready";
    index.index_id = "source-index-0123456789abcdef";
    index.manifest_path = (folder / "manifest.v1.json").string();
    // An empty list gets no shard file and no shard path, only the diagnostic, which matches what
    // the writer produces for no segments.
    if (!segments.empty()) {
      const fs::path shard = folder / "segments" / "0000.json";
      std::ofstream(shard) << to_json_text(segments, json::Style::kPretty);
      index.segment_shard_paths.push_back(shard.string());
    } else {
      index.diagnostics = {"source intelligence produced no valid source segments"};
    }
    // Count and digest are derived from the list just written, so the stored index is consistent
    // and passes the loader until a test damages it on purpose.
    index.segment_count = segments.size();
    index.content_digest = source_intelligence_content_digest(segments);
    index.asset_id = "asset-1";
    index.generated_at = "2025-03-04T05:06:07.123+00:00";
    // The unnamed stream closes at the end of the statement, so the manifest is complete on disk
    // before its path is returned.
    std::ofstream(index.manifest_path) << to_json_text(index, json::Style::kPretty);
    return index.manifest_path;
  }
  static std::vector<VideoSourceSegmentEvidence> two_segments() {
    VideoSourceSegmentEvidence a;
    a.segment_id = "s1";
    a.source_out_frame = 30;
    a.end_seconds = 1;
    // Copying here gives both segments frames 0 to 30 and seconds 0 to 1. Only the second gets a
    // boundary index and a tag, so one answer shows these fields both unset and filled.
    VideoSourceSegmentEvidence b = a;
    b.segment_id = "s2";
    b.shot_boundary_index = 2;
    b.visual_tags = {"stable-frame"};
    return {a, b};
  }
  // The folder lies three levels below the root, which is why the escape case further down needs
  // four ".." steps to get out.
  static fs::path cache_folder() { return video_ingest_derivatives_root() / "project" / "key" / "source-intelligence"; }
};

TEST_F(GovernedSourceIndexTest, WritesShardsOfFiveHundredThenTheManifestAndCheckpoint) {
  // 1001 is two full shards of 500 and one segment over, so both the full and the partial shard
  // are covered.
  std::vector<VideoSourceSegmentEvidence> segments(1001);
  // Distinct ids let the checks below tell which segment ended up where; the other fields keep
  // their defaults.
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i].segment_id = fmt::format("s{}", i);
  // The three ids cover each kind of input: padded with blanks, blank only, and not given at all.
  // All evidence flags are true so that no diagnostic is expected.
  SourceIntelligenceBuild build{.cache_dir = temp_path() / "cache" / "k",
                                .cache_key = "abc",
                                .asset_id = "  asset-7 ",
                                .source_artifact_id = "   ",
                                .has_shot_boundaries = true,
                                .has_transcript_segments = true,
                                .has_visual_shots = true};
  auto written = write_source_intelligence_index(build, segments);
  ASSERT_TRUE(written) << written.error().text();
  const fs::path folder = build.cache_dir / "source-intelligence";
  // The first 16 hex digits of the hash follow the fixed prefix.
  EXPECT_EQ(written->index_id, "source-index-ba7816bf8f01cfea");  // SHA-256 of "abc"
  EXPECT_EQ(written->segment_shard_paths,
            (std::vector<std::string>{(folder / "segments" / "0000.json").string(),
                                      (folder / "segments" / "0001.json").string(),
                                      (folder / "segments" / "0002.json").string()}));
  EXPECT_EQ(written->asset_id, "asset-7");
  // Three blanks count as no value, the same as the run id that was never set.
  EXPECT_FALSE(written->source_artifact_id);
  EXPECT_FALSE(written->source_run_id);
  EXPECT_TRUE(written->diagnostics.empty());
  // Shard 0002 starts at index 1000, so it must hold exactly the one segment "s1000".
  auto last_shard = domain::video_records::read_source_segment_shard(
      nuvra::testing::read_file(folder / "segments" / "0002.json"));
  ASSERT_TRUE(last_shard);
  // The size is asserted before front() is used, because front() on an empty vector is undefined.
  ASSERT_EQ(last_shard->size(), 1u);
  EXPECT_EQ(last_shard->front().segment_id, "s1000");
  // Two spaces of indent and segmentId as the first key show the pretty style and that the
  // record's own key order is kept.
  EXPECT_TRUE(nuvra::testing::read_file(folder / "segments" / "0000.json").starts_with("[\n  {\n    \"segmentId\""));

  const std::string manifest = nuvra::testing::read_file(folder / "manifest.v1.json");
  // The returned index and the file must agree byte for byte, so a caller can use the returned
  // value without reading the manifest again.
  EXPECT_EQ(manifest, to_json_text(*written, json::Style::kPretty));
  // An id reduced to none leaves its key out of the manifest instead of writing null.
  EXPECT_EQ(manifest.find("sourceArtifactId"), std::string::npos);
  auto loaded = domain::video_records::load_source_intelligence_index(folder / "manifest.v1.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Equality over the full list also proves that the loader joins the three shards in their
  // original order.
  EXPECT_EQ(loaded->segments, segments);
  EXPECT_EQ(loaded->index, *written);
  // The checkpoint keys are in ascending order, unlike the manifest's, and the file ends without a
  // newline. The time, digest and id repeat those of the index.
  EXPECT_EQ(nuvra::testing::read_file(folder / "checkpoints" / "derive-segments.v1.json"),
            "{\n  \"completedAt\": \"" + written->generated_at + "\",\n  \"contentDigest\": \"" +
                written->content_digest + "\",\n  \"indexId\": \"source-index-ba7816bf8f01cfea\",\n"
                "  \"schemaVersion\": 1,\n  \"segmentCount\": 1001,\n  \"status\": \"completed\"\n}");
  // Nothing temporary is left beside the files.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Files are written under a temporary name and then renamed, so a leftover ".tmp" would mean a
    // rename or clean-up did not happen.
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(GovernedSourceIndexTest, MissingEvidenceIsNotedInItsOrder) {
  // One row holds the three evidence flags, the number of segments and the diagnostics expected in
  // exactly that order.
  struct Case {
    bool boundaries, transcript, shots;
    std::size_t segment_count;
    std::vector<std::string> diagnostics;
  };
  const std::string fallback =
      "source intelligence used transcript fallback because shot boundaries were unavailable";
  const std::string no_transcript = "source intelligence has no transcript evidence";
  const std::string no_shots = "source intelligence has no shot-level visual evidence";
  const std::string no_segments = "source intelligence produced no valid source segments";
  // The first row triggers all four notes and so fixes their order. The last has all evidence but
  // no segments, which shows that the empty-list note does not depend on the flags.
  const std::vector<Case> cases = {
      {false, false, false, 0, {fallback, no_transcript, no_shots, no_segments}},
      {true, false, true, 2, {no_transcript}},
      {false, true, false, 1, {fallback, no_shots}},
      {true, true, true, 0, {no_segments}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, c0 to c3, so files from one build cannot affect the checks on
    // another.
    SourceIntelligenceBuild build{.cache_dir = temp_path() / fmt::format("c{}", n++),
                                  .cache_key = "k",
                                  .has_shot_boundaries = c.boundaries,
                                  .has_transcript_segments = c.transcript,
                                  .has_visual_shots = c.shots};
    // Default segments are enough here, since the writer looks only at how many there are when it
    // chooses its notes.
    auto written = write_source_intelligence_index(
        build, std::vector<VideoSourceSegmentEvidence>(c.segment_count));
    ASSERT_TRUE(written) << written.error().text();
    // n has already been advanced, so a failure message counts the cases from 1 while the folders
    // count from 0.
    EXPECT_EQ(written->diagnostics, c.diagnostics) << n;
  }
  // No segments: no shard, no shard list, and the digest of an empty array reads back.
  const fs::path folder = temp_path() / "c0" / "source-intelligence";
  // The folder is created even when no shard goes into it; is_empty would throw if it were
  // missing.
  EXPECT_TRUE(fs::is_empty(folder / "segments"));
  EXPECT_EQ(nuvra::testing::read_file(folder / "manifest.v1.json").find("segmentShardPaths"),
            std::string::npos);
  // Loading proves that a manifest without a shard list is accepted and that its digest and zero
  // count agree with an empty list.
  auto loaded = domain::video_records::load_source_intelligence_index(folder / "manifest.v1.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->segments.empty());
}

TEST_F(GovernedSourceIndexTest, AFolderThatCannotBeMadeFailsTheBuild) {
  // A regular file stands where the cache folder should be, so no folder can be created below it.
  nuvra::testing::write_file(temp_path() / "plain-file", "x");
  auto written = write_source_intelligence_index(
      SourceIntelligenceBuild{.cache_dir = temp_path() / "plain-file", .cache_key = "k"}, {});
  ASSERT_FALSE(written);
  // Only the start is compared, because the system's own message follows the colon. The path ends
  // in "segments" because that is the first folder the writer tries to make.
  EXPECT_TRUE(written.error().text().starts_with(
      "create " + (temp_path() / "plain-file" / "source-intelligence" / "segments").string() + ": "))
      << written.error().text();
}

TEST_F(GovernedSourceIndexTest, AnswersTheIndexKeysThenTheSegments) {
  const fs::path manifest = store(cache_folder(), two_segments());
  auto read = read_governed_source_intelligence_index(manifest.string());
  ASSERT_TRUE(read) << read.error().text();
  const std::string shard = (cache_folder() / "segments" / "0000.json").string();
  // The whole text is compared, so a change in key order fails as surely as a change in a value.
  // Null boundary fields are written out, while empty tags, empty diagnostics and unset ids are
  // omitted.
  EXPECT_EQ(to_json_text(*read),
            R"({"schemaVersion":1,"status":"evidence_ready","indexId":"source-index-0123456789abcdef","manifestPath":")" +
                manifest.string() + R"(","segmentShardPaths":[")" + shard +
                R"("],"segmentCount":2,"contentDigest":")" +
                source_intelligence_content_digest(two_segments()) +
                R"(","assetId":"asset-1","generatedAt":"2025-03-04T05:06:07.123+00:00","segments":[)"
                R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,"endSeconds":1.0,"shotBoundaryIndex":null,"shotBoundaryConfidence":null},)"
                R"({"segmentId":"s2","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,"endSeconds":1.0,"shotBoundaryIndex":2,"shotBoundaryConfidence":null,"visualTags":["stable-frame"]}]})");

  // No segments: neither the shard list nor `segments` is written.
  const fs::path empty = store(video_ingest_derivatives_root() / "project" / "other" / "source-intelligence", {});
  auto none = read_governed_source_intelligence_index(empty.string());
  ASSERT_TRUE(none) << none.error().text();
  const std::string text = to_json_text(*none);
  EXPECT_EQ(text.find("segmentShardPaths"), std::string::npos) << text;
  // Searching with the quotes avoids a match on the word segments inside the diagnostic text.
  EXPECT_EQ(text.find(R"("segments")"), std::string::npos) << text;
  // The suffix includes the closing brace, so nothing may be written after generatedAt.
  EXPECT_TRUE(text.ends_with(
      R"("diagnostics":["source intelligence produced no valid source segments"],"generatedAt":"2025-03-04T05:06:07.123+00:00"})"))
      << text;
}

TEST_F(GovernedSourceIndexTest, ManifestsOutsideTheCacheAreRefused) {
  const std::string outside_text = "source intelligence manifest must be inside the governed ingest cache";
  store(cache_folder(), two_segments());
  // The indexes outside the root are complete and readable, so only their location can cause the
  // refusal.
  const fs::path outside = store(temp_path() / "elsewhere", two_segments());
  // The folder must exist for the ".." case to resolve; a missing target would give the
  // "unavailable" error instead.
  store(video_ingest_derivatives_root().parent_path() / "escaped", two_segments());
  // A sibling of the root whose name starts with the root's name.
  const fs::path sibling =
      store(video_ingest_derivatives_root().parent_path() / "derivatives-copy" / "si", two_segments());
  // A link inside the root that leads out of it.
  fs::create_directory_symlink(temp_path() / "elsewhere", video_ingest_derivatives_root() / "link");
  struct Case {
    std::string path;
    std::string error;
  };
  // The first five paths resolve and are refused for their location: two lie plainly outside, the
  // link and the ".." path only lead out once resolved, and the root is not below itself. The last
  // two fail while being resolved, so their errors carry the system's reason.
  const std::vector<Case> cases = {
      {outside.string(), outside_text},
      {sibling.string(), outside_text},
      {(video_ingest_derivatives_root() / "link" / "manifest.v1.json").string(), outside_text},
      {(cache_folder() / ".." / ".." / ".." / ".." / "escaped" / "manifest.v1.json").string(),
       outside_text},
      {video_ingest_derivatives_root().string(), outside_text},
      {(cache_folder() / "missing.json").string(),
       "source intelligence manifest is unavailable: No such file or directory"},
      {"", "source intelligence manifest is unavailable: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto read = read_governed_source_intelligence_index(c.path);
    // Asserted rather than expected, because error() is read next and needs a failed result.
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text(), c.error) << c.path;
  }
  // The stored index's own checks still apply inside the cache.
  std::ofstream(cache_folder() / "segments" / "0000.json") << "[]";
  // The manifest is untouched and still counts two segments, but its shard now holds none, so a
  // path that passes the location check can still fail to load.
  auto counted = read_governed_source_intelligence_index((cache_folder() / "manifest.v1.json").string());
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(), "video source intelligence segment count does not match manifest");
}

TEST_F(GovernedSourceIndexTest, NoCacheRootIsReportedAsSuch) {
  std::error_code ec;
  // Passing an error code means a removal that fails does not throw here.
  fs::remove_all(video_ingest_derivatives_root(), ec);
  // Stored outside the root so that writing it does not bring the removed folder back.
  const fs::path outside = store(temp_path() / "elsewhere", two_segments());
  auto read = read_governed_source_intelligence_index(outside.string());
  ASSERT_FALSE(read);
  // The root is resolved first, so its absence is reported even though this manifest would also be
  // refused for its location.
  EXPECT_EQ(read.error().text(),
            "source intelligence cache is unavailable: No such file or directory");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::cache
