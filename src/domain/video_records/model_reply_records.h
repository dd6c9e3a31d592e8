// Structured model replies read with refusing records: an RVML authoring reply (a whole
// document or exact replacements, with component files) and a presentation's visual review,
// each with the acceptance rules their consumers apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct ModelAuthoredVideoComponentFileDraft {
  std::string relative_path;
  std::string content;
  friend bool operator==(const ModelAuthoredVideoComponentFileDraft&,
                         const ModelAuthoredVideoComponentFileDraft&) = default;
};
NUVRA_RECORD(ModelAuthoredVideoComponentFileDraft, "ModelAuthoredVideoComponentFileDraft",
             field("path", &T::relative_path).alias("relativePath"),
             field("content", &T::content).alias("source"), deny_unknown_fields())

struct RvmlReplacement {
  std::string before;
  std::string after;
  friend bool operator==(const RvmlReplacement&, const RvmlReplacement&) = default;
};
NUVRA_RECORD(RvmlReplacement, "RvmlReplacement", field("before", &T::before),
             field("after", &T::after), deny_unknown_fields())

struct StructuredAuthoredOutput {
  std::optional<std::string> rvml;
  std::vector<RvmlReplacement> replacements;
  std::vector<ModelAuthoredVideoComponentFileDraft> component_files;
  friend bool operator==(const StructuredAuthoredOutput&,
                         const StructuredAuthoredOutput&) = default;
};
NUVRA_RECORD(StructuredAuthoredOutput, "StructuredAuthoredOutput",
             field("rvml", &T::rvml).defaulted(),
             field("replacements", &T::replacements).defaulted(),
             field("componentFiles", &T::component_files).defaulted(), deny_unknown_fields())

struct AcceptedRvmlAuthoring {
  std::string rvml;
  std::vector<ModelAuthoredVideoComponentFileDraft> component_files;
  friend bool operator==(const AcceptedRvmlAuthoring&, const AcceptedRvmlAuthoring&) = default;
};

// The accepted document and files of a model's reply against `baseline`, or why the reply is
// refused (the capability then tries its next model).
Result<AcceptedRvmlAuthoring> accept_rvml_authoring_reply(std::string_view reply,
                                                          std::string_view baseline);

struct VisualSlideReview {
  std::uint32_t slide_index = 0;
  std::string observed_layout;
  double score = 0;
  std::vector<std::string> issues;
  std::string revision_instructions;
  bool reduce_text_density = false;
  friend bool operator==(const VisualSlideReview&, const VisualSlideReview&) = default;
};
NUVRA_RECORD(VisualSlideReview, "VisualSlideReview", field("slideIndex", &T::slide_index),
             field("observedLayout", &T::observed_layout).defaulted(),
             field("score", &T::score), field("issues", &T::issues),
             field("revisionInstructions", &T::revision_instructions),
             field("reduceTextDensity", &T::reduce_text_density).defaulted(),
             deny_unknown_fields())

struct VisualReview {
  std::string status;
  std::string summary;
  std::vector<VisualSlideReview> slides;
  friend bool operator==(const VisualReview&, const VisualReview&) = default;
};
NUVRA_RECORD(VisualReview, "VisualReview", field("status", &T::status),
             field("summary", &T::summary), field("slides", &T::slides), deny_unknown_fields())

// The review checks of one slide; the refusal names the first rule broken.
Status check_visual_slide_review(const VisualSlideReview& slide);

// Reads a reviewing model's reply (at most 32,000 bytes, an optional ``` or ```json fence
// removed) and applies the review checks against the indices sent; a slide scored below 8 or
// with issues makes the status "needs_revision". Fails with "visual_review_response_invalid:
// json=" and the reading details, or "visual_review_response_invalid:summary_chars=" and the
// measured counts.
Result<VisualReview> read_visual_review_reply(std::string_view reply,
                                              const std::vector<std::uint32_t>& sent_indices);

}  // namespace nuvra::domain::video_records
