// The default delivery admission: the four measurement evidence files prove that the delivered
// file is the render of the current revision, the runtime was ready, the speech was checked
// and the picture changed enough against a registered baseline (unless narration was
// rewritten). It reads and decides; it writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// True for "narration_rewrite", false for "visual_recompile"; else
// "video_project_asr_producer_invalid".
Result<bool> check_asr_production_gate(const boost::json::value& report);

std::vector<std::string> baseline_comparison_reasons(std::size_t frame_count,
                                                     std::size_t changed_frame_count,
                                                     std::size_t changed_beat_count,
                                                     double mean_difference);

// Reads one evidence file of `kind` for the render and checks its common members.
Result<boost::json::value> read_kind_evidence(const std::filesystem::path& revision_dir,
                                              const EvidenceKind& kind,
                                              const company::Project& project,
                                              std::string_view video_project_id,
                                              const boost::json::value& revision,
                                              std::string_view render_job_id);

// The evidence references backing the delivery: render, ASR, visual difference, baseline
// render and baseline deliverable.
Result<std::vector<std::string>> admit_project_delivery(
    const company::Project& project, std::string_view video_project_id,
    const boost::json::value& document, std::string_view render_job_id,
    const std::optional<std::string>& output_path);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
