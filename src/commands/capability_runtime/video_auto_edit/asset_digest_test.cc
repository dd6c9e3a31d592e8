// Asset, frame and shot digests from their edge cases.
#include "commands/capability_runtime/video_auto_edit/asset_digest.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Digests a single asset given as JSON text. The roles text must parse to an object, since
// as_object throws on anything else.
bj::value digest(std::string asset, std::string roles = "{}") {
  return auto_edit_asset_digests(bj::array{bj::parse(asset)}, 12, bj::parse(roles).as_object()).at(0);
}

TEST(AssetDigest, ItemLabels) {
  // The cases pair each fallback with its limit: a blank or numeric label gives way to the tag,
  // while a blank string, a number, null or an array has no label at all.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"(" intro ")", "intro"},
      {R"("   ")", std::nullopt},
      {R"({"label":"  ","tag":"intro"})", "intro"},
      {R"({"label":" L ","tag":"T"})", "L"},
      {R"({"label":3,"tag":"T"})", "T"},
      {R"({"name":"n"})", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {R"(["intro"])", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(item_label_text(bj::parse(in)), out) << in;
}

TEST(AssetDigest, FieldsAndFallbacks) {
  // A number written as a string is accepted; one that cannot be parsed counts as absent and lets
  // the metadata answer.
  EXPECT_EQ(digest(R"({"durationMs":"1500"})").at("durationMs"), 1500.0);
  EXPECT_EQ(digest(R"({"durationMs":"abc","metadata":{"durationSeconds":2.5}})").at("durationMs"), 2500.0);
  EXPECT_TRUE(digest(R"({"durationSeconds":3})").at("durationMs").is_null());
  // The status under "/ingest" is found but is not a string, so the result is null although the
  // other place holds "done".
  EXPECT_TRUE(digest(R"({"metadata":{"ingest":{"transcript":{"status":3}},"transcript":{"status":"done"}}})")
                  .at("transcriptStatus")
                  .is_null());
  EXPECT_EQ(digest(R"({"metadata":{"sceneTags":["  ","word",{"label":"L"},{"tag":"T"},5]}})").at("sceneTags"),
            bj::parse(R"(["word","L","T"])"));
  // Neither element has usable text, so both are dropped and the coverage falls back to 0.
  const bj::value blank = digest(R"({"metadata":{"transcriptSegments":[{"text":" "},{"x":1}]}})");
  EXPECT_EQ(blank.at("transcriptSegmentCount"), 0u);
  EXPECT_EQ(blank.at("transcriptCoverageMs"), 0.0);
  // The id " v " must be trimmed to match the role key "v", and the frame 7 is not an object, so
  // its digest is all nulls and empty lists.
  const bj::value full = digest(
      R"({"id":" v ","kind":"video","label":"Talk","width":1920,"metadata":{"height":"1080",)"
      R"("transcript":{"segments":[{"text":"a","endMs":900},{"text":"b","end_ms":1800}]},)"
      R"("visualAnalysis":{"status":"ok","frames":[7],"diagnostics":["d"]}}})",
      R"({"v":"primary_video"})");
  // The expected text has its keys in alphabetical order, not in the order the digest inserts
  // them.
  EXPECT_EQ(json::write(full),
            R"({"assetRole":"primary_video","durationMs":null,"fps":null,"height":1080.0,"id":"v",)"
            R"("kind":"video","name":"Talk","path":null,"sceneTags":[],"shotBoundaries":[],)"
            R"("transcriptCoverageMs":1800.0,"transcriptSegmentCount":2,"transcriptStatus":null,"url":null,)"
            R"("visualAnalysis":{"diagnostics":["d"],"frames":[{"index":null,"metrics":null,"score":null,)"
            R"("tags":[],"timeSeconds":null,"warnings":[]}],"shots":[],"source":null,"status":"ok"},)"
            R"("width":1920.0})");
  EXPECT_TRUE(auto_edit_asset_digests(bj::array{1}, 12, {}).at(0).at("visualAnalysis").is_null());
}

TEST(AssetDigest, Limits) {
  // The parentheses matter: they make 15 copies of an empty object, where braces would make a list
  // of two elements.
  EXPECT_EQ(auto_edit_asset_digests(bj::array(15, bj::object{}), 12, {}).size(), 12u);
  EXPECT_EQ(auto_edit_frame_digests(bj::array(30, bj::object{}), 12).size(), 12u);
  EXPECT_EQ(auto_edit_shot_digests(bj::array(30, bj::object{}), 24).size(), 24u);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
