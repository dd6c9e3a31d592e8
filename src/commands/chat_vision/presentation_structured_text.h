// One JSON answer of a model per step of the presentation authoring flow: the caller's prompt
// wrapped in the runner contract and sent over the runtime text model, an explicitly selected
// model, or a vision model shown the rendered slide; always a status record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/chat_vision/presentation_visual_review.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat_vision {

struct PresentationReviewModelSelection {
  std::string provider_id;
  std::string model;
};
NUVRA_RECORD(PresentationReviewModelSelection, "PresentationReviewModelSelection",
             field("providerId", &T::provider_id), field("model", &T::model))

struct PresentationStructuredTextInput {
  std::string prompt;
  std::optional<std::string> runner_kind;
  std::optional<std::string> turn_id;
  std::optional<std::uint32_t> slide_index;
  std::optional<PresentationVisualReviewInput> visual_context;
  std::optional<PresentationReviewModelSelection> model_selection;
};
NUVRA_RECORD(PresentationStructuredTextInput, "PresentationStructuredTextInput",
             field("prompt", &T::prompt), field("runnerKind", &T::runner_kind),
             field("turnId", &T::turn_id), field("slideIndex", &T::slide_index),
             field("visualContext", &T::visual_context),
             field("modelSelection", &T::model_selection))

struct PresentationVisualEvidence {
  std::string coverage;
  std::vector<AdmittedReviewImage> images;
  bool raw_image_returned = false;
  bool raw_provider_payload_included = false;
};
NUVRA_RECORD(PresentationVisualEvidence, "PresentationVisualEvidence",
             field("coverage", &T::coverage), field("images", &T::images),
             field("rawImageReturned", &T::raw_image_returned),
             field("rawProviderPayloadIncluded", &T::raw_provider_payload_included))

struct PresentationStructuredTextOutput {
  std::optional<boost::json::value> usage;
  std::uint32_t schema_version = 1;
  std::string status = "blocked";
  std::optional<std::string> text, provider_id, model, reason_code, message;
  std::optional<PresentationVisualEvidence> visual_evidence;
  std::optional<std::string> transport;
};
NUVRA_RECORD(PresentationStructuredTextOutput, "PresentationStructuredTextOutput",
             field("usage", &T::usage).omit_if_none(), field("schemaVersion", &T::schema_version),
             field("status", &T::status), field("text", &T::text),
             field("providerId", &T::provider_id), field("model", &T::model),
             field("reasonCode", &T::reason_code), field("message", &T::message),
             field("visualEvidence", &T::visual_evidence).omit_if_none(),
             field("transport", &T::transport).omit_if_none())

std::string build_runner_contract_prompt(const PresentationStructuredTextInput& input,
                                         std::string_view trimmed_prompt);
// The reason code of a runtime model error: its first non-blank line's, else the whole text's.
std::string classify_structured_text_failure(std::string_view error);
std::string classify_model_error_text(std::string_view text);

// The runtime route's model request (the runtime text model over its routes by default): the
// answer with the provider and the model that gave it.
struct RuntimeStructuredAnswer {
  std::string text, provider_id, model;
};
using StructuredTextRequest = std::function<Result<RuntimeStructuredAnswer>(std::string_view prompt)>;

struct StructuredTextBounds {
  std::chrono::milliseconds runtime{185000};
  std::chrono::milliseconds explicit_route{185000};
  std::chrono::milliseconds visual{425000};
};

// Fails only on an empty prompt; every other outcome is a status record.
Result<PresentationStructuredTextOutput> run_presentation_structured_text(
    const PresentationStructuredTextInput& input, const StructuredTextRequest& runtime_request = {},
    const StructuredTextBounds& bounds = {});

}  // namespace nuvra::commands::chat_vision
