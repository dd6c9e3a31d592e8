// Silent candidates: a video project whose whole timeline is one untrimmed, muted clip of a
// generated character video that a reviewer accepted. The checks of the document's shape and
// of the review behind its asset, and the accepted derivative's file.
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

struct SilentCandidateClip {
  boost::json::value clip;
  boost::json::value asset;
};

// The derivative file a character review accepted: written by the media jobs into the review,
// read back here; a key it does not know is skipped.
struct AcceptedVideoDerivative {
  std::string project_relative_path;
  std::string sha256;  // 64 hexadecimal digits, no prefix
  friend bool operator==(const AcceptedVideoDerivative&, const AcceptedVideoDerivative&) = default;
};
NUVRA_RECORD(AcceptedVideoDerivative, "AcceptedVideoDerivative",
             field("projectRelativePath", &T::project_relative_path), field("sha256", &T::sha256))

Result<SilentCandidateClip> check_silent_candidate_timeline(const boost::json::value& document);

// The workspace file of an accepted derivative, its registered digest compared.
Result<std::filesystem::path> resolve_accepted_video_derivative(
    const company::Project& project, const AcceptedVideoDerivative& derivative);

// `job` is the media job record in its JSON form.
Result<AcceptedVideoDerivative> check_silent_candidate_review(const company::Project& project,
                                                              const boost::json::value& asset,
                                                              const boost::json::value& job);

// A plain local file's digest text; "video_silent_candidate_registered_source_missing" when it
// cannot be opened.
Result<std::string> source_file_digest(const std::filesystem::path& path);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
