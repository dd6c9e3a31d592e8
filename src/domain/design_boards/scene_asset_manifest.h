// The records of a version-1 scene asset: its representations (image, panorama, model), the
// manifest kept as "manifest.json", the save input digested for receipts and the operation
// marker; their id, text, timestamp and representation rules and the two digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/previs_asset_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::size_t kSceneManifestByteLimit = 1024 * 1024;

// One representation, tagged by "kind". Members of the other kinds stay empty; on the wire each
// kind is a variant of its own (below), which refuses the keys of the other kinds.
struct SceneRepresentationV1 {
  std::string kind;
  std::string id;
  std::string label;
  PrevisAssetRef resource;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> projection;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> format;
  std::optional<std::string> coordinate_frame;
  std::optional<std::string> scale_evidence;
  std::optional<boost::json::value> meters_per_unit;  // a model's null scale reads as none
  friend bool operator==(const SceneRepresentationV1&, const SceneRepresentationV1&) = default;
};

struct SceneImageRepresentation {
  std::string id;
  std::string label;
  PrevisAssetRef resource;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
};
NUVRA_RECORD(SceneImageRepresentation, "Image", field("id", &T::id), field("label", &T::label),
             field("resource", &T::resource), field("width", &T::width),
             field("height", &T::height), field("sourceJobId", &T::source_job_id).omissible(),
             field("sourceArtifactId", &T::source_artifact_id).omissible(), deny_unknown_fields())

struct ScenePanoramaRepresentation {
  std::string id;
  std::string label;
  PrevisAssetRef resource;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string projection;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
};
NUVRA_RECORD(ScenePanoramaRepresentation, "Panorama", field("id", &T::id),
             field("label", &T::label), field("resource", &T::resource), field("width", &T::width),
             field("height", &T::height), field("projection", &T::projection),
             field("sourceJobId", &T::source_job_id).omissible(),
             field("sourceArtifactId", &T::source_artifact_id).omissible(), deny_unknown_fields())

struct SceneModelRepresentation {
  std::string id;
  std::string label;
  PrevisAssetRef resource;
  std::string format;
  std::string coordinate_frame;
  std::string scale_evidence;
  boost::json::value meters_per_unit;
};
NUVRA_RECORD(SceneModelRepresentation, "Model", field("id", &T::id), field("label", &T::label),
             field("resource", &T::resource), field("format", &T::format),
             field("coordinateFrame", &T::coordinate_frame),
             field("scaleEvidence", &T::scale_evidence),
             field("metersPerUnit", &T::meters_per_unit).required(), deny_unknown_fields())

using SceneRepresentationWire =
    std::variant<SceneImageRepresentation, ScenePanoramaRepresentation, SceneModelRepresentation>;
NUVRA_ENUM(SceneRepresentationWire, "SceneRepresentationV1", internally_tagged("kind"),
           struct_variant<SceneImageRepresentation>("image"),
           struct_variant<ScenePanoramaRepresentation>("panorama"),
           struct_variant<SceneModelRepresentation>("model"));

SceneRepresentationV1 scene_representation_from_wire(SceneRepresentationWire wire);
// A kind other than "panorama" and "model" is written as an image.
SceneRepresentationWire scene_representation_to_wire(const SceneRepresentationV1& r);

}  // namespace nuvra::domain::design_boards

namespace nuvra::record {

template <>
struct Codec<domain::design_boards::SceneRepresentationV1> {
  using Flat = domain::design_boards::SceneRepresentationV1;
  using Wire = domain::design_boards::SceneRepresentationWire;
  static bool read(json::TextReader& r, Flat& out) {
    Wire wire;
    if (!Codec<Wire>::read(r, wire)) return false;
    out = domain::design_boards::scene_representation_from_wire(std::move(wire));
    return true;
  }
  static bool read(ValueReader& r, const boost::json::value& v, Flat& out) {
    Wire wire;
    if (!Codec<Wire>::read(r, v, wire)) return false;
    out = domain::design_boards::scene_representation_from_wire(std::move(wire));
    return true;
  }
  static void write(json::Writer& w, const Flat& v) {
    Codec<Wire>::write(w, domain::design_boards::scene_representation_to_wire(v));
  }
  static void to_value(boost::json::value& out, const Flat& v) {
    Codec<Wire>::to_value(out, domain::design_boards::scene_representation_to_wire(v));
  }
};

}  // namespace nuvra::record

namespace nuvra::domain::design_boards {

struct SceneAssetManifestV1 {
  std::uint8_t schema_version = 1;
  std::string kind = "scene";
  std::string project_id;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string title;
  std::string description;
  std::string created_at;
  std::vector<SceneRepresentationV1> representations;
  std::optional<std::string> cover_representation_id;
  friend bool operator==(const SceneAssetManifestV1&, const SceneAssetManifestV1&) = default;
};
NUVRA_RECORD(SceneAssetManifestV1, "SceneAssetManifestV1",
             field("schemaVersion", &T::schema_version), field("kind", &T::kind),
             field("projectId", &T::project_id), field("assetId", &T::asset_id),
             field("revision", &T::revision), field("title", &T::title),
             field("description", &T::description), field("createdAt", &T::created_at),
             field("representations", &T::representations),
             field("coverRepresentationId", &T::cover_representation_id).defaulted().omit_if_none(),
             deny_unknown_fields())

struct SaveSceneAssetInput {
  std::string project_id;
  std::string asset_id;
  std::string operation_id;
  std::uint32_t expected_revision = 0;
  std::string title;
  std::string description;
  std::vector<SceneRepresentationV1> representations;
  std::optional<std::string> cover_representation_id;
};
NUVRA_RECORD(SaveSceneAssetInput, "SaveSceneAssetInput", field("projectId", &T::project_id),
             field("assetId", &T::asset_id), field("operationId", &T::operation_id),
             field("expectedRevision", &T::expected_revision), field("title", &T::title),
             field("description", &T::description), field("representations", &T::representations),
             field("coverRepresentationId", &T::cover_representation_id).omit_if_none(),
             optional_tail(), deny_unknown_fields())

// A marker with keys this build does not know was not written by it: refused, not trusted.
struct OperationMarker {
  std::uint8_t schema_version = 1;
  std::string project_id;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string operation_id;
  std::string request_sha256;
  std::string manifest_sha256;
  friend bool operator==(const OperationMarker&, const OperationMarker&) = default;
};
NUVRA_RECORD(OperationMarker, "OperationMarker", field("schemaVersion", &T::schema_version),
             field("projectId", &T::project_id), field("assetId", &T::asset_id),
             field("revision", &T::revision), field("operationId", &T::operation_id),
             field("requestSha256", &T::request_sha256),
             field("manifestSha256", &T::manifest_sha256), deny_unknown_fields())

Status validate_scene_asset_id(std::string_view id);
Status validate_scene_asset_text(std::string_view text, std::size_t max_chars, bool required);
Status validate_scene_project_id(std::string_view id);
Status validate_scene_timestamp(std::string_view text);
Status validate_scene_representation(const SceneRepresentationV1& representation);
// (sourceJobId, sourceArtifactId) of an image or panorama; none for a model.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
scene_source_variant(const SceneRepresentationV1& representation);
// Some representation has the id and is no "model" (an image or a panorama): what a cover may
// name. Models with the id are passed over.
bool is_non_model_representation(const std::vector<SceneRepresentationV1>& representations,
                                 std::string_view cover_id);
Status validate_scene_asset_manifest(const SceneAssetManifestV1& manifest);
Result<SceneAssetManifestV1> parse_scene_manifest_v1(std::string_view bytes);

// The pretty "manifest.json" text and the compact request text; a read model's absent scale
// comes back as the null it was written as.
std::string scene_manifest_text(const SceneAssetManifestV1& manifest);
std::string scene_request_text(const SaveSceneAssetInput& input);
std::string scene_sha256_hex(std::string_view bytes);

}  // namespace nuvra::domain::design_boards
