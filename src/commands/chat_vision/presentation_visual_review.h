// A demanding review of rendered slides by a vision-capable model: the slide pictures and up to
// three style references admitted under a budget, one long review prompt with a complete example
// answer, the answer held to hard limits, and one retry when it is not. Always a status record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/chat_vision/chat_vision.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat_vision {

struct VisualReviewSlideImage {
  std::uint32_t slide_index = 0;
  std::string path;
};
NUVRA_RECORD(VisualReviewSlideImage, "SlideImage", field("slideIndex", &T::slide_index),
             field("path", &T::path))

struct VisualReviewReferenceImage {
  std::string path;
  std::optional<std::string> label;
};
NUVRA_RECORD(VisualReviewReferenceImage, "ReferenceImage", field("path", &T::path),
             field("label", &T::label))

// "reference <start + 1 + i> (<label, else "style reference">)" for the i-th reference.
std::vector<std::string> numbered_reference_lines(
    std::size_t start, const std::vector<VisualReviewReferenceImage>& references);

struct PresentationVisualReviewInput {
  std::vector<VisualReviewSlideImage> slide_images;
  std::vector<VisualReviewReferenceImage> reference_images;
  std::string brief;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
};
NUVRA_RECORD(PresentationVisualReviewInput, "PresentationVisualReviewInput",
             field("slideImages", &T::slide_images),
             field("referenceImages", &T::reference_images).defaulted(),
             field("brief", &T::brief), field("providerId", &T::provider_id),
             field("model", &T::model))

struct VisualSlideReview {
  std::uint32_t slide_index = 0;
  std::string observed_layout;
  double score = 0;
  std::vector<std::string> issues;
  std::string revision_instructions;
  bool reduce_text_density = false;
};
NUVRA_RECORD(VisualSlideReview, "VisualSlideReview", field("slideIndex", &T::slide_index),
             field("observedLayout", &T::observed_layout).defaulted(), field("score", &T::score),
             field("issues", &T::issues), field("revisionInstructions", &T::revision_instructions),
             field("reduceTextDensity", &T::reduce_text_density).defaulted())

struct VisualReview {
  std::string status;
  std::string summary;
  std::vector<VisualSlideReview> slides;
};
NUVRA_RECORD(VisualReview, "VisualReview", field("status", &T::status),
             field("summary", &T::summary), field("slides", &T::slides))

struct PresentationVisualReviewOutput {
  std::optional<boost::json::value> usage;
  std::vector<boost::json::value> attempts;
  std::uint32_t schema_version = 1;
  std::string status = "blocked";
  std::string coverage = "whole_slide_images";
  std::optional<std::string> provider_id, model, reason_code, message;
  std::optional<VisualReview> review;
  std::vector<AdmittedReviewImage> image_evidence;
  boost::json::value redaction;
  std::optional<std::string> transport;
};
NUVRA_RECORD(PresentationVisualReviewOutput, "PresentationVisualReviewOutput",
             field("usage", &T::usage).omit_if_none(), field("attempts", &T::attempts),
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("coverage", &T::coverage), field("providerId", &T::provider_id),
             field("model", &T::model), field("reasonCode", &T::reason_code),
             field("message", &T::message), field("review", &T::review),
             field("imageEvidence", &T::image_evidence), field("redaction", &T::redaction),
             field("transport", &T::transport).omit_if_none())

std::string build_visual_review_prompt(const PresentationVisualReviewInput& input);
// The answer as a review, or a text beginning "visual_review_response_invalid".
Result<VisualReview> validate_visual_review_response(
    std::string_view answer, const std::vector<VisualReviewSlideImage>& slides);

// `model_bound` limits each model attempt (185 s in the command).
PresentationVisualReviewOutput review_presentation_visually(
    const PresentationVisualReviewInput& input,
    std::chrono::milliseconds model_bound = std::chrono::seconds(185));

}  // namespace nuvra::commands::chat_vision
