// RVML authoring: a project's RVML document changed by one sentence of the user through the
// configured text models; the answer (a whole document or exact replacements, with component
// files) is accepted only when it yields one complete, changed document. Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/video_auto_edit/plan_output.h"
#include "domain/video_records/model_reply_records.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct VideoRvmlAuthoringInput {
  std::string instruction;
  std::string baseline_rvml;
  std::optional<std::string> current_project_context;
  std::optional<boost::json::value> approved_content_plan;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  friend bool operator==(const VideoRvmlAuthoringInput&, const VideoRvmlAuthoringInput&) = default;
};
NUVRA_RECORD(VideoRvmlAuthoringInput, "VideoRvmlAuthoringInput",
             field("instruction", &T::instruction), field("baselineRvml", &T::baseline_rvml),
             field("currentProjectContext", &T::current_project_context),
             field("approvedContentPlan", &T::approved_content_plan),
             field("providerId", &T::provider_id), field("modelId", &T::model_id))

// One component source file of an authored document, as the answer writes it.
struct VideoRvmlComponentFile {
  std::string relative_path;
  std::string content;
  friend bool operator==(const VideoRvmlComponentFile&, const VideoRvmlComponentFile&) = default;
};
NUVRA_RECORD(VideoRvmlComponentFile, "VideoRvmlComponentFile",
             field("relativePath", &T::relative_path), field("content", &T::content))

struct VideoRvmlAuthoringResult {
  std::uint32_t schema_version = 1;
  std::string provider_id;
  std::string model;
  std::string rvml;
  std::vector<VideoRvmlComponentFile> component_files;
  std::string evidence_ref;
  friend bool operator==(const VideoRvmlAuthoringResult&,
                         const VideoRvmlAuthoringResult&) = default;
};
NUVRA_RECORD(VideoRvmlAuthoringResult, "VideoRvmlAuthoringResult",
             field("schemaVersion", &T::schema_version), field("providerId", &T::provider_id),
             field("model", &T::model), field("rvml", &T::rvml),
             field("componentFiles", &T::component_files), field("evidenceRef", &T::evidence_ref))

std::optional<std::string> validate_rvml_authoring_input(const VideoRvmlAuthoringInput& input);
std::string build_rvml_authoring_prompt(const VideoRvmlAuthoringInput& input);
// One line of name=value pairs about an answer that was not accepted; never the answer itself.
std::string describe_rvml_authoring_answer(std::string_view answer, std::string_view baseline);
std::string rvml_authoring_evidence_ref(const VideoRvmlAuthoringResult& output);

PlanText<VideoRvmlAuthoringResult> author_video_rvml(const VideoRvmlAuthoringInput& input);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
