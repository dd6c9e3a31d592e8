// Rendering a node's input from the run data.
#include "domain/workflow_expressions/node_input.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/expression.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using workflow::WorkflowNode;

// Compares the whole id, case-sensitive and with no trimming; the lambda that calls it trims the
// node's capability id first.
bool agent_run_capability(std::string_view id) {
  return id == "agent.task.run" || id == "presentation.workflow.run" ||
         id == "analysis.workflow.run" || id == "html.workflow.run" || id == "video.production.run";
}

// An absent text becomes JSON null, so the "error" key is there in every run and node entry; an
// empty but present text stays "".
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(bj::string(*text)) : bj::value();
}

}  // namespace

const NodeInputServices& default_node_input_services() {
  // Built once, on the first call, and shared by all callers as const. To change one service, copy
  // the struct and set the field on the copy.
  static const NodeInputServices services{
      [](const WorkflowNode& node) {
        return node.type == "capability" && node.capability_id &&
               agent_run_capability(trim(*node.capability_id));
      },
      [](bj::value value) -> Result<bj::value> { return value; },
      nullptr,
  };
  return services;
}

bj::value build_workflow_runtime_context(const workflow::WorkflowRunDetail& detail) {
  const workflow::WorkflowRun& run = detail.run;
  bj::value snapshot;
  // A run input that is not an object, such as [1], leaves the snapshot null, and the merge below
  // is skipped.
  if (const auto* input = run.input.if_object()) {
    if (const auto* s = input->if_contains("runtimeSnapshot")) snapshot = *s;
  }
  // The merge works on a copy, so the run record keeps its original input.
  bj::value merged = run.input;
  if (merged.is_object() && snapshot.is_object()) {
    for (const auto& entry : snapshot.get_object()) {
      // Only top-level keys are filled in, and a key the input already has wins. With input
      // projectId " p " and a snapshot of projectId "q" and extra 1, projectId stays " p " and
      // extra is added.
      if (!merged.get_object().contains(entry.key())) {
        merged.get_object()[entry.key()] = entry.value();
      }
    }
  }
  bj::object run_object;
  run_object["id"] = bj::string(run.id);
  run_object["status"] = bj::string(run.status);
  run_object["startedAt"] = bj::string(run.started_at);
  run_object["workflowId"] = bj::string(run.workflow_id);
  run_object["workflowName"] = bj::string(run.definition_snapshot.name);
  run_object["input"] = std::move(merged);
  run_object["context"] = run.context;
  run_object["error"] = optional_text(run.error);
  bj::object nodes;
  for (const auto& node_run : detail.node_runs) {
    bj::object entry;
    entry["status"] = bj::string(node_run.status);
    entry["attempt"] = node_run.attempt;
    entry["input"] = node_run.input_resolved;
    entry["output"] = node_run.output;
    entry["error"] = optional_text(node_run.error);
    bj::array artifacts;
    for (const auto& a : node_run.artifacts) artifacts.push_back(a);
    entry["artifacts"] = std::move(artifacts);
    // Keyed by node id: if two node runs share an id, the later one in the list replaces the
    // earlier.
    nodes[node_run.node_id] = std::move(entry);
  }
  bj::object context;
  context["run"] = std::move(run_object);
  context["runtimeSnapshot"] = std::move(snapshot);
  context["nodes"] = std::move(nodes);
  return context;
}

std::string render_input_template(const bj::value& scope, std::string_view tmpl) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) break;
    // The search starts at the opening braces, so a stray "}}" before them is plain text. An
    // opening without a close ends the loop, and the remainder is copied as it stands.
    std::size_t close = rest.find("}}", open);
    if (close == std::string_view::npos) break;
    std::string_view expression = trim(rest.substr(open + 2, close - open - 2));
    // Only expressions that start with '$' are replaced. Others keep their braces: "{{ word }}"
    // comes out unchanged, and so does "{{ {{$.run.input.n}}", whose expression starts with '{'.
    if (!expression.empty() && expression.front() == '$') {
      out.append(rest.substr(0, open));
      // A missing path, a malformed one and a null value all put in nothing, so "{{$.run.input.z}}
      // items" with z null gives " items".
      if (auto found = resolve_path_ref(expression, scope); found && !(*found)->is_null()) {
        // Strings go in without quotes or escapes; other values go in as JSON text, such as 3 or
        // {"a":1}.
        if (const auto* s = (*found)->if_string()) {
          out.append(*s);
        } else {
          json::write_to(out, **found);
        }
      }
    } else {
      out.append(rest.substr(0, close + 2));
    }
    // Scanning resumes after the closing braces in the template, so inserted text is not scanned
    // again and braces inside a value stay literal.
    rest = rest.substr(close + 2);
  }
  out.append(rest);
  return out;
}

bj::value render_json_template(const bj::value& scope, const bj::value& value) {
  if (const auto* s = value.if_string()) {
    std::string_view text = trim(*s);
    if (text.size() >= 4 && text.starts_with("{{") && text.ends_with("}}")) {
      std::string_view inner = trim(text.substr(2, text.size() - 4));
      // "{{ a }}{{ b }}" also starts and ends with braces, but its inner part holds more of them.
      // It must be rendered as text, so two placeholders for 3 give "33" and not a lookup of one
      // odd path.
      if (!inner.empty() && inner.front() == '$' && inner.find("{{") == std::string_view::npos &&
          inner.find("}}") == std::string_view::npos) {
        auto found = resolve_path_ref(inner, scope);
        return found ? **found : bj::value();
      }
    }
    // Renders the untrimmed string, so spaces around mixed text are kept; the trimming above only
    // serves to recognise a lone placeholder.
    return bj::string(render_input_template(scope, *s));
  }
  if (const auto* array = value.if_array()) return resolve_template_array(scope, *array);
  if (const auto* object = value.if_object()) {
    bj::object out;
    out.reserve(object->size());
    // Only the values are rendered; placeholders in keys stay as written.
    for (const auto& entry : *object) out[entry.key()] = render_json_template(scope, entry.value());
    return out;
  }
  return value;
}

bj::array resolve_template_array(const bj::value& scope, const bj::array& array) {
  bj::array out;
  out.reserve(array.size());
  for (const auto& element : array) out.push_back(render_json_template(scope, element));
  return out;
}

bool is_domain_pack_run_input_path(const WorkflowNode& node, std::string_view path) {
  // The closing dot is part of the test, so "$.run.input" by itself does not count.
  if (!path.starts_with("$.run.input.")) return false;
  const auto* metadata = node.metadata.if_object();
  if (metadata == nullptr) return false;
  const auto* pack = metadata->if_contains("domainPack");
  return pack != nullptr && pack->is_string();
}

Result<bj::value> render_node_input(const WorkflowNode& node, const workflow::WorkflowRun& run,
                                    const bj::value& scope, const NodeInputServices& services) {
  bj::object result;
  for (const auto& [name, source] : node.input_map) {
    std::string_view start = trim_start(source);
    // A source that starts with '$' after leading spaces goes straight to path lookup and is not
    // tried as JSON.
    bool is_path = !start.empty() && start.front() == '$';
    if (!is_path) {
      if (auto document = json::parse(source)) {
        // A source that is itself a JSON string gives text even for a lone placeholder: with n = 3
        // the result is "3". Inside an object or array the same placeholder keeps the number 3.
        if (const auto* text = document->if_string()) {
          result[name] = bj::string(render_input_template(scope, *text));
        } else {
          result[name] = render_json_template(scope, *document);
        }
        continue;
      }
    }
    // Reached by paths and by sources that are not valid JSON. A bare word like hello therefore
    // fails here with the path resolver's error.
    auto found = resolve_path_ref(source, scope);
    if (found) {
      result[name] = **found;
      continue;
    }
    if (is_domain_pack_run_input_path(node, source) ||
        (services.node_requires_agent_step && services.node_requires_agent_step(node))) {
      result[name] = nullptr;
      continue;
    }
    // The first source that cannot be resolved ends the rendering; no partial input is returned.
    return fail(std::move(found).error());
  }
  if (node.type == "capability" && node.capability_id && !is_blank(*node.capability_id)) {
    // Read at each use: the program installs the built-in executors after start-up.
    const DomainPackExecutorRegistry builtin =
        services.registry != nullptr ? DomainPackExecutorRegistry() : list_domain_pack_executors();
    const DomainPackExecutorRegistry& registry =
        services.registry != nullptr ? *services.registry : builtin;
    if (auto entry = registry.find(trim(*node.capability_id))) {
      DomainPackDescriptor descriptor = entry->executor->descriptor();
      // Both marks must match before run input is copied, so other registered executors receive
      // just what the input map names.
      if (descriptor.source_mark == kBuiltinSourceMark &&
          descriptor.ownership_mark == kOwnedOwnershipMark) {
        const auto* input = run.input.if_object();
        for (const auto& key : descriptor.run_input_keys) {
          // A name in the input map wins, even when it was rendered as null. Keys the run input
          // lacks are left out instead of being set to null.
          if (node.input_map.find(key) != nullptr || input == nullptr) continue;
          if (const auto* value = input->if_contains(key)) result[key] = *value;
        }
      }
    }
  }
  bj::value rendered(std::move(result));
  // Runs last, on the complete object with the copied run input keys in it, and its error becomes
  // the result. An empty function skips the step.
  if (services.resolve_live_artifact_ref) {
    return services.resolve_live_artifact_ref(std::move(rendered));
  }
  return rendered;
}

Result<bj::value> render_node_input_for_run(const WorkflowNode& node,
                                            const workflow::WorkflowRunDetail& detail,
                                            const NodeInputServices& services) {
  // The scope carries the input merged with the snapshot, while detail.run still holds the raw
  // input. A key found only in the snapshot can be reached by a path but is not among the keys
  // copied for a domain pack.
  bj::value scope = build_workflow_runtime_context(detail);
  return render_node_input(node, detail.run, scope, services);
}

}  // namespace nuvra::domain::workflow_expressions
