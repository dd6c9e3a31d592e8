// Generated or earlier pictures taken into a character set on the user's behalf: one candidate
// appended or replacing pictures of its role, and a freshly generated portrait and full-body
// pair locked as the character's anchors. Each is checked against where it came from (a ready
// image job of the project, or a picture of a stored revision whose digest still matches) and
// answered from its receipt when repeated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

struct DirectJobOutputSource {
  std::string job_id;
  std::string artifact_id;
  std::string path;
  friend bool operator==(const DirectJobOutputSource&, const DirectJobOutputSource&) = default;
};
NUVRA_RECORD(DirectJobOutputSource, "DirectJobOutput", field("jobId", &T::job_id),
             field("artifactId", &T::artifact_id), field("path", &T::path), deny_unknown_fields());

struct MaterialRevisionEvidenceSource {
  std::string set_id;
  std::uint32_t revision = 0;
  std::string reference_id;
  friend bool operator==(const MaterialRevisionEvidenceSource&,
                         const MaterialRevisionEvidenceSource&) = default;
};
NUVRA_RECORD(MaterialRevisionEvidenceSource, "MaterialRevisionEvidence", field("setId", &T::set_id),
             field("revision", &T::revision), field("referenceId", &T::reference_id),
             deny_unknown_fields());

using ImageMaterialCandidateSource =
    std::variant<DirectJobOutputSource, MaterialRevisionEvidenceSource>;
NUVRA_ENUM(ImageMaterialCandidateSource, "ImageMaterialCandidateSource", internally_tagged("kind"),
           struct_variant<DirectJobOutputSource>("direct_job_output"),
           struct_variant<MaterialRevisionEvidenceSource>("material_revision_evidence"));

enum class ImageMaterialCandidateAcceptMode { kAppend, kReplace };
NUVRA_STRING_ENUM(ImageMaterialCandidateAcceptMode, "ImageMaterialCandidateAcceptMode",
                  value(ImageMaterialCandidateAcceptMode::kAppend, "append"),
                  value(ImageMaterialCandidateAcceptMode::kReplace, "replace"));

struct AcceptImageMaterialCandidateInput {
  std::string operation_id;
  std::string project_id;
  std::string set_id;
  std::uint32_t expected_revision = 0;
  ImageMaterialCandidateSource source;
  std::string client_key;
  std::string target_role;
  ImageMaterialCandidateAcceptMode mode = ImageMaterialCandidateAcceptMode::kAppend;
  std::vector<std::string> replace_reference_ids;
  friend bool operator==(const AcceptImageMaterialCandidateInput&,
                         const AcceptImageMaterialCandidateInput&) = default;
};
NUVRA_RECORD(AcceptImageMaterialCandidateInput, "AcceptImageMaterialCandidateInput",
             field("operationId", &T::operation_id), field("projectId", &T::project_id),
             field("setId", &T::set_id), field("expectedRevision", &T::expected_revision),
             field("source", &T::source), field("clientKey", &T::client_key),
             field("targetRole", &T::target_role), field("mode", &T::mode),
             field("replaceReferenceIds", &T::replace_reference_ids).defaulted(),
             deny_unknown_fields());

struct CharacterAnchorCandidateInput {
  ImageMaterialCandidateSource source;
  std::string client_key;
  std::optional<std::string> depends_on_job_id;
  friend bool operator==(const CharacterAnchorCandidateInput&,
                         const CharacterAnchorCandidateInput&) = default;
};
NUVRA_RECORD(CharacterAnchorCandidateInput, "CharacterAnchorCandidateInput",
             field("source", &T::source), field("clientKey", &T::client_key),
             field("dependsOnJobId", &T::depends_on_job_id).defaulted().omit_if_none(),
             deny_unknown_fields());

struct AcceptCharacterAnchorsInput {
  std::string operation_id;
  std::string project_id;
  std::optional<std::string> set_id;
  std::optional<std::uint32_t> expected_revision;
  std::string title;
  std::string description;
  std::optional<ImageMaterialProfile> profile;
  CharacterAnchorCandidateInput portrait;
  CharacterAnchorCandidateInput full_body;
  std::vector<std::string> replace_reference_ids;
  friend bool operator==(const AcceptCharacterAnchorsInput&,
                         const AcceptCharacterAnchorsInput&) = default;
};
NUVRA_RECORD(AcceptCharacterAnchorsInput, "AcceptCharacterAnchorsInput",
             field("operationId", &T::operation_id), field("projectId", &T::project_id),
             field("setId", &T::set_id).omit_if_none(),
             field("expectedRevision", &T::expected_revision).omit_if_none(),
             field("title", &T::title), field("description", &T::description),
             field("profile", &T::profile).omit_if_none(), field("portrait", &T::portrait),
             field("fullBody", &T::full_body),
             field("replaceReferenceIds", &T::replace_reference_ids).defaulted(),
             deny_unknown_fields());

// A candidate picture read and checked against its origin.
struct CandidateSourceImage {
  std::string bytes;
  std::string extension;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
};

// A picture in the system's temporary folder for the time of one save: "<prefix><six random
// characters>.<extension>", removed with this object.
class TemporaryPicture {
 public:
  TemporaryPicture() = default;
  TemporaryPicture(const TemporaryPicture&) = delete;
  TemporaryPicture& operator=(const TemporaryPicture&) = delete;
  ~TemporaryPicture();
  Status write(std::string_view prefix, const CandidateSourceImage& picture);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The output of a ready image job of the project, at the path the job recorded (compared
// lexically, links not followed). A database that cannot answer reads as a job not found.
Result<CandidateSourceImage> verify_candidate_source_media_job(storage::Connection& db,
                                                               std::string_view project_id,
                                                               std::string_view job_id,
                                                               std::string_view artifact_id,
                                                               std::string_view path);

// The full-body job's stored request names the portrait job's output as its reference image;
// database failures read as metadata not found.
Status verify_full_body_source_media_job(storage::Connection& db, std::string_view full_body_job,
                                         std::string_view portrait_job);

// A picture of a stored revision of any set of the project, its manifest and file checked
// against the digests pinned when it was saved.
Result<CandidateSourceImage> verify_material_revision_evidence(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    std::string_view set_id, std::uint32_t revision, std::string_view reference_id);

struct SavedMaterialSet;
// The receipt the acceptance's save committed with its revision, else "Candidate acceptance
// receipt was not committed".
Result<AcceptImageMaterialCandidateReceipt> require_acceptance_receipt(const SavedMaterialSet& saved);

Result<AcceptImageMaterialCandidateReceipt> accept_image_material_candidate(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    AcceptImageMaterialCandidateInput input);

Result<AcceptImageMaterialCandidateReceipt> accept_character_anchors(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    AcceptCharacterAnchorsInput input);

}  // namespace nuvra::domain::image_materials
