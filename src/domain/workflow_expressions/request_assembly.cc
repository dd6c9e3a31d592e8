// The request fillers and record builders of capability dispatch.
#include "domain/workflow_expressions/request_assembly.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using workflow::WorkflowNode;

// The first non-blank string under the key in the request, else in the node metadata.
std::optional<std::string> request_or_metadata(const WorkflowNode& node, const bj::value& request,
                                               std::initializer_list<std::string_view> keys) {
  // All keys are tried in the request before the metadata is looked at. For the keys mode,
  // asrMode, a request's "asrMode" therefore beats a metadata "mode".
  if (auto found = json_object_first_string_of_keys(request, keys)) return found;
  return json_object_first_string_of_keys(node.metadata, keys);
}

bool has_non_blank(const bj::object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto* v = object.if_contains(key);
    if (v != nullptr && v->is_string() && !is_blank(v->get_string())) return true;
  }
  return false;
}

// A request that is no object contributes no members, so the fillers that start from this copy
// return an object whenever the capability is theirs.
bj::object members_of(const bj::value& request) {
  return request.is_object() ? request.get_object() : bj::object();
}

void fill_missing_texts(const WorkflowNode& node, bj::object& object,
                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // A blank or non-string value counts as missing and is replaced, but only if the metadata has
    // text for the key. Otherwise it stays as it was.
    if (has_non_blank(object, {key})) continue;
    if (auto found = request_or_metadata(node, object, {key})) object[key] = bj::string(*found);
  }
}

const bj::value* metadata_member(const WorkflowNode& node, std::string_view key) {
  const auto* metadata = node.metadata.if_object();
  return metadata != nullptr ? metadata->if_contains(key) : nullptr;
}

std::optional<std::string> approval_reference(const workflow::WorkflowApprovalRecord* approved) {
  if (approved == nullptr) return std::nullopt;
  // Joins run, node and creation time, so approvals of the same node made at different times give
  // different references.
  return "workflow:" + approved->run_id + ":" + approved->node_id + ":" + approved->created_at;
}

}  // namespace

bj::value attach_plan_approval(std::string_view capability_id,
                               const workflow::WorkflowApprovalRecord* approved,
                               bj::value request) {
  if (capability_id != "research.report.workflow" || !request.is_object()) return request;
  const auto* flag = request.get_object().if_contains("requirePlanApproval");
  // Only a literal true asks for plan approval; "true" or 1 leaves the request untouched.
  if (flag == nullptr || !flag->is_bool() || !flag->get_bool()) return request;
  // Written in both cases and over a "planApproved" already in the request, so the answer rests on
  // the approval record alone.
  request.get_object()["planApproved"] = approved != nullptr;
  return request;
}

bj::value attach_browser_action_recipe(const WorkflowNode& node, std::string_view action_id,
                                       bj::value request) {
  if (action_id != "web.run_recipe") return request;
  boost::system::error_code ec;
  // A recipe already in the request wins, whatever its value. The overload taking an error code
  // yields null for a request that is no object and does not throw.
  if (request.find_pointer("/browserActionRecipe", ec) != nullptr ||
      request.find_pointer("/browser_action_recipe", ec) != nullptr) {
    return request;
  }
  const bj::value* recipe = metadata_member(node, "browserActionRecipe");
  if (recipe == nullptr) recipe = metadata_member(node, "browser_action_recipe");
  // A recipe that is no object is ignored. As the second spelling is read only when the first is
  // absent, a wrong value under "browserActionRecipe" also hides "browser_action_recipe".
  if (recipe == nullptr || !recipe->is_object()) return request;
  if (request.is_object()) {
    request.get_object()["browserActionRecipe"] = *recipe;
    return request;
  }
  // A bare value has no room for another member, so it moves under "value": "go" becomes
  // {"value":"go","browserActionRecipe":{...}}.
  bj::object wrapped;
  wrapped["value"] = std::move(request);
  wrapped["browserActionRecipe"] = *recipe;
  return wrapped;
}

bj::value fill_transcription_request(const WorkflowNode& node, std::string_view capability_id,
                                     bj::value request) {
  if (capability_id != "audio.transcribe") return request;
  bj::object object = members_of(request);
  fill_missing_texts(node, object, {"inputPath", "modelId", "offerId", "mode", "instanceId"});
  for (std::string_view key :
       {"language", "transcriptionContext", "transcriptEditMode", "transcriptionTerms"}) {
    // Unlike the fields above, these are filled only when the key is absent. An array of terms or
    // a deliberately blank language in the request therefore survives, where fill_missing_texts
    // would replace it.
    if (object.contains(key)) continue;
    if (auto found = request_or_metadata(node, object, {key})) object[key] = bj::string(*found);
  }
  // The copy has to be taken after the filling: a "mode" from the metadata is then already in it
  // and is found before an "asrMode" in the request.
  bj::value as_value(object);
  auto mode =
      request_or_metadata(node, as_value, {"mode", "asrMode", "transcribeMode", "transcribe_mode"});
  // Set by a mode of subtitle or accurate, or by a requested json, srt or vtt format. Both are
  // compared without regard to case. It decides whether the defaults at the end are applied.
  bool local_defaults = false;
  if (mode) {
    std::string lowered = ascii_lowercase(*mode);
    local_defaults = lowered == "subtitle" || lowered == "accurate";
  }
  if (!local_defaults) {
    for (std::string_view key : {"outputFormats", "output_formats"}) {
      // For each spelling the request's value is preferred to the metadata's. One that is no
      // array, even from the request, passes the search on to the other spelling.
      const bj::value* formats =
          object.contains(key) ? object.if_contains(key) : metadata_member(node, key);
      if (formats == nullptr || !formats->is_array()) continue;
      for (const auto& format : formats->get_array()) {
        if (!format.is_string()) continue;
        std::string lowered = ascii_lowercase(format.get_string());
        local_defaults |= lowered == "json" || lowered == "srt" || lowered == "vtt";
      }
      // The first array found settles the matter even if nothing in it matched: with
      // "outputFormats" ["text"], "output_formats" is not read.
      break;
    }
  }
  if (!local_defaults) return object;
  // This has to run before the model default below, which would fill "modelId" and make the
  // condition false. A provider, model or offer that is already named keeps the provider from
  // being set.
  if (!has_non_blank(object, {"provider", "providerId"}) &&
      !has_non_blank(object, {"modelId", "model_id", "model", "offerId"})) {
    object["provider"] = "whisper_cpp";
  }
  if (!has_non_blank(object, {"modelId", "model_id", "model"})) object["modelId"] = "whisper-small";
  // From here on presence alone counts, so a null or empty value in the request holds back the
  // default.
  if (!object.contains("timestamps")) object["timestamps"] = "segment";
  if (!object.contains("outputFormats") && !object.contains("output_formats")) {
    object["outputFormats"] = bj::array{"text", "json", "srt", "vtt"};
  }
  return object;
}

bj::value fill_speech_synthesis_request(const WorkflowNode& node, std::string_view capability_id,
                                        bj::value request) {
  if (capability_id != "audio.synthesize") return request;
  bj::object object = members_of(request);
  // Texts come from the request first and the metadata second. There are no built-in defaults
  // here, so a field that neither has stays missing.
  fill_missing_texts(node, object,
                     {"text", "voiceId", "format", "modelId", "offerId", "instanceId"});
  return object;
}

bj::value attach_audio_project_id(std::string_view capability_id, bj::value request,
                                  std::optional<std::string_view> project_id) {
  if ((capability_id != "audio.synthesize" && capability_id != "audio.transcribe") || !project_id ||
      !request.is_object()) {
    return request;
  }
  // Replaces a "projectId" the request may carry, so the caller's argument decides the project.
  request.get_object()["projectId"] = bj::string(*project_id);
  return request;
}

bj::value attach_browser_workflow_run_id(bj::value request, std::string_view action_id,
                                         std::string_view run_id) {
  bool browser =
      (action_id.size() > 7 && action_id.starts_with("browser.")) || action_id == "web.run_recipe";
  if (!browser || !request.is_object()) return request;
  // The old member is removed and the new one overwritten, so the request leaves with a single run
  // id, the one passed in.
  request.get_object().erase("flowRunId");
  request.get_object()["workflowRunId"] = bj::string(run_id);
  return request;
}

bj::value action_route_decision(std::string_view route_kind, std::string_view route_ref) {
  bj::object out;
  out["routeKind"] = bj::string(route_kind);
  out["routeRef"] = bj::string(route_ref);
  // A route kind other than browser or api falls to "runtime_owned". The kind affects only this
  // reason: the decision is locked and without fallback in each case.
  out["reason"] = route_kind == "browser" ? "browser_ui_only"
                  : route_kind == "api"   ? "api_exact_binding"
                                          : "runtime_owned";
  out["locked"] = true;
  out["fallbackAllowed"] = false;
  return out;
}

WorkflowWriteContext workflow_write_context(std::string_view run_id, std::string_view node_id,
                                            const workflow::WorkflowApprovalRecord* approved,
                                            std::uint32_t attempt,
                                            std::optional<std::string> connection_ref,
                                            bool external_write) {
  WorkflowWriteContext context;
  context.run_id = std::string(run_id);
  context.node_id = std::string(node_id);
  // Stays empty when the write has no approval record.
  context.approval_reference = approval_reference(approved);
  if (external_write) {
    // Every attempt of the node in the run writes under the same key.
    std::string pair = json::write(bj::array{bj::string(run_id), bj::string(node_id)});
    // Hashing a JSON array keeps the border between the two ids: ["ab","c"] and ["a","bc"] differ,
    // while plain joining would give "abc" for both. A write that is not external gets no key.
    context.idempotency_key = "workflow-write-" + sha256_hex_of_bytes(pair);
  }
  context.attempt = attempt;
  context.connection_ref = std::move(connection_ref);
  return context;
}

std::optional<bj::value> audio_asset_reference(const bj::value& result, const WorkflowNode& node) {
  const auto* object = result.if_object();
  const auto* asset = object != nullptr ? object->if_contains("asset") : nullptr;
  if (asset == nullptr || !asset->is_object()) return std::nullopt;
  const auto& a = asset->get_object();
  const auto* id = a.if_contains("id");
  const auto* path = a.if_contains("storagePath");
  // Both the id and the path must be strings, or there is no reference at all. Their content is
  // copied as it stands, without trimming.
  if (id == nullptr || !id->is_string() || path == nullptr || !path->is_string())
    return std::nullopt;
  bj::object out;
  out["id"] = *id;
  out["kind"] = "audio";
  out["uri"] = *path;
  out["localPath"] = *path;
  for (std::string_view key : {"mimeType", "sha256", "bytes"}) {
    const auto* v = a.if_contains(key);
    // A missing detail is written as null, so readers find these three keys in each reference.
    // "contractId" below is instead left out when the metadata names none.
    out[key] = v != nullptr ? *v : bj::value();
  }
  if (auto contract = json_object_first_string_of_keys(
          node.metadata, {"artifactContractId", "artifact_contract_id"})) {
    out["contractId"] = bj::string(*contract);
  }
  return bj::value(std::move(out));
}

std::optional<bj::value> generated_artifact_record(const bj::value& asset, std::string_view kind,
                                                   std::string_view name) {
  auto id = json_object_trimmed_str(asset, "id");
  auto path = json_object_trimmed_str(asset, "storagePath");
  auto mime = json_object_trimmed_str(asset, "mimeType");
  // All three texts are required; an asset lacking one yields no record, not a partial one.
  if (!id || !path || !mime) return std::nullopt;
  bj::object out;
  out["id"] = bj::string(*id);
  out["name"] = bj::string(name);
  out["kind"] = bj::string(kind);
  out["mimeType"] = bj::string(*mime);
  out["localPath"] = bj::string(*path);
  // The same path goes into "localPath", the storage and the preview, and the same media type into
  // three places. A change to one has to be made in the others.
  out["storage"] = bj::object{{"absolutePath", *path}, {"mimeType", *mime}};
  out["preview"] =
      bj::object{{"uri", *path}, {"absolutePath", *path}, {"mediaType", *mime}, {"title", name}};
  return bj::value(std::move(out));
}

std::optional<bj::value> audio_result_artifact(std::string_view capability_id,
                                               const bj::value& result) {
  // The capability picks the result member to read and the labels to give: speech is under
  // "asset", a transcript under "transcriptAsset". The views point at string literals, so they
  // stay valid for the call below.
  std::string_view key;
  std::string_view kind;
  std::string_view name;
  if (capability_id == "audio.synthesize") {
    key = "asset";
    kind = "audio";
    name = "Generated speech";
  } else if (capability_id == "audio.transcribe") {
    key = "transcriptAsset";
    kind = "transcript";
    name = "Audio transcript";
  } else {
    return std::nullopt;
  }
  const auto* object = result.if_object();
  const auto* asset = object != nullptr ? object->if_contains(key) : nullptr;
  // A result without its asset object is no error here: the caller simply gets no artifact.
  if (asset == nullptr || !asset->is_object()) return std::nullopt;
  return generated_artifact_record(*asset, kind, name);
}

}  // namespace nuvra::domain::workflow_expressions
