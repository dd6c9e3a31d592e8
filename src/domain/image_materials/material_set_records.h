// The records of a material set revision as they stand in its manifest.json, and the receipt
// and marker that make the operations writing a set safe to repeat and to recover.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/brand_kit.h"
#include "domain/image_materials/material_profile.h"
#include "utils/record.h"
#include "utils/record_one_of.h"

namespace nuvra::domain::image_materials {

// Where a captured picture came from.
struct ImageMaterialCaptureSource {
  std::string kind;  // "web" or "clipboard"
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> image_url;
  std::string captured_at;
  std::vector<std::string> tags;
  std::optional<std::string> operation_id;
  friend bool operator==(const ImageMaterialCaptureSource&,
                         const ImageMaterialCaptureSource&) = default;
};
// The page fields may be left off the end of the array form, the capture time may not.
NUVRA_RECORD(ImageMaterialCaptureSource, "ImageMaterialCaptureSource", field("kind", &T::kind),
             field("url", &T::url).defaulted().omit_if_none(),
             field("title", &T::title).defaulted().omit_if_none(),
             field("imageUrl", &T::image_url).defaulted().omit_if_none(),
             field("capturedAt", &T::captured_at),
             field("tags", &T::tags).defaulted().omit_if_empty(),
             field("operationId", &T::operation_id).defaulted().omit_if_none());

struct ImageMaterialReference {
  std::string id;
  std::string path;  // the bare file name as stored; the file's full path once loaded
  std::string purpose;
  std::optional<std::string> role;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> website_image_url;
  std::optional<ImageMaterialCaptureSource> capture_source;
  std::optional<std::string> sha256;  // filled in on load from the manifest's digest list
  bool available = true;
};
NUVRA_RECORD(ImageMaterialReference, "ImageMaterialReference", field("id", &T::id),
             field("path", &T::path), field("purpose", &T::purpose),
             field("role", &T::role).omit_if_none(),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourceJobId", &T::source_job_id),
             field("websiteImageUrl", &T::website_image_url).omit_if_none(),
             field("captureSource", &T::capture_source).omit_if_none(),
             field("sha256", &T::sha256).omit_if_none(), field("available", &T::available));

// Whether a character's anchor pair was generated for the set or confirmed among its pictures.
enum class CharacterAnchorLockSource { kGenerated, kConfirmedExisting };
NUVRA_STRING_ENUM_ONE_OF(CharacterAnchorLockSource, "CharacterAnchorLockSource",
                         value(CharacterAnchorLockSource::kGenerated, "generated"),
                         value(CharacterAnchorLockSource::kConfirmedExisting,
                               "confirmed_existing"));

// The portrait and full-body pictures that pin a character set's identity.
struct CharacterAnchorLock {
  std::string portrait_reference_id;
  std::string full_body_reference_id;
  std::string confirmed_at;
  std::string operation_id;
  CharacterAnchorLockSource source = CharacterAnchorLockSource::kGenerated;
  friend bool operator==(const CharacterAnchorLock&, const CharacterAnchorLock&) = default;
};
NUVRA_RECORD(CharacterAnchorLock, "CharacterAnchorLock",
             field("portraitReferenceId", &T::portrait_reference_id),
             field("fullBodyReferenceId", &T::full_body_reference_id),
             field("confirmedAt", &T::confirmed_at), field("operationId", &T::operation_id),
             field("source", &T::source));

// One revision of a set.
struct ImageMaterialSet {
  std::map<std::string, std::string> client_key_mapping;
  std::string id;
  std::string project_id;
  ImageMaterialKind kind = ImageMaterialKind::kProduct;
  std::optional<ImageMaterialBrandKit> brand_kit;
  std::optional<ImageMaterialProfile> profile;
  std::string title;
  std::string description;
  std::optional<std::string> cover_reference_id;
  std::uint32_t revision = 0;
  std::vector<ImageMaterialReference> images;
  std::optional<CharacterAnchorLock> anchor_lock;
  std::string manifest_path = "manifest.json";
  std::string updated_at;
};
NUVRA_RECORD(ImageMaterialSet, "ImageMaterialSet",
             field("clientKeyMapping", &T::client_key_mapping).defaulted(), field("id", &T::id),
             field("projectId", &T::project_id),
             field("kind", &T::kind).defaulted(ImageMaterialKind::kProduct),
             field("brandKit", &T::brand_kit).omit_if_none(),
             field("profile", &T::profile).omit_if_none(), field("title", &T::title),
             field("description", &T::description),
             field("coverReferenceId", &T::cover_reference_id).omit_if_none(),
             field("revision", &T::revision), field("images", &T::images),
             field("anchorLock", &T::anchor_lock).omit_if_none(),
             field("manifestPath", &T::manifest_path), field("updatedAt", &T::updated_at));

// The cover of a set's summary: fields of its cover picture.
struct ImageMaterialSummaryCover {
  std::string id;
  std::string path;
  std::string purpose;
  std::optional<std::string> role;
  std::optional<std::string> website_image_url;
  friend bool operator==(const ImageMaterialSummaryCover&,
                         const ImageMaterialSummaryCover&) = default;
};
NUVRA_RECORD(ImageMaterialSummaryCover, "ImageMaterialSummaryCover", field("id", &T::id),
             field("path", &T::path), field("purpose", &T::purpose),
             field("role", &T::role).omit_if_none(),
             field("websiteImageUrl", &T::website_image_url).omit_if_none());

// The brand kit as a summary shows it: its first light colour and how many fonts it names.
struct ImageMaterialBrandSummaryPreview {
  std::optional<std::string> primary_color;
  std::uint32_t font_count = 0;
  friend bool operator==(const ImageMaterialBrandSummaryPreview&,
                         const ImageMaterialBrandSummaryPreview&) = default;
};
NUVRA_RECORD(ImageMaterialBrandSummaryPreview, "ImageMaterialBrandSummaryPreview",
             field("primaryColor", &T::primary_color).omit_if_none(),
             field("fontCount", &T::font_count));

// What the library shows of a set without loading its pictures.
struct ImageMaterialSetSummary {
  std::string id;
  std::string project_id;
  std::uint32_t revision = 0;
  std::string title;
  std::string description;
  std::string kind;
  std::optional<std::string> cover_reference_id;
  std::optional<ImageMaterialSummaryCover> cover;
  std::map<std::string, std::uint64_t> role_counts;
  std::map<std::string, std::uint64_t> source_counts;
  std::optional<ImageMaterialBrandSummaryPreview> brand_preview;
  std::uint64_t image_count = 0;
  std::string updated_at;
  std::string verification_state = "not_checked";
  bool anchor_locked = false;
};
NUVRA_RECORD(ImageMaterialSetSummary, "ImageMaterialSetSummary", field("id", &T::id),
             field("projectId", &T::project_id), field("revision", &T::revision),
             field("title", &T::title), field("description", &T::description),
             field("kind", &T::kind),
             field("coverReferenceId", &T::cover_reference_id).omit_if_none(),
             field("cover", &T::cover).omit_if_none(), field("roleCounts", &T::role_counts),
             field("sourceCounts", &T::source_counts),
             field("brandPreview", &T::brand_preview).omit_if_none(),
             field("imageCount", &T::image_count), field("updatedAt", &T::updated_at),
             field("verificationState", &T::verification_state),
             field("anchorLocked", &T::anchor_locked));

// A set taken out of the library.
struct ImageMaterialSetRemoval {
  std::string set_id;
  std::uint32_t revision = 0;
  std::string removed_at;
};
NUVRA_RECORD(ImageMaterialSetRemoval, "ImageMaterialSetRemoval", field("setId", &T::set_id),
             field("revision", &T::revision), field("removedAt", &T::removed_at));

struct MaterialManifest {
  std::uint32_t schema_version = 1;
  ImageMaterialSet set;
  std::vector<std::string> sha256;  // one digest per image, in image order
};
NUVRA_RECORD(MaterialManifest, "Manifest",
             field("schemaVersion", &T::schema_version).defaulted(std::uint32_t{1}),
             field("set", &T::set), field("sha256", &T::sha256));

// manifest.json's bytes: indented by two spaces, keys in table order.
inline std::string encode_material_manifest(const MaterialManifest& manifest) {
  return to_json_text(manifest, json::Style::kPretty);
}
inline Result<MaterialManifest> decode_material_manifest(std::string_view bytes) {
  return from_json_text<MaterialManifest>(bytes);
}
// A summary row's cover_json.
inline std::string encode_summary_cover(const ImageMaterialSummaryCover& cover) {
  return to_json_text(cover);
}
inline Result<ImageMaterialSummaryCover> decode_summary_cover(std::string_view text) {
  return from_json_text<ImageMaterialSummaryCover>(text);
}
// A summary row's brand_preview_json: the preview as compact JSON, NULL without one.
inline std::optional<std::string> encode_brand_preview(
    const std::optional<ImageMaterialBrandSummaryPreview>& preview) {
  if (!preview) return std::nullopt;
  return to_json_text(*preview);
}

// Lies in a revision folder while it is written, so a later save can tell a half-written
// folder of its own from anything else.
struct MaterialOperationMarker {
  std::uint32_t schema_version = 1;
  std::string operation_id;
  std::string project_id;
  std::string set_id;
  std::uint32_t revision = 0;
  std::string manifest_sha256;
};
NUVRA_RECORD(MaterialOperationMarker, "MaterialOperationMarker",
             field("schemaVersion", &T::schema_version), field("operationId", &T::operation_id),
             field("projectId", &T::project_id), field("setId", &T::set_id),
             field("revision", &T::revision), field("manifestSha256", &T::manifest_sha256),
             deny_unknown_fields());

// What an operation that added pictures to a set committed; a repeated operation id is
// answered from it.
struct AcceptImageMaterialCandidateReceipt {
  std::string operation_id;
  std::string request_digest;
  std::string set_id;
  std::uint32_t revision = 0;
  std::vector<std::string> added_reference_ids;
  std::vector<std::string> replaced_reference_ids;
  std::map<std::string, std::string> client_key_mapping;
  friend bool operator==(const AcceptImageMaterialCandidateReceipt&,
                         const AcceptImageMaterialCandidateReceipt&) = default;
};
NUVRA_RECORD(AcceptImageMaterialCandidateReceipt, "AcceptImageMaterialCandidateReceipt",
             field("operationId", &T::operation_id), field("requestDigest", &T::request_digest),
             field("setId", &T::set_id), field("revision", &T::revision),
             field("addedReferenceIds", &T::added_reference_ids),
             field("replacedReferenceIds", &T::replaced_reference_ids),
             field("clientKeyMapping", &T::client_key_mapping), deny_unknown_fields());

}  // namespace nuvra::domain::image_materials
