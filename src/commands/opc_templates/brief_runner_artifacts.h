// The native business artifacts of the "nuvra-brief-runner" Work Pack: a brief preview, a brief
// source note, a source index and a decision log, each taken from the run's structured model
// answer when it holds one and built from the intake otherwise, written into the run's
// workspace. The shared steps serve the other pack runners too.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/workflow/run_records.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kBriefRunnerWorkPackId = "nuvra-brief-runner";
inline constexpr std::string_view kNativeBusinessNodeId = "native_business_work_pack";

// The snapshot's "intake" object, else the run input's "task" (an object, or a text holding
// one), else {}.
boost::json::object read_runner_intake(const domain::company::WorkPackInstance& instance,
                                       const domain::workflow::WorkflowRunDetail& detail);
// The trimmed text of the first key holding a non-blank text, else `fallback`.
std::string intake_text_or_default(const boost::json::object& intake,
                                   std::initializer_list<std::string_view> keys,
                                   std::string_view fallback);
// A JSON object in the text: the whole trimmed text, a ``` or ```json fence around it, or the
// span from the first "{" to the last "}".
std::optional<boost::json::object> json_object_in_text(std::string_view text);
// The structured answer of one node output: an object with a known runner key, else an object
// in one of its text members, else the same search in its "raw" member.
std::optional<boost::json::object> runner_payload_from_output(const boost::json::value& output);
// The payload of the last node run that has one.
std::optional<boost::json::object> last_runner_payload(
    const domain::workflow::WorkflowRunDetail& detail);
std::optional<std::string> payload_text(const std::optional<boost::json::object>& payload,
                                        std::initializer_list<std::string_view> keys);
// A copy of the first of the keys' values that is an array or an object.
std::optional<boost::json::value> payload_document(
    const std::optional<boost::json::object>& payload, std::string_view key,
    std::string_view alternate);
// work_pack_instance, workflow_run and work_pack_intake ("<instance id>:intake").
boost::json::array runner_source_refs(const domain::company::WorkPackInstance& instance,
                                      const domain::workflow::WorkflowRunDetail& detail);
// An object (a non-object becomes {}) with schemaVersion, workflowRunId, workPackInstanceId,
// sourceRefs and previousBriefRef (when given) added where missing.
boost::json::object complete_runner_document(
    const boost::json::value& document, std::string_view schema,
    const domain::company::WorkPackInstance& instance,
    const domain::workflow::WorkflowRunDetail& detail, const boost::json::array& source_refs,
    const std::optional<boost::json::value>& previous_brief_ref);

struct PackRunnerArtifactSpec {
  std::string artifact_id;
  std::string file_name;
  std::string kind;  // "markdown" or "json"
  std::string delivery_section;
  std::string content;
  std::optional<boost::json::value> structured;
};

// Writes the content into the run's native business workspace and answers the artifact entry
// ("uri" and "absolutePath" null when the write failed).
boost::json::object pack_runner_artifact_entry(
    const domain::company::WorkPackInstance& instance,
    const domain::workflow::WorkflowRunDetail& detail, const boost::json::array& source_refs,
    const std::optional<boost::json::value>& previous_brief_ref,
    const PackRunnerArtifactSpec& spec);

// Pretty JSON with keys in byte order at every depth; "{}" when it cannot be written.
std::string runner_pretty_json(const boost::json::value& value);

// brief_preview, brief_source, source_index and decision_log, in that order. Never fails.
std::vector<boost::json::object> build_brief_runner_artifacts(
    const domain::company::WorkPackInstance& instance,
    const domain::workflow::WorkflowRunDetail& detail);

}  // namespace nuvra::commands::opc_templates
