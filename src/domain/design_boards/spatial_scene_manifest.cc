// Spatial manifests are checked in a fixed order so that the first failing rule is the one
// reported, the same whether the manifest is about to be saved or has just been read back.
#include "domain/design_boards/spatial_scene_manifest.h"

#include <algorithm>
#include <cmath>

#include "domain/design_boards/scene_asset_manifest.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace {

// A manifest is judged by small checks that each stop at their first failure, which NUVRA_TRY
// hands up unchanged to the caller. Parsed text goes through the same top-level validation as a
// manifest built in memory, so a successful parse has already met those rules. Validation takes no
// folder and works on the record alone; whether the named resources can be used under a root is a
// separate pass, which does not repeat the validation. Nothing is kept between calls.
bool bounded(double v) { return std::isfinite(v) && std::fabs(v) <= 10000; }

// NaN and the infinities fail the test, so one such number refuses the whole array; -10000 and
// 10000 themselves pass.
template <std::size_t N>
bool all_bounded(const std::array<double, N>& a) {
  return std::all_of(a.begin(), a.end(), bounded);
}

Status check_transform(const SceneSpatialTransformV2& t) {
  double norm = 0;
  // This is the squared length, compared with 1 without a square root. {0, 0, 0, 1} gives 1 and
  // passes; a default, all-zero rotation gives 0 and is refused.
  for (double q : t.rotation) norm += q * q;
  // Zero and negative factors are refused, so a transform can neither flatten nor mirror the
  // scene.
  const bool scale_ok = std::all_of(t.scale.begin(), t.scale.end(), [](double s) {
    return std::isfinite(s) && s > 0 && s <= 10000;
  });
  // The bounds test on the rotation is needed beside the length test: a NaN makes `norm` NaN, and
  // NaN > 0.001 is false.
  if (!all_bounded(t.position) || !all_bounded(t.rotation) || std::fabs(norm - 1) > 0.001 ||
      !scale_ok) {
    return fail("Invalid spatial transform");
  }
  return ok();
}

Status check_entry(const SceneSpatialEntryV2& e) {
  // The comparison is exact. Equal points give no viewing direction, while points that differ by
  // the smallest amount are accepted.
  if (!all_bounded(e.position) || !all_bounded(e.target) || e.position == e.target) {
    return fail("Invalid spatial entry");
  }
  return ok();
}

// A scene in meters must say where its scale came from, and a unitless one must not claim a
// source: "meters" with "unknown" fails, as does "unitless" with "user_declared".
bool unit_pair_ok(std::string_view unit, std::string_view evidence) {
  return (unit == "meters" && (evidence == "user_declared" || evidence == "source_estimate")) ||
         (unit == "unitless" && evidence == "unknown");
}

Status check_representation(const SceneSpatialRepresentationV2& r) {
  NUVRA_TRY(validate_scene_asset_id(r.id));
  NUVRA_TRY(validate_scene_asset_text(r.label, 256, true));
  // The collider and its transform must be given together or both be left out.
  if (r.kind != "spatial" || r.coordinate_frame != "y_up_right_handed" ||
      !unit_pair_ok(r.scene_unit, r.scale_evidence) ||
      r.collider.has_value() != r.collider_to_scene.has_value()) {
    return fail("Invalid spatial representation");
  }
  NUVRA_TRY(validate_spatial_resource_record(r.visual, "spz"));
  NUVRA_TRY(check_transform(r.visual_to_scene));
  // The transform is dereferenced without a test of its own; the pairing rule above guarantees
  // that it is there.
  if (r.collider) {
    NUVRA_TRY(validate_spatial_resource_record(*r.collider, "glb"));
    NUVRA_TRY(check_transform(*r.collider_to_scene));
  }
  return check_entry(r.entry);
}

Status check_source_task(const SceneSpatialSourceTaskV2& t) {
  NUVRA_TRY(validate_scene_asset_id(t.task_id));
  NUVRA_TRY(validate_scene_asset_id(t.world_id));
  static constexpr std::string_view kModels[] = {"marble-1.0", "marble-1.1", "marble-1.1-plus",
                                                 "marble-1.0-draft"};
  const bool model_ok = std::find(std::begin(kModels), std::end(kModels), t.model_id) !=
                        std::end(kModels);
  const double m = t.metric_scale_factor;
  // The factor's default of 0 fails m > 0, and exactly 1 is refused as well, so 0.5 and 1.2 pass.
  // The ground offset may be zero or negative.
  if (t.provider_id != "velkora" || !model_ok || t.coordinate_frame != "worldlabs_spz_opencv" ||
      !(std::isfinite(m) && m > 0 && m <= 10000 && m != 1) || !bounded(t.ground_plane_offset)) {
    return fail("Invalid spatial source task");
  }
  return ok();
}

}  // namespace

Status validate_spatial_scene_manifest(const SceneAssetManifestV2& m) {
  // Exactly one representation is required here, before `front()` is called below, which would be
  // undefined on an empty vector.
  if (m.schema_version != 2 || m.kind != "scene" || m.revision == 0 ||
      m.representations.size() != 1) {
    return fail("Unsupported spatial scene manifest");
  }
  NUVRA_TRY(validate_scene_project_id(m.project_id));
  NUVRA_TRY(validate_scene_asset_id(m.asset_id));
  NUVRA_TRY(validate_scene_asset_text(m.title, 256, true));
  NUVRA_TRY(validate_scene_asset_text(m.description, 2000, false));
  NUVRA_TRY(validate_scene_timestamp(m.created_at));
  const auto& r = m.representations.front();
  NUVRA_TRY(check_representation(r));
  if (m.cover) NUVRA_TRY(validate_spatial_resource_record(*m.cover, "png"));
  if (m.source_task) NUVRA_TRY(check_source_task(*m.source_task));
  // The budget covers visual, collider and cover together, and a sum equal to it passes: 100 + 20
  // + 8 MiB is accepted, one byte more is not.
  const std::uint64_t total =
      r.visual.bytes + (r.collider ? r.collider->bytes : 0) + (m.cover ? m.cover->bytes : 0);
  if (total > kSpatialSceneResourceBudget) return fail("Spatial scene resources exceed budget");
  return ok();
}

Result<SceneAssetManifestV2> parse_scene_manifest_v2(std::string_view bytes) {
  // The size is tested first, so oversized text never reaches the JSON parser.
  if (bytes.size() > kSceneManifestByteLimit) return fail("Scene manifest exceeds 1 MiB");
  auto manifest = from_json_text<SceneAssetManifestV2>(bytes);
  if (!manifest) return fail("Unsupported spatial scene manifest: " + manifest.error().text());
  NUVRA_TRY(validate_spatial_scene_manifest(*manifest));
  return std::move(*manifest);
}

std::string spatial_scene_manifest_text(const SceneAssetManifestV2& manifest) {
  return to_json_text(manifest, json::Style::kPretty);
}

Status check_spatial_manifest_resources(const std::filesystem::path& root,
                                        const SceneAssetManifestV2& m) {
  // The loop takes any number of representations and does not validate the manifest itself; that
  // is left to the caller.
  for (const auto& r : m.representations) {
    NUVRA_TRY(verify_spatial_resource(root, r.visual));
    if (r.collider) NUVRA_TRY(verify_spatial_resource(root, *r.collider));
  }
  if (m.cover) NUVRA_TRY(verify_spatial_resource(root, *m.cover));
  return ok();
}

}  // namespace nuvra::domain::design_boards
