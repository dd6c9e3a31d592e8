// Each read opens the database, finds the project's workspace folder and leaves the store's
// own checks (index, digest, resource structure) to decide what may be answered.
#include "domain/design_boards/scene_asset_reads.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "domain/company/writable_project.h"
#include "domain/design_boards/scene_asset_files.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// Serves scene asset content for display without writing to the store. Each public read first goes
// through open_scene_project, which yields one connection and one workspace folder, and both are
// then passed on to the store's loaders. Older selections are resolved to a single representation,
// whose file can also be returned as a payload. Spatial files are read either from a record the
// caller supplies or from the manifest of a fixed revision, and in both cases the record is
// validated before its file is loaded.
struct OpenedProject {
  storage::Connection connection;
  fs::path root;
};

Result<OpenedProject> open_scene_project(std::string_view project_id) {
  // The database's own refusal is what the caller shows.
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // A padded id would name no row and read as "not found"; say what is wrong instead.
  if (project_id.empty() || trim(project_id) != project_id) return fail("Invalid scene project");
  // The lookup borrows the connection, so it has to run before the connection is moved into the
  // result.
  NUVRA_TRY_LET(fs::path root, company::project_workspace_dir(c, project_id));
  return OpenedProject{std::move(c), std::move(root)};
}

}  // namespace

Result<SceneAssetRevision> load_scene_asset_revision(std::string_view project_id,
                                                     std::string_view asset_id,
                                                     std::uint32_t revision) {
  NUVRA_TRY_LET(OpenedProject p, open_scene_project(project_id));
  // The loader returns a pair: the manifest, as a variant over its generations, and its digest.
  NUVRA_TRY_LET(auto loaded, load_available_scene_revision(p.connection, project_id, p.root,
                                                           asset_id, revision));
  SceneAssetRevision out;
  // Visiting the variant serialises whichever generation was loaded in its own fields, without
  // converting one to the other.
  out.manifest.text = std::visit([](const auto& m) { return to_json_text(m); }, loaded.first);
  // This is the digest the loader returned. It is not computed from the text written just above.
  out.manifest_sha256 = std::move(loaded.second);
  return out;
}

Result<ResolvedSceneAssetSelection> resolve_scene_asset_selection(
    const SceneAssetSelectionV1& selection) {
  NUVRA_TRY_LET(OpenedProject p, open_scene_project(selection.project_id));
  NUVRA_TRY_LET(
      ResolvedSceneSelection resolved,
      resolve_fixed_scene_selection(p.connection, selection.project_id, p.root, selection));
  return ResolvedSceneAssetSelection{std::move(resolved.manifest),
                                     std::move(resolved.manifest_sha256),
                                     std::move(resolved.representation)};
}

Result<PrevisAssetPayload> preview_fixed_scene_representation(
    const SceneAssetSelectionV1& selection) {
  NUVRA_TRY_LET(OpenedProject p, open_scene_project(selection.project_id));
  NUVRA_TRY_LET(
      ResolvedSceneSelection resolved,
      resolve_fixed_scene_selection(p.connection, selection.project_id, p.root, selection));
  // The resource comes from the resolved representation, so the caller can't name a file directly.
  NUVRA_TRY_LET(PrevisAssetPayload payload,
                read_previs_asset_payload(p.root, resolved.representation.resource));
  // Set from the representation's kind: "model" gives model/gltf-binary, while "image" and
  // "panorama" both give image/png.
  payload.mime = resolved.representation.kind == "model" ? "model/gltf-binary" : "image/png";
  return payload;
}

Result<std::string> read_spatial_candidate_resource(std::string_view project_id,
                                                    const SceneSpatialResourceV2& resource,
                                                    std::string_view format) {
  NUVRA_TRY_LET(OpenedProject p, open_scene_project(project_id));
  // The record comes from the caller and not from a stored manifest, so it is checked against the
  // expected format before any file is loaded.
  NUVRA_TRY(validate_spatial_resource_record(resource, format));
  return load_spatial_resource(p.root, resource);
}

Result<std::string> read_spatial_revision_resource(const SceneAssetSelectionV2& selection,
                                                   SpatialRevisionPart part) {
  NUVRA_TRY_LET(OpenedProject p, open_scene_project(selection.project_id));
  NUVRA_TRY(validate_spatial_scene_selection(selection));
  NUVRA_TRY_LET(auto loaded, load_scene_manifest(p.connection, selection.project_id, p.root,
                                                 selection.asset_id, selection.revision));
  // The revision number alone does not pin the content. The selection must also carry the digest
  // of the manifest that was loaded.
  if (loaded.second != selection.manifest_sha256) {
    return fail("Spatial selection manifest digest mismatch");
  }
  // Yields null when the revision holds an older manifest. The pointer refers into loaded, which
  // must outlive every use of it below.
  const auto* manifest = std::get_if<SceneAssetManifestV2>(&loaded.first);
  if (manifest == nullptr) return fail("Selection is not a spatial scene");
  auto chosen = std::find_if(
      manifest->representations.begin(), manifest->representations.end(),
      [&](const SceneSpatialRepresentationV2& r) { return r.id == selection.representation_id; });
  if (chosen == manifest->representations.end()) {
    return fail("Spatial representation unavailable in fixed revision");
  }
  // The visual and collider belong to the chosen representation, but the cover belongs to the
  // whole manifest. A cover request therefore still needs a representation id that exists.
  switch (part) {
    case SpatialRevisionPart::kVisual:
      NUVRA_TRY(validate_spatial_resource_record(chosen->visual, "spz"));
      return load_spatial_resource(p.root, chosen->visual);
    case SpatialRevisionPart::kCollider:
      // The collider is optional, so its absence is reported before it is dereferenced.
      if (!chosen->collider) return fail("Spatial collider unavailable in fixed revision");
      NUVRA_TRY(validate_spatial_resource_record(*chosen->collider, "glb"));
      return load_spatial_resource(p.root, *chosen->collider);
    case SpatialRevisionPart::kCover:
      if (!manifest->cover) return fail("Spatial cover unavailable in fixed revision");
      NUVRA_TRY(validate_spatial_resource_record(*manifest->cover, "png"));
      return load_spatial_resource(p.root, *manifest->cover);
  }
  // Reached only when part holds a value outside the three enumerators.
  return fail("Invalid spatial scene selection");
}

}  // namespace nuvra::domain::design_boards
