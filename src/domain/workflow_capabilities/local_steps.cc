// Control and design steps, in process and synchronous.
#include "domain/workflow_capabilities/local_steps.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/node_inputs.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;

// The first present key decides; it must hold a non-blank text.
std::optional<std::string> first_present_text(const json::value& object,
                                              std::initializer_list<std::string_view> keys) {
  // Key order is priority, and a bad value is not skipped: {"goalText":5,"prompt":"p"} yields
  // nothing, because goalText is present but not text.
  for (auto key : keys) {
    const auto* v = json_member(object, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return std::nullopt;
    return trimmed_non_blank_owned(std::string_view(v->get_string()));
  }
  return std::nullopt;
}

CapabilityStepOutcome one_line(json::value output, std::string line) {
  return CapabilityStepOutcome{std::move(output), {std::move(line)}, {}};
}

}  // namespace

// The node's type is not checked here, so the caller must know it has a design node. Both values
// are compared strictly: the text "true" for stopError does not count.
bool is_stop_control_node(const workflow::WorkflowNode& node) {
  const auto* kind = json_member(node.metadata, "controlKind");
  const auto* stop = json_member(node.metadata, "stopError");
  return kind != nullptr && kind->is_string() && kind->get_string() == "stop" && stop != nullptr &&
         stop->is_bool() && stop->get_bool();
}

// Types are matched exactly, so "Trigger" is not a trigger. An unknown type ends in an error
// instead of passing, so that a step nobody carried out cannot look finished.
CapabilityStepResult complete_control_step(const workflow::WorkflowNode& node,
                                           const json::value& input) {
  std::string status;
  if (node.type == "trigger") {
    status = "triggered";
  } else if (node.type == "approval") {
    status = "approved";
  } else {
    return step_error("workflow_executor_unavailable",
                      "此步骤没有可用执行器，未执行任何工作。请选择已接入的能力或有效技能后重试。");
  }
  // The input is kept whole under "input", and its keys are then added where the output has none.
  // An input of {"a":1,"status":"x"} gives "a" 1 but leaves "status" as "triggered".
  json::value output = json::object{{"nodeId", node.id}, {"status", status}, {"input", input}};
  return one_line(merge_missing_object_entries(std::move(output), input),
                  node.type + " control step passed");
}

// Later steps overwrite what earlier ones wrote into the output, and the input is merged last, so
// the order of the blocks below decides which value wins.
CapabilityStepResult capture_design_context(const workflow::WorkflowNode& node,
                                            const json::value& input) {
  // A stop node leaves through the error path before any context is gathered, and its error code
  // tells an intended stop from a missing executor.
  if (is_stop_control_node(node)) {
    std::string message;
    // A message that is not text is written as JSON, so {"b":1} becomes that very text. A missing
    // or null message leaves the string empty, and so does an empty one, which leads to the
    // default naming the node.
    if (const auto* m = json_member(input, "message"); m != nullptr && !m->is_null())
      message = m->is_string() ? std::string(m->get_string()) : nuvra::json::write(*m);
    message = std::string(truncate_chars(message, 2000));
    if (message.empty()) message = "The flow stopped at \"" + node.name + "\".";
    return step_error("workflow_stopped", std::move(message));
  }
  const auto* design_type = json_member(node.metadata, "designNodeType");
  // A designNodeType that is not text becomes "", so neither special branch below applies, and the
  // output reports it as null.
  const std::string type = design_type != nullptr && design_type->is_string()
                               ? std::string(design_type->get_string())
                               : "";
  json::object out{
      {"nodeId", node.id},
      {"status", "context"},
      {"message", "design context captured"},
      {"designNodeType",
       design_type != nullptr && design_type->is_string() ? *design_type : json::value(nullptr)},
      {"metadata", node.metadata},
      {"input", input}};
  if (node.metadata.is_object()) {
    if (auto goal = first_present_text(node.metadata, {"goalText", "contextText", "prompt",
                                                       "instructions", "brief", "description"})) {
      // One text fills all five keys, so a reader of any of them finds the same goal. finalPrompt
      // may still be replaced by a prompt pack.
      for (std::string_view key : {"goal", "prompt", "instructions", "contextText", "finalPrompt"})
        out[key] = *goal;
    }
  }
  if (type == "prompt_pack" && input.is_object()) {
    std::string joined;
    for (std::string_view key :
         {"generationPrompt", "modelProfilePrompt", "scenePrompt", "styleDirection"}) {
      const auto* v = json_member(input, key);
      if (v == nullptr || !v->is_string()) continue;
      const std::string_view t = trim(v->get_string());
      if (t.empty()) continue;
      // The separator is added only between parts, so a skipped key leaves no gap: "a", blank, "b"
      // gives "a", an empty line and "b".
      if (!joined.empty()) joined += "\n\n";
      joined += t;
    }
    // If no part had text, finalPrompt keeps the goal written above, if there was one.
    if (!joined.empty()) out["finalPrompt"] = joined;
  }
  if (type == "image_input" && node.metadata.is_object()) {
    if (auto path = first_present_text(node.metadata, {"uploadedImagePath", "uploaded_image_path",
                                                       "imagePath", "inputImage"})) {
      const std::string name = std::filesystem::path(*path).filename().string();
      // A path ending in a slash has no file name, and a name that is not valid UTF-8 cannot go
      // into JSON text, so both get the fixed title. "/a/b.png" gives "b.png".
      const std::string title = !name.empty() && is_valid_utf8(name) ? name : "uploaded-image";
      out["imagePath"] = *path;
      out["inputImage"] = *path;
      out["referenceImagePaths"] = json::array{json::value(*path)};
      out["references"] = json::array{json::object{{"kind", "image"},
                                                   {"role", "reference_image"},
                                                   {"path", *path},
                                                   {"absolutePath", *path},
                                                   {"title", title}}};
    }
  }
  // Merging last means that the input's own finalPrompt or imagePath comes through only where the
  // steps above set none.
  return one_line(merge_missing_object_entries(json::value(std::move(out)), input),
                  "design context captured");
}

}  // namespace nuvra::domain::workflow_capabilities
