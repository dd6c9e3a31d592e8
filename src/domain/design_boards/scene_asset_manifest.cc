// Scene asset record rules in their fixed order, and the two JSON forms that are digested.
#include "domain/design_boards/scene_asset_manifest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Compares ASCII codes directly, so the locale has no influence.
bool digit(char c) { return c >= '0' && c <= '9'; }

// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:[0-5]\d(\.\d+)?(Z|[+-]\d{2}:\d{2})$
bool timestamp_shape(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!digit(t[at + i])) return false;
    }
    return true;
  };
  // The size test has to stand before the single-character reads, which go up to index 18. Twenty
  // is the shortest valid length: 19 characters of date and time plus "Z".
  if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
      !digits(8, 2) || t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
      t[16] != ':' || !(t[17] >= '0' && t[17] <= '5') || !digit(t[18])) {
    return false;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    // Steps over the dot and remembers where the fraction starts, so a dot without digits, as in
    // "00:00:00.Z", is refused.
    const std::size_t start = ++at;
    while (at < t.size() && digit(t[at])) ++at;
    if (at == start) return false;
  }
  // The position never passes the end, so this is at worst an empty zone, which is refused: a time
  // without a zone is not accepted.
  const std::string_view zone = t.substr(at);
  if (zone == "Z") return true;
  // The length is tested first, which keeps the indexes up to 5 in range. "+0200" has five
  // characters and fails.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(zone[1]) &&
         digit(zone[2]) && zone[3] == ':' && digit(zone[4]) && digit(zone[5]);
}

// An absent id is fine, but one that is present must not be empty.
bool source_id_ok(const std::optional<std::string>& id) {
  if (!id) return true;
  return !id->empty() && id->size() <= 128 && std::all_of(id->begin(), id->end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' ||
           c == '_';
  });
}

// A model's undeclared scale is the null it is written as.
void settle_model_scale(std::vector<SceneRepresentationV1>& representations) {
  for (auto& r : representations) {
    if (r.kind == "model" && !r.meters_per_unit) r.meters_per_unit = bj::value(nullptr);
  }
}

}  // namespace

// The id becomes a folder name under Materials/Scenes. Without dots and slashes in the allowed
// set, it can neither be ".." nor span several levels.
Status validate_scene_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 100 || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '_';
      })) {
    return fail("Invalid scene asset id");
  }
  return ok();
}

// The limit counts characters through char_count, not bytes. A required text of blanks alone
// fails, while blanks around real text are accepted and kept.
Status validate_scene_asset_text(std::string_view text, std::size_t max_chars, bool required) {
  if (char_count(text) > max_chars || (required && trim(text).empty())) {
    return fail("Invalid scene asset text");
  }
  return ok();
}

Status validate_scene_project_id(std::string_view id) {
  const std::string_view t = trim(id);
  // Surrounding whitespace is refused, not removed, so one project cannot appear under two
  // spellings.
  if (t.empty() || t != id || id.size() > 256) return fail("Invalid scene asset project");
  return ok();
}

Status validate_scene_timestamp(std::string_view text) {
  // The length limit is needed because the shape allows a fraction of any length. The shape
  // settles the spelling, and the parser then judges the values.
  if (text.size() > 64 || !timestamp_shape(text) || !parse_rfc3339(text)) {
    return fail("Invalid scene revision timestamp");
  }
  return ok();
}

// Flattens the three wire kinds into one record; fields that a kind does not have stay unset.
SceneRepresentationV1 scene_representation_from_wire(SceneRepresentationWire wire) {
  SceneRepresentationV1 r;
  if (auto* image = std::get_if<SceneImageRepresentation>(&wire)) {
    r.kind = "image";
    r.id = std::move(image->id);
    r.label = std::move(image->label);
    r.resource = std::move(image->resource);
    r.width = image->width;
    r.height = image->height;
    r.source_job_id = std::move(image->source_job_id);
    r.source_artifact_id = std::move(image->source_artifact_id);
  } else if (auto* pano = std::get_if<ScenePanoramaRepresentation>(&wire)) {
    r.kind = "panorama";
    r.id = std::move(pano->id);
    r.label = std::move(pano->label);
    r.resource = std::move(pano->resource);
    r.width = pano->width;
    r.height = pano->height;
    r.projection = std::move(pano->projection);
    r.source_job_id = std::move(pano->source_job_id);
    r.source_artifact_id = std::move(pano->source_artifact_id);
  } else {
    auto& model = std::get<SceneModelRepresentation>(wire);
    r.kind = "model";
    r.id = std::move(model.id);
    r.label = std::move(model.label);
    r.resource = std::move(model.resource);
    r.format = std::move(model.format);
    r.coordinate_frame = std::move(model.coordinate_frame);
    r.scale_evidence = std::move(model.scale_evidence);
    // A null scale stays unset here, and scene_representation_to_wire turns unset back into null,
    // so the round trip loses nothing.
    if (!model.meters_per_unit.is_null()) r.meters_per_unit = std::move(model.meters_per_unit);
  }
  return r;
}

// Unset fields become 0 or an empty string, and a kind other than model or panorama is written as
// an image. Validate first: validate_scene_representation refuses such records, while this
// function reports nothing.
SceneRepresentationWire scene_representation_to_wire(const SceneRepresentationV1& r) {
  if (r.kind == "model") {
    return SceneModelRepresentation{r.id,
                                    r.label,
                                    r.resource,
                                    r.format.value_or(""),
                                    r.coordinate_frame.value_or(""),
                                    r.scale_evidence.value_or(""),
                                    r.meters_per_unit.value_or(bj::value(nullptr))};
  }
  if (r.kind == "panorama") {
    return ScenePanoramaRepresentation{r.id,
                                       r.label,
                                       r.resource,
                                       r.width.value_or(0),
                                       r.height.value_or(0),
                                       r.projection.value_or(""),
                                       r.source_job_id,
                                       r.source_artifact_id};
  }
  return SceneImageRepresentation{r.id,           r.label,
                                  r.resource,     r.width.value_or(0),
                                  r.height.value_or(0), r.source_job_id,
                                  r.source_artifact_id};
}

Status validate_scene_representation(const SceneRepresentationV1& r) {
  NUVRA_TRY(validate_scene_asset_id(r.id));
  NUVRA_TRY(validate_scene_asset_text(r.label, 256, true));
  NUVRA_TRY(verify_scene_asset_digest(r.resource));
  const bool picture = r.kind == "image" || r.kind == "panorama";
  if (!picture && r.kind != "model") return fail("Scene representation resource kind mismatch");
  if (r.resource.kind != (picture ? "background" : "model")) {
    return fail("Scene representation resource kind mismatch");
  }
  if (picture) {
    const auto side_ok = [](const std::optional<std::uint32_t>& v) {
      // Unset fails too, which is what lets the panorama check below dereference both sides.
      return v && *v >= 1 && *v <= 4096;
    };
    if (!side_ok(r.width) || !side_ok(r.height)) return fail("Invalid scene image dimensions");
    if (!source_id_ok(r.source_job_id) || !source_id_ok(r.source_artifact_id)) {
      return fail("Invalid scene source id");
    }
  } else {
    const bj::value* scale = r.meters_per_unit ? &*r.meters_per_unit : nullptr;
    // is_number has to come before to_number, which cannot convert a null or a string. Evidence
    // and value must agree: "user_declared" with 0.01 passes, but with 0 or null it fails, as does
    // "unknown" with a number.
    const bool declared = r.scale_evidence == "user_declared" && scale && scale->is_number() &&
                          std::isfinite(scale->to_number<double>()) &&
                          scale->to_number<double>() > 0;
    const bool unknown = r.scale_evidence == "unknown" && (scale == nullptr || scale->is_null());
    if (r.format != "glb" || r.coordinate_frame != "y_up_right_handed" || !(declared || unknown)) {
      return fail("Unsupported scene model format, coordinates or scale");
    }
  }
  // Widened to 64 bits so that doubling cannot overflow. 4096 by 2048 passes and 4096 by 2047 does
  // not; with sides capped at 4096, no panorama can be higher than 2048.
  if (r.kind == "panorama" && (r.projection != "equirectangular" ||
                               *r.width != 2 * static_cast<std::uint64_t>(*r.height))) {
    return fail("Scene panorama must be explicitly equirectangular and 2:1");
  }
  return ok();
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
scene_source_variant(const SceneRepresentationV1& r) {
  // No pair means that the kind cannot have a source; a pair of two unset ids means a picture for
  // which none was given.
  if (r.kind == "model") return std::nullopt;
  return std::make_pair(r.source_job_id, r.source_artifact_id);
}

bool is_non_model_representation(const std::vector<SceneRepresentationV1>& representations,
                                 std::string_view cover_id) {
  // An id that is not in the list gives false, just like the id of a model.
  return std::any_of(representations.begin(), representations.end(),
                     [cover_id](const SceneRepresentationV1& r) {
                       return r.id == cover_id && r.kind != "model";
                     });
}

Status validate_scene_asset_manifest(const SceneAssetManifestV1& m) {
  if (m.schema_version != 1 || m.kind != "scene" || m.revision < 1) {
    return fail("Unsupported scene asset manifest");
  }
  NUVRA_TRY(validate_scene_project_id(m.project_id));
  NUVRA_TRY(validate_scene_asset_id(m.asset_id));
  NUVRA_TRY(validate_scene_asset_text(m.title, 256, true));
  NUVRA_TRY(validate_scene_asset_text(m.description, 2000, false));
  NUVRA_TRY(validate_scene_timestamp(m.created_at));
  if (m.representations.empty() || m.representations.size() > 16) {
    return fail("Invalid scene representation count");
  }
  // Each entry is validated before its id is compared, so a malformed entry is reported as such
  // and not as a duplicate. The comparison is exact: "Front" and "front" are two ids.
  std::set<std::string> ids;
  for (const auto& r : m.representations) {
    NUVRA_TRY(validate_scene_representation(r));
    if (!ids.insert(r.id).second) return fail("Duplicate scene representation id");
  }
  if (m.cover_representation_id) {
    // A malformed id is refused as the id it is, before it is looked for among the pictures.
    NUVRA_TRY(validate_scene_asset_id(*m.cover_representation_id));
    if (!is_non_model_representation(m.representations, *m.cover_representation_id)) {
      return fail("Invalid scene cover representation");
    }
  }
  return ok();
}

Result<SceneAssetManifestV1> parse_scene_manifest_v1(std::string_view bytes) {
  // Checked before parsing, so oversized input costs no parsing work.
  if (bytes.size() > kSceneManifestByteLimit) return fail("Scene manifest exceeds 1 MiB");
  auto manifest = from_json_text<SceneAssetManifestV1>(bytes);
  if (!manifest) return fail("Unsupported scene manifest: " + manifest.error().text());
  // Settled before validation, so callers get a null scale for a model whether the file left it
  // out or wrote null.
  settle_model_scale(manifest->representations);
  NUVRA_TRY(validate_scene_asset_manifest(*manifest));
  return std::move(*manifest);
}

std::string scene_manifest_text(const SceneAssetManifestV1& manifest) {
  SceneAssetManifestV1 settled = manifest;
  settle_model_scale(settled.representations);
  return to_json_text(settled, json::Style::kPretty);
}

// Recovery compares the digest of the request, so a retry with equal input must produce equal
// text. Changing the fields or the style here would make leftovers of earlier saves look like
// another request.
std::string scene_request_text(const SaveSceneAssetInput& input) {
  SaveSceneAssetInput settled = input;
  settle_model_scale(settled.representations);
  return to_json_text(settled);
}

std::string scene_sha256_hex(std::string_view bytes) { return sha256_hex_of_bytes(bytes); }

}  // namespace nuvra::domain::design_boards
