// The previs scene proposal: the shot's scene and the user's instruction become one prompt for
// the text model, tracked as a "previs.scene.propose" capability run; a background task asks
// the model, checks its reply and closes the run. The interface reads the outcome from the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/design_boards/previs_proposal_records.h"
#include "utils/error.h"

namespace nuvra::commands::design_boards {

inline constexpr std::string_view kSceneProposalCapability = "previs.scene.propose";

// The input's own fields and the scene's counts, then each element list in turn; the first
// failure's message.
Status check_scene_proposal_input(const domain::design_boards::PrevisSceneProposalInput& input);

// System text, catalog, scene, the earlier proposal to revise (when given) and the instruction.
Result<std::string> build_scene_proposal_prompt(
    const domain::design_boards::PrevisSceneProposalInput& input,
    const std::optional<boost::json::value>& previous_proposal);

struct SceneProposalAnswer {
  std::string text;
  std::string provider_id;
  std::string model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// What the run is closed with.
struct SceneProposalOutcome {
  std::string status;
  std::optional<boost::json::value> output;
  std::optional<boost::json::value> provenance;
  std::optional<std::string> error;
};

SceneProposalOutcome parse_model_proposal(
    const SceneProposalAnswer& answer,
    const domain::design_boards::PrevisProposalSceneContext& scene);

// Checks, prompt and the new run; then the run's task is registered and started. Answers the
// run id at once.
Result<domain::design_boards::PrevisSceneProposalStartResult> start_scene_proposal(
    const domain::design_boards::PrevisSceneProposalInput& input);

}  // namespace nuvra::commands::design_boards
