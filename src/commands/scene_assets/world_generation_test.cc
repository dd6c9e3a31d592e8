/*
 * Checks the parts of world generation that need neither gateway nor project: reading the gateway
 * origin from an address, deciding whether a world's calibration is usable, and building the
 * candidate from staged resources. The first two run tables of accepted and refused inputs. The
 * last compares the candidate with its exact JSON text and then passes it to the manifest
 * validation, so a change of shape and a candidate that could not be saved both show up here.
 */
#include "commands/scene_assets/world_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::commands::scene_assets {
namespace {

namespace bj = boost::json;
namespace db = domain::design_boards;

TEST(WorldGeneration, GatewayAddressMustBeABareHttpsOrigin) {
  struct Case {
    std::string address;
    std::string origin;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://gateway.example.com", "https://gateway.example.com"},
      {"https://Gateway.Example.com:8443/", "https://gateway.example.com:8443"},
      {"http://gateway.example.com", ""},
      {"https://user:pw@gateway.example.com", ""},
      {"https://gateway.example.com/v1", ""},
      {"https://gateway.example.com/?x=1", ""},
      {"https://gateway.example.com#top", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    auto origin = scene_gateway_origin(c.address);
    if (c.origin.empty()) {
      ASSERT_FALSE(origin) << c.address;
      EXPECT_EQ(origin.error().text(), "cloud_origin_invalid");
    } else {
      ASSERT_TRUE(origin) << c.address;
      EXPECT_EQ(*origin, c.origin);
    }
  }
}

TEST(WorldGeneration, CalibrationIsUsableOnlyWithEveryMemberInBounds) {
  struct Case {
    std::string calibration;
    bool usable;
  };
  // Scale 2 with offset 0 passes while scale 1 with offset 0 does not, so the scale is what
  // refuses the third case. The others each lack the offset, name another frame, leave the range
  // (10001, -10000.5) or are not an object at all.
  const std::vector<Case> cases = {
      {R"({"metric_scale_factor":1.25,"ground_plane_offset":-0.5,)"
       R"("coordinate_frame":"worldlabs_spz_opencv"})",
       true},
      {R"({"metric_scale_factor":2,"ground_plane_offset":0,)"
       R"("coordinate_frame":"worldlabs_spz_opencv"})",
       true},
      {R"({"metric_scale_factor":1,"ground_plane_offset":0,)"
       R"("coordinate_frame":"worldlabs_spz_opencv"})",
       false},
      {R"({"metric_scale_factor":1.5,"coordinate_frame":"worldlabs_spz_opencv"})", false},
      {R"({"metric_scale_factor":1.5,"ground_plane_offset":0,"coordinate_frame":"opengl"})",
       false},
      {R"({"metric_scale_factor":10001,"ground_plane_offset":0,)"
       R"("coordinate_frame":"worldlabs_spz_opencv"})",
       false},
      {R"({"metric_scale_factor":0.5,"ground_plane_offset":-10000.5,)"
       R"("coordinate_frame":"worldlabs_spz_opencv"})",
       false},
      {R"("none")", false},
  };
  for (const Case& c : cases) {
    // The reader takes the whole world, so each calibration is wrapped as its
    // "spatial_calibration" member first.
    auto world = json::parse(R"({"spatial_calibration":)" + c.calibration + "}");
    ASSERT_TRUE(world) << c.calibration;
    EXPECT_EQ(read_spatial_calibration(*world).has_value(), c.usable) << c.calibration;
  }
}

TEST(WorldGeneration, CandidatePlacesTheVisualAndOnlyAGivenCollider) {
  // The digest is repeated in the path, as in a staged resource, because the manifest validation
  // at the end sees these values too.
  const db::SceneSpatialResourceV2 visual{std::string(64, 'a'),
                                          "Materials/Scenes/Resources/" + std::string(64, 'a') +
                                              ".spz",
                                          "spz", 10};
  const db::SceneSpatialResourceV2 glb{std::string(64, 'b'),
                                       "Materials/Scenes/Resources/" + std::string(64, 'b') +
                                           ".glb",
                                       "glb", 20};
  const SpatialCalibration calibration{2.5, -0.25};
  const auto bare = world_candidate(visual, std::nullopt, calibration);
  const std::string transform =
      R"({"position":[0.0,-0.25,0.0],"rotation":[1.0,0.0,0.0,0.0],"scale":[2.5,2.5,2.5]})";
  // Comparing text also fixes the member order, the number format and the absence of collider
  // members. The entry stands at height 1.6 and z 3.0 and looks level at z 0.0, whatever the
  // calibration.
  EXPECT_EQ(to_json_text(bare),
            R"({"kind":"spatial","id":"world","label":"3D space",)"
            R"("coordinateFrame":"y_up_right_handed","sceneUnit":"meters",)"
            R"("scaleEvidence":"source_estimate","visual":)" +
                to_json_text(visual) + R"(,"visualToScene":)" + transform +
                R"(,"entry":{"position":[0.0,1.6,3.0],"target":[0.0,1.6,0.0]}})");
  const auto with_collider = world_candidate(visual, glb, calibration);
  ASSERT_TRUE(with_collider.collider);
  EXPECT_EQ(*with_collider.collider, glb);
  ASSERT_TRUE(with_collider.collider_to_scene);
  // The collider takes the visual's transform unchanged, so both stay aligned.
  EXPECT_EQ(*with_collider.collider_to_scene, with_collider.visual_to_scene);
  // Both candidates are spatial representations a save accepts.
  db::SceneAssetManifestV2 manifest;
  manifest.project_id = "p";
  manifest.asset_id = "a";
  manifest.revision = 1;
  manifest.title = "T";
  manifest.created_at = "2026-01-02T03:04:05+00:00";
  // Each candidate gets a manifest of its own, since both carry the id "world".
  for (const auto& r : {bare, with_collider}) {
    manifest.representations = {r};
    EXPECT_TRUE(db::validate_spatial_scene_manifest(manifest));
  }
}

}  // namespace
}  // namespace nuvra::commands::scene_assets
