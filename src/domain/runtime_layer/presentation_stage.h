// Presentation stages of a chat plan: the slides the plan supplies become an HTML deck with
// PPTX and PDF exports beside it, published as a live document for the run. No model writes
// slides here, and nobody has looked at the rendered deck yet; the outcome says both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/chat_office/office_writer.h"
#include "domain/runtime_layer/skill_runner.h"
#include "domain/runtime_layer/stage_results.h"

namespace nuvra::domain::runtime_layer {

struct PresentationStageInput {
  std::string step_id;
  std::string executor_contract;
  boost::json::value step;
  boost::json::value run_envelope;
  std::vector<RuntimeLayerStageResult> previous_stages;
};

inline constexpr std::string_view kNoSlidesMessage =
    "presentation_model_generation_unavailable: supply explicit slides; brief-only presentation "
    "generation is not connected to a model";
inline constexpr std::string_view kBadSlideMessage =
    "presentation_slide_source_invalid: each slide requires a title and optional string bullets";

// Every problem is a "failed" result; exports that fail are recorded in the output instead.
// Blocking: the exports write files and run LibreOffice.
RuntimeLayerStageResult run_presentation_workflow_stage(chat_office::ChatOfficeWriter& writer,
                                                        LiveArtifactStore& artifacts,
                                                        const PresentationStageInput& input);

// One slide's section; `index` is zero-based and only the first is active.
std::string render_deck_slide_section(const boost::json::value& slide, std::size_t index);

// One navigation button per slide, numbered from `first_index` (normally 0); only the number
// of slides matters.
std::vector<std::string> deck_slide_nav_buttons(const boost::json::array& slides,
                                                std::size_t first_index = 0);

// The whole deck page, without a final line feed.
std::string render_deck_html(std::string_view title, const boost::json::array& slides);

// The 196-byte template stored with the deck's live artifact.
std::string presentation_artifact_template();

}  // namespace nuvra::domain::runtime_layer
