// "image.vector_cover.render": a verified, recent news brief becomes a 1080 × 1440 portrait
// cover, an editable SVG from one fixed template and a PNG rendered from it, with a ready media
// job row written last.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::workflow {

struct VectorCoverResult {
  boost::json::value output;
  std::vector<std::string> notes;
  std::vector<boost::json::value> artifacts;
};

std::expected<std::string, std::string> require_brief_text(const boost::json::value& input,
                                                           std::string_view key);
std::expected<std::string, std::string> layout_svg_text_lines(std::string_view text, int first_y,
                                                              int line_step, int font_size,
                                                              std::string_view fill,
                                                              std::size_t width_budget,
                                                              std::size_t max_lines);
std::expected<std::string, std::string> render_vector_cover_svg(std::string_view title,
                                                                std::string_view summary,
                                                                std::string_view source_name,
                                                                std::string_view published_at);
// The https URL without query, fragment and trailing "/", or the refusal text.
std::expected<std::string, std::string> normalize_cover_source_url(std::string_view url);

// `workspace` is the data directory's workspace folder; `today` the local date ("%Y-%m-%d").
std::expected<VectorCoverResult, std::string> run_vector_cover_capability(
    storage::Connection& db, const domain::workflow::WorkflowNode& node,
    const domain::workflow::WorkflowRun& run, const boost::json::value& input,
    const std::filesystem::path& workspace, std::string_view today);

// The dispatcher's route.
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_vector_cover_route(const domain::workflow_capabilities::CapabilityCallContext& ctx);

}  // namespace nuvra::commands::workflow
