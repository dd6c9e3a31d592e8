// Asset roles, transcript segments, the visual analysis at a time and the metrics summary.
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Each row pairs a request with the exact role map it must give. The second row names "b" in
// "primaryAssetIds", yet "a", the first video, stays primary. In the third, a role that does not
// suit the asset's kind is dropped ("i" stays an image, "s" stays audio), an unknown kind becomes
// an image and an asset without an id gets no entry. In the fourth, a lone video listed as b-roll
// is not promoted, so a map may hold no primary video.
TEST(AssetRoles, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"assets":[{"id":"a","kind":"video"},{"id":"b","kind":"video"}]})",
       R"({"a":"primary_video","b":"broll_video"})"},
      {R"({"assets":[{"id":"a","kind":"video"},{"id":"b","kind":"video"}],"primaryAssetIds":["b"]})",
       R"({"a":"primary_video","b":"broll_video"})"},
      {R"({"assets":[{"id":"i","kind":"image"},{"id":"j","kind":"image"},{"id":"s","kind":"audio"},{"id":"u","kind":"thing"},{"kind":"video"}],)"
       R"("assetRoles":{"i":"primary_video","j":"brand_asset","s":"subtitle"}})",
       R"({"i":"image","j":"brand_asset","s":"audio","u":"image"})"},
      {R"({"assets":[{"id":" v ","kind":"video"}],"brollAssetIds":["v"]})", R"({"v":"broll_video"})"},
      {"[]", "{}"},
  };
  for (const auto& [request, roles] : cases) {
    EXPECT_EQ(json::write(auto_edit_asset_roles(bj::parse(request))), roles) << request;
  }
}

// The element without text is dropped but still counts as a place in the array: "b" has the
// unusable index -1 and so takes its position, 2, not 1. Times may be numeric strings, and absent
// ones read as 0.
TEST(AssetReaders, TranscriptSegments) {
  const auto segments = asset_transcript_segments(bj::parse(
      R"({"transcript":{"segments":[{"content":" hi ","startMs":"100","end_ms":900,"index":7},{"x":1},{"caption":"b","index":-1}]}})"));
  EXPECT_EQ(segments, (std::vector<TranscriptSegment>{{"hi", 7, 100, 900}, {"b", 2, 0, 0}}));
  EXPECT_TRUE(asset_transcript_segments(bj::parse(R"({"captions":{}})")).empty());
}

TEST(AssetReaders, VisualAnalysisAt) {
  auto sample = [](std::string warnings) {
    return visual_analysis_at(
        bj::parse(R"({"visualAnalysis":{"shots":[{"startSeconds":0,"endSeconds":10,"score":0.9,"tags":["talk"],"warnings":)" +
                  warnings + R"(}],"frames":[{"timeSeconds":9,"score":0.2,"tags":["talk","face"]}]}})"),
        5);
  };
  // At 5 s the shot's 0.9 is the base. Soft focus brings it to 0.65 and the face warning to 0.45;
  // with both it stays at 0.45, so the reductions do not add up.
  EXPECT_DOUBLE_EQ(sample(R"(["No Face detected"])").score, 0.45);
  EXPECT_DOUBLE_EQ(sample(R"(["soft focus"])").score, 0.65);
  EXPECT_DOUBLE_EQ(sample(R"(["soft focus","No Face detected"])").score, 0.45);
  // Tags of the shot and the frame are merged, with the shared "talk" kept once.
  EXPECT_EQ(sample("[]").tags, (std::vector<std::string>{"talk", "face"}));
  EXPECT_EQ(visual_analysis_at(bj::parse("{}"), 1), VisualAnalysisSample{});
  // A numeric string counts as a number and a boolean does not; the keys without a number are
  // still written, as null.
  EXPECT_EQ(json::write(visual_metrics_summary(bj::parse(R"({"metrics":{"brightness":"0.5","contrast":true}})"))),
            R"({"blackRatio":null,"brightness":0.5,"colorfulness":null,"contrast":null,"edgeDensity":null,"motionDelta":null,"sharpness":null})");
  EXPECT_TRUE(visual_metrics_summary(bj::value(3)).is_null());
}

TEST(AssetReaders, AssetLookupAndNumbers) {
  const bj::array assets =
      bj::parse(R"([7,{"id":" a ","width":"640","metadata":{"width":1,"height":480}},{"id":"a","width":2},)"
                R"({"id":"m","metadata":"flat"}])")
          .as_array();
  const bj::value* a = find_asset_by_id(assets, "a");
  // Comparing addresses shows that the lookup returns a pointer into the caller's array, so it is
  // good only while that array lives.
  ASSERT_EQ(a, &assets[1]) << "the first asset whose trimmed id matches";
  EXPECT_EQ(find_asset_by_id(assets, "zz"), nullptr);
  EXPECT_EQ(asset_number_field(*a, "width"), 640.0) << "the asset's own number wins";
  EXPECT_EQ(asset_number_field(*a, "height"), 480.0);
  EXPECT_EQ(asset_number_field(*find_asset_by_id(assets, "m"), "width"), std::nullopt);
  EXPECT_EQ(asset_number_field(bj::value(3), "width"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
